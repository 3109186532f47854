// The run of the application: its first two start-up steps, the QApplication and the scope,
// and the entry point.

#include "ui/app_main.h"
#include "ui/app_main_parts.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "common/runtime_paths.h"
#include "http/http_connections.h"
#include "http/network_start_gate.h"
#include "ui/app_scope.h"
#include "ui/guarded.h"
#include "veltra/platform/owner_only_folder.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QTimer>

#include <exception>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

extern "C" int veltra_app_main(int argc, char** argv) { return veltra::appMain(argc, argv); }

namespace veltra {

using app_main::problem;
using app_main::VeltraApplication;

// Reads the font list and matches the interface font once, off the main thread: the main page's
// first text would otherwise wait for it (about 7 ms of every start here, more with many fonts
// installed). QFontDatabase is thread-safe; what this thread builds beyond the shared font list
// stays its own.
class FontWarmUp {
 public:
  FontWarmUp() {
    try {
      thread_ = std::thread([] {
        try {
          QFontDatabase::families();
          QFontMetrics(QGuiApplication::font()).horizontalAdvance(QStringLiteral("Veltra"));
        } catch (...) {
        }
      });
    } catch (...) {
      // No thread to spare: the first text does this work itself.
    }
  }
  // Before the application object ends.
  ~FontWarmUp() {
    if (thread_.joinable()) thread_.join();
  }
  FontWarmUp(const FontWarmUp&) = delete;
  FontWarmUp& operator=(const FontWarmUp&) = delete;

 private:
  std::thread thread_;
};

struct AppRun::State {
  EndLoop endLoop;
  std::unique_ptr<VeltraApplication> app;
  // Declared after the application: they end first.
  std::unique_ptr<FontWarmUp> fonts;
  std::unique_ptr<AppScope> scope;
};

namespace {
AppRun*& currentRun() {
  static AppRun* run = nullptr;
  return run;
}
}  // namespace

AppRun::AppRun(int& argc, char** argv, EndLoop endLoop) : state_(std::make_unique<State>()) {
#if defined(__GLIBC__)
  // The threads beside the main one share two malloc arenas: one for each (the log's writer, the
  // font warm-up, D-Bus, the paint pool, the network) kept about 0.9 MiB more resident. One for
  // all made the start 2.5 ms slower, most of it where the log's writer starts while the font
  // warm-up allocates.
  mallopt(M_ARENA_MAX, 3);
#endif
  state_->endLoop = endLoop ? std::move(endLoop) : EndLoop([](int code) { QCoreApplication::exit(code); });
  // No Qt::AA_ShareOpenGLContexts here: the web view's port makes the shared GL context when a
  // sign-in first opens it (ensureSharedGlContext).
  state_->app = std::make_unique<VeltraApplication>(argc, argv);
  state_->fonts = std::make_unique<FontWarmUp>();
  state_->scope = std::make_unique<AppScope>();
  currentRun() = this;
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(QStringLiteral("Veltra"));

  QStringList problems;
  // Steps 1 and 2: before the log exists.
  try {
    const QString runtime = ClashCoreConst::runtimeDir();
    ClashCoreConst::setAppSupportPath(runtime);
    if (!QDir().mkpath(runtime)) {
      problem(problems, QStringLiteral("the runtime folder cannot be created: ") + runtime);
    }
    // The logs tell what the user did: their folder is the user's alone before anything writes there.
    std::string why;
    if (!platform::prepareOwnFolder(QDir::toNativeSeparators(ClashCoreConst::logPath()).toStdString(),
                                    &why)) {
      problem(problems,
              QStringLiteral("the log folder cannot be kept to this user: ") + QString::fromStdString(why));
    }
  } catch (...) {
    problem(problems, QStringLiteral("the runtime folder cannot be set: ") +
                          describeException(std::current_exception()));
  }
  std::set_terminate(app_main::onTerminate);
#if defined(__unix__)
  app_main::installExitSignals(state_->app.get());
#endif

  // The start-up's requests wait for the first frame (openNetwork), at most for the limit.
  NetworkStartGate::hold();
  QTimer::singleShot(app_main::kNetworkGateLimitMs, state_->app.get(),
                     [] { guardedCall([] { app_main::openNetwork(); }); });
  QTimer::singleShot(0, state_->app.get(), [problems] {
    auto task = [](QStringList p) -> QCoro::Task<> {
      try {
        co_await app_main::runStartUp(std::move(p));
      } catch (...) {
        AppLogger::error(QStringLiteral("Unhandled exception: ") +
                         describeException(std::current_exception()));
      }
    };
    task(problems);
  });
}

AppRun::~AppRun() {
  end();
  if (currentRun() == this) currentRun() = nullptr;
  state_->fonts.reset();
  state_->app.reset();
  // The log's writer thread ends with the run: where a runner's process exits after its own loop
  // (Windows), the library's exit handlers run after every other thread has been stopped and
  // would wait in vain for it.
  AppLogger::shutdown();
}

QApplication& AppRun::application() { return *state_->app; }

AppScope& AppRun::scope() { return *state_->scope; }

void AppRun::end() {
  state_->scope->end();
  GlobalData::flush();
  closeAllHttpConnections();
}

AppRun* AppRun::current() { return currentRun(); }

void AppRun::endLoop(int exitCode) {
  if (AppRun* run = currentRun()) {
    run->state_->endLoop(exitCode);
  } else {
    QCoreApplication::exit(exitCode);
  }
}

int appMain(int argc, char** argv) {
  AppRun run(argc, argv);
  const int code = run.application().exec();
  run.end();
  return code;
}

}  // namespace veltra
