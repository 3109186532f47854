#pragma once

// Helpers for tests that drive Qt's event loop and QCoro coroutines.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace veltra::test {

namespace detail {

struct TaskSlot {
  bool done = false;
  std::exception_ptr error;
  QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, TaskSlot* slot, std::optional<T>* result) {
  try {
    result->emplace(co_await std::move(task));
  } catch (...) {
    slot->error = std::current_exception();
  }
  slot->done = true;
  if (slot->loop != nullptr) {
    slot->loop->quit();
  }
}

inline QCoro::Task<> driveVoid(QCoro::Task<> task, TaskSlot* slot) {
  try {
    co_await std::move(task);
  } catch (...) {
    slot->error = std::current_exception();
  }
  slot->done = true;
  if (slot->loop != nullptr) {
    slot->loop->quit();
  }
}

[[noreturn]] inline void hung(const char* what) {
  // The coroutine still refers to this stack frame, so the process cannot go on safely.
  std::fprintf(stderr, "FATAL: %s did not finish in time\n", what);
  std::fflush(stderr);
  std::_Exit(3);
}

inline void runUntilDone(TaskSlot& slot, std::chrono::milliseconds timeout) {
  if (slot.done) {
    return;
  }
  QEventLoop loop;
  slot.loop = &loop;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  guard.start(timeout);
  loop.exec();
  slot.loop = nullptr;
  if (!slot.done) {
    hung("coroutine");
  }
}

}  // namespace detail

// Runs a coroutine to completion on the event loop and returns its value (rethrows its error).
// A coroutine that does not finish within the time-out ends the test program.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  detail::TaskSlot slot;
  std::optional<T> result;
  auto driver = detail::drive<T>(std::move(task), &slot, &result);
  detail::runUntilDone(slot, timeout);
  if (slot.error) {
    std::rethrow_exception(slot.error);
  }
  return std::move(*result);
}

inline void runTask(QCoro::Task<> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  detail::TaskSlot slot;
  auto driver = detail::driveVoid(std::move(task), &slot);
  detail::runUntilDone(slot, timeout);
  if (slot.error) {
    std::rethrow_exception(slot.error);
  }
}

// Processes events for the given time.
inline void spinFor(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// Processes events until the predicate holds or the time-out passes; returns the predicate's last value.
inline bool spinUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QDeadlineTimer deadline(timeout);
  QTimer tick;  // keeps the wait below from blocking past the deadline
  tick.start(5);
  while (!predicate()) {
    if (deadline.hasExpired()) {
      return predicate();
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace veltra::test
