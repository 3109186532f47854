#pragma once

// Timers and the wall clock behind an interface, so tests drive time instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace veltra {

// A timer made by a TimerSource. Destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // (Re)starts the timer; a running one starts over.
  virtual void start(std::chrono::milliseconds interval) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // A timer that calls onTimeout on the owning thread's event loop; once, or every interval
  // when repeating.
  virtual std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout, bool repeating = false) = 0;

  // QTimer and the system clock.
  static TimerSource& system();
};

// Time that moves only when advance() is called; due timers fire in order of their deadlines.
class ManualTimerSource : public TimerSource {
 public:
  explicit ManualTimerSource(
      std::chrono::system_clock::time_point start =
          std::chrono::system_clock::time_point(std::chrono::milliseconds(1786712700000)));
  ~ManualTimerSource() override;

  std::chrono::system_clock::time_point now() const override { return now_; }
  std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout, bool repeating = false) override;

  void setNow(std::chrono::system_clock::time_point t) { now_ = t; }
  // Moves the clock forward, firing every timer that falls due on the way.
  void advance(std::chrono::milliseconds by);
  // Number of timers that are running now.
  int activeCount() const;

 private:
  class ManualTimer;
  friend class ManualTimer;
  std::chrono::system_clock::time_point now_;
  std::vector<ManualTimer*> timers_;
  std::uint64_t seq_ = 0;
};

}  // namespace veltra
