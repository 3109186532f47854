#include "controller/user_controller.h"

#include "controller/controller_registry.h"
#include "controller/screens.h"
#include "utils/error_text.h"

#include "bean/events.h"
#include "common/app_logger.h"
#include "common/app_settings.h"
#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/app_api.h"
#include "http/app_http.h"
#include "http/sign_in_wait.h"
#include "services/updater/updater_port.h"
#include "utils/ip_util/ip_utils.h"
#include "utils/web_link.h"
#include "veltra/platform/device_info.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <QCoro/QCoroTimer>

#include <algorithm>

namespace veltra {

namespace {

QString describe(const std::exception_ptr& error) { return describeException(error); }

std::optional<QString> apiText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.text();
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<> realDelay(std::chrono::milliseconds duration) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(duration);
  co_await timer;
}

enum LoginKind { kEmailLogin = 0, kWebLogin = 1, kQrLogin = 2 };

// The token a refresh was asked with, as a digest: the token itself stays where it is.
QByteArray tokenKey() {
  const auto& token = GlobalData::appData().token;
  if (!token || token->empty()) return {};
  return QCryptographicHash::hash(QByteArray::fromStdString(*token), QCryptographicHash::Sha256);
}

Screens& screens() { return Screens::of(); }

void logStale(const char* what) {
  AppLogger::http(QStringLiteral("Dropped a stale answer: ") + QLatin1String(what));
}

}  // namespace

UserController::UserController()
    : hooks_(defaultHooks()),
      clock_([] { return std::chrono::steady_clock::now(); }),
      delay_(realDelay),
      deviceReader_([] { return platform::readDeviceInfo(); }),
      packageReader_([] { return platform::readPackageInfo(); }),
      systemLocale_([] { return QLocale::system(); }),
      userData_(GlobalData::appData().userData),
      userSession_(GlobalData::appData().userSession),
      accountRefresh_(tokenKey),
      sessionRefresh_(tokenKey),
      messageRefresh_(tokenKey),
      freeTimeRefresh_(tokenKey) {}

UserController::~UserController() = default;

void UserController::start() {
  if (started_) return;
  started_ = true;
  startDetached(_initData(), QStringLiteral("initData failed"));
  GlobalData::eventBus().listen<UserUpdate>([this](const UserUpdate&) { getData(); }, this);
}

void UserController::notify() { Q_EMIT changed(); }

void UserController::setUserData(UserData data) {
  userData_ = std::move(data);
  Q_EMIT userDataChanged();
  notify();
}

void UserController::setUserSession(UserSession session) {
  userSession_ = std::move(session);
  GlobalData::appData().userSession = userSession_;
  GlobalData::saveAppData();
  Q_EMIT sessionChanged();
  notify();
}

void UserController::setHasNewMsg(bool value) {
  hasNewMsg_ = value;
  notify();
}

bool UserController::isLogin() const {
  const auto& role = userData_.role;
  return role && *role != "guest" && *role != "anonymous";
}

bool UserController::_isLoggedIn() const { return GlobalData::appData().isSignedIn(); }

// ---------------------------------------------------------------- start-up and device

QCoro::Task<> UserController::_initData() {
  QPointer<UserController> self(this);
  try {
    UserDevice& device = GlobalData::appData().userDevice;
    const platform::DeviceInfo info = deviceReader_();
    device.brand = "Windows";
    device.deviceName = info.computerName;
    device.model = info.productName;
    device.osName = "Windows";
    device.osType = "Windows";
    device.osVersion = info.displayVersion;
    device.flavor = "Windows";
    if (!info.machineId.empty()) {
      device.uuid = info.machineId;
    } else if (!device.uuid || device.uuid->empty()) {
      // Without a machine identifier every such machine would share one guest account: a
      // generated identifier, kept in the saved state, stands in for it.
      device.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
      AppLogger::warn(QStringLiteral("no machine identifier; using a generated device id"));
    }

    try {
      const DeviceLocale locale = deviceLocale(systemLocale_());
      device.language = locale.language;
      device.deviceCountryCode = locale.countryCode;
    } catch (...) {
      AppLogger::warn(QStringLiteral("locale read failed: ") + describe(std::current_exception()));
    }

    platform::PackageInfo package = packageReader_();
    if (package.productVersion.empty() && QCoreApplication::instance() != nullptr) {
      package.productVersion = QCoreApplication::applicationVersion().toStdString();
    }
    if (package.internalName.empty() && QCoreApplication::instance() != nullptr) {
      package.internalName = QCoreApplication::applicationName().toStdString();
    }
    const std::string& product = package.productVersion;
    const auto plus = product.find('+');
    device.appVersionName = QString::fromStdString(product.substr(0, plus)).trimmed().toStdString();
    device.appVersionCode.reset();
    if (plus != std::string::npos) {
      bool ok = false;
      const qlonglong code = QString::fromStdString(product.substr(plus + 1)).trimmed().toLongLong(&ok);
      if (ok) device.appVersionCode = code;
    }
    device.packageName = package.internalName;

    getIpData();
    loginGuest();
  } catch (...) {
    AppLogger::error(QStringLiteral("initData failed"), describe(std::current_exception()));
  }
  if (self) initDone_ = true;
  co_return;
}

UserController::DeviceLocale UserController::deviceLocale(const QLocale& locale) {
  LocaleTag tag = LocaleTag::fromQLocale(locale);
  // The device's country is the system locale's territory, also when it is only the likely
  // one for the language (pt_BR), which the locale tag leaves out.
  if (!tag.countryCode && locale.territory() != QLocale::AnyTerritory) {
    tag.countryCode = QLocale::territoryToCode(locale.territory()).toStdString();
  }
  // The identifier as the system names it: language, the script when it is part of the name
  // (sr_Latn_RS; Qt's own name() drops it), the region; joined by underscores.
  DeviceLocale out;
  out.language = tag.languageCode;
  if (tag.scriptCode) out.language += "_" + *tag.scriptCode;
  if (tag.countryCode) out.language += "_" + *tag.countryCode;
  out.countryCode = tag.canonicalCountryCode();
  return out;
}

void UserController::getIpData() { startDetached(_ipData(), QStringLiteral("getIpData failed")); }

QCoro::Task<> UserController::_ipData() {
  QPointer<UserController> self(this);
  try {
    const IpModel ip = co_await IpUtils::instance().getIpInfo();
    if (!self) co_return;
    UserDevice& device = GlobalData::appData().userDevice;
    device.lon = ip.lon;
    device.lat = ip.lat;
    device.countryCode = ip.countryCode;
    device.country = ip.country;
    device.region = ip.region;
    device.city = ip.city;
    device.ipAddress = ip.ip;
    device.isp = ip.isp;
    if (hooks_.refreshNodes) hooks_.refreshNodes();
  } catch (...) {
    AppLogger::error(QStringLiteral("getIpData failed"), describe(std::current_exception()));
  }
}

// ---------------------------------------------------------------- sign-in family

void UserController::loginGuest() {
  if (_isLoggedIn()) {
    getData();
    return;
  }
  SingleFlight::Lease lease = guestSignIn_.tryStart();
  if (!lease) {
    AppLogger::http(QStringLiteral("guest sign-in already running"));
    return;
  }
  startDetached(_signInAsGuest(std::move(lease), signIn_.next()), QStringLiteral("loginGuest failed"));
}

QCoro::Task<> UserController::_signInAsGuest(SingleFlight::Lease lease, Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  std::chrono::milliseconds wait = kGuestRetryFirstWait;
  bool claimed = false;  // an answer without a token took the ticket's one claim
  for (;;) {
    bool failed = false;
    try {
      // Requests for the account wait for this answer instead of going without a token.
      SignInWait::Hold hold = SignInWait::hold();
      const UserDevice& device = GlobalData::appData().userDevice;
      Json body = AppApi::loginBody("guest", device.uuid.value_or(std::string()), device);
      const UserData user = co_await AppApi::login(std::move(body));
      if (!self) co_return;
      // A sign-in the user made meanwhile stands: this device's guest account must not undo it.
      if (claimed ? !ticket.current() : !ticket.claim()) {
        lease.release();
        logStale("guest sign-in");
        co_return;
      }
      claimed = true;
      if (!loginSuccess(user)) {
        AppLogger::error(QStringLiteral("loginGuest failed"), QStringLiteral("the answer has no token"));
        failed = true;
      } else {
        lease.release();
        hold.release();
        // A node list asked for before this sign-in (with a token the backend refused) was
        // answered 401: ask again with the new token, or the list stays empty.
        if (hooks_.refreshNodes) hooks_.refreshNodes();
        co_return;
      }
    } catch (...) {
      AppLogger::error(QStringLiteral("loginGuest failed"), describe(std::current_exception()));
      failed = true;
    }
    if (!failed || !self) co_return;
    // Without an account nothing else works: try again, waiting longer each time, unless a
    // token arrived meanwhile or a newer sign-in took over.
    if (_isLoggedIn() || !ticket.current()) co_return;
    AppLogger::http(QStringLiteral("guest sign-in failed; trying again in %1 s").arg(wait.count() / 1000.0),
                    AppLogLevel::warn);
    co_await delay_(wait);
    if (!self || _isLoggedIn() || !ticket.current()) co_return;
    wait = std::min(wait * 2, kGuestRetryLongestWait);
  }
}

bool UserController::loginSuccess(const UserData& user) {
  if (!user.token || user.token->empty()) {
    return false;
  }
  GlobalData::appData().token = user.token;
  GlobalData::saveAppData();
  getUserInfo();
  getMessage();
  getFreeTime();
  return true;
}

void UserController::startUserLogin(Json body, int kind, SingleFlight& flight) {
  SingleFlight::Lease lease = flight.tryStart();
  if (!lease) {
    // Enter pressed again while the request runs: the first answer decides.
    AppLogger::http(QStringLiteral("sign-in already running; the repeated submit is dropped"));
    return;
  }
  screens().showLoading();
  startDetached(_userLogin(std::move(body), kind, std::move(lease), signIn_.next()),
                QStringLiteral("sign-in failed"));
}

void UserController::loginUsername(QString email, QString password, QString confirm, int loginMode) {
  Q_UNUSED(confirm);
  try {
    if (email.isEmpty()) {
      screens().toast(S::of().usernameCanNotEmpty());
      return;
    }
    if (password.isEmpty()) {
      screens().toast(S::of().passwordCanNotEmpty());
      return;
    }
    const UserDevice& device = GlobalData::appData().userDevice;
    Json body = AppApi::loginBody(loginMode != kModeRegister ? "email" : "regEmail", email.toStdString(),
                                  device, password.toStdString());
    startUserLogin(std::move(body), kEmailLogin, formSignIn_);
  } catch (...) {
    AppLogger::error(QStringLiteral("loginUsername failed"), describe(std::current_exception()));
  }
}

void UserController::loginGoogleOrApple(QString account, QString password, QString email, bool isGoogle) {
  try {
    const UserDevice& device = GlobalData::appData().userDevice;
    Json body = AppApi::loginBody(isGoogle ? "google" : "mac", account.toStdString(), device,
                                  password.toStdString(), email.toStdString());
    startUserLogin(std::move(body), kWebLogin, webSignIn_);
  } catch (...) {
    AppLogger::error(QStringLiteral("loginGoogleOrApple failed"), describe(std::current_exception()));
  }
}

void UserController::loginQrCode(QString token) {
  try {
    const UserDevice& device = GlobalData::appData().userDevice;
    Json body = AppApi::loginBody("qrcode", token.toStdString(), device);
    startUserLogin(std::move(body), kQrLogin, qrSignIn_);
  } catch (...) {
    AppLogger::error(QStringLiteral("loginQrCode failed"), describe(std::current_exception()));
  }
}

QCoro::Task<> UserController::_userLogin(Json body, int kind, SingleFlight::Lease lease,
                                         Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  UiHooks hooks = hooks_;
  try {
    const UserData user = co_await AppApi::login(std::move(body));
    if (!self) co_return;
    bool decline = false;
    if (kind == kQrLogin && ticket.current() && user.token && !user.token->empty() && switchesAccount(user)) {
      // Whoever confirmed the code decides the account: a code shown on this screen may have been
      // scanned by someone else, so a change of account is the user's to accept.
      screens().closeAllLoading();
      const S s = S::of();
      auto question =
          screens().confirm(s.qrCodeLogin(), s.signInAsEmail(accountName(user)), s.signIn(), s.cancel());
      decline = !co_await std::move(question);
      if (!self) co_return;
      if (decline) AppLogger::info(QStringLiteral("QR sign-in into another account declined"));
    }
    if (decline) {
      // Nothing switches.
    } else if (!ticket.claim()) {
      // A newer sign-in or a sign-out already decided the account.
      logStale("sign-in");
    } else if (!loginSuccess(user)) {
      screens().toast(S::of().signInFailedTheServerSentNoSession());
    } else {
      if (kind == kEmailLogin) Q_EMIT loginFormCleared();
      if (hooks.toPage) hooks.toPage(QStringLiteral("home"));
    }
  } catch (...) {
    screens().toast(failureText(std::current_exception()));
  }
  lease.release();
  screens().closeAllLoading();
}

bool UserController::switchesAccount(const UserData& next) const {
  if (!isLogin()) return false;  // a guest or no account: nothing to lose
  if (userData_.id && next.id) return *userData_.id != *next.id;
  return userData_.email.value_or(std::string()) != next.email.value_or(std::string()) || !next.email ||
         next.email->empty();
}

QString UserController::accountName(const UserData& user) {
  for (const auto* name : {&user.email, &user.username, &user.displayName}) {
    if (*name && !(*name)->empty()) return QString::fromStdString(**name);
  }
  return QString::number(user.id.value_or(0));
}

void UserController::logout() {
  const UserDevice& device = GlobalData::appData().userDevice;
  SingleFlight::Lease lease = signOut_.tryStart();
  if (!lease) return;
  screens().showLoading();
  startDetached(_signOut(AppApi::loginBody("logout", device.uuid.value_or(std::string()), device), false,
                         std::move(lease), signIn_.next()),
                QStringLiteral("logout failed"));
}

void UserController::loginDelete() {
  const UserDevice& device = GlobalData::appData().userDevice;
  SingleFlight::Lease lease = signOut_.tryStart();
  if (!lease) return;
  screens().showLoading();
  startDetached(_signOut(AppApi::loginBody("delete", device.uuid.value_or(std::string()), device), true,
                         std::move(lease), signIn_.next()),
                QStringLiteral("loginDelete failed"));
}

QCoro::Task<> UserController::_signOut(Json body, bool deleteAccount, SingleFlight::Lease lease,
                                       Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  UiHooks hooks = hooks_;
  bool done = false;
  try {
    const UserData user = co_await AppApi::login(std::move(body));
    if (!self) co_return;
    if (!ticket.claim()) {
      logStale(deleteAccount ? "account deletion" : "sign-out");
    } else {
      done = loginSuccess(user);
      if (!done) screens().toast(S::of().signInFailedTheServerSentNoSession());
    }
  } catch (...) {
    // The account stays as it was; the user learns why.
    AppLogger::error(deleteAccount ? QStringLiteral("loginDelete failed") : QStringLiteral("logout failed"),
                     describe(std::current_exception()));
    screens().toast(failureText(std::current_exception()));
  }
  lease.release();
  screens().closeAllLoading();
  if (deleteAccount) {
    if (done && hooks.restartMainPage) hooks.restartMainPage();
  } else if (hooks.toPage) {
    hooks.toPage(QStringLiteral("home"));
  }
}

// ---------------------------------------------------------------- refreshes

void UserController::getData() {
  getUserInfo();
  getMessage();
}

void UserController::getUserInfo() {
  if (!_isLoggedIn()) return;
  startDetached(_userInfo(accountRefresh_.next()), QStringLiteral("getUserInfo failed"));
}

QCoro::Task<> UserController::_userInfo(Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  try {
    UserData user = co_await AppApi::getUserInfo();
    if (!self) co_return;
    // Asked with a token no longer in use (signed out meanwhile), or older than what is shown.
    if (!ticket.claim()) {
      logStale("account");
      co_return;
    }
    GlobalData::appData().userData = user;
    GlobalData::saveAppData();
    setUserData(std::move(user));
    getUserSession();
  } catch (...) {
    AppLogger::error(QStringLiteral("getUserInfo failed"), describe(std::current_exception()));
  }
}

void UserController::getUserSession(bool force) {
  const auto now = clock_();
  if (sessionInFlight_) {
    // A forced refresh must not be answered by a request that started before the change.
    if (force) sessionAgain_ = true;
    return;
  }
  if (!force && lastSessionFetch_ && now - *lastSessionFetch_ < kSessionSpacing) return;
  lastSessionFetch_ = now;
  sessionInFlight_ = true;
  startDetached(_userSession(sessionRefresh_.next()), QStringLiteral("getUserSession failed"));
}

QCoro::Task<> UserController::_userSession(Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  try {
    UserSession session = co_await AppApi::getUserSession();
    if (!self) co_return;
    if (ticket.claim()) {
      setUserSession(std::move(session));
    } else {
      logStale("sessions");
    }
  } catch (...) {
    AppLogger::error(QStringLiteral("getUserSession failed"), describe(std::current_exception()));
  }
  if (!self) co_return;
  sessionInFlight_ = false;
  if (sessionAgain_) {
    sessionAgain_ = false;
    getUserSession(true);
  }
}

// ---------------------------------------------------------------- messages

QString UserController::idlessKey(const MessageItem& item) {
  return QString::fromStdString(item.title.value_or("") + '\x1f' + item.content.value_or("") + '\x1f' +
                                item.url.value_or("") + '\x1f' + std::to_string(item.createTime.value_or(0)));
}

void UserController::getMessage() {
  if (!_isLoggedIn()) return;
  startDetached(_message(messageRefresh_.next()), QStringLiteral("getMessage failed"));
}

QCoro::Task<> UserController::_message(Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  try {
    MessageData data = co_await AppApi::getMessage();
    if (!self || !data.list) co_return;
    if (!ticket.claim()) {
      logStale("messages");
      co_return;
    }
    const auto& read = GlobalData::appData().readMsgIds;
    bool anyUnread = false;
    for (auto& item : *data.list) {
      item.isRead = item.id ? std::find(read.begin(), read.end(), *item.id) != read.end()
                            : readIdless_.count(idlessKey(item)) != 0;
      anyUnread = anyUnread || !*item.isRead;
    }
    setHasNewMsg(anyUnread);
    messageList_ = std::move(*data.list);
    Q_EMIT messagesChanged();
    notify();
  } catch (...) {
    AppLogger::error(QStringLiteral("getMessage failed"), describe(std::current_exception()));
  }
}

void UserController::read(std::int64_t id) {
  if (id == 0) return;
  auto& ids = GlobalData::appData().readMsgIds;
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  GlobalData::saveAppData();
  getMessage();
  notify();
}

void UserController::readWithoutId(const MessageItem& item) {
  if (item.id && *item.id != 0) {
    read(*item.id);
    return;
  }
  readIdless_.insert(idlessKey(item));
  bool anyUnread = false;
  for (auto& m : messageList_) {
    if ((!m.id || *m.id == 0) && idlessKey(m) == idlessKey(item)) m.isRead = true;
    anyUnread = anyUnread || !m.isRead.value_or(false);
  }
  hasNewMsg_ = anyUnread;
  Q_EMIT messagesChanged();
  notify();
}

// ---------------------------------------------------------------- free time

void UserController::getFreeTime() {
  if (!_isLoggedIn()) return;
  startDetached(_freeTime(freeTimeRefresh_.next()), QStringLiteral("getFreeTime failed"));
}

QCoro::Task<> UserController::_freeTime(Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  try {
    const FreeTime grant = co_await AppApi::getFreeTime();
    if (!self) co_return;
    if (grant.quantity != 1) {
      AppLogger::ui(QStringLiteral("Free time: nothing granted"));
      co_return;
    }
    // A grant for the account that was left is not this account's to announce.
    if (!ticket.claim()) {
      logStale("free time");
      co_return;
    }
    getUserInfo();
    co_await delay_(std::chrono::milliseconds(10));
    if (!self || !ticket.current()) co_return;
    screens().openRewardDialog(grant.time);
  } catch (...) {
    AppLogger::error(QStringLiteral("getFreeTime failed"), describe(std::current_exception()));
  }
}

QString UserController::getFreeTime1(std::int64_t t) {
  if (t <= 0) return QStringLiteral("0");
  const std::int64_t d = t / 86400000;
  const std::int64_t h = (t % 86400000) / 3600000;
  const std::int64_t m = (t % 3600000) / 60000;
  if (d >= 1) return QString::number(d);
  if (h >= 1) return QString::number(h);
  if (m >= 1) return QString::number(m);
  return QString();
}

QString UserController::getFreeTime2(std::int64_t t) {
  const S s = S::of();
  if (t <= 0) return s.minutes();
  const std::int64_t d = t / 86400000;
  const std::int64_t h = (t % 86400000) / 3600000;
  const std::int64_t m = (t % 3600000) / 60000;
  if (d >= 1) return d == 1 ? s.day() : s.days();
  if (h >= 1) return h == 1 ? s.hour() : s.hours();
  if (m >= 1) return m == 1 ? s.minute() : s.minutes();
  return QString();
}

// ---------------------------------------------------------------- links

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
  const bool sameSite = link.isValid() && webSite.isValid() && !link.host().isEmpty() &&
                        webSite.scheme().toLower() == QLatin1String("https") &&
                        link.scheme().toLower() == webSite.scheme().toLower() &&
                        link.host().toLower() == webSite.host().toLower() && port(link) == port(webSite) &&
                        link.userInfo().isEmpty();
  if (!sameSite || token.isEmpty()) return link;
  QUrlQuery query(link);
  query.removeAllQueryItems(QStringLiteral("token"));
  query.addQueryItem(QStringLiteral("token"), token);
  link.setQuery(query);
  return link;
}

void UserController::openLink(const QUrl& url) {
  bool opened = false;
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
    if (self) {
      if (recharge) {
        openLink(rechargeLink(QString::fromStdString(data.recharge.value_or("")),
                              QString::fromStdString(GlobalData::appData().currentLocale)));
      } else {
        openLink(webLink(QString::fromStdString(data.help.value_or(""))));
      }
    }
  } catch (...) {
    screens().toast(failureText(std::current_exception()));
  }
  lease.release();
  screens().closeAllLoading();
}

// ---------------------------------------------------------------- update check

Json UserController::updateBody(const UserDevice& device, const QString& currentLocale) {
  std::string language = "en";
  std::string country = "us";
  const QStringList parts =
      currentLocale.trimmed().split(QRegularExpression(QStringLiteral("[_-]")), Qt::SkipEmptyParts);
  if (!parts.isEmpty()) {
    LocaleTag tag;
    tag.languageCode = parts.front().toLower().toStdString();
    language = tag.canonicalLanguageCode();
    if (parts.size() >= 2) {
      const QString last = parts.back();
      if (last.size() == 2 || (last.size() == 3 && last.front().isDigit())) {
        tag.countryCode = last.toUpper().toStdString();
        country = *tag.canonicalCountryCode();
      }
    }
  }
  Json body = Json::object();
  body["appVersion"] = device.appVersionName ? Json(*device.appVersionName) : Json(nullptr);
  body["appBuild"] = device.appVersionCode ? Json(*device.appVersionCode) : Json(nullptr);
  body["flavor"] = device.flavor ? Json(*device.flavor) : Json(nullptr);
  body["osType"] = device.osType ? Json(*device.osType) : Json(nullptr);
  body["languageCode"] = language;
  body["countryCode"] = country;
  return body;
}

void UserController::checkUpdate(bool userAsked) {
  // A check while one runs joins it: the running one's answer also answers this caller.
  updateAskedByUser_ = updateAskedByUser_ || userAsked;
  SingleFlight::Lease lease = updateCheck_.tryStart();
  if (!lease) {
    AppLogger::http(QStringLiteral("update check already running; joined it"));
    return;
  }
  startDetached(_checkUpdate(std::move(lease)), QStringLiteral("checkUpdate failed"));
}

QCoro::Task<> UserController::_checkUpdate(SingleFlight::Lease lease) {
  QPointer<UserController> self(this);
  try {
    Json body = updateBody(GlobalData::appData().userDevice,
                           QString::fromStdString(GlobalData::appData().currentLocale));
    const UpdateModel answer = co_await AppApi::updateVersion(std::move(body));
    if (!self) co_return;
    const bool userAsked = std::exchange(updateAskedByUser_, false);
    lease.release();
    if (answer.hasNewVersion.value_or(false)) {
      // One offer at a time: the one shown before is closed, never left without an owner.
      if (updateDialog_ && *updateDialog_) (*updateDialog_)();
      auto dismiss = std::make_shared<std::function<void()>>();
      QPointer<UserController> guard(this);
      // Weak: the dialog holds this action and the dismiss holds the dialog.
      std::weak_ptr<std::function<void()>> weakDismiss = dismiss;
      auto action = [guard, answer, weakDismiss]() {
        if (!guard) return;
        SingleFlight::Lease run = guard->updateRun_.tryStart();
        if (!run) {
          // A second press while the update runs would download and hand on a second installer.
          AppLogger::http(QStringLiteral("update already running; the repeated press is dropped"));
          return;
        }
        startDetached(guard->_runUpdate(answer, weakDismiss.lock(), std::move(run)),
                      QStringLiteral("update failed"));
      };
      const S s = S::of();
      UpdateOffer offer;
      offer.force = answer.isForce.value_or(false);
      offer.title = s.newVersionAvailable() + QStringLiteral(" v") +
                    QString::fromStdString(answer.newAppVersion.value_or(""));
      offer.topImage = QStringLiteral("assets/images/update_bg_app_top.png");
      offer.buttonText = s.update();
      offer.content = QString::fromStdString(answer.updateContent.value_or(""));
      *dismiss = screens().openUpdateDialog(offer, action);
      updateDialog_ = dismiss;
    } else if (userAsked) {
      screens().toast(S::of().itIsAlreadyTheLatestVersion());
    }
  } catch (...) {
    // A failed check shows nothing, whether or not the user asked.
    if (self) updateAskedByUser_ = false;
    AppLogger::error(QStringLiteral("checkUpdate failed"), describe(std::current_exception()));
  }
}

QCoro::Task<> UserController::_runUpdate(UpdateModel answer, std::shared_ptr<std::function<void()>> dismiss,
                                         SingleFlight::Lease lease) {
  QPointer<UserController> self(this);
  try {
    if (answer.isForce && !*answer.isForce && dismiss && *dismiss) (*dismiss)();
    std::shared_ptr<UpdaterPort> updater = screens().updater();
    if (!updater) {
      AppLogger::error(QStringLiteral("update failed"), QStringLiteral("no updater"));
      co_return;
    }
    const QUrl feed(QString::fromStdString(answer.appUrl.value_or("")));
    co_await updater->setFeedUrl(feed);
    if (!self) co_return;
    co_await delay_(std::chrono::milliseconds(100));
    if (!self) co_return;
    co_await updater->checkForUpdates();
  } catch (...) {
    AppLogger::error(QStringLiteral("update failed"), describe(std::current_exception()));
  }
  lease.release();  // the next press may run the update again
}

// ---------------------------------------------------------------- devices

bool UserController::isLocalSession(const UserSessionItem& session, const UserData& account) {
  return session.device && session.device->eid && account.eid && *session.device->eid == *account.eid;
}

void UserController::kickOut(const UserSessionItem& session) {
  if (!session.device || !session.device->eid) {
    AppLogger::warn(QStringLiteral("kickOut refused: the session has no device id"));
    return;
  }
  startDetached(_kickOut(*session.device->eid), QStringLiteral("kickOut failed"));
}

QCoro::Task<> UserController::_kickOut(std::int64_t eid) {
  QPointer<UserController> self(this);
  try {
    Json body = Json{{"eid", eid}};
    const Json answer = co_await AppApi::kickOut(std::move(body));
    if (!self) co_return;
    // The list must show the kick at once, even inside the spacing.
    getUserSession(true);
  } catch (...) {
    const auto text = apiText(std::current_exception());
    if (text) screens().toast(*text);
    AppLogger::error(QStringLiteral("kickOut failed"), describe(std::current_exception()));
  }
}

void routeUnauthorizedToGuestSignIn() {
  AuthInterceptor::setOnUnauthorized([] { ControllerRegistry::find<UserController>().loginGuest(); });
}

}  // namespace veltra
