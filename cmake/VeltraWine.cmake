# The MinGW build registers its test programs with CTest (run through wine-run.sh); the Linux
# build pulls that test tree in, so one ctest run covers both. Building never runs Wine.
function(veltra_include_wine_tests dir)
  set(include_file "${CMAKE_BINARY_DIR}/wine-tests.cmake")
  file(WRITE "${include_file}"
       "if(EXISTS \"${dir}/CTestTestfile.cmake\")\n  subdirs(\"${dir}\")\nendif()\n")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# A MinGW test program run under Wine, with a hard time-out. Only meaningful in the MinGW build.
function(veltra_add_wine_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Wine starts processes slowly when the machine is busy with the rest of the suite: the limit
  # still catches a hang, with room for a loaded two-core machine.
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  add_test(NAME wine.${name} COMMAND ${name} ${ARG_ARGS})
  set_tests_properties(wine.${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    PROCESSORS 2
    LABELS "wine;${ARG_LABELS}"
    ENVIRONMENT "VELTRA_WINE_TIMEOUT=${ARG_TIMEOUT}")
endfunction()
