#include "ui/app_controllers.h"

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

template <typename T>
T* registered() {
  return ControllerRegistry::has<T>() ? &ControllerRegistry::find<T>() : nullptr;
}

template <typename T>
void setMakerUnlessSet(ControllerRegistry::Maker<T> make) {
  if (!ControllerRegistry::hasMaker<T>()) ControllerRegistry::setMaker<T>(std::move(make));
}

std::shared_ptr<SettingController> makeSettingController() {
  SettingController::Dependencies deps;
  // The port lives in the node controller. A running core keeps the port it started on; the
  // controller re-points the system proxy once a core comes up on the new one.
  deps.port = {[] {
                 NodeController* node = registered<NodeController>();
                 return node != nullptr ? node->proxyPort()
                                        : QString::fromStdString(GlobalData::appData().proxyPort);
               },
               [](const QString& port) { ControllerRegistry::find<NodeController>().setProxyPort(port); }};
  return std::make_shared<SettingController>(std::move(deps));
}

}  // namespace

void createScreens() {
  if (!ControllerRegistry::has<Screens>())
    ControllerRegistry::put<Screens>(std::make_shared<WidgetScreens>());
}

void createMain() {
  auto user = std::make_shared<UserController>();
  ControllerRegistry::put(user);
  routeUnauthorizedToGuestSignIn();
  // The account's start-up work (guest sign-in or refresh) begins once it is registered.
  user->start();
  ControllerRegistry::put(std::make_shared<NodeController>());
  CommonController::Deps deps;
  deps.refreshNodes = [] {
    if (NodeController* node = registered<NodeController>()) node->getData();
  };
  deps.refreshAccount = [] {
    if (UserController* account = registered<UserController>()) account->getData();
  };
  ControllerRegistry::put(std::make_shared<CommonController>(deps));
}

void createForPages() {
  if (!ControllerRegistry::has<SettingController>()) ControllerRegistry::put(makeSettingController());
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
  deps.signIn = [](const QString& token) {
    if (const auto& f = LoginActions::current().loginQrCode) f(token);
  };
  return deps;
}

}  // namespace veltra::AppControllers
