// The account controller's web links: the premium purchase and help pages and a message's link.

#include "controller/user_controller.h"
#include "controller/user_controller_support.h"

#include "common/app_settings.h"
#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/app_api.h"
#include "utils/web_link.h"

#include <QUrlQuery>

namespace veltra {

using namespace account_support;

bool UserController::isOpenableLink(const QUrl& url) { return isWebLink(url); }

QUrl UserController::webLink(const QString& url) { return QUrl(url.trimmed(), QUrl::TolerantMode); }

QUrl UserController::rechargeLink(const QString& url, const QString& locale) {
  return webLink(url.trimmed() + QStringLiteral("&mylang=") +
                 QString::fromLatin1(QUrl::toPercentEncoding(locale)));
}

QUrl UserController::messageLink(const QString& url, const QString& token, const QUrl& webSite) {
  QUrl link(url.trimmed(), QUrl::StrictMode);
  const auto port = [](const QUrl& u) {
    return u.port(u.scheme().toLower() == QLatin1String("http") ? 80 : 443);
  };
  // The token is added only for an https link to the service site's host and port with no user
  // info. Any other link, or an empty token, is returned parsed but unchanged.
  const bool sameSite = link.isValid() && webSite.isValid() && !link.host().isEmpty() &&
                        webSite.scheme().toLower() == QLatin1String("https") &&
                        link.scheme().toLower() == webSite.scheme().toLower() &&
                        link.host().toLower() == webSite.host().toLower() && port(link) == port(webSite) &&
                        link.userInfo().isEmpty();
  if (!sameSite || token.isEmpty()) return link;
  QUrlQuery query(link);
  // Removing first leaves exactly one token item, replacing any token the link already carried.
  query.removeAllQueryItems(QStringLiteral("token"));
  query.addQueryItem(QStringLiteral("token"), token);
  link.setQuery(query);
  return link;
}

void UserController::openLink(const QUrl& url) {
  bool opened = false;
  // A toast follows in both failure cases: a scheme other than http or https, and a link the
  // screens could not open.
  if (!isOpenableLink(url)) {
    // The link may carry a token: only its scheme is named.
    AppLogger::warn(QStringLiteral("link not opened: only http and https links open (scheme \"") +
                    url.scheme().left(16) + QStringLiteral("\")"));
  } else {
    opened = screens().openLink(url);
    if (!opened) AppLogger::warn(QStringLiteral("link not opened: the system did not open it"));
  }
  if (!opened) screens().toast(S::of().linkCouldNotBeOpened());
}

void UserController::openMessageLink(const MessageItem& item) {
  const QUrl site(AppSettings::current().serviceWebSite);
  openLink(messageLink(QString::fromStdString(item.url.value_or("")),
                       QString::fromStdString(GlobalData::appData().token.value_or("")), site));
}

void UserController::toRecharge() {
  // tryStart gives an empty lease while a recharge link is already being fetched, so a second tap
  // does nothing. The lease moves into the coroutine, which holds it until it finishes.
  SingleFlight::Lease lease = rechargeLink_.tryStart();
  if (lease) startDetached(_webLink(true, std::move(lease)), QStringLiteral("toRecharge failed"));
}

void UserController::toSupport() {
  SingleFlight::Lease lease = supportLink_.tryStart();
  if (lease) startDetached(_webLink(false, std::move(lease)), QStringLiteral("toSupport failed"));
}

QCoro::Task<> UserController::_webLink(bool recharge, SingleFlight::Lease lease) {
  QPointer<UserController> self(this);
  try {
    screens().showLoading();
    const WebTokenData data = co_await AppApi::getWebToken();
    // If the controller is gone, nothing opens, but the lease is still released and loading still
    // closes below.
    if (self) {
      if (recharge) {
        openLink(rechargeLink(QString::fromStdString(data.recharge.value_or("")),
                              QString::fromStdString(GlobalData::appData().currentLocale)));
      } else {
        openLink(webLink(QString::fromStdString(data.help.value_or(""))));
      }
    }
  } catch (...) {
    // A failed token request shows its description as a toast.
    screens().toast(describeException(std::current_exception()));
  }
  // Runs after both success and failure, so the next tap can start a new fetch and the loading
  // indicator never stays up.
  lease.release();
  screens().closeAllLoading();
}

}  // namespace veltra
