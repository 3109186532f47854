# A build tool of the project (a generator run at build time). Natively it is an executable target;
# in a cross build it is compiled for the build machine by its own compiler, since the cross-built
# program could not run there. Sets <out_var> to what a custom command runs (and depends on).
function(veltra_host_tool name source out_var)
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE veltra::json)
    veltra_warnings(${name})
    set(${out_var} ${name} PARENT_SCOPE)
    return()
  endif()
  find_program(VELTRA_HOST_CXX NAMES g++ c++ PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(tool "${CMAKE_BINARY_DIR}/host-tools/${name}")
  add_custom_command(
    OUTPUT "${tool}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/host-tools"
    COMMAND "${VELTRA_HOST_CXX}" -std=c++20 -O1 "${source}" -o "${tool}"
    DEPENDS "${source}"
    COMMENT "Building the build tool ${name} for this machine"
    VERBATIM)
  add_custom_target(${name} DEPENDS "${tool}")
  set(${out_var} "${tool}" PARENT_SCOPE)
endfunction()
