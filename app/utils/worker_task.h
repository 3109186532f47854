#pragma once

// Runs a piece of work on a thread of its own and lets a coroutine on the main thread await its
// result, so the interface keeps drawing meanwhile. The work gets only what it is handed: it
// must not touch objects of the main thread.

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <functional>
#include <memory>
#include <thread>

#include <QCoroTask>

namespace veltra {

// The work's result; what it throws is thrown to the awaiting coroutine.
template <typename T>
QCoro::Task<T> runOnWorker(std::function<T()> work) {
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  std::thread([promise, work = std::move(work)]() {
    try {
      promise->addResult(work());
    } catch (...) {
      promise->setException(std::current_exception());
    }
    promise->finish();
  }).detach();
  T result = co_await future;
  co_return result;
}

}  // namespace veltra
