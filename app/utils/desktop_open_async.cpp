#include "utils/desktop_open_async.h"

#include <exception>
#include <functional>

#include "utils/worker_task.h"

namespace veltra {

QCoro::Task<platform::DesktopOpenResult> openWithDesktopAsync(QString absolutePath) {
  std::function<platform::DesktopOpenResult()> open = [path = absolutePath.toStdString()]() {
    try {
      return platform::openWithDesktop(path);
    } catch (const std::exception& e) {
      return platform::DesktopOpenResult{false, e.what()};
    }
  };
  platform::DesktopOpenResult result;
  try {
    auto task = runOnWorker(std::move(open));
    result = co_await task;
  } catch (const std::exception& e) {
    result = platform::DesktopOpenResult{false, std::string("cannot start a worker: ") + e.what()};
  }
  co_return result;
}

}  // namespace veltra
