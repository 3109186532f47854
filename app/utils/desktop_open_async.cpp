/*
 * Runs the platform's desktop-open calls through runOnWorker. Any std::exception, whether thrown
 * by the open call or by starting the worker, becomes a failed DesktopOpenResult. The returned
 * task therefore completes with a result instead of throwing those exceptions.
 */
#include "utils/desktop_open_async.h"

#include <exception>
#include <functional>

#include "utils/worker_task.h"

namespace veltra {

namespace {

QCoro::Task<platform::DesktopOpenResult> onWorker(std::function<platform::DesktopOpenResult()> open) {
  std::function<platform::DesktopOpenResult()> guarded = [open = std::move(open)]() {
    try {
      return open();
    } catch (const std::exception& e) {
      return platform::DesktopOpenResult{false, e.what()};
    }
  };
  platform::DesktopOpenResult result;
  try {
    auto task = runOnWorker(std::move(guarded));
    result = co_await task;
  } catch (const std::exception& e) {
    result = platform::DesktopOpenResult{false, std::string("cannot start a worker: ") + e.what()};
  }
  co_return result;
}

}  // namespace

QCoro::Task<platform::DesktopOpenResult> openWithDesktopAsync(QString absolutePath) {
  // The path is converted to a std::string here on the calling thread, before the lambda is handed
  // to the worker.
  return onWorker([path = absolutePath.toStdString()] { return platform::openWithDesktop(path); });
}

QCoro::Task<platform::DesktopOpenResult> openPageInBrowserAsync(QString absolutePath) {
  return onWorker([path = absolutePath.toStdString()] { return platform::openPageInBrowser(path); });
}

}  // namespace veltra
