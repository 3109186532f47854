/*
 * Holds one replaceable process-wide set of timers in a function-local static; the default set
 * waits in real time by awaiting a single-shot QTimer.
 */
#include "http/http_timers.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace veltra {

namespace {
std::shared_ptr<HttpTimers>& sharedSlot() {
  static std::shared_ptr<HttpTimers> timers = std::make_shared<HttpTimers>();
  return timers;
}
}  // namespace

QCoro::Task<> HttpTimers::delay(std::chrono::milliseconds duration) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(duration);
  co_await timer;
}

std::shared_ptr<HttpTimers> HttpTimers::shared() { return sharedSlot(); }

void HttpTimers::setShared(std::shared_ptr<HttpTimers> timers) {
  // An empty pointer puts back fresh real-time timers, so shared() never hands out an empty
  // pointer.
  sharedSlot() = timers ? std::move(timers) : std::make_shared<HttpTimers>();
}

}  // namespace veltra
