#pragma once

// A single-assignment result that main-thread code can complete once and that coroutines can
// await, with or without a time limit. Everything runs on the thread that owns the Qt event loop.

#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

namespace veltra {

template <typename T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
 public:
  static std::shared_ptr<Completion> create() { return std::shared_ptr<Completion>(new Completion()); }

  bool isDone() const { return done_; }

  // Completes with a value; a second completion is ignored. Returns whether this call completed it.
  bool complete(T value) {
    if (done_) {
      return false;
    }
    value_.emplace(std::move(value));
    finish();
    return true;
  }

  bool fail(std::exception_ptr error) {
    if (done_) {
      return false;
    }
    error_ = std::move(error);
    finish();
    return true;
  }

  // The value; only valid once done without an error.
  const T& value() const { return *value_; }
  bool hasError() const { return static_cast<bool>(error_); }

  // Runs the callback once the result is there (at once when it already is).
  void then(std::function<void()> callback) {
    if (done_) {
      callback();
      return;
    }
    addCallback(std::move(callback));
  }

  struct Awaiter {
    std::shared_ptr<Completion> completion;
    bool await_ready() const noexcept { return completion->done_; }
    void await_suspend(std::coroutine_handle<> handle) {
      completion->addCallback([handle] { handle.resume(); });
    }
    T await_resume() {
      if (completion->error_) {
        std::rethrow_exception(completion->error_);
      }
      return *completion->value_;
    }
  };

  Awaiter operator co_await() { return Awaiter{this->shared_from_this()}; }

  // Waits for the result for at most `limit`; true when it arrived in time.
  QCoro::Task<bool> waitFor(std::chrono::milliseconds limit) {
    // Named awaiter and result: GCC 12 mishandles temporaries inside co_await expressions.
    TimedAwaiter awaiter(this->shared_from_this(), limit);
    const bool inTime = co_await awaiter;
    co_return inTime;
  }

 private:
  Completion() = default;

  // Resumes the waiting coroutine on whichever comes first: the result or the time limit.
  class TimedAwaiter {
   public:
    TimedAwaiter(std::shared_ptr<Completion> completion, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>(std::move(completion), limit)) {}

    bool await_ready() const noexcept { return state_->completion->done_; }

    void await_suspend(std::coroutine_handle<> handle) {
      State* state = state_.get();  // the callbacks below are disarmed when the state goes
      state->timer = new QTimer();
      state->timer->setSingleShot(true);
      QObject::connect(state->timer, &QTimer::timeout, [state, handle] {
        if (state->settled) {
          return;
        }
        state->settled = true;
        state->inTime = false;
        state->completion->removeCallback(state->callbackId);
        state->callbackId = 0;
        handle.resume();
      });
      state->callbackId = state->completion->addCallback([state, handle] {
        if (state->settled) {
          return;
        }
        state->settled = true;
        state->inTime = true;
        state->callbackId = 0;
        state->timer->stop();
        handle.resume();
      });
      state->timer->start(state->limit);
    }

    bool await_resume() const noexcept { return state_->settled ? state_->inTime : true; }

   private:
    struct State {
      State(std::shared_ptr<Completion> c, std::chrono::milliseconds l)
          : completion(std::move(c)), limit(l) {}
      ~State() {
        if (timer != nullptr) {
          timer->stop();
          timer->deleteLater();  // may be inside its own timeout signal right now
        }
        if (callbackId != 0) {
          completion->removeCallback(callbackId);
        }
      }
      std::shared_ptr<Completion> completion;
      std::chrono::milliseconds limit;
      QTimer* timer = nullptr;
      int callbackId = 0;
      bool settled = false;
      bool inTime = false;
    };
    std::shared_ptr<State> state_;
  };

  int addCallback(std::function<void()> callback) {
    int id = ++lastCallbackId_;
    callbacks_.emplace_back(id, std::move(callback));
    return id;
  }

  void removeCallback(int id) {
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (it->first == id) {
        callbacks_.erase(it);
        return;
      }
    }
  }

  void finish() {
    done_ = true;
    auto self = this->shared_from_this();  // a callback may drop the last other owner
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& entry : callbacks) {
      entry.second();
    }
  }

  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::vector<std::pair<int, std::function<void()>>> callbacks_;
  int lastCallbackId_ = 0;
};

}  // namespace veltra
