# Fails when a view writes a colour of its own: the sources of app/ui/ take their colours from
# app/ui/style/colors.h, and only app/ui/style/ writes colour values.
#   cmake -DSOURCE_DIR=<tree with app/ui/> -P check_colours.cmake

cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(h "[0-9a-fA-F]")
set(end "([^0-9A-Za-z_]|$)")
set(named "(white|black|red|green|blue|gray|grey|yellow|orange|cyan|magenta)")
set(patterns
  # "#rgb", "#rrggbb", "#aarrggbb" in style sheets
  "#(${h}${h}${h}${h}${h}${h}${h}${h}|${h}${h}${h}${h}${h}${h}|${h}${h}${h})${end}"
  # rgb(...) and rgba(...) in style sheets, qRgb(...) and qRgba(...)
  "(^|[^.A-Za-z0-9_])(q[Rr]gba?|rgba?)[ \t]*\\([ \t]*[0-9]"
  # colour numbers, 0xRRGGBB and 0xAARRGGBB
  "0[xX](${h}${h}${h}${h}${h}${h}${h}${h}|${h}${h}${h}${h}${h}${h})${end}"
  # QColor(0, 0, 0), QColor{...}, QColor(Qt::white), QColor(QRgb(...))
  "QColor[ \t]*[({][ \t]*([0-9]|Qt::|QRgb)"
  # const QColor grey(0x9A, 0xA0, 0xAC);
  "QColor[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*[({][ \t]*[0-9]"
  # QColor::fromRgb(12, 34, 56), fromHsv(...) of numbers
  "QColor::from[A-Za-z]+[ \t]*\\([ \t]*[0-9]"
  # Qt's global colours
  "Qt::(white|black|red|green|blue|cyan|magenta|yellow|gray|darkGray|lightGray|darkRed|darkGreen|darkBlue|darkCyan|darkMagenta|darkYellow)${end}"
  # colour names in style sheets: "color: white", "border: 1px solid black"
  "(color|background|border)[a-z-]*[ \t]*:[^<\"{}]*[ \t:]${named}([ \t<\"}]|$)")

set(found "")
file(GLOB_RECURSE ui_files "${SOURCE_DIR}/app/ui/*.cpp" "${SOURCE_DIR}/app/ui/*.h")
set(checked 0)
foreach(path IN LISTS ui_files)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${path}")
  if(rel MATCHES "^app/ui/style/")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  # One list element a line: what a CMake list would split or join on is put aside first.
  file(READ "${path}" content)
  string(REPLACE "\\" "<bs>" content "${content}")
  string(REPLACE ";" "<semi>" content "${content}")
  string(REPLACE "[" "<lb>" content "${content}")
  string(REPLACE "]" "<rb>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*//")
      continue()
    endif()
    foreach(pattern IN LISTS patterns)
      if(line MATCHES "${pattern}")
        string(STRIP "${line}" shown)
        string(REPLACE "<semi>" ";" shown "${shown}")
        string(REPLACE "<lb>" "[" shown "${shown}")
        string(REPLACE "<rb>" "]" shown "${shown}")
        string(REPLACE "<bs>" "\\" shown "${shown}")
        string(APPEND found "${rel}:${number}: a colour of its own: ${shown}\n")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}/app/ui")
endif()
if(found)
  # Unwrapped, one line a finding.
  message(NOTICE "${found}")
  message(FATAL_ERROR "colours outside app/ui/style/colors.h (above)")
endif()
message(STATUS "the ${checked} sources of app/ui/ outside app/ui/style/ write no colour of their own")
