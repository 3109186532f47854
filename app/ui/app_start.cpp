// The start-up steps after the run's first two: the log, the settings, the saved state, the
// endpoints and the core library, the single instance, then the window and what it waits for.

#include "ui/app_main.h"
#include "ui/app_main_parts.h"

#include "channel/clash_ffi.h"
#include "channel/core_health.h"
#include "common/app_logger.h"
#include "common/app_settings.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "http/local_run_trust.h"
#include "http/network_start_gate.h"
#include "model/base_resp.h"
#include "services/api_endpoint_resolver.h"
#include "ui/app_scope.h"
#include "ui/dialog/dialog_host.h"
#include "ui/guarded.h"
#include "ui/ports/launch_at_startup_port.h"
#include "ui/ports/ports.h"
#include "ui/ports/tray_port.h"
#include "ui/ports/window_frame.h"
#include "ui/veltra_app.h"
#include "veltra/platform/process_info.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <exception>

namespace veltra {

namespace app_main {

void problem(QStringList& problems, const QString& text) {
  problems << text;
  if (AppLogger::isOpen()) {
    AppLogger::error(QStringLiteral("start-up problem"), text);
  } else {
    std::fprintf(stderr, "Veltra: %s\n", text.toLocal8Bit().constData());
  }
}

void openNetwork() {
  if (!NetworkStartGate::isHeld()) return;  // opened already
  // Parsing a local run's CA loads the TLS library: it waits with the requests that need it.
  trustLocalRunCa();
  NetworkStartGate::open();
}

namespace {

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

}  // namespace

QCoro::Task<> runStartUp(QStringList problems) {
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
  if (!claimSingleInstance()) {
    AppRun::endLoop(0);
    co_return;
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

}  // namespace app_main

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

}  // namespace veltra
