/*
 * Runs the QR-code sign-in. getData fetches a code, fetch checks the answer and resets per-code
 * state, and getCheckToken creates a timer whose every firing starts a detached poll. Two
 * Generation counters keep stale work out: fetches_ lets only the latest fetch answer count, and
 * codes_ stamps the code on screen so that polls for a replaced code are dropped. The confirmed
 * flag sits in a shared Shared object that each poll keeps, so concurrent polls of one code sign
 * in only once. pause and resume stop and restart the timer without discarding it.
 */
#include "controller/qr_code_controller.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/timer_source.h"
#include "http/app_api.h"

#include <QPointer>

namespace veltra {

namespace {

// Returns nothing unless the key holds a JSON string; an empty string comes back as an empty
// QString, which fetch rejects for the url.
std::optional<QString> text(const Json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// The poll's userId: 0 while nobody has confirmed the code (absent and null too), the user's id
// once someone has; none for anything that is not a whole number above 0.
std::optional<std::uint64_t> confirmedUser(const Json& answer) {
  // Examples: absent or null gives 0, 42 gives 42, -3 gives nothing, and "7" (a string) gives
  // nothing. poll checks that the answer is an object before calling this.
  const auto it = answer.find("userId");
  if (it == answer.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Non-negative values parsed as signed integers are accepted as well; a value of exactly 0 still
  // means nobody has confirmed.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

QrCodeController::Deps QrCodeController::defaultDeps() {
  Deps deps;
  deps.fetchCode = [] { return AppApi::getLoginQrCode(); };
  deps.checkCode = [](Json body) { return AppApi::checkLoginQrCode(std::move(body)); };
  return deps;
}

QrCodeController::QrCodeController(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  if (deps_.timers == nullptr) deps_.timers = &TimerSource::system();
}

QrCodeController::~QrCodeController() { stopPoll(); }

// False while paused, since pause stops the timer but keeps it.
bool QrCodeController::polling() const { return pollTimer_ && pollTimer_->isActive(); }

void QrCodeController::setUrl(const QString& url) {
  if (url_ == url) return;
  url_ = url;
  Q_EMIT urlChanged();
}

void QrCodeController::getData() {
  // Each call takes a new ticket, so an earlier fetch that answers later finds its ticket no
  // longer current and changes nothing.
  startDetached(fetch(fetches_.next()), QStringLiteral("getLoginQrCode failed"));
}

QCoro::Task<> QrCodeController::fetch(Generation::Ticket request) {
  QPointer<QrCodeController> self(this);
  try {
    const Json answer = co_await deps_.fetchCode();
    if (!self || !request.current()) co_return;
    const auto token = text(answer, "checkToken");
    const auto url = text(answer, "url");
    // A url equal to the error marker is itself treated as a failure, so "error" can never be
    // shown as a code.
    if (!token || !url || url->isEmpty() || *url == kErrorMarker) {
      setUrl(kErrorMarker);
      AppLogger::error(QStringLiteral("getLoginQrCode failed"),
                       QStringLiteral("the answer lacks checkToken or url"));
      co_return;
    }
    // The order matters: the old poll stops, a new code ticket makes polls already sent for the
    // old code stale, and a fresh Shared keeps a confirmation of the old code from carrying over.
    stopPoll();
    codeOnScreen_ = codes_.next();
    shared_ = std::make_shared<Shared>();
    checkToken_ = *token;
    if (expired_) {
      expired_ = false;
      Q_EMIT expiredChanged();
    }
    setUrl(*url);
    getCheckToken();
  } catch (...) {
    const QString error = describeException(std::current_exception());
    if (!self || !request.current()) co_return;
    setUrl(kErrorMarker);
    AppLogger::error(QStringLiteral("getLoginQrCode failed"), error);
  }
}

void QrCodeController::getCheckToken() {
  stopPoll();
  // shared_ is never null, since it is set at construction and replaced on each code. A confirmed
  // or expired code gets no timer at all.
  if (shared_->confirmed || expired_) return;
  pollTimer_ = deps_.timers->createTimer(
      [this] { startDetached(poll(checkToken_, codeOnScreen_), QStringLiteral("checkLoginQrCode failed")); },
      true);
  // While paused, the timer is created but not started; resume starts it later.
  if (!paused_) pollTimer_->start(kPollInterval);
}

void QrCodeController::stopPoll() {
  if (pollTimer_) pollTimer_->stop();
  pollTimer_.reset();
}

void QrCodeController::onClose() { stopPoll(); }

void QrCodeController::pause() {
  paused_ = true;
  if (pollTimer_) pollTimer_->stop();
}

void QrCodeController::resume() {
  if (!paused_) return;
  paused_ = false;
  // Resume restarts only a timer that still exists for a code neither confirmed nor expired.
  if (pollTimer_ && !shared_->confirmed && !expired_) pollTimer_->start(kPollInterval);
}

QCoro::Task<> QrCodeController::poll(QString token, Generation::Ticket code) {
  QPointer<QrCodeController> self(this);
  // Shared with the other polls of this code, and kept if the controller goes meanwhile.
  const std::shared_ptr<Shared> shared = shared_;
  // Copied into the frame so the sign-in can still run after the controller is gone.
  const auto signIn = deps_.signIn;
  try {
    Json body = Json::object();
    body["checkToken"] = token.toStdString();
    const Json answer = co_await deps_.checkCode(std::move(body));
    // Another poll of this same code already signed in; this answer is discarded.
    if (shared->confirmed) co_return;
    // A code that a newer one replaced: whatever its answer says, it is not on screen. (With the
    // controller gone the answer on its way still counts: its generation went with it.)
    if (self && !isCodeOnScreen(code)) co_return;
    if (!answer.is_object()) co_return;
    const auto expired = answer.find("isExpired");
    // An answer without a boolean isExpired is dropped without a log, and polling continues.
    if (expired == answer.end() || !expired->is_boolean()) co_return;
    const std::optional<std::uint64_t> user = confirmedUser(answer);
    if (!user) {
      AppLogger::warn(
          QStringLiteral("checkLoginQrCode: an answer whose userId is not a user id was dropped"));
      co_return;
    }
    // isExpired false with userId 0 keeps polling. isExpired true with userId 5 marks the code
    // expired and signs nobody in.
    if (expired->get<bool>() || *user == 0) {
      if (expired->get<bool>() && self) {
        self->stopPoll();
        if (!self->expired_) {
          self->expired_ = true;
          Q_EMIT self->expiredChanged();
        }
      }
      co_return;
    }
    // Set before signIn so that polls of this code still in flight stop at the confirmed check.
    shared->confirmed = true;
    if (self) {
      self->stopPoll();
      Q_EMIT self->confirmedChanged();
    }
    if (signIn) signIn(token);
  } catch (...) {
    // A failed poll shows nothing; the next tick polls again.
    AppLogger::warn(QStringLiteral("checkLoginQrCode failed: ") +
                    describeException(std::current_exception()));
  }
}

}  // namespace veltra
