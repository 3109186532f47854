/*
 * Maps the settings tab's route names to newly built pages and passes that mapping, with "/" as
 * the first route, to the Navigator base. Each page is parented to the navigator. Only the
 * add-rule and add-website pages receive the route arguments, and an unknown name yields nullptr.
 */
#include "ui/pages/setting/setting_navigator.h"

#include "ui/pages/setting/add_rule_page.h"
#include "ui/pages/setting/add_website_page.h"
#include "ui/pages/setting/bypasser_page.h"
#include "ui/pages/setting/language_page.h"
#include "ui/pages/setting/protocol_page.h"
#include "ui/pages/setting/setting_page.h"

namespace veltra {

QWidget* SettingNavigator::buildRoute(Navigator& navigator, const QString& name, const QVariantMap& args) {
  if (name == QLatin1String("/")) return new SettingPage(&navigator);
  if (name == QLatin1String("/language")) return new LanguagePage(&navigator);
  if (name == QLatin1String("/protocol")) return new ProtocolPage(&navigator);
  if (name == QLatin1String("/bypasser")) return new BypasserPage(&navigator);
  // args reach only these two pages; the other routes ignore them.
  if (name == QLatin1String("/addRule")) return new AddRulePage(args, &navigator);
  if (name == QLatin1String("/addWebsite")) return new AddWebsitePage(args, &navigator);
  return nullptr;
}

SettingNavigator::SettingNavigator(QWidget* parent)
    : Navigator(&SettingNavigator::buildRoute, QStringLiteral("/"), parent) {
  setObjectName(QStringLiteral("settingNavigator"));
  setAccessibleName(QStringLiteral("Settings"));
}

}  // namespace veltra
