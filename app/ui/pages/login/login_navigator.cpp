/*
 * Builds the sign-in tab's navigator with route() as its page factory and "/" as its first route.
 * route() makes a new page for each name it knows, parented to the navigator, and passes args only
 * to SignPage.
 */
#include "ui/pages/login/login_navigator.h"

#include "ui/pages/login/forgot_page.h"
#include "ui/pages/login/login_page.h"
#include "ui/pages/login/qrcode_page.h"
#include "ui/pages/login/sign_page.h"

namespace veltra {

LoginNavigator::LoginNavigator(QWidget* parent)
    : Navigator(&LoginNavigator::route, QStringLiteral("/"), parent) {
  setObjectName(QStringLiteral("loginNavigator"));
  setAccessibleName(QStringLiteral("Sign in"));
}

QWidget* LoginNavigator::route(Navigator& navigator, const QString& name, const QVariantMap& args) {
  if (name == QLatin1String("/")) return new LoginPage(&navigator);
  if (name == QLatin1String("/login/sign")) return new SignPage(args, &navigator);
  if (name == QLatin1String("/forgot")) return new ForgotPage(&navigator);
  if (name == QLatin1String("/login/qrcode")) return new QrcodePage(&navigator);
  return nullptr;
}

}  // namespace veltra
