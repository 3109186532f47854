#pragma once

// The sign-in tab: a navigator over the choice page, the e-mail form, password recovery and
// the QR-code page. It lives as long as the main page, so its stack survives tab switches.

#include "ui/widgets/navigator.h"

namespace veltra {

class LoginNavigator : public Navigator {
  Q_OBJECT

 public:
  explicit LoginNavigator(QWidget* parent = nullptr);

  // "/" LoginPage, "/login/sign" SignPage (args "type": "login" or "reg"), "/forgot" ForgotPage,
  // "/login/qrcode" QrcodePage; nullptr for any other name.
  static QWidget* route(Navigator& navigator, const QString& name, const QVariantMap& args);
};

}  // namespace veltra
