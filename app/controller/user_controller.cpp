// The account controller's state and its sign-ins: guest, e-mail, web and QR code, sign-out and
// account deletion. Its other jobs are in the user_controller_*.cpp files beside it.

#include "controller/user_controller.h"

#include "controller/controller_registry.h"
#include "controller/user_controller_support.h"

#include "bean/events.h"
#include "common/app_logger.h"
#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/app_api.h"
#include "http/app_http.h"
#include "http/sign_in_wait.h"
#include "veltra/platform/device_info.h"

#include <QTimer>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <coroutine>
#include <memory>

namespace veltra {

using namespace account_support;

namespace {

// Suspends the caller on the event loop through a single-shot QTimer; this is the default Delay,
// which tests replace.
QCoro::Task<> realDelay(std::chrono::milliseconds duration) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(duration);
  co_await timer;
}

// Only kQrLogin leads to the account-switch question, and only kEmailLogin emits loginFormCleared.
enum LoginKind { kEmailLogin = 0, kWebLogin = 1, kQrLogin = 2 };

}  // namespace

// A wait that ends after its time or when the user asks to try again, whichever comes first. The
// waiter resumes from the event loop, never inside the caller of end().
class GuestRetryWait {
 public:
  // What the waiter awaits; copies of it share the wait.
  struct Until {
    std::shared_ptr<GuestRetryWait> wait;
    // If end() already ran, the waiter does not suspend at all.
    bool await_ready() const noexcept { return wait->done_; }
    // One waiter is kept; a later suspend replaces the stored handle.
    void await_suspend(std::coroutine_handle<> waiter) noexcept { wait->waiter_ = waiter; }
    void await_resume() const noexcept {}
  };

  // Only the first call marks the wait done. The handle is cleared before the resume is posted, so
  // a second end (timer and user retry both firing) cannot resume the coroutine twice.
  void end() {
    if (done_) return;
    done_ = true;
    if (!waiter_) return;
    std::coroutine_handle<> waiter = waiter_;
    waiter_ = {};
    QTimer::singleShot(0, [waiter] { waiter.resume(); });
  }

 private:
  bool done_ = false;
  std::coroutine_handle<> waiter_;
};

namespace {

// Ends the gate once the delay finishes; if retryGuestSignIn ended it first, this end changes
// nothing. The shared gate lives until both sides let go of it.
QCoro::Task<> endAfter(UserController::Delay delay, std::chrono::milliseconds wait,
                       std::shared_ptr<GuestRetryWait> gate) {
  co_await delay(wait);
  gate->end();
}

}  // namespace

// Installs the real clock, delay, device, package and locale readers, which the test setters swap.
// The three refresh generations are built with tokenKey.
UserController::UserController(UiHooks hooks)
    : hooks_(std::move(hooks)),
      clock_([] { return std::chrono::steady_clock::now(); }),
      delay_(realDelay),
      deviceReader_([] { return platform::readDeviceInfo(); }),
      packageReader_([] { return platform::readPackageInfo(); }),
      systemLocale_([] { return QLocale::system(); }),
      accountRefresh_(tokenKey),
      sessionRefresh_(tokenKey),
      freeTimeRefresh_(tokenKey),
      messages_([](std::int64_t id) {
        auto& ids = GlobalData::account({}).readMsgIds;
        // An id already recorded is not appended again, so reading a message twice leaves the list
        // unchanged.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        GlobalData::saveAppData();
      }),
      update_(realDelay) {
  // Forwards the message centre's signals as this controller's own.
  QObject::connect(&messages_, &MessageCentre::messagesChanged, this, &UserController::messagesChanged);
  QObject::connect(&messages_, &MessageCentre::changed, this, &UserController::changed);
}

UserController::~UserController() = default;

void UserController::start() {
  // Keeps a repeated start from running init twice or adding a second UserUpdate listener.
  if (started_) return;
  started_ = true;
  startDetached(_initData(), QStringLiteral("initData failed"));
  // Bound to this, so every UserUpdate event leads to getData.
  GlobalData::eventBus().listen<UserUpdate>([this](const UserUpdate&) { getData(); }, this);
}

void UserController::notify() { Q_EMIT changed(); }

const UserData& UserController::userData() const { return GlobalData::appData().userData; }
const UserSession& UserController::userSession() const { return GlobalData::appData().userSession; }

// Both setters write the record and save, then emit their specific signal before the general
// changed().
void UserController::setUserData(UserData data) {
  GlobalData::account({}).userData = std::move(data);
  GlobalData::saveAppData();
  Q_EMIT userDataChanged();
  notify();
}

void UserController::setUserSession(UserSession session) {
  GlobalData::account({}).userSession = std::move(session);
  GlobalData::saveAppData();
  Q_EMIT sessionChanged();
  notify();
}

bool UserController::isLogin() const {
  const auto& role = userData().role;
  // Needs a role that is present and is neither "guest" nor "anonymous"; a missing role counts as
  // not signed in.
  return role && *role != "guest" && *role != "anonymous";
}

// Delegates to AppData::isSignedIn, so it can differ from isLogin, which reads only the role.
bool UserController::_isLoggedIn() const { return GlobalData::appData().isSignedIn(); }

// ---------------------------------------------------------------- sign-in family

void UserController::loginGuest() {
  // Already signed in: the call refreshes instead of sending a guest sign-in.
  if (_isLoggedIn()) {
    getData();
    return;
  }
  // A second call while the lease is held gets an empty lease and returns.
  SingleFlight::Lease lease = guestSignIn_.tryStart();
  if (!lease) {
    AppLogger::http(QStringLiteral("guest sign-in already running"));
    return;
  }
  // signIn_.next() issues the ticket that later decides whether this answer may still change the
  // token.
  startDetached(_signInAsGuest(std::move(lease), signIn_.next()), QStringLiteral("loginGuest failed"));
}

QCoro::Task<> UserController::_signInAsGuest(SingleFlight::Lease lease, Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  std::chrono::milliseconds wait = kGuestRetryFirstWait;
  bool claimed = false;  // an answer without a token took the ticket's one claim
  // Each pass sends one guest sign-in and then either returns or waits on a fresh GuestRetryWait
  // before the next pass.
  for (;;) {
    bool failed = false;
    try {
      // Requests for the account wait for this answer instead of going without a token.
      SignInWait::Hold hold = SignInWait::hold();
      const UserDevice& device = GlobalData::appData().userDevice;
      Json body = AppApi::loginBody("guest", device.uuid.value_or(std::string()), device);
      const UserData user = co_await AppApi::login(std::move(body));
      // Stops if the controller went away during the request, before any member is touched.
      if (!self) co_return;
      // A sign-in the user made meanwhile stands: this device's guest account must not undo it.
      if (claimed ? !ticket.current() : !ticket.claim()) {
        lease.release();
        logStale("guest sign-in");
        co_return;
      }
      // The ticket's one claim is used up. A retry after a tokenless answer therefore checks only
      // ticket.current().
      claimed = true;
      // A tokenless answer counts as a failure. The hold ends when the try block is left, and the
      // loop moves on to the retry wait.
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
      AppLogger::error(QStringLiteral("loginGuest failed"), describeException(std::current_exception()));
      failed = true;
    }
    if (!failed || !self) co_return;
    // Without an account nothing else works: try again, waiting longer each time, unless a
    // token arrived meanwhile or a newer sign-in took over.
    if (_isLoggedIn() || !ticket.current()) co_return;
    AppLogger::http(QStringLiteral("guest sign-in failed; trying again in %1 s").arg(wait.count() / 1000.0),
                    AppLogLevel::warn);
    // guestWait_ exposes this round's gate, so retryGuestSignIn can end it early.
    auto gate = std::make_shared<GuestRetryWait>();
    guestWait_ = gate;
    Q_EMIT guestSignInFailed();
    startDetached(endAfter(delay_, wait, gate), QStringLiteral("guest sign-in wait failed"));
    GuestRetryWait::Until until{gate};
    co_await until;
    // Clears only this round's own gate, leaving any newer one in place.
    if (self && guestWait_ == gate) guestWait_.reset();
    if (!self || _isLoggedIn() || !ticket.current()) co_return;
    // Example: 2000 ms doubles to 4000 ms; from 32000 ms the doubled 64000 ms is capped at 60000
    // ms.
    wait = std::min(wait * 2, kGuestRetryLongestWait);
  }
}

void UserController::retryGuestSignIn() {
  // A guest sign-in is waiting between attempts: ending its wait makes it try now, without a
  // second request.
  if (std::shared_ptr<GuestRetryWait> wait = guestWait_) {
    AppLogger::http(QStringLiteral("guest sign-in: trying again now, as asked"));
    wait->end();
    return;
  }
  // With no wait and no token, one starts; if a guest sign-in is already sending, loginGuest drops
  // this call.
  if (!_isLoggedIn()) loginGuest();
}

bool UserController::loginSuccess(const UserData& user) {
  // A missing or empty token leaves the saved account untouched.
  if (!user.token || user.token->empty()) {
    return false;
  }
  // Only the token is stored here; the account, messages and free time are then fetched with it.
  GlobalData::account({}).token = user.token;
  GlobalData::saveAppData();
  getUserInfo();
  getMessage();
  getFreeTime();
  return true;
}

void UserController::tokenRefused() {
  // Cleared before loginGuest, whose first check is _isLoggedIn.
  GlobalData::account({}).token.reset();
  loginGuest();
}

// Each user-started kind passes its own SingleFlight, so different kinds may run together and
// their tickets decide which answer counts.
void UserController::startUserLogin(Json body, int kind, SingleFlight& flight) {
  SingleFlight::Lease lease = flight.tryStart();
  if (!lease) {
    // Enter pressed again while the request runs: the first answer decides.
    AppLogger::http(QStringLiteral("sign-in already running; the repeated submit is dropped"));
    return;
  }
  // The loading screen is closed at the end of _userLogin unless the controller is gone.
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
    // Any loginMode other than kModeRegister (0) sends "email"; 0 sends "regEmail".
    Json body = AppApi::loginBody(loginMode != kModeRegister ? "email" : "regEmail", email.toStdString(),
                                  device, password.toStdString());
    startUserLogin(std::move(body), kEmailLogin, formSignIn_);
  } catch (...) {
    AppLogger::error(QStringLiteral("loginUsername failed"), describeException(std::current_exception()));
  }
}

void UserController::loginGoogleOrApple(QString account, QString password, QString email, bool isGoogle) {
  try {
    const UserDevice& device = GlobalData::appData().userDevice;
    Json body = AppApi::loginBody(isGoogle ? "google" : "mac", account.toStdString(), device,
                                  password.toStdString(), email.toStdString());
    // Google and Apple share webSignIn_, so neither starts while the other runs.
    startUserLogin(std::move(body), kWebLogin, webSignIn_);
  } catch (...) {
    AppLogger::error(QStringLiteral("loginGoogleOrApple failed"),
                     describeException(std::current_exception()));
  }
}

void UserController::loginQrCode(QString token) {
  try {
    const UserDevice& device = GlobalData::appData().userDevice;
    Json body = AppApi::loginBody("qrcode", token.toStdString(), device);
    startUserLogin(std::move(body), kQrLogin, qrSignIn_);
  } catch (...) {
    AppLogger::error(QStringLiteral("loginQrCode failed"), describeException(std::current_exception()));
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
    // Asks only when the QR answer carries a token, the ticket is still current and the answer
    // would replace a registered account.
    if (kind == kQrLogin && ticket.current() && user.token && !user.token->empty() && switchesAccount(user)) {
      // Whoever confirmed the code decides the account: a code shown on this screen may have been
      // scanned by someone else, so a change of account is the user's to accept.
      screens().closeAllLoading();
      const S s = S::of();
      auto question =
          screens().confirm(s.qrCodeLogin(), s.signInAsEmail(accountName(user)), s.signIn(), s.cancel());
      // The answer is awaited, and self is checked again after it because the controller may have
      // gone meanwhile.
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
    screens().toast(describeException(std::current_exception()));
  }
  // Reached after success, a stale answer, a refusal or an exception; only the early returns for a
  // vanished controller skip it.
  lease.release();
  screens().closeAllLoading();
}

bool UserController::switchesAccount(const UserData& next) const {
  if (!isLogin()) return false;  // a guest or no account: nothing to lose
  const UserData& current = userData();
  // Ids decide when both records have one: current 12 and next 12 is no switch, 12 and 15 is a
  // switch.
  if (current.id && next.id) return *current.id != *next.id;
  // Without both ids, differing e-mails, or a next answer with no e-mail or an empty one, count as
  // a switch, so the user is asked.
  return current.email.value_or(std::string()) != next.email.value_or(std::string()) || !next.email ||
         next.email->empty();
}

QString UserController::accountName(const UserData& user) {
  // Takes the first non-empty of e-mail, user name and display name; if none, the id, or "0" when
  // it is absent too.
  for (const auto* name : {&user.email, &user.username, &user.displayName}) {
    if (*name && !(*name)->empty()) return QString::fromStdString(**name);
  }
  return QString::number(user.id.value_or(0));
}

void UserController::logout() {
  const UserDevice& device = GlobalData::appData().userDevice;
  // logout and loginDelete share signOut_, so neither starts while either runs.
  SingleFlight::Lease lease = signOut_.tryStart();
  if (!lease) return;
  screens().showLoading();
  // The sign-out is a login call of type "logout"; loginSuccess then stores the token of its
  // answer.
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
    // A newer sign-in took the ticket meanwhile, so this answer changes nothing.
    if (!ticket.claim()) {
      logStale(deleteAccount ? "account deletion" : "sign-out");
    } else {
      done = loginSuccess(user);
      if (!done) screens().toast(S::of().signInFailedTheServerSentNoSession());
    }
  } catch (...) {
    // The account stays as it was; the user learns why.
    AppLogger::error(deleteAccount ? QStringLiteral("loginDelete failed") : QStringLiteral("logout failed"),
                     describeException(std::current_exception()));
    screens().toast(describeException(std::current_exception()));
  }
  lease.release();
  screens().closeAllLoading();
  // A deletion restarts the main page only when its answer gave a token; a sign-out shows home
  // even after a failure or a stale answer.
  if (deleteAccount) {
    if (done && hooks.restartMainPage) hooks.restartMainPage();
  } else if (hooks.toPage) {
    hooks.toPage(QStringLiteral("home"));
  }
}

void routeUnauthorizedToGuestSignIn() {
  // The registry lookup runs at each 401, not when the callback is installed.
  AuthInterceptor::setOnUnauthorized([] { ControllerRegistry::find<UserController>().tokenRefused(); });
}

}  // namespace veltra
