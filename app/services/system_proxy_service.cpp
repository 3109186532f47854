/*
 * Runs the system proxy engine on a single worker thread, so apply, repoint, restore and leftover
 * recovery take effect one at a time in the order they were called. Each call returns a coroutine
 * task that completes once its job has run. Jobs go into a locked queue; the worker pops and runs
 * them, then copies the engine's applied and backupNotSaved flags into atomics that other threads
 * read without the lock. The backup store is reached through the main thread, where the
 * preferences live.
 */
#include "services/system_proxy_service.h"

#include "common/error_text.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFuture>
#include <QMetaObject>
#include <QPromise>

#include <atomic>

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/operation.h"
#include "services/system_program_runner.h"
#include "veltra/bounded/bounded_json.h"
#include "veltra/platform/process_runner.h"

namespace veltra {

// Held by shared_ptr in both the service and the thread, so it outlives a destroyed service whose
// thread was detached.
struct SystemProxyService::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::unique_ptr<SystemProxyEngine> engine;  // null when there is nothing to change
  // Copies of the engine's flags, updated after each job, so the getters need not touch the engine
  // from another thread.
  std::atomic<bool> applied{false};
  std::atomic<bool> backupNotSaved{false};
  std::thread thread;

  void run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        // Reached with an empty queue only when stopping is set, so jobs queued before the stop
        // still run before the thread exits.
        if (jobs.empty()) {
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

namespace {

void logLine(SystemProxyEngine::Level level, const std::string& message, const std::string& detail) {
  QString text = QString::fromStdString(message);
  switch (level) {
    case SystemProxyEngine::Level::info:
      AppLogger::proxy(text);
      break;
    case SystemProxyEngine::Level::warn:
      AppLogger::logModule(LogModule::proxy, AppLogLevel::warn, text);
      break;
    // Only errors carry the detail; an empty detail is passed as no detail at all.
    case SystemProxyEngine::Level::error:
      AppLogger::proxyError(
          text, detail.empty() ? std::nullopt : std::optional<QString>(QString::fromStdString(detail)));
      break;
  }
}

// The preference store lives on the main thread; the worker reaches it there.
template <typename F>
auto onMainThread(F&& f) -> decltype(f()) {
  using R = decltype(f());
  QCoreApplication* app = QCoreApplication::instance();
  // With no application, or when already on the main thread, f runs directly; a blocking queued
  // call to the caller's own thread would never return.
  if (app == nullptr || app->thread() == QThread::currentThread()) {
    return f();
  }
  // R must be default-constructible; the main thread assigns it before invokeMethod returns.
  R result{};
  QMetaObject::invokeMethod(
      app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
  return result;
}

}  // namespace

SystemProxyService::Options SystemProxyService::defaultOptions() {
  Options options;
#ifdef _WIN32
  options.dialect = makeWindowsProxyDialect();
#else
  // Without gsettings there is no dialect, and the service leaves the desktop alone.
  if (platform::systemProgramPath("gsettings")) {
    options.dialect = makeGsettingsProxyDialect();
  }
#endif
  options.runner = runSystemProgram;
  options.store.load = [] {
    return onMainThread([]() -> std::optional<std::string> {
      std::optional<Json> value = GlobalData::preferences().value(kBackupKey);
      // A missing key and a stored null both mean no backup.
      if (!value || value->is_null()) {
        return std::nullopt;
      }
      return value->dump();
    });
  };
  options.store.save = [](const std::optional<std::string>& text) {
    return onMainThread([&text]() -> bool {
      if (!text) {
        return GlobalData::preferences().remove(kBackupKey);
      }
      // The text is stored as parsed JSON; text that does not parse is not stored and the save
      // reports false.
      const std::optional<Json> value = veltra::bounded::parseJson<Json>(*text);
      return value.has_value() && GlobalData::preferences().setValue(kBackupKey, *value);
    });
  };
  return options;
}

SystemProxyService::SystemProxyService(QObject* parent) : SystemProxyService(defaultOptions(), parent) {}

SystemProxyService::SystemProxyService(Options options, QObject* parent)
    : QObject(parent), worker_(std::make_shared<Worker>()) {
  if (options.dialect) {
    worker_->engine = std::make_unique<SystemProxyEngine>(
        std::move(options.dialect), std::move(options.runner), std::move(options.store), logLine);
  } else {
    AppLogger::proxy("No desktop proxy settings to change on this system");
  }
  std::shared_ptr<Worker> worker = worker_;
  // The thread holds its own reference to the worker, not one borrowed from the service.
  worker_->thread = std::thread([worker] { worker->run(); });
  // Queued first; nobody waits for it.
  startDetached(recoverLeftover(), QStringLiteral("Failed to put back a leftover system proxy"), {},
                LogModule::proxy);
}

SystemProxyService::~SystemProxyService() {
  {
    // Set under the lock so the wait predicate in run() cannot miss it.
    std::lock_guard<std::mutex> lock(worker_->mutex);
    worker_->stopping = true;
  }
  worker_->wake.notify_all();
  // The worker may be waiting for the main thread (the store); let it finish on its own.
  worker_->thread.detach();
}

bool SystemProxyService::isApplied() const { return worker_->applied.load(); }
bool SystemProxyService::backupNotSaved() const { return worker_->backupNotSaved.load(); }
bool SystemProxyService::changesDesktopProxy() const { return worker_->engine != nullptr; }

QCoro::Task<> SystemProxyService::_enqueue(std::function<void(SystemProxyEngine&)> job) {
  // The promise is shared with the queued job, which finishes it even when the job throws or there
  // is no engine, so the awaiting task always completes.
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  std::shared_ptr<Worker> worker = worker_;
  {
    std::lock_guard<std::mutex> lock(worker->mutex);
    // After shutdown the job is dropped and the task completes at once.
    if (worker->stopping) {
      co_return;
    }
    worker->jobs.push_back([worker, promise, job = std::move(job)] {
      try {
        if (worker->engine) {
          job(*worker->engine);
          worker->applied = worker->engine->applied();
          worker->backupNotSaved = worker->engine->backupNotSaved();
        }
      } catch (const std::exception&) {
        // Exceptions are logged and swallowed, so one failed operation does not stop the worker.
        AppLogger::proxyError("System proxy operation failed", describeException(std::current_exception()));
      } catch (...) {
        AppLogger::proxyError("System proxy operation failed");
      }
      promise->finish();
    });
  }
  worker->wake.notify_one();
  co_await future;
}

QCoro::Task<> SystemProxyService::recoverLeftover() {
  return _enqueue([](SystemProxyEngine& engine) { engine.recoverLeftover(); });
}

QCoro::Task<> SystemProxyService::applySystemProxy(int port) {
  return _enqueue([port](SystemProxyEngine& engine) { engine.apply(port); });
}

QCoro::Task<> SystemProxyService::repointSystemProxy(int port) {
  return _enqueue([port](SystemProxyEngine& engine) { engine.repoint(port); });
}

QCoro::Task<> SystemProxyService::restoreSystemProxy() {
  return _enqueue([](SystemProxyEngine& engine) { engine.restore(); });
}

}  // namespace veltra
