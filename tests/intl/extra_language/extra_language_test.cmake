# Adds a seventeenth language, Hebrew, to a copy of the application's languages table as one row
# and to a copy of its catalogues as one file, builds the language parts from them (CMakeLists.txt
# here) and checks that every list the build makes has the language: the catalogue codes, the
# language list, its row, its texts, its country names and Qt's catalogues for the Windows program.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCATALOGUE_GEN=... -DCOUNTRY_GEN=... -DCXX=... [-DLAUNCHER=...]
#         -DISO_CODES_DIR=... -DISO_LOCALE_DIR=... -P extra_language_test.cmake
foreach(var SOURCE_DIR WORK_DIR CATALOGUE_GEN COUNTRY_GEN CXX ISO_CODES_DIR ISO_LOCALE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(intl "${SOURCE_DIR}/app/generated/intl")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/data")
file(GLOB catalogues "${intl}/data/*.json")
file(COPY ${catalogues} DESTINATION "${WORK_DIR}/data")

# The row, after the table's last one.
file(READ "${intl}/languages.json" table)
set(row [[{"code": "he", "english": "Hebrew", "native": "עברית", "direction": "rtl", "countryNames": "he", "qtTranslations": "he"}]])
string(REGEX REPLACE "}[ \n]*][ \n]*$" "},\n  ${row}\n]\n" extended "${table}")
if(extended STREQUAL table)
  message(FATAL_ERROR "the languages table does not end in a row and a bracket")
endif()
file(WRITE "${WORK_DIR}/languages.json" "${extended}")

# Its catalogue: the English one with its own text for "language".
file(READ "${intl}/data/en.json" english)
string(REPLACE [["language": "Language",]] [["language": "שפה",]] hebrew "${english}")
if(hebrew STREQUAL english)
  message(FATAL_ERROR "en.json has no \"language\" text to translate")
endif()
file(WRITE "${WORK_DIR}/data/he.json" "${hebrew}")

set(configure_args -S "${CMAKE_CURRENT_LIST_DIR}" -B "${WORK_DIR}/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DVELTRA_SOURCE_DIR=${SOURCE_DIR}" "-DLANGUAGES_TABLE=${WORK_DIR}/languages.json"
    "-DCATALOGUE_DIR=${WORK_DIR}/data" "-DCATALOGUE_GEN=${CATALOGUE_GEN}" "-DCOUNTRY_GEN=${COUNTRY_GEN}"
    "-DISO_CODES_DIR=${ISO_CODES_DIR}" "-DISO_LOCALE_DIR=${ISO_LOCALE_DIR}")
if(LAUNCHER)
  list(APPEND configure_args "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" ${configure_args} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the build with the extra row failed:\n${log}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" -j 2 RESULT_VARIABLE rc OUTPUT_VARIABLE log
                ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building with the extra row failed:\n${log}")
endif()
execute_process(COMMAND "${WORK_DIR}/build/probe" he RESULT_VARIABLE rc OUTPUT_VARIABLE probe ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe failed: ${log}")
endif()
file(READ "${WORK_DIR}/build/build_lists.txt" lists)
string(APPEND probe "${lists}")

set(expected
    "codes: af ar de el en es fa fr he hi id it ja ko ms pt ru\n"
    "list: en es fr de it ja ko pt ru ar af el hi id fa ms he\n"
    "row: Hebrew | עברית | rtl | he\n"
    "text of language: שפה\n"
    "France: צרפת\n"
    "qt translations: ar de el es fa fr he hi id it ja ko ms nl pt ru\n"
    "country names: af=nl ar=ar de=de el=el es=es fa=fa fr=fr he=he hi=hi id=id it=it ja=ja ko=ko ms=ms pt=pt ru=ru\n")
set(missing "")
foreach(line ${expected})
  string(FIND "${probe}" "${line}" at)
  if(at EQUAL -1)
    string(APPEND missing "  ${line}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the build with the extra row lacks:\n${missing}it holds:\n${probe}")
endif()
message(STATUS "the extra row reached every list:\n${probe}")
