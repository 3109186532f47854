# The layering check on a small tree: it names each planted include against the directions and
# each write of the saved state outside its owners, and only those.
#   cmake -DCHECK=<check_layers.cmake> -DWORK_DIR=<scratch folder> -P layers_selftest.cmake

cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/selftest_support.cmake")

set(tree "${WORK_DIR}/layers")
file(REMOVE_RECURSE "${tree}")

function(plant path)
  list(JOIN ARGN "\n" body)
  file(WRITE "${tree}/${path}" "${body}\n")
endfunction()

# Allowed: downward includes, a header beside the file, the update dialog's widgets.
plant(app/controller/c.cpp "#include \"http/h.h\"" "#include \"ui_free.h\"" "#include <services/s.h>" "#include <QString>")
plant(app/controller/ui_free.h "#pragma once")
plant(app/http/h.h "#pragma once" "#include \"common/k.h\"")
plant(app/utils/update_dialog/d.cpp "#include \"ui/w.h\"")
plant(app/ui/w.h "#pragma once" "#include \"controller/c.h\"")
plant(platform/posix/p.cpp "#include <string>" "#include \"veltra/platform/x.h\"")
# Against the directions.
plant(app/http/up.cpp "#include \"controller/user_controller.h\"")
plant(app/services/up.cpp "#include <QString>" "#include <controller/user_controller.h>")
plant(app/common/up.cpp "  #  include \"ui/style/colors.h\"")
plant(app/utils/other/up.cpp "#include \"ui/w.h\"")
plant(app/model/up.cpp "#include \"../ui/w.h\"")
plant(platform/posix/up.cpp "#include <QString>")
plant(service/src/up.cpp "#include \"common/app_logger.h\"")
plant(app/ui/w2.cpp "void f() { veltra::GlobalData::appDataForTesting().token.reset(); }")
plant(app/common/global_data.cpp "AppData& GlobalData::appDataForTesting() { return record; }")

execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected
  "app/http/up.cpp: http/ includes controller/user_controller.h"
  "app/services/up.cpp: services/ includes controller/user_controller.h"
  "app/common/up.cpp: common/ includes ui/style/colors.h"
  "app/utils/other/up.cpp: utils/ includes ui/w.h"
  "app/model/up.cpp: model/ includes ../ui/w.h"
  "platform/posix/up.cpp: a Qt-free layer includes QString"
  "service/src/up.cpp: a Qt-free layer includes common/app_logger.h"
  "app/ui/w2.cpp: writes the saved state through appDataForTesting")
expect_named("${rc}" "${out}" "${err}" "[^\n]*: [^\n]*(includes|writes the saved state) [^\n]*" includes ${expected})

# With the plants removed, the same tree passes.
file(REMOVE "${tree}/app/http/up.cpp" "${tree}/app/services/up.cpp" "${tree}/app/common/up.cpp" "${tree}/app/utils/other/up.cpp"
     "${tree}/app/model/up.cpp" "${tree}/platform/posix/up.cpp" "${tree}/service/src/up.cpp"
     "${tree}/app/ui/w2.cpp")
execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check refused an allowed tree:\n${out}${err}")
endif()
