# Sanitizers for every target of the build (the linux-asan and fuzz presets set them).
# UndefinedBehaviorSanitizer halts at its first report so that a test fails on it.
set(VELTRA_SANITIZE "" CACHE STRING "Sanitizers for every target, for example address,undefined")
option(VELTRA_LIBFUZZER "Build the fuzz targets as libFuzzer programs (clang)" OFF)

if(VELTRA_SANITIZE)
  add_compile_options(-fsanitize=${VELTRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELTRA_SANITIZE})
endif()

# Clang 14 cannot emit the function-type check's prologue for split coroutines ("Cannot
# represent a difference across sections"): that one check is left out of the UBSan set there.
if(VELTRA_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fno-sanitize=function)
endif()
