# The colour check on a small tree: it names each planted colour of a view's own, and only those.
#   cmake -DCHECK=<check_colours.cmake> -DWORK_DIR=<scratch folder> -P colours_selftest.cmake

cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/selftest_support.cmake")

set(tree "${WORK_DIR}/colours")
file(REMOVE_RECURSE "${tree}")

# One line an argument; each argument is taken as it is, semicolons too.
function(plant path)
  set(body "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last})
    string(APPEND body "${ARGV${i}}\n")
  endforeach()
  file(WRITE "${tree}/${path}" "${body}")
endfunction()

# Allowed: colours from colors.h, object names in selectors, computed colours, colours written
# inside app/ui/style/, comments.
plant(app/ui/pages/fine.cpp
  "w->setStyleSheet(QStringLiteral(\"QWidget#alertPanel { background: %1; }\").arg(Colors::css(Colors::white)));"
  "p.setPen(Colors::qcolor(Colors::textDark));"
  "const QColor tag = QColor::fromHsv(static_cast<int>(qHash(name) % 360), 150, 200);"
  "const QString hex = QString::number(color.rgba(), 16);"
  "pixmap.fill(Qt::transparent);"
  "// a faint frame, like #000000 at 16 %"
  "s = QStringLiteral(\"QPushButton { background: transparent; text-decoration: underline; }\");")
plant(app/ui/style/palette.h "inline constexpr quint32 green = 0xFF25CE64;" "QColor(0, 0, 0, 40);")
# A colour of its own, one form per line.
plant(app/ui/pages/own.cpp
  "s = QStringLiteral(\"QLabel { color: #1F1F1F; }\");"
  "s = QStringLiteral(\"QLabel { color: #fff; }\");"
  "s = QStringLiteral(\"QLabel { background: #80000000; }\");"
  "s = QStringLiteral(\"QToolButton:hover { background: rgba(0,0,0,0.07); }\");"
  "p.setBrush(QColor(0, 0, 0, 128));"
  "p.setPen(QColor(0x1F2329));"
  "const QColor kGrey(0x9A, 0xA0, 0xAC);"
  "painter->fillRect(rect, QColor(Qt::white));"
  "p.setPen(Qt::white);"
  "MyTextStyle::regular(0xFFA8A8A8, 12).apply(label);"
  "b->setBrush(QColor::fromRgb(12, 34, 56));"
  "s = QStringLiteral(\"QPushButton { background: white; color: #25CE64; }\");"
  "s = QStringLiteral(\"QLineEdit { border: 1px solid black; }\");")
plant(app/ui/widget/own.h "inline const QRgb shade = qRgba(0, 0, 0, 12);")

execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected)
foreach(n RANGE 1 13)
  list(APPEND expected "app/ui/pages/own.cpp:${n}: a colour of its own")
endforeach()
list(APPEND expected "app/ui/widget/own.h:1: a colour of its own")
expect_named("${rc}" "${out}" "${err}" ": a colour of its own" colours ${expected})

# With the plants removed, the same tree passes.
file(REMOVE "${tree}/app/ui/pages/own.cpp" "${tree}/app/ui/widget/own.h")
execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check refused a tree without colours of its own:\n${out}${err}")
endif()
