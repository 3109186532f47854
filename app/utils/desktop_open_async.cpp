#include "utils/desktop_open_async.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <memory>
#include <thread>

namespace veltra {

QCoro::Task<platform::DesktopOpenResult> openWithDesktopAsync(QString absolutePath) {
  auto promise = std::make_shared<QPromise<platform::DesktopOpenResult>>();
  QFuture<platform::DesktopOpenResult> future = promise->future();
  promise->start();
  try {
    std::thread([promise, path = absolutePath.toStdString()]() {
      platform::DesktopOpenResult result;
      try {
        result = platform::openWithDesktop(path);
      } catch (const std::exception& e) {
        result = {false, e.what()};
      }
      promise->addResult(std::move(result));
      promise->finish();
    }).detach();
  } catch (const std::exception& e) {
    promise->addResult(platform::DesktopOpenResult{false, std::string("cannot start a worker: ") + e.what()});
    promise->finish();
  }
  auto result = co_await future;
  co_return result;
}

}  // namespace veltra
