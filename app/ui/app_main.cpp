#include "ui/app_main.h"

#include "channel/clash_ffi.h"
#include "channel/core_health.h"
#include "common/app_logger.h"
#include "common/app_settings.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "common/runtime_paths.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "di/service_registry.h"
#include "http/http_connections.h"
#include "http/local_run_trust.h"
#include "http/network_start_gate.h"
#include "model/base_resp.h"
#include "services/api_endpoint_resolver.h"
#include "services/system_proxy_service.h"
#include "services/vpn_connection_service.h"
#include "ui/app_scope.h"
#include "ui/dialog/dialog_host.h"
#include "ui/guarded.h"
#include "ui/ports/launch_at_startup_port.h"
#include "ui/ports/ports.h"
#include "ui/ports/tray_port.h"
#include "ui/ports/window_frame.h"
#include "ui/veltra_app.h"
#include "utils/completion.h"
#include "veltra/platform/env.h"
#include "veltra/platform/owner_only_folder.h"
#include "veltra/platform/process_info.h"
#include "veltra/platform/single_instance.h"
#include "veltra/runner/frame_kit_api.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#if defined(__unix__)
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define VELTRA_HAVE_BACKTRACE 1
#endif

extern "C" int veltra_app_main(int argc, char** argv) { return veltra::appMain(argc, argv); }

namespace veltra {

namespace {

QString currentStackTrace() {
#ifdef VELTRA_HAVE_BACKTRACE
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  QStringList lines;
  for (int i = 1; i < n; ++i) lines << QString::fromLocal8Bit(symbols[i]);
  std::free(symbols);
  return lines.join(QLatin1Char('\n'));
#else
  return {};
#endif
}

// The framework error hook: an exception that escapes an event handler is logged with its
// stack and dropped, so one broken view never ends the process.
class VeltraApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      try {
        AppLogger::error(describeException(std::current_exception()), currentStackTrace());
      } catch (...) {
      }
      return false;
    }
  }
};

[[noreturn]] void onTerminate() {
  QString what = QStringLiteral("terminate called");
  if (auto error = std::current_exception()) {
    what = describeException(error);
  }
  // The process ends here: the report and every line before it go to the file first.
  AppLogger::fatal(QStringLiteral("Unhandled exception: ") + what, currentStackTrace());
  std::fflush(stderr);
  std::abort();
}

std::optional<platform::SingleInstance>& instanceClaim() {
  static std::optional<platform::SingleInstance> claim;
  return claim;
}

struct ExitState {
  bool running = false;
  std::optional<ExitAppDeps> testDeps;
};
ExitState& exitState() {
  static ExitState s;
  return s;
}

WindowFrame* frame() { return Ports::has<WindowFrame>() ? &Ports::get<WindowFrame>() : nullptr; }

void problem(QStringList& problems, const QString& text) {
  problems << text;
  if (AppLogger::isOpen()) {
    AppLogger::error(QStringLiteral("start-up problem"), text);
  } else {
    std::fprintf(stderr, "Veltra: %s\n", text.toLocal8Bit().constData());
  }
}

#if defined(__unix__)
int signalPair[2] = {-1, -1};

void onExitSignal(int) {
  const char byte = 1;
  if (::write(signalPair[1], &byte, 1) < 0) {
  }
}

// SIGTERM (log-out, kill) and SIGINT (Ctrl-C) take the orderly exit, so the core is stopped and
// the user's proxy settings are put back.
void installExitSignals(QObject* context) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPair) != 0) {
    return;
  }
  auto* notifier = new QSocketNotifier(signalPair[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, guarded([] {
                     char byte = 0;
                     if (::read(signalPair[0], &byte, 1) < 0) {
                     }
                     AppLogger::info(QStringLiteral("termination signal: exiting"));
                     startExitApp();
                   }));
  struct sigaction action {};
  action.sa_handler = onExitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}
#endif

// A window that never shows its first frame still gets its network after this long.
constexpr int kNetworkGateLimitMs = 3000;

void openNetwork() {
  if (!NetworkStartGate::isHeld()) return;  // opened already
  // Parsing a local run's CA loads the TLS library: it waits with the requests that need it.
  trustLocalRunCa();
  NetworkStartGate::open();
}

// Opens the network once the window's first frame of the main page is on screen: the expose or
// update that paints it has been handled when the loop comes round again. A placeholder's frame
// before it does not count.
class FirstFrameWatch : public QObject {
 public:
  FirstFrameWatch(QWindow* window, QPointer<VeltraApp> root) : QObject(window), root_(std::move(root)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = qobject_cast<QWindow*>(watched);
    const bool paints = event->type() == QEvent::UpdateRequest || event->type() == QEvent::Expose;
    if (paints && window != nullptr && window->isExposed() && (!root_ || root_->isReady())) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        guardedCall([] { openNetwork(); });
        deleteLater();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<VeltraApp> root_;
};

// Steps 16 to 22: the window, launch at start-up, the core-library check, the window-ready action.
void startInterface(const QStringList& problems) {
  std::shared_ptr<WindowFrame> windowFrame = Ports::has<WindowFrame>() ? nullptr : WindowFrame::create();
  if (windowFrame) Ports::set<WindowFrame>(windowFrame);
  if (!Ports::has<TrayPort>()) Ports::set<TrayPort>(TrayPort::createSystem());

  auto* root = new VeltraApp();
  if (AppRun* run = AppRun::current()) run->scope().adoptRoot(root);
  Ports::get<WindowFrame>().attachWindow(root);
  Ports::get<WindowFrame>().setCloseHandler([] {
    AppLogger::ui(QStringLiteral("close request of the system: exiting"));
    startExitApp();
  });
  Ports::get<WindowFrame>().setUserCloseHandler([] {
    AppLogger::ui(QStringLiteral("close of the window by the user: as its close button"));
    closeToTray();
  });
  root->start();

  LaunchAtStartupPort::shared()->setup(QCoreApplication::applicationName(),
                                       QString::fromStdString(platform::executablePath()));

  if (!anyCoreLibraryCandidateExists(VodedovavFfi::candidateLibraryPaths(), QDir::currentPath())) {
    AppLogger::core(QString::fromLatin1(kCoreLibraryMissingLine), AppLogLevel::warn);
  }

  QPointer<VeltraApp> window(root);
  Ports::get<WindowFrame>().onWindowReady([window, problems] {
    WindowFrame& f = Ports::get<WindowFrame>();
    const QSize size(500, 700);
    f.setMinimumSize(size);
    f.setSize(size);
    f.setMaximumSize(size);
    f.center();
    f.setTitle(QStringLiteral("Veltra"));
    const bool background = GlobalData::appData().background;
    if (!background) {
      f.show();
      AppLogger::ui(QStringLiteral("window ready: shown"));
    } else if (!trayReachable()) {
      AppLogger::ui(QStringLiteral("start in background without a tray: showing the window"),
                    AppLogLevel::warn);
      f.show();
    } else {
      AppLogger::ui(QStringLiteral("window ready: kept hidden until the tray shows it"));
    }
    if (!problems.isEmpty()) {
      f.show();
      auto task = [](QString text) -> QCoro::Task<> {
        try {
          auto alert = DialogHost::plainAlert(QStringLiteral("Veltra"), text, QStringLiteral("OK"));
          co_await std::move(alert);
        } catch (...) {
          AppLogger::error(QStringLiteral("Unhandled exception: ") +
                           describeException(std::current_exception()));
        }
      };
      task(QStringLiteral("Veltra started with problems:\n") + problems.join(QLatin1Char('\n')));
    }
    // Its expose and the main page's update come through the event loop, so a watch put on now
    // sees them.
    QWindow* handle = window && window->isVisible() ? window->windowHandle() : nullptr;
    if (handle != nullptr && handle->isExposed() && window->isReady()) {
      // Shown at once with the main page (a window hosted in the runner's view): its frame is on
      // its way.
      QTimer::singleShot(0, handle, [] { guardedCall([] { openNetwork(); }); });
    } else if (handle != nullptr) {
      handle->installEventFilter(new FirstFrameWatch(handle, window));
    } else {
      openNetwork();  // no frame to wait for
    }
  });
}

// Steps 4 to 22 inside the guarded zone.
QCoro::Task<> body(QStringList problems) {
  try {
    try {
      AppLogger::init();
    } catch (...) {
      problem(problems,
              QStringLiteral("the log could not be opened: ") + describeException(std::current_exception()));
    }
    AppLogger::install();
    AppLogger::capturePrintOutput();
    AppLogger::info(QStringLiteral("app start"));
    CoreObservability::setAppLogSink([](const QString& line) { AppLogger::core(line); });

    QString settingsProblem;
    if (!AppSettings::load(AppSettings::defaultFilePath(), &settingsProblem)) {
      AppLogger::warn(QStringLiteral("settings: ") + settingsProblem +
                      QStringLiteral("; built-in values are used"));
    }
    initJsonConverters();
    GlobalData::init();
    co_await ApiEndpointResolver::initialize();
    const bool coreLoaded = co_await ClashCoreClient::initBinary();
    Q_UNUSED(coreLoaded);
  } catch (...) {
    problem(problems, QStringLiteral("Unhandled exception: ") + describeException(std::current_exception()));
  }
  // A step of its own: no failure before it may let a second instance through.
  try {
    std::string claimError;
    instanceClaim().emplace(
        platform::SingleInstance::claimForUser("Veltra.App.SingleInstance.v1", &claimError));
    if (!claimError.empty()) {
      AppLogger::ui(
          QStringLiteral("single-instance check unavailable: ") + QString::fromStdString(claimError),
          AppLogLevel::warn);
    }
    if (!instanceClaim()->isFirst()) {
      const QString held = QString::fromStdString(instanceClaim()->where());
      AppLogger::ui(QStringLiteral("another instance of this user is running (") + held +
                    QStringLiteral("); this start ends"));
      std::fprintf(stderr, "Veltra is already running for this user (%s); this start ends.\n",
                   held.toLocal8Bit().constData());
      AppRun::endLoop(0);
      co_return;
    }
  } catch (...) {
    AppLogger::ui(
        QStringLiteral("single-instance check unavailable: ") + describeException(std::current_exception()),
        AppLogLevel::warn);
  }
  try {
    startInterface(problems);
  } catch (...) {
    // No window can be shown: say why and end with an error instead of running hidden.
    const QString why = describeException(std::current_exception());
    AppLogger::error(QStringLiteral("Unhandled exception: ") + why);
    std::fprintf(stderr, "Veltra cannot show its window: %s\n", why.toLocal8Bit().constData());
    AppRun::endLoop(1);
  }
}

}  // namespace

bool anyCoreLibraryCandidateExists(const std::vector<std::string>& candidates, const QString& workingFolder) {
  for (const std::string& candidate : candidates) {
    const QString path = QString::fromStdString(candidate);
    const QString full = QDir::isAbsolutePath(path) ? path : QDir(workingFolder).filePath(path);
    if (QFileInfo(full).isFile()) {
      return true;
    }
  }
  return false;
}

bool trayReachable() {
  try {
    return Ports::has<TrayPort>() && Ports::get<TrayPort>().isAvailable();
  } catch (...) {
    return false;
  }
}

void closeToTray() {
  // Without a tray nothing could bring a hidden window back: close quits then.
  if (!trayReachable()) {
    AppLogger::ui(QStringLiteral("window closed without a tray: exiting"));
    startExitApp();
  } else if (auto* f = frame()) {
    f->hide();
  }
}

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
  std::set_terminate(onTerminate);
#if defined(__unix__)
  installExitSignals(state_->app.get());
#endif

  // The start-up's requests wait for the first frame (openNetwork), at most for the limit.
  NetworkStartGate::hold();
  QTimer::singleShot(kNetworkGateLimitMs, state_->app.get(), [] { guardedCall([] { openNetwork(); }); });
  QTimer::singleShot(0, state_->app.get(), [problems] {
    auto task = [](QStringList p) -> QCoro::Task<> {
      try {
        co_await body(std::move(p));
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

static_assert(kExitAppTimeLimit < std::chrono::milliseconds(VELTRA_FRAME_KIT_CLOSE_WAIT_MS),
              "the runner must wait longer for the close than exitApp may take");

ExitAppDeps defaultExitAppDeps() {
  ExitAppDeps d;
  d.status = [] {
    // The node controller knows a connect that the core client has not seen yet.
    if (ControllerRegistry::has<NodeController>()) {
      const ClashCoreStatus status = ControllerRegistry::find<NodeController>().vpnStatus();
      if (status != ClashCoreStatus::disconnected && status != ClashCoreStatus::none) return status;
    }
    return ClashCoreClient::currentStatus();
  };
  d.stopVpn = []() -> QCoro::Task<> {
    // Through the connection service, as a user's stop: a connect still at its backend steps is
    // cancelled there and cannot start a core after this stop.
    if (ServiceRegistry::has<VpnConnectionService>()) {
      auto service = ServiceRegistry::findShared<VpnConnectionService>();
      auto stop = service->disconnect();
      co_await std::move(stop);
    } else {
      auto stop = ClashCoreClient::stopVPN();
      co_await std::move(stop);
    }
  };
  d.restoreProxy = []() -> QCoro::Task<> {
    if (ServiceRegistry::has<SystemProxyService>()) {
      auto service = ServiceRegistry::findShared<SystemProxyService>();
      co_await service->restoreSystemProxy();
    }
  };
  d.flushState = [] { GlobalData::flush(); };
  d.hideWindow = [] {
    if (auto* f = frame()) f->hide();
  };
  d.quit = [](int code) {
    if (auto* f = frame()) {
      f->quit(code);
    } else {
      AppRun::endLoop(code);
    }
  };
  return d;
}

void setExitAppDepsForTesting(std::optional<ExitAppDeps> deps) { exitState().testDeps = std::move(deps); }

bool exitAppRunning() { return exitState().running; }

void resetExitAppForTesting() { exitState().running = false; }

QCoro::Task<> exitApp() {
  if (exitState().running) {
    co_return;
  }
  exitState().running = true;
  AppLogger::info(QStringLiteral("exitApp: stopping what runs, restoring the system proxy"));
  const ExitAppDeps deps = exitState().testDeps ? *exitState().testDeps : defaultExitAppDeps();
  auto ended = std::make_shared<bool>(false);
  auto end = [deps, ended](bool timedOut) {
    if (*ended) return;
    *ended = true;
    if (timedOut) {
      AppLogger::error(QStringLiteral("exitApp failed"),
                       QStringLiteral("the stop or the proxy restore did not end in time"));
    }
    try {
      deps.flushState();
    } catch (...) {
      AppLogger::error(QStringLiteral("exitApp failed"), describeException(std::current_exception()));
    }
    deps.quit(0);
  };
  QTimer::singleShot(deps.timeLimit, qApp, [end] { end(true); });

  try {
    deps.hideWindow();
  } catch (...) {
    AppLogger::error(QStringLiteral("exitApp failed"), describeException(std::current_exception()),
                     currentStackTrace());
  }
  try {
    const ClashCoreStatus status = deps.status();
    if (status != ClashCoreStatus::disconnected && status != ClashCoreStatus::none) {
      // The stop runs on its own so that one that hangs cannot keep the proxy from being restored.
      auto stopped = Completion<bool>::create();
      auto runStop = [](ExitAppDeps d, std::shared_ptr<Completion<bool>> done) -> QCoro::Task<> {
        try {
          auto stop = d.stopVpn();
          co_await std::move(stop);
          done->complete(true);
        } catch (...) {
          done->fail(std::current_exception());
        }
      };
      runStop(deps, stopped);
      auto wait = stopped->waitFor(deps.stopLimit);
      const bool inTime = co_await std::move(wait);
      if (!inTime) {
        AppLogger::error(
            QStringLiteral("exitApp failed"),
            QStringLiteral("the stop did not end within %1 ms; restoring the system proxy anyway")
                .arg(deps.stopLimit.count()));
      } else {
        std::shared_ptr<Completion<bool>> done = stopped;
        const bool ok = co_await *done;  // rethrows the stop's failure
        Q_UNUSED(ok);
      }
    }
  } catch (...) {
    AppLogger::error(QStringLiteral("exitApp failed"), describeException(std::current_exception()),
                     currentStackTrace());
  }
  if (*ended) co_return;
  try {
    // Restoring is a no-op when nothing was applied, and needed after a failed stop too.
    auto restore = deps.restoreProxy();
    co_await std::move(restore);
  } catch (...) {
    AppLogger::error(QStringLiteral("exitApp failed"), describeException(std::current_exception()),
                     currentStackTrace());
  }
  end(false);
}

void startExitApp() {
  auto task = []() -> QCoro::Task<> {
    try {
      co_await exitApp();
    } catch (...) {
      AppLogger::error(QStringLiteral("exitApp failed"), describeException(std::current_exception()));
    }
  };
  task();
}

}  // namespace veltra
