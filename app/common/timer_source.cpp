/*
 * Gives production code the system clock with Qt precise timers, and tests a clock that moves only
 * when advance() is called. Each ManualTimer adds itself to its source's list when made and
 * removes itself when destroyed. If the source is destroyed first, it detaches and stops every
 * timer still alive, so none of them reaches the freed source again. advance() keeps firing the
 * earliest due running timer until none falls due by the target, then sets the clock to the
 * target.
 */
#include "common/timer_source.h"

#include <QTimer>

#include <algorithm>

namespace veltra {

namespace {

class QtTimer : public Timer {
 public:
  QtTimer(std::function<void()> onTimeout, bool repeating) {
    timer_.setSingleShot(!repeating);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [cb = std::move(onTimeout)] { cb(); });
  }
  void start(std::chrono::milliseconds interval) override { timer_.start(interval); }
  void stop() override { timer_.stop(); }
  bool isActive() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
};

class SystemTimerSource : public TimerSource {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout, bool repeating) override {
    return std::make_unique<QtTimer>(std::move(onTimeout), repeating);
  }
};

}  // namespace

TimerSource& TimerSource::system() {
  static SystemTimerSource source;
  return source;
}

class ManualTimerSource::ManualTimer : public Timer {
 public:
  ManualTimer(ManualTimerSource* owner, std::function<void()> cb, bool repeating)
      : owner_(owner), cb_(std::move(cb)), repeating_(repeating) {
    owner_->timers_.push_back(this);
  }
  ~ManualTimer() override {
    if (owner_ != nullptr) {
      auto& list = owner_->timers_;
      list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
  }
  void start(std::chrono::milliseconds interval) override {
    interval_ = interval;
    active_ = true;
    if (owner_ != nullptr) {
      due_ = owner_->now_ + interval;
      // The sequence number breaks ties between timers with the same deadline: the one started
      // earlier fires first.
      seq_ = ++owner_->seq_;
    }
  }
  void stop() override { active_ = false; }
  bool isActive() const override { return active_; }

  ManualTimerSource* owner_;
  std::function<void()> cb_;
  bool repeating_;
  bool active_ = false;
  std::chrono::milliseconds interval_{0};
  std::chrono::system_clock::time_point due_;
  std::uint64_t seq_ = 0;
};

ManualTimerSource::ManualTimerSource(std::chrono::system_clock::time_point start) : now_(start) {}

// Surviving timers get a null owner, so their destructor and start() leave the freed list alone.
ManualTimerSource::~ManualTimerSource() {
  for (auto* t : timers_) {
    t->owner_ = nullptr;
    t->active_ = false;
  }
}

std::unique_ptr<Timer> ManualTimerSource::createTimer(std::function<void()> onTimeout, bool repeating) {
  return std::make_unique<ManualTimer>(this, std::move(onTimeout), repeating);
}

void ManualTimerSource::advance(std::chrono::milliseconds by) {
  const auto target = now_ + by;
  // Timers that a callback starts, or restarts, with a deadline within the target fire in this
  // same call.
  for (;;) {
    ManualTimer* next = nullptr;
    for (auto* t : timers_) {
      // Picks the earliest deadline not past the target; equal deadlines go to the lower sequence
      // number.
      if (t->active_ && t->due_ <= target &&
          (next == nullptr || t->due_ < next->due_ || (t->due_ == next->due_ && t->seq_ < next->seq_))) {
        next = t;
      }
    }
    if (next == nullptr) {
      break;
    }
    // The clock moves up to the deadline but never back, since setNow may have put it past that
    // deadline.
    now_ = std::max(now_, next->due_);
    // A repeating timer is rescheduled before its callback, so a 100 ms timer advanced by 350 ms
    // fires at 100, 200 and 300. A zero interval fires once and stops, which keeps this loop from
    // spinning forever.
    if (next->repeating_ && next->interval_.count() > 0) {
      next->due_ += next->interval_;
      next->seq_ = ++seq_;
    } else {
      next->active_ = false;
    }
    auto cb = next->cb_;  // the callback may destroy its timer
    cb();
  }
  // The clock ends exactly at the target even when nothing fired.
  now_ = target;
}

int ManualTimerSource::activeCount() const {
  return static_cast<int>(
      std::count_if(timers_.begin(), timers_.end(), [](const ManualTimer* t) { return t->active_; }));
}

}  // namespace veltra
