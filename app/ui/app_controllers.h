#pragma once

// The one place that makes the controllers of the user interface and wires their dependencies.
// The screens ask the controller registry for theirs (find, or open/make for the ones a page
// holds for itself) and never make one. Everything made here ends in AppScope::end with
// ControllerRegistry::clear.

#include "controller/qr_code_controller.h"

namespace veltra::AppControllers {

// What the controllers ask of the screens, over the window's layers, unless one is registered.
void createScreens();
// UserController (a 401 for its token starts its guest sign-in; its start-up work begins once it
// is registered), NodeController and CommonController, in that order, each given what it calls
// of the others.
void createMain();
// What the pages ask for besides, each unless a test registered or set its own: SettingController
// (over the registered NodeController's port) and ShareController, and the makers of
// QrCodeController, AddRuleController, AddWebsiteController and PasswordRecoveryController, which
// a page makes fresh for itself.
void createForPages();

// The QR-code sign-in's backend operations, signing in through the sign-in actions in effect.
QrCodeController::Deps qrCodeDeps();

}  // namespace veltra::AppControllers
