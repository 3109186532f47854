// The orderly exit: stop what runs, put the user's proxy back, write the state, end the loop;
// the termination signals that take it, and the window's close to the tray.

#include "ui/app_main.h"
#include "ui/app_main_parts.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "di/service_registry.h"
#include "services/system_proxy_service.h"
#include "services/vpn_connection_service.h"
#include "ui/guarded.h"
#include "ui/ports/ports.h"
#include "ui/ports/tray_port.h"
#include "ui/ports/window_frame.h"
#include "utils/completion.h"
#include "veltra/runner/frame_kit_api.h"

#include <QApplication>
#include <QTimer>

#include <exception>
#include <optional>

#if defined(__unix__)
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace veltra {

namespace app_main {

// Null when no WindowFrame port is registered, so callers skip hiding and quitting through the
// frame.
WindowFrame* frame() { return Ports::has<WindowFrame>() ? &Ports::get<WindowFrame>() : nullptr; }

#if defined(__unix__)
namespace {

// Both ends of a socket pair: the signal handler writes to the second and the event loop reads
// from the first.
int signalPair[2] = {-1, -1};

// Runs in signal context, so it only writes one byte; the exit itself starts later on the event
// loop.
void onExitSignal(int) {
  const char byte = 1;
  if (::write(signalPair[1], &byte, 1) < 0) {
  }
}

}  // namespace

void installExitSignals(QObject* context) {
  // When the pair cannot be made, no handlers are installed and SIGTERM and SIGINT keep their
  // default action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPair) != 0) {
    return;
  }
  auto* notifier = new QSocketNotifier(signalPair[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, guarded([] {
                     char byte = 0;
                     // Drains the byte so the notifier does not fire again for the same signal.
                     if (::read(signalPair[0], &byte, 1) < 0) {
                     }
                     AppLogger::info(QStringLiteral("termination signal: exiting"));
                     startExitApp();
                   }));
  struct sigaction action {};
  action.sa_handler = onExitSignal;
  sigemptyset(&action.sa_mask);
  // Calls that the signal interrupts resume rather than fail.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}
#endif

}  // namespace app_main

using app_main::currentStackTrace;
using app_main::frame;

namespace {

// running makes every later exitApp a no-op; testDeps, when set, replaces the default steps.
struct ExitState {
  bool running = false;
  std::optional<ExitAppDeps> testDeps;
};
ExitState& exitState() {
  static ExitState s;
  return s;
}

}  // namespace

bool trayReachable() {
  try {
    // A tray port that throws counts as no tray, which makes closing the window exit the app.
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

static_assert(kExitAppTimeLimit < std::chrono::milliseconds(VELTRA_FRAME_KIT_CLOSE_WAIT_MS),
              "the runner must wait longer for the close than exitApp may take");

ExitAppDeps defaultExitAppDeps() {
  ExitAppDeps d;
  d.status = [] {
    // The node controller knows a connect that the core client has not seen yet.
    if (ControllerRegistry::has<NodeController>()) {
      // A status other than disconnected or none from the node controller wins; otherwise the core
      // client's status is used.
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
  // Shared by the time-limit timer and the normal path so that flushing and quitting happen once,
  // whichever comes first.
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
  // After timeLimit, end(true) flushes and quits even if the stop or the restore still hangs.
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
      // Started and not awaited; deps is copied into the coroutine's parameter, so it outlives
      // this frame.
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
        // A failed stop throws here and is logged by the catch below; the proxy is still restored
        // afterwards.
        const bool ok = co_await *done;  // rethrows the stop's failure
        Q_UNUSED(ok);
      }
    }
  } catch (...) {
    AppLogger::error(QStringLiteral("exitApp failed"), describeException(std::current_exception()),
                     currentStackTrace());
  }
  // The time limit has already flushed and quit, so restoring now would run after the quit.
  if (*ended) co_return;
  try {
    // Restoring is a no-op when nothing was applied, and needed after a failed stop too.
    auto restore = deps.restoreProxy();
    co_await std::move(restore);
  } catch (...) {
    AppLogger::error(QStringLiteral("exitApp failed"), describeException(std::current_exception()),
                     currentStackTrace());
  }
  // Normal end: no error is logged, then the state is flushed and the app quits with code 0.
  end(false);
}

void startExitApp() {
  // Started without being awaited, so the wrapper catches whatever exitApp throws and logs it.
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
