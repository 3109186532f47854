/*
 * Runs the password-recovery page. sendCode posts the e-mail through the injected sendCode
 * dependency and, on success, starts a countdown that ticks once a second. While the countdown
 * runs, or while a code request is unanswered, further code requests are refused. updatePwd holds
 * a SingleFlight lease and posts e-mail, password and code through forgot. Both requests run as
 * detached coroutines that report failures by toast through Screens.
 */
#include "controller/password_recovery_controller.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/timer_source.h"
#include "generated/l10n.h"
#include "http/app_api.h"
#include "http/app_http.h"
#include "controller/screens.h"

#include <QPointer>

namespace veltra {

PasswordRecoveryController::Deps PasswordRecoveryController::defaultDeps() {
  Deps deps;
  deps.sendCode = [](Json body) { return AppApi::sendCode(std::move(body)); };
  deps.forgot = [](Json body) { return AppApi::forgot(std::move(body)); };
  return deps;
}

PasswordRecoveryController::PasswordRecoveryController(Deps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)) {
  // Tests can inject their own TimerSource; without one, the system's is used for the countdown.
  if (deps_.timers == nullptr) deps_.timers = &TimerSource::system();
}

PasswordRecoveryController::~PasswordRecoveryController() = default;

QString PasswordRecoveryController::codeButtonText() const {
  return running_ ? QString::number(countdown_) : S::of().sendCode();
}

void PasswordRecoveryController::sendCode(const QString& email) {
  if (email.isEmpty()) {
    Screens::of().toast(S::of().pleaseEnterYourEmailAddress());
    return;
  }
  // Ignored silently, with no toast, so a double tap cannot start a second request or a second
  // countdown.
  if (running_ || codeInFlight_) return;
  codeInFlight_ = true;
  startDetached(requestCode(email), QStringLiteral("code request failed"));
}

QCoro::Task<> PasswordRecoveryController::requestCode(QString email) {
  // The QPointer tells whether the controller was destroyed while the request was awaited; when it
  // was, no member is touched after the await.
  QPointer<PasswordRecoveryController> self(this);
  try {
    Json body = Json::object();
    body["email"] = email.toStdString();
    const Json answer = co_await deps_.sendCode(std::move(body));
    if (!self) co_return;
    // The flag is cleared before the countdown starts, and running_ then takes over gating the
    // button.
    codeInFlight_ = false;
    startCountdown();
  } catch (...) {
    const QString text = describeException(std::current_exception());
    if (!self) co_return;
    codeInFlight_ = false;
    Screens::of().toast(text);
  }
}

// Each start replaces timer_ with a new timer whose firings call tick. The countdown restarts at
// 60 and is announced at once.
void PasswordRecoveryController::startCountdown() {
  countdown_ = kCountdownStart;
  running_ = true;
  timer_ = deps_.timers->createTimer([this] { tick(); }, true);
  timer_->start(kTick);
  Q_EMIT codeButtonChanged();
}

void PasswordRecoveryController::tick() {
  // Counts down to 0 and resets on the next tick. Starting from 60, the button shows 60, 59, … 0
  // over sixty ticks; the sixty-first tick restores 60, clears running_, stops the timer and
  // brings back "Send Code".
  if (countdown_ != 0) {
    --countdown_;
  } else {
    countdown_ = kCountdownStart;
    running_ = false;
    timer_->stop();
  }
  Q_EMIT codeButtonChanged();
}

void PasswordRecoveryController::updatePwd(const QString& email, const QString& password,
                                           const QString& code) {
  // An empty lease means a submit is already running; that case is only logged, with no loading
  // overlay and no toast.
  SingleFlight::Lease lease = submit_.tryStart();
  if (!lease) {
    AppLogger::http(QStringLiteral("password recovery already being sent; the repeated submit is dropped"));
    return;
  }
  Screens::of().showLoading();
  startDetached(submit(email, password, code, std::move(lease)), QStringLiteral("password recovery failed"));
}

QCoro::Task<> PasswordRecoveryController::submit(QString email, QString password, QString code,
                                                 SingleFlight::Lease lease) {
  QPointer<PasswordRecoveryController> self(this);
  try {
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    body["code"] = code.toStdString();
    const Json answer = co_await deps_.forgot(std::move(body));
    // The lease is released and the overlay closed on both paths, whether or not the controller
    // still exists; only the recovered signal depends on self.
    lease.release();
    Screens::of().closeLoading();
    Screens::of().toast(S::of().passwordRecoverySuccessful());
    if (self) Q_EMIT recovered();
  } catch (...) {
    lease.release();
    Screens::of().closeLoading();
    Screens::of().toast(describeException(std::current_exception()));
  }
}

}  // namespace veltra
