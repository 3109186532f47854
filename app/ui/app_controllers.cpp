/*
 * Makes the user interface's controllers and puts them in ControllerRegistry, leaving alone any
 * type that a test has already registered or given a maker. createMain builds the user, node and
 * common controllers in that order. Each gets hooks that lock weak references in one shared
 * MainControllers, so a hook does nothing while its target is not yet made or is gone.
 * createForPages registers the settings and share controllers and the makers that pages call to
 * make fresh controllers of their own.
 */
#include "ui/app_controllers.h"

#include "bean/events.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "controller/password_recovery_controller.h"
#include "controller/setting_controller.h"
#include "controller/share_controller.h"
#include "controller/split_list_controllers.h"
#include "controller/user_controller.h"
#include "ui/pages/login/login_actions.h"
#include "ui/widget_screens.h"

namespace veltra::AppControllers {

namespace {

// Keeps a maker that is already set, such as a test's, and sets this one only when none exists.
template <typename T>
void setMakerUnlessSet(ControllerRegistry::Maker<T> make) {
  if (!ControllerRegistry::hasMaker<T>()) ControllerRegistry::setMaker<T>(std::move(make));
}

// The account, node and common controllers reach one another; each is made before the ones it
// calls, so they are told of each other through weak references filled in as they are made.
struct MainControllers {
  std::weak_ptr<UserController> user;
  std::weak_ptr<NodeController> nodes;
  std::weak_ptr<CommonController> common;
};

}  // namespace

void createScreens() {
  if (!ControllerRegistry::has<Screens>())
    ControllerRegistry::put<Screens>(std::make_shared<WidgetScreens>());
}

void createMain() {
  // Shared by every hook below; its weak references keep the controllers from owning one another
  // through their hooks.
  auto made = std::make_shared<MainControllers>();

  UserController::UiHooks userCalls;
  // Until the common controller is made, the lock fails and the page change is dropped.
  userCalls.toPage = [made](const QString& key) {
    if (const auto common = made->common.lock()) common->toPage(key);
  };
  userCalls.refreshNodes = [made] {
    if (const auto nodes = made->nodes.lock()) nodes->getData();
  };
  userCalls.restartMainPage = [] { GlobalData::eventBus().fire(MainPageRestart{}); };
  auto user = std::make_shared<UserController>(std::move(userCalls));
  made->user = user;
  ControllerRegistry::put(user);
  // Comes after the user controller is registered: a 401 for its token then starts its guest
  // sign-in.
  routeUnauthorizedToGuestSignIn();
  // The account's start-up work (guest sign-in or refresh) begins once it is registered.
  user->start();

  NodeController::UiHooks nodeCalls;
  nodeCalls.toRecharge = [made] {
    if (const auto account = made->user.lock()) account->toRecharge();
  };
  auto nodes =
      std::make_shared<NodeController>(std::make_shared<RegistryNodeServices>(), std::move(nodeCalls));
  made->nodes = nodes;
  ControllerRegistry::put(nodes);

  CommonController::Deps commonCalls;
  // Node and account refreshes go through the same weak references, so they are dropped once those
  // controllers are released.
  commonCalls.refreshNodes = [made] {
    if (const auto n = made->nodes.lock()) n->getData();
  };
  commonCalls.refreshAccount = [made] {
    if (const auto account = made->user.lock()) account->getData();
  };
  auto common = std::make_shared<CommonController>(std::move(commonCalls));
  made->common = common;
  ControllerRegistry::put(common);
}

void createForPages() {
  if (!ControllerRegistry::has<SettingController>()) {
    SettingController::Dependencies deps;
    // The port goes through the node controller made with the main ones (none: a test's own set).
    deps.port = SettingController::nodePort(ControllerRegistry::shared<NodeController>());
    ControllerRegistry::put(std::make_shared<SettingController>(std::move(deps)));
  }
  if (!ControllerRegistry::has<ShareController>())
    ControllerRegistry::put(std::make_shared<ShareController>());
  setMakerUnlessSet<QrCodeController>([] { return std::make_shared<QrCodeController>(qrCodeDeps()); });
  setMakerUnlessSet<AddRuleController>([] { return std::make_shared<AddRuleController>(); });
  setMakerUnlessSet<AddWebsiteController>([] { return std::make_shared<AddWebsiteController>(); });
  setMakerUnlessSet<PasswordRecoveryController>(
      [] { return std::make_shared<PasswordRecoveryController>(PasswordRecoveryController::defaultDeps()); });
}

QrCodeController::Deps qrCodeDeps() {
  auto deps = QrCodeController::defaultDeps();
  // Looks up the sign-in actions when a code is scanned, not when the dependencies are made; with
  // no loginQrCode set, the token is dropped.
  deps.signIn = [](const QString& token) {
    if (const auto& f = LoginActions::current().loginQrCode) f(token);
  };
  return deps;
}

}  // namespace veltra::AppControllers
