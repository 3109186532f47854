/*
 * Counts running sign-ins on the backend client's SignInWait. Each Hold adds one when it is made
 * and takes it off once, on release or destruction; released is emitted when the count reaches
 * zero. passed lets a request wait until no sign-in runs or a token exists, bounded by the
 * client's whole-request deadline.
 */
#include "http/sign_in_wait.h"

#include "common/app_logger.h"
#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/app_http.h"
#include "http/http_timers.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>

namespace veltra {

namespace {

SignInWait& current() { return AppHttp::getInstance().signInWait(); }

bool tokenPresent() { return GlobalData::appData().isSignedIn(); }

}  // namespace

SignInWait::Hold::Hold() : wait_(&current()) { ++wait_->count_; }

SignInWait::Hold::~Hold() { release(); }

// A move hands the count over unchanged; the moved-from hold releases nothing.
SignInWait::Hold::Hold(Hold&& other) noexcept : wait_(other.wait_) { other.wait_ = nullptr; }

SignInWait::Hold& SignInWait::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // This hold's own count is given back before the other's is taken over, so the total stays
    // right.
    release();
    wait_ = other.wait_;
    other.wait_ = nullptr;
  }
  return *this;
}

void SignInWait::Hold::release() {
  SignInWait* wait = wait_.data();
  wait_ = nullptr;
  // Gone with its backend client: nobody waits on that count any more.
  if (wait == nullptr) return;
  if (--wait->count_ == 0) Q_EMIT wait->released();
}

SignInWait::Hold SignInWait::hold() { return Hold(); }

bool SignInWait::isHeld() { return current().count_ > 0; }

QCoro::Task<> SignInWait::passed() {
  if (current().count_ == 0 || tokenPresent()) co_return;
  // No longer than a request may take: a sign-in whose answer never ends must not hold the
  // requests behind it for ever.
  const HttpClient& client = AppHttp::getInstance().client();
  const std::chrono::milliseconds longest = client.config().wholeDeadline();
  const std::chrono::milliseconds real = client.timers()->timeoutDuration(longest);
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    // current() is looked up again on each pass. A released signal loops back to recheck both
    // conditions; a timed-out wait, or no time left, falls through to the error.
    SignInWait& wait = current();
    if (wait.count_ == 0 || tokenPresent()) co_return;
    const auto left = real - std::chrono::milliseconds(waited.elapsed());
    if (left.count() > 0) {
      auto released = qCoro(&wait, &SignInWait::released, left);
      const auto came = co_await released;
      if (came) continue;
    }
    AppLogger::http(
        QStringLiteral("a request waited %1 ms for the sign-in and gives up").arg(longest.count()),
        AppLogLevel::warn);
    throw ApiError(S::of().requestTimedOut());
  }
}

}  // namespace veltra
