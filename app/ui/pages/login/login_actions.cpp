/*
 * Holds the process-wide LoginActions in a lazily filled slot. current() fills the slot from
 * application() on first use, set() replaces it, and reset() empties it so the next current()
 * builds the application's set again. Each application action looks up the account controller when
 * it runs, and does nothing when none is registered. The web-view action returns the registered
 * port without owning it, or else one shared fallback port.
 */
#include "ui/pages/login/login_actions.h"

#include "common/app_logger.h"
#include "controller/controller_registry.h"
#include "controller/user_controller.h"
#include "ui/guarded.h"
#include "ui/ports/ports.h"
#include "ui/ports/web_view_window_qt.h"

#include <optional>

namespace veltra {

namespace {

// A function-local static, so the slot exists from its first use whatever the static
// initialisation order.
std::optional<LoginActions>& slot() {
  static std::optional<LoginActions> actions;
  return actions;
}

std::shared_ptr<WebViewPort> applicationWebView() {
  if (Ports::has<WebViewPort>()) {
    // The registry keeps the port alive; this handle does not own it.
    return std::shared_ptr<WebViewPort>(&Ports::get<WebViewPort>(), [](WebViewPort*) {});
  }
  // Built on the first call that finds no registered port and kept for the rest of the process, so
  // later calls share this one instance.
  static const auto port = std::make_shared<QtWebViewPort>();
  return port;
}

// Looked up at each call: the application registers its account controller after the pages'
// actions may already have been asked for, and tests swap it.
UserController* userController() {
  if (ControllerRegistry::has<UserController>()) return &ControllerRegistry::find<UserController>();
  // Callers treat nullptr as "do nothing", so without a controller each request is dropped after
  // this log line.
  AppLogger::error(QStringLiteral("sign-in"), QStringLiteral("no account controller registered"));
  return nullptr;
}

}  // namespace

// The returned reference points into the slot, so a later set() changes what it refers to and
// reset() ends it.
const LoginActions& LoginActions::current() {
  if (!slot()) slot() = application();
  return *slot();
}

void LoginActions::set(LoginActions actions) { slot() = std::move(actions); }

void LoginActions::reset() { slot().reset(); }

LoginActions LoginActions::application() {
  LoginActions a;
  a.loginUsername = [](const QString& email, const QString& password, const QString& confirm,
                       bool loginMode) {
    if (UserController* user = userController())
      user->loginUsername(email, password, confirm,
                          loginMode ? UserController::kModeSignIn : UserController::kModeRegister);
  };
  // With no controller registered, no connection is made and the callback never runs; otherwise
  // the connection ends with context.
  a.onFormCleared = [](QObject* context, std::function<void()> callback) {
    if (UserController* user = userController())
      QObject::connect(user, &UserController::loginFormCleared, context, guarded(std::move(callback)));
  };
  a.loginGoogleOrApple = [](const QString& account, const QString& password, const QString& email,
                            bool google) {
    if (UserController* user = userController()) user->loginGoogleOrApple(account, password, email, google);
  };
  a.loginQrCode = [](const QString& token) {
    if (UserController* user = userController()) user->loginQrCode(token);
  };
  // Stores the function itself, so the port lookup happens at each call, not here.
  a.webViewPort = &applicationWebView;
  return a;
}

}  // namespace veltra
