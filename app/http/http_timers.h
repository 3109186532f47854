#pragma once

// Time as the HTTP clients see it: the retry stage's waits and the connect, send and receive
// time-outs. Tests put in their own to record the durations asked for and to run them faster.

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace veltra {

class HttpTimers {
 public:
  virtual ~HttpTimers() = default;
  // Completes after the given time.
  virtual QCoro::Task<> delay(std::chrono::milliseconds duration);
  // The real duration of a time-out of the given length.
  virtual std::chrono::milliseconds timeoutDuration(std::chrono::milliseconds duration) { return duration; }

  // The process-wide timers; the default ones run in real time.
  static std::shared_ptr<HttpTimers> shared();
  static void setShared(std::shared_ptr<HttpTimers> timers);
};

}  // namespace veltra
