#include "controller/user_controller.h"

#include "bean/events.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"

namespace veltra {

// Where the account controller reaches the other controllers and the main page.
UserController::UiHooks UserController::defaultHooks() {
  UiHooks hooks;
  hooks.toPage = [](const QString& key) {
    if (ControllerRegistry::has<CommonController>()) ControllerRegistry::find<CommonController>().toPage(key);
  };
  hooks.restartMainPage = [] { GlobalData::eventBus().fire(MainPageRestart{}); };
  hooks.refreshNodes = [] {
    if (ControllerRegistry::has<NodeController>()) ControllerRegistry::find<NodeController>().getData();
  };
  return hooks;
}

}  // namespace veltra
