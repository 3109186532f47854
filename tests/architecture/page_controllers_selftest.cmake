# The page-controller check on a small tree: it names each planted line that makes or registers
# a controller in a page, and only those.
#   cmake -DCHECK=<check_page_controllers.cmake> -DWORK_DIR=<scratch folder> -P page_controllers_selftest.cmake

cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/selftest_support.cmake")

set(tree "${WORK_DIR}/page_controllers")
file(REMOVE_RECURSE "${tree}")

function(plant path)
  list(JOIN ARGN "\n" body)
  file(WRITE "${tree}/${path}" "${body}\n")
endfunction()

# Allowed: asking the registry, a comment, and making them outside the pages.
plant(app/ui/pages/asks.cpp
  "ShareController* share = &ControllerRegistry::find<ShareController>();"
  "if (NodeController* node = registeredController<NodeController>()) {}"
  "controller_ = ControllerRegistry::open<AddRuleController>();"
  "auto recovery = ControllerRegistry::make<PasswordRecoveryController>();"
  "// The page once did std::make_shared<AddRuleController>() itself."
  "QWidget* w = new ControllerHint(this);")
plant(app/ui/app_controllers.cpp
  "ControllerRegistry::put(std::make_shared<ShareController>());"
  "ControllerRegistry::setMaker<AddRuleController>([] { return std::make_shared<AddRuleController>(); });")
# Against the rule.
plant(app/ui/pages/setting/puts.cpp "  ControllerRegistry::put<SettingController>(controller);")
plant(app/ui/pages/share/makes.cpp "  auto made = std::make_shared<ShareController>(sender);")
plant(app/ui/pages/login/news.h "  controller_.reset(new QrCodeController(deps));")
plant(app/ui/pages/login/sets.cpp "  ControllerRegistry::setMaker<QrCodeController>(maker);")

execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected
  "app/ui/pages/setting/puts.cpp: a page makes or registers a controller"
  "app/ui/pages/share/makes.cpp: a page makes or registers a controller"
  "app/ui/pages/login/news.h: a page makes or registers a controller"
  "app/ui/pages/login/sets.cpp: a page makes or registers a controller")
expect_named("${rc}" "${out}" "${err}" "[^\n]*: a page makes or registers a controller[^\n]*" lines ${expected})

# With the plants removed, the same tree passes.
file(REMOVE "${tree}/app/ui/pages/setting/puts.cpp" "${tree}/app/ui/pages/share/makes.cpp"
     "${tree}/app/ui/pages/login/news.h" "${tree}/app/ui/pages/login/sets.cpp")
execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${tree}" -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check refused an allowed tree:\n${out}${err}")
endif()
