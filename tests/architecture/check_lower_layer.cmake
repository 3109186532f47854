# The lower layer of app/ is held by its build: it links no QtGui, QtWidgets or QtSvg, and a source
# compiled with its flags cannot include an upper folder (quoted or angle-bracketed) nor a header of
# those modules. Each planted include is compiled with the flags of one real lower source.
#   cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json -DLINKS=<build>/app/app_base_links.txt
#         -DWORK_DIR=<scratch folder> -P check_lower_layer.cmake

cmake_minimum_required(VERSION 3.20)

foreach(var COMPILE_COMMANDS LINKS WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(failures "")

# ---- what the lower layer links

# Names the libraries of <links> that belong to the upper layer.
function(upper_links links out_var)
  set(named "")
  foreach(link IN LISTS links)
    if(link MATCHES "^Qt6?::(Gui|Widgets|Svg|OpenGL|OpenGLWidgets|SvgWidgets)(Private)?$")
      list(APPEND named "${link}")
    endif()
  endforeach()
  set(${out_var} "${named}" PARENT_SCOPE)
endfunction()

# The check itself names a planted Widgets and Gui, and only those.
upper_links("Qt6::Core;Qt6::Widgets;QCoro6::Network;Qt::Gui;Qt6::Network" planted)
if(NOT planted STREQUAL "Qt6::Widgets;Qt::Gui")
  message(FATAL_ERROR "the link check named '${planted}' in a planted list, not Qt6::Widgets and Qt::Gui")
endif()

file(READ "${LINKS}" closure)
string(STRIP "${closure}" closure)
if(NOT "Qt6::Core" IN_LIST closure OR NOT "Qt6::Network" IN_LIST closure)
  string(APPEND failures "the lower layer's link closure (${LINKS}) does not hold Qt6::Core and Qt6::Network: '${closure}'\n")
endif()
upper_links("${closure}" linked_upper)
if(linked_upper)
  string(APPEND failures "the lower layer links ${linked_upper}\n")
endif()

# ---- compiling with the flags of a lower source

file(READ "${COMPILE_COMMANDS}" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(command "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(NOT file MATCHES "/app/common/[^/]+\\.cpp$")
    continue()
  endif()
  string(JSON entry_command GET "${commands}" ${i} command)
  if(entry_command MATCHES "/app_base\\.dir/")
    string(JSON directory GET "${commands}" ${i} directory)
    set(command "${entry_command}")
    set(lower_source "${file}")
    break()
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "no source of app/common/ is compiled as part of app_base in ${COMPILE_COMMANDS}")
endif()
separate_arguments(arguments UNIX_COMMAND "${command}")
# The same compiler and flags, without the object and the source.
set(flags "")
set(skip_next OFF)
foreach(argument IN LISTS arguments)
  if(skip_next)
    set(skip_next OFF)
  elseif(argument STREQUAL "-o" OR argument STREQUAL "-c")
    set(skip_next ON)
  else()
    list(APPEND flags "${argument}")
  endif()
endforeach()

set(probe_dir "${WORK_DIR}/lower_layer/common")
file(REMOVE_RECURSE "${WORK_DIR}/lower_layer")
file(MAKE_DIRECTORY "${probe_dir}")
set(probe_index 0)

# probe(<compiles|missing|refused> <header not found | text of the refusal> <line>...): the
# planted lines compile, or the compiler finds no such header, or it stops with the text given.
function(probe expect named)
  math(EXPR index "${probe_index} + 1")
  set(probe_index ${index} PARENT_SCOPE)
  list(JOIN ARGN "\n" body)
  set(source "${probe_dir}/probe_${index}.cpp")
  file(WRITE "${source}" "${body}\n")
  list(JOIN ARGN " " body)
  execute_process(COMMAND ${flags} -fsyntax-only "${source}" WORKING_DIRECTORY "${directory}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "." "\\." pattern "${named}")
  if(expect STREQUAL "missing")
    # GCC, then Clang.
    set(pattern "${pattern}: No such file|'${pattern}' file not found")
  endif()
  if(expect STREQUAL "compiles")
    if(NOT rc EQUAL 0)
      string(APPEND failures "a lower source with only lower includes does not compile (${body}):\n${out}${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "a lower source compiled with: ${body}\n")
  elseif(NOT err MATCHES "${pattern}")
    string(APPEND failures "a lower source with '${body}' failed, but not on '${named}':\n${err}\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(lower "#include \"common/operation.h\"")
probe(compiles "" ${lower} "#include \"services/vpn_connection_service.h\"" "#include <utils/ip_util/ip_utils.h>"
      "#include <QNetworkReply>")
probe(missing "controller/user_controller.h" ${lower} "#include \"controller/user_controller.h\"")
probe(missing "ui/app_controllers.h" ${lower} "#include <ui/app_controllers.h>")
probe(missing "utils/update_dialog/update_dialog.h" ${lower} "#include \"utils/update_dialog/update_dialog.h\"")
probe(missing "utils/qr/qr_code.h" ${lower} "#include \"utils/qr/qr_code.h\"")
probe(missing "QWidget" ${lower} "#include <QWidget>")
probe(missing "QImage" ${lower} "#include <QImage>")
probe(refused "include no QtWidgets header" ${lower} "#include <QtWidgets/QPushButton>")
probe(refused "include no QtGui header" ${lower} "#include <QtGui/QPainter>")
probe(refused "include no QtSvg header" ${lower} "#include <QtSvg/QSvgRenderer>")

if(failures)
  message(FATAL_ERROR "the lower layer's build lets the upper layer in (flags of ${lower_source}):\n${failures}")
endif()
math(EXPR refused "${probe_index} - 1")
message(STATUS "the lower layer links no QtGui/QtWidgets/QtSvg; ${refused} planted includes refused with the flags of ${lower_source}")
