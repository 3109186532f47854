# The formatting check on a small tree under the project's .clang-format: it names the drifted
# file, and only that one, and passes once the file is formatted.
#   cmake -DCHECK=<check_format.cmake> -DCLANG_FORMAT=<path> -DSTYLE=<.clang-format>
#         -DWORK_DIR=<scratch folder> -P format_selftest.cmake

cmake_minimum_required(VERSION 3.20)

set(tree "${WORK_DIR}/format")
file(REMOVE_RECURSE "${tree}")
file(MAKE_DIRECTORY "${tree}")
configure_file("${STYLE}" "${tree}/.clang-format" COPYONLY)
file(WRITE "${tree}/app/common/clean.cpp" "int twice(int x) { return 2 * x; }\n")
file(WRITE "${tree}/app/common/clean.h" "#pragma once\n\nint twice(int x);\n")
file(WRITE "${tree}/tests/common/drift.cpp" "int  twice(int x){\n    return 2*x;}\n")

execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" "-DCLANG_FORMAT=${CLANG_FORMAT}" -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a drifted file:\n${out}${err}")
endif()
string(FIND "${err}" "tests/common/drift.cpp" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the check did not name the drifted file:\n${err}")
endif()
string(FIND "${err}" "clean." at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the check named a formatted file:\n${err}")
endif()

execute_process(COMMAND "${CLANG_FORMAT}" -i "${tree}/tests/common/drift.cpp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang-format -i failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" "-DCLANG_FORMAT=${CLANG_FORMAT}" -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check refused a formatted tree:\n${out}${err}")
endif()
