include(GoogleTest)

# veltra_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [MAIN core|gui|plain] [TIMEOUT s]
#                 [RESOURCE_LOCK name or list of names])
# Linux: every GoogleTest case becomes its own CTest test, listed at test time (not at build time).
# MinGW: the program is one CTest test run under Wine with a time-out.
function(veltra_add_test name)
  cmake_parse_arguments(ARG "" "MAIN;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN plain)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  veltra_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock)
  if(ARG_MAIN STREQUAL "core")
    target_link_libraries(${name} PRIVATE veltra_test_main_core)
  elseif(ARG_MAIN STREQUAL "gui")
    target_link_libraries(${name} PRIVATE veltra_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE veltra_test_main_plain)
  endif()
  set(lock_words "")
  if(ARG_RESOURCE_LOCK)
    # Cases that share something of the machine (a Wine prefix's registry, the test display's
    # desktop and its focus) run one at a time; a list names several such things.
    set(lock_words "RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\"")
  endif()
  if(WIN32)
    veltra_add_wine_test(${name} TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    if(ARG_RESOURCE_LOCK)
      set_tests_properties(wine.${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      # Listing the cases loads the program; under the sanitizers or a loaded machine that
      # takes longer than CMake's 5 s.
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${name}:"
      TEST_LIST ${name}_CASES)
    # gtest_discover_tests flattens its PROPERTIES into one list, so a second label would be
    # read as a property name and every property after it lost (a lock among them). The
    # properties go on the listed cases in a file of their own, read after the listing.
    set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${properties_file}"
      "if(${name}_CASES)\n"
      "  set_tests_properties(\${${name}_CASES} PROPERTIES\n"
      "    LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT} ${lock_words})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
  endif()
endfunction()
