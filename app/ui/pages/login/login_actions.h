#pragma once

// What the sign-in pages ask of the rest of the application: the account controller's
// sign-ins and the web-view window. Tests put fakes in.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace veltra {

class WebViewPort;

struct LoginActions {
  // UserController::loginUsername: e-mail, password, confirm-password, true for the sign-in form.
  std::function<void(const QString&, const QString&, const QString&, bool)> loginUsername;
  // Runs the callback (in the context's thread, while it lives) each time the sign-in form's
  // fields are to be emptied: after a sign-in or registration the backend accepted.
  std::function<void(QObject* context, std::function<void()> callback)> onFormCleared;
  // UserController::loginGoogleOrApple: account, password, e-mail, true for Google.
  std::function<void(const QString&, const QString&, const QString&, bool)> loginGoogleOrApple;
  // UserController::loginQrCode: the code's token.
  std::function<void(const QString&)> loginQrCode;
  // The web-view window port: the registered one, else the QtWebEngine library.
  std::function<std::shared_ptr<WebViewPort>()> webViewPort;

  // The actions in effect: the application's unless a test set others.
  static const LoginActions& current();
  static void set(LoginActions actions);
  static void reset();
  static LoginActions application();
};

}  // namespace veltra
