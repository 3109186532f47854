# Fails when a file under app/ui/pages/ makes or registers a controller: the pages ask the
# controller registry for theirs, and app/ui/app_controllers.cpp makes them.
#   cmake -DSOURCE_DIR=<tree with app/ui/pages/> -P check_page_controllers.cmake

cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# Registering, and making one by hand (a maker's open/make is asking).
set(making
  "ControllerRegistry::(put|setMaker)[ \t]*[<(]"
  "make_(shared|unique)[ \t]*<[A-Za-z0-9_: \t]*Controller[ \t]*>"
  "new[ \t]+[A-Za-z0-9_:]*Controller[ \t]*[({;]")

file(GLOB_RECURSE page_files "${SOURCE_DIR}/app/ui/pages/*.cpp" "${SOURCE_DIR}/app/ui/pages/*.h")
list(LENGTH page_files page_count)
if(page_count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}/app/ui/pages")
endif()

set(violations "")
foreach(path IN LISTS page_files)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${path}")
  file(STRINGS "${path}" lines REGEX "Controller")
  foreach(line IN LISTS lines)
    # What a comment says makes nothing.
    string(REGEX REPLACE "//.*$" "" code "${line}")
    foreach(pattern IN LISTS making)
      if(code MATCHES "${pattern}")
        string(STRIP "${code}" shown)
        string(APPEND violations "${rel}: a page makes or registers a controller: ${shown}\n")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "pages that make their own controllers (ask the registry; app/ui/app_controllers.cpp makes them):\n${violations}")
endif()
message(STATUS "no page makes or registers a controller in ${page_count} files")
