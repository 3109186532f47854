/*
 * Maps the account tab's route names to new pages; the base Navigator is given the route function
 * and "/" as the name it starts on.
 */
#include "ui/pages/account/account_navigator.h"

#include "ui/pages/account/account_page.h"
#include "ui/pages/account/change_pwd_page.h"
#include "ui/pages/account/device_page.h"

namespace veltra {

AccountNavigator::AccountNavigator(QWidget* parent)
    : Navigator(&AccountNavigator::route, QStringLiteral("/"), parent) {
  setObjectName(QStringLiteral("accountNavigator"));
}

// Each page is created with the navigator as its parent, the route arguments are ignored, and any
// name not listed gives nullptr.
QWidget* AccountNavigator::route(Navigator& navigator, const QString& name, const QVariantMap&) {
  if (name == QLatin1String("/")) return new AccountPage(&navigator);
  if (name == QLatin1String("/changePwd")) return new ChangePwdPage(&navigator);
  if (name == QLatin1String("/deviceManage")) return new DevicePage(&navigator);
  return nullptr;
}

}  // namespace veltra
