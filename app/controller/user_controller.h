#pragma once

// The account controller: this device's description, every sign-in variant, sign-out and
// account deletion, the account and session refreshes, the free-time grant, the premium and help
// links and kicking a device out. Its jobs share the token-bound generations, the screens and one
// notify; the definitions are kept one job a file: user_controller.cpp (state and sign-ins), and
// beside it user_controller_device.cpp, _session.cpp (refreshes, kicking out), _free_time.cpp and
// _links.cpp. The message centre (MessageCentre) and the self-update (SelfUpdate) are objects
// of their own that it holds; the screens' calls to them go through it.
//
// The application root constructs it with what it asks of the other controllers, registers it
// in the ControllerRegistry and then calls start() once (the constructor itself starts nothing,
// so tests can build one freely).

#include "common/operation.h"
#include "controller/message_centre.h"
#include "controller/self_update.h"
#include "model/account_extras.h"
#include "model/message_data.h"
#include "model/user_data.h"
#include "model/user_device.h"
#include "model/user_session.h"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace veltra::platform {
struct DeviceInfo;
struct PackageInfo;
}  // namespace veltra::platform

namespace veltra {

class GuestRetryWait;

class UserController : public QObject {
  Q_OBJECT

 public:
  // Minimum spacing of two session requests.
  static constexpr std::chrono::seconds kSessionSpacing{5};
  // A failed guest sign-in is tried again after 2 s, then after twice the last wait, at most 60 s.
  static constexpr std::chrono::milliseconds kGuestRetryFirstWait{2000};
  static constexpr std::chrono::milliseconds kGuestRetryLongestWait{60000};

  // loginUsername's mode: sign-in (any non-zero value) or registration.
  static constexpr int kModeRegister = 0;
  static constexpr int kModeSignIn = 1;

  // What the controller asks of the other controllers, handed in by whoever makes it; an empty
  // one is not called. The screens are asked through Screens.
  struct UiHooks {
    std::function<void(const QString& key)> toPage;  // CommonController::toPage
    std::function<void()> refreshNodes;              // NodeController::getData
    std::function<void()> restartMainPage;           // a fresh main page after an account deletion
  };

  explicit UserController(UiHooks hooks = {});
  ~UserController() override;

  // Fills the device record, then signs in as a guest (or refreshes a saved sign-in); listens
  // for UserUpdate. Call once.
  void start();

  // ---- sign-in and session state ----
  // Signed in: refreshes the account and the messages. Otherwise a guest sign-in with this
  // device; at most one runs at a time, calls while one runs are dropped.
  //
  // Every sign-in variant, sign-out and deletion takes a ticket of one generation: an answer
  // older than one already taken changes nothing (a slow guest sign-in cannot undo an e-mail
  // sign-in). Each user-started variant is single-flight: a second submit while its request
  // runs sends nothing. Refreshes are bound to the token they were asked with.
  virtual void loginGuest();
  // The user asked to try again: a guest sign-in waiting out its wait after a failure tries at
  // once; without a token and with none running, one starts.
  void retryGuestSignIn();
  // loginMode: kModeSignIn or kModeRegister. Empty fields are refused with a toast. On success
  // emits loginFormCleared() and shows the home page.
  void loginUsername(QString email, QString password, QString confirm, int loginMode);
  bool signInRunning() const { return formSignIn_.running(); }
  void loginGoogleOrApple(QString account, QString password, QString email, bool isGoogle);
  void loginQrCode(QString token);
  void logout();
  void loginDelete();
  // Takes the answer's token (false, and nothing changed, when it has none), saves, refreshes.
  bool loginSuccess(const UserData& user);
  // The backend refused the token in use (a 401): the token is dropped, without a save, and a
  // guest signs in, whose new token is saved.
  void tokenRefused();

  void getData();
  void getUserInfo();
  // Ignored while a request runs or within 5 s (monotonic) of the last start, unless forced;
  // a forced call during a running request asks again when it ends.
  void getUserSession(bool force = false);
  void getIpData();

  bool isLogin() const;
  bool _isLoggedIn() const;
  bool hasNewMsg() const { return messages_.hasNewMsg(); }
  // The saved account and sessions themselves.
  const UserData& userData() const;
  const UserSession& userSession() const;
  bool guestSignInRunning() const { return guestSignIn_.running(); }
  bool sessionInFlight() const { return sessionInFlight_; }

  // ---- messages, free time, links, update check ----
  // The message centre's (see MessageCentre).
  const std::vector<MessageItem>& messageList() const { return messages_.messageList(); }
  void getMessage() { messages_.getMessage(); }
  void read(std::int64_t id) { messages_.read(id); }
  void readWithoutId(const MessageItem& item) { messages_.readWithoutId(item); }
  void getFreeTime();
  static QString getFreeTime1(std::int64_t ms);
  static QString getFreeTime2(std::int64_t ms);
  void toRecharge();
  void toSupport();
  // The self-update's (see SelfUpdate).
  void checkUpdate(bool userAsked) { update_.checkUpdate(userAsked); }
  bool updateCheckRunning() const { return update_.checkRunning(); }
  bool updateRunning() const { return update_.updateRunning(); }
  // Refused (logged) for a session whose device has no eid.
  void kickOut(const UserSessionItem& session);
  // Opens a message's link: with the access token only on the service's web site.
  void openMessageLink(const MessageItem& item);
  // The link that may carry the token: only for the service's web site (same scheme, host and
  // port); the "token" parameter is set, other parameters and the fragment are kept.
  static QUrl messageLink(const QString& url, const QString& token, const QUrl& webSite);
  // The recharge link followed by "&mylang=" and the locale, appended as text, so a route in
  // the fragment ("#/buy?token=...") keeps the language.
  static QUrl rechargeLink(const QString& url, const QString& locale);
  // A link of the backend as a browser takes it: blanks, "|" and braces are encoded, not refused.
  static QUrl webLink(const QString& url);
  // Only http and https links with a host.
  static bool isOpenableLink(const QUrl& url);
  static Json updateBody(const UserDevice& device, const QString& currentLocale) {
    return SelfUpdate::updateBody(device, currentLocale);
  }
  // The device record's "language" (language, script where the locale names one, region; joined
  // by underscores) and "deviceCountryCode" (retired region codes replaced) of a system locale.
  struct DeviceLocale {
    std::string language;
    std::optional<std::string> countryCode;
  };
  static DeviceLocale deviceLocale(const QLocale& locale);
  // The session of this device: both eids present and equal.
  static bool isLocalSession(const UserSessionItem& session, const UserData& account);

  // ---- tests ----
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  using Delay = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
  void setHooksForTesting(UiHooks hooks) { hooks_ = std::move(hooks); }
  void setMonotonicClockForTesting(MonotonicClock clock) { clock_ = std::move(clock); }
  void setDelayForTesting(Delay delay) {
    delay_ = delay;
    update_.setDelay(std::move(delay));
  }
  void setDeviceReaderForTesting(std::function<platform::DeviceInfo()> r) { deviceReader_ = std::move(r); }
  void setPackageReaderForTesting(std::function<platform::PackageInfo()> r) { packageReader_ = std::move(r); }
  void setSystemLocaleForTesting(std::function<QLocale()> locale) { systemLocale_ = std::move(locale); }
  // Completes when the start-up sequence has run (tests await it).
  bool initDone() const { return initDone_; }

 Q_SIGNALS:
  // Every notify.
  void changed();
  void userDataChanged();
  void sessionChanged();
  void messagesChanged();
  // The sign-in form's fields are to be cleared (after a successful e-mail sign-in).
  void loginFormCleared();
  // A guest sign-in failed; it tries again after its wait.
  void guestSignInFailed();

 protected:
  // Each writes the saved record, asks for a save and tells the listeners.
  void setUserData(UserData data);
  void setUserSession(UserSession session);

 private:
  QCoro::Task<> _initData();
  QCoro::Task<> _ipData();
  QCoro::Task<> _signInAsGuest(SingleFlight::Lease lease, Generation::Ticket ticket);
  QCoro::Task<> _userLogin(Json body, int kind, SingleFlight::Lease lease, Generation::Ticket ticket);
  QCoro::Task<> _signOut(Json body, bool deleteAccount, SingleFlight::Lease lease, Generation::Ticket ticket);
  QCoro::Task<> _userInfo(Generation::Ticket ticket);
  QCoro::Task<> _userSession(Generation::Ticket ticket);
  QCoro::Task<> _freeTime(Generation::Ticket ticket);
  QCoro::Task<> _webLink(bool recharge, SingleFlight::Lease lease);
  QCoro::Task<> _kickOut(std::int64_t eid);
  void notify();
  void openLink(const QUrl& url);
  // Starts a user's sign-in request of `kind` when none of that kind runs.
  void startUserLogin(Json body, int kind, SingleFlight& flight);
  // A sign-in answer for another account than the registered one signed in now.
  bool switchesAccount(const UserData& next) const;
  // How the question names an account: its e-mail, else its user name or display name.
  static QString accountName(const UserData& user);

  UiHooks hooks_;
  MonotonicClock clock_;
  Delay delay_;
  // The wait of a failed guest sign-in before its next attempt; retryGuestSignIn() ends it.
  std::shared_ptr<GuestRetryWait> guestWait_;
  std::function<platform::DeviceInfo()> deviceReader_;
  std::function<platform::PackageInfo()> packageReader_;
  std::function<QLocale()> systemLocale_;

  std::optional<std::chrono::steady_clock::time_point> lastSessionFetch_;
  bool sessionInFlight_ = false;
  bool sessionAgain_ = false;
  bool started_ = false;
  bool initDone_ = false;

  // Sign-ins, sign-out and deletion: the newest answer that arrives decides the token.
  Generation signIn_;
  SingleFlight guestSignIn_;
  SingleFlight formSignIn_;
  SingleFlight webSignIn_;
  SingleFlight qrSignIn_;
  SingleFlight signOut_;
  // Refreshes, each bound to the token it was asked with.
  Generation accountRefresh_;
  Generation sessionRefresh_;
  Generation freeTimeRefresh_;
  SingleFlight rechargeLink_;
  SingleFlight supportLink_;

  MessageCentre messages_;
  SelfUpdate update_;
};

// Routes the backend's 401 for the token in use to the registered account controller, which
// drops the token and signs in as a guest (none registered: the failure is logged).
void routeUnauthorizedToGuestSignIn();

}  // namespace veltra
