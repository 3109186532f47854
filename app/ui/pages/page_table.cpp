/*
 * Maps the six top-level page keys to their page widgets. The key list fixes the page order, and
 * createTopPage builds a new widget on each call, or nullptr for any other key.
 */
#include "ui/pages/page_table.h"

#include "ui/pages/account/account_navigator.h"
#include "ui/pages/home/home_page.h"
#include "ui/pages/login/login_navigator.h"
#include "ui/pages/msg/msg_page.h"
#include "ui/pages/placeholder_page.h"
#include "ui/pages/setting/setting_navigator.h"
#include "ui/pages/share/share_page.h"

namespace veltra {

const QStringList& topPageKeys() {
  // Built once on the first call; the order here is the page order.
  static const QStringList keys{QStringLiteral("home"),  QStringLiteral("setting"), QStringLiteral("account"),
                                QStringLiteral("share"), QStringLiteral("login"),   QStringLiteral("msg")};
  return keys;
}

// One line per page; each screen puts its own page in place of its placeholder.
QWidget* createTopPage(const QString& key, QWidget* parent) {
  if (key == QLatin1String("home")) return new HomePage(parent);
  if (key == QLatin1String("setting")) return new SettingNavigator(parent);
  if (key == QLatin1String("account")) return new AccountNavigator(parent);
  if (key == QLatin1String("share")) return new SharePage(parent);
  if (key == QLatin1String("login")) return new LoginNavigator(parent);
  if (key == QLatin1String("msg")) return new MsgPage(parent);
  // An unknown key gives nullptr, so callers must check before using the page.
  return nullptr;
}

}  // namespace veltra
