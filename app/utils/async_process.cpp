/*
 * Wraps the blocking platform::runProcess call in a coroutine. A shared QPromise is started, a
 * detached std::thread runs the process and adds its result, and the coroutine awaits the
 * promise's future. An exception thrown by the process call or by starting the thread becomes the
 * result's error text instead of propagating.
 */
#include "utils/async_process.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <memory>
#include <thread>

namespace veltra {

QCoro::Task<platform::ProcessResult> runProcessAsync(std::string program, std::vector<std::string> arguments,
                                                     platform::ProcessOptions options) {
  // Shared ownership lets the detached thread keep the promise alive on its own, independent of
  // this coroutine frame.
  auto promise = std::make_shared<QPromise<platform::ProcessResult>>();
  QFuture<platform::ProcessResult> future = promise->future();
  promise->start();
  try {
    // program and arguments are moved into the thread and options is copied, so the worker never
    // refers to this frame's parameters.
    std::thread([promise, program = std::move(program), arguments = std::move(arguments), options]() {
      platform::ProcessResult result;
      try {
        result = platform::runProcess(program, arguments, options);
      } catch (const std::exception& e) {
        result.error = e.what();
      }
      promise->addResult(std::move(result));
      promise->finish();
    }).detach();
  } catch (const std::exception& e) {
    platform::ProcessResult failed;
    failed.error = std::string("cannot start a worker: ") + e.what();
    promise->addResult(std::move(failed));
    promise->finish();
  }
  platform::ProcessResult result = co_await future;
  co_return result;
}

}  // namespace veltra
