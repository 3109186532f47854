/*
 * VeltraApp shows a progress ring first, then on the next loop turn awaits the engine services,
 * creates the screens and the controllers, and swaps the ring for a Navigator holding the main
 * page, with toast and dialog layers above it. A failure while creating controllers instead shows
 * an empty page with an alert. It stops there: ready_ stays false and no tray is set up. After a
 * successful build, a one-time coroutine sets up the tray once the network start gate passes, and
 * NodeController's auto-connect failures can bring a hidden window back. Lifecycle changes and
 * tray signals reach the handlers through guarded lambdas.
 */
#include "ui/veltra_app.h"

#include "bean/events.h"
#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "common/runtime_paths.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "di/init_services.h"
#include "generated/l10n.h"
#include "http/network_start_gate.h"
#include "ui/app_controllers.h"
#include "ui/app_main.h"
#include "ui/dialog/dialog_host.h"
#include "ui/guarded.h"
#include "ui/pages/main_page.h"
#include "ui/ports/ports.h"
#include "ui/ports/tray_port.h"
#include "ui/ports/window_frame.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/toast_host.h"
#include "ui/widgets/progress_ring.h"

#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QPainter>
#include <QStackedLayout>
#include <QTimer>
#include <QVariantAnimation>

namespace veltra {

namespace {

// Null when no WindowFrame port is registered, so every caller checks before showing or closing.
WindowFrame* frame() { return Ports::has<WindowFrame>() ? &Ports::get<WindowFrame>() : nullptr; }

// Keeps only the language part of the first preferred UI language. For example "pt_BR" becomes
// "pt-BR", then "pt". An empty list, an empty code or the "C" locale gives none, which
// firstStartLanguage turns into "en".
std::optional<QString> defaultSystemLanguage() {
  const QStringList languages = QLocale::system().uiLanguages();
  if (languages.isEmpty()) {
    return std::nullopt;
  }
  QString first = languages.first();
  first.replace(QLatin1Char('_'), QLatin1Char('-'));
  const QString code = first.section(QLatin1Char('-'), 0, 0).toLower();
  if (code.isEmpty() || code == QLatin1String("c")) {
    return std::nullopt;
  }
  return code;
}

}  // namespace

VeltraApp::VeltraApp(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("veltraApp"));
  setWindowFlag(Qt::FramelessWindowHint, true);
  setWindowTitle(QString());
  resize(500, 700);
  if (!deps_.initServices) {
    deps_.initServices = [] { return initServices(ServiceFactories::defaults(ToastHost::sink())); };
  }
  if (!deps_.createControllers) deps_.createControllers = AppControllers::createMain;
  if (!deps_.systemLanguage) deps_.systemLanguage = defaultSystemLanguage;
  if (!deps_.exitApp) {
    deps_.exitApp = [] { startExitApp(); };
  }
  if (deps_.trayIconPath.isEmpty()) {
    deps_.trayIconPath = QDir(Paths::assets()).filePath(QStringLiteral("images/app_icon.ico"));
  }
  // The ring is the stack's first widget, so it stays current until initData switches to the
  // failure page or the navigator.
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  placeholder_ = new ProgressRing(this, Colors::qcolor(Colors::white));
  placeholder_->setObjectName(QStringLiteral("startupProgress"));
  stack_->addWidget(placeholder_);
  // Connected in the constructor, so lifecycle changes are logged even while start-up is still
  // running.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                   guarded([this](Qt::ApplicationState state) { onLifecycle(state); }));
}

// trayListening_ is true only once initSystemTray has made its three connections. The TrayPort
// object belongs to Ports, not to this window.
VeltraApp::~VeltraApp() {
  if (tray_ && trayListening_) {
    QObject::disconnect(tray_.get(), nullptr, this, nullptr);
  }
}

void VeltraApp::start() {
  // The coroutine gets a QPointer by value so that it can see whether the window is already gone.
  // Nothing awaits the task, so any exception is logged here instead of escaping.
  auto task = [](QPointer<VeltraApp> self) -> QCoro::Task<> {
    try {
      if (self) {
        co_await self->initData();
      }
    } catch (...) {
      AppLogger::error(QStringLiteral("Unhandled exception: ") + describeException(std::current_exception()));
    }
  };
  // From the next turn of the loop: the window's first frame is the placeholder, drawn before the
  // services and the main page are built.
  QTimer::singleShot(0, this, [this, task] { task(this); });
}

// self is checked after every co_await, because the window may be destroyed while the coroutine is
// suspended.
QCoro::Task<> VeltraApp::initData() {
  QPointer<VeltraApp> self(this);
  try {
    // Both creating the task and awaiting it are inside the try. A failing service start is
    // logged, and the UI is still built.
    auto services = deps_.initServices();
    co_await std::move(services);
  } catch (...) {
    AppLogger::error(QStringLiteral("initServices failed; bringing up UI anyway"),
                     describeException(std::current_exception()));
  }
  if (!self) {
    co_return;
  }
  QString failure;
  try {
    // What the controllers ask of the screens goes to this window's layers.
    AppControllers::createScreens();
    deps_.createControllers();
    AppControllers::createForPages();
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  if (!failure.isEmpty()) {
    // The screens need the controllers: say so instead of spinning forever.
    AppLogger::error(QStringLiteral("Unhandled exception: ") + failure);
    // The empty page replaces the ring, so the user no longer sees start-up as still in progress.
    auto* failed = new QWidget(this);
    failed->setObjectName(QStringLiteral("startupFailure"));
    stack_->addWidget(failed);
    stack_->setCurrentWidget(failed);
    toasts_ = new ToastHost(this);
    dialogs_ = new DialogHost(this);
    // Also when it was to start in the background: there is no tray to bring the window back.
    if (auto* f = frame()) f->show();
    auto alert = DialogHost::plainAlert(
        QStringLiteral("Veltra"), QStringLiteral("Veltra could not start: ") + failure, S::of().confirm());
    // The coroutine ends when the alert is closed. Neither buildApplication nor watchAutoConnect
    // runs on this path.
    co_await std::move(alert);
    co_return;
  }
  // isReady turns true only on the successful path, before the main page is built.
  ready_ = true;
  buildApplication();
  watchAutoConnect();
}

void VeltraApp::watchAutoConnect() {
  // With no NodeController registered, auto-connect failures are not watched.
  if (!ControllerRegistry::has<NodeController>()) return;
  QObject::connect(&ControllerRegistry::find<NodeController>(), &NodeController::autoConnectFailed, this,
                   guarded([this](const QString& message) { onAutoConnectFailed(message); }));
}

void VeltraApp::onAutoConnectFailed(const QString& message) {
  WindowFrame* f = frame();
  // On screen, the toast has told it already.
  if (f == nullptr || f->isVisible()) return;
  // Started hidden (in the background, with the machine): a user who sees nothing believes the
  // connection is up. The window comes up with the reason, as with a start-up problem.
  AppLogger::ui(QStringLiteral("auto-connect failed while hidden: showing the window"), AppLogLevel::warn);
  f->show();
  if (message.isEmpty()) return;  // a dialog of its own says it
  // The text is taken by value, so it outlives this call. The task runs without being awaited and
  // logs its own errors.
  auto alert = [](QString text) -> QCoro::Task<> {
    try {
      auto shown = DialogHost::plainAlert(S::of().connectFail(), std::move(text), S::of().confirm());
      co_await std::move(shown);
    } catch (...) {
      AppLogger::error(QStringLiteral("Unhandled exception: ") + describeException(std::current_exception()));
    }
  };
  alert(message);
}

// The language is settled before the navigator builds the main page, and DesignScale gets the
// current size before any page measures itself.
void VeltraApp::buildApplication() {
  applyLocaleCallback();
  DesignScale::setWindowSize(size());
  // Only the route "/" is known; any other name gives nullptr.
  auto factory = [](Navigator&, const QString& name, const QVariantMap&) -> QWidget* {
    if (name == QLatin1String("/")) {
      MainPage::Deps deps;
      return new MainPage(deps);
    }
    return nullptr;
  };
  navigator_ = new Navigator(factory, QStringLiteral("/"), this);
  navigator_->setObjectName(QStringLiteral("rootNavigator"));
  // Passing this as the listener's context ties the subscription to the window. The restart runs
  // guarded, so a throw does not escape the event bus.
  GlobalData::eventBus().listen<MainPageRestart>(
      [this](const MainPageRestart&) { guardedCall([this] { restartMainPage(); }); }, this);
  stack_->addWidget(navigator_);
  stack_->setCurrentWidget(navigator_);
  toasts_ = new ToastHost(this);
  dialogs_ = new DialogHost(this);
  // The dialog layer was created after the toast layer, so it would sit on top; raise() puts the
  // toasts above both the dialogs and the navigator.
  toasts_->raise();
  // trayFlag_ is set before the coroutine starts. isTraySetUp is therefore true at once, and a
  // second buildApplication never starts a second tray setup.
  if (!trayFlag_) {
    trayFlag_ = true;
    auto task = [](QPointer<VeltraApp> self) -> QCoro::Task<> {
      try {
        if (self) {
          co_await self->initSystemTray();
        }
      } catch (...) {
        AppLogger::error(QStringLiteral("Unhandled exception: ") +
                         describeException(std::current_exception()));
      }
    };
    task(this);
  }
}

// Traced: stored "de" gives none; stored empty with nothing offered, or only "  ", gives "en"; an
// offered " IN " becomes "in" and then takes its canonical form from LocaleTag.
std::optional<QString> VeltraApp::firstStartLanguage(const std::string& stored,
                                                     const std::optional<QString>& offered) {
  if (!stored.empty()) {
    return std::nullopt;
  }
  if (!offered || offered->trimmed().isEmpty()) {
    return QStringLiteral("en");
  }
  LocaleTag tag;
  tag.languageCode = offered->trimmed().toLower().toStdString();
  return QString::fromStdString(tag.canonicalLanguageCode());
}

void VeltraApp::applyLocaleCallback() {
  std::optional<QString> offered;
  // If the query throws, offered stays empty, so a first start falls back to "en".
  try {
    offered = deps_.systemLanguage();
  } catch (...) {
    AppLogger::error(QStringLiteral("system language query failed"),
                     describeException(std::current_exception()));
  }
  const auto code = firstStartLanguage(GlobalData::appData().currentLocale, offered);
  if (!code) {
    return;
  }
  // The language is the common controller's to store; then the installer's file may choose one.
  if (ControllerRegistry::has<CommonController>()) {
    CommonController& common = ControllerRegistry::find<CommonController>();
    common.setLocale(*code);
    common.readInitLang();
  }
}

// Does nothing before buildApplication has created the navigator.
void VeltraApp::restartMainPage() {
  if (!navigator_) return;
  // The fresh main page opens on the home tab, its sidebar collapsed, and runs its start checks.
  if (ControllerRegistry::has<CommonController>())
    ControllerRegistry::find<CommonController>().toPage(QStringLiteral("home"));
  // resetTo builds the new main page through the factory for "/".
  navigator_->resetTo(QStringLiteral("/"));
  AppLogger::ui(QStringLiteral("main page rebuilt"));
}

// All three must hold: a port is set, the signals are connected, and the desktop has a tray.
bool VeltraApp::hasReachableTray() const {
  return tray_ != nullptr && trayListening_ && tray_->isAvailable();
}

// Assumes the main page is the navigator's widget at index 0; qobject_cast gives null when
// something else is there.
MainPage* VeltraApp::mainPage() const {
  return navigator_ ? qobject_cast<MainPage*>(navigator_->widget(0)) : nullptr;
}

QCoro::Task<> VeltraApp::initSystemTray() {
  // The menu texts are read before the first suspension, so the menu uses the language that is
  // current at this moment.
  const S s = S::of();
  const QString show = s.show();
  const QString exit = s.exit();
  if (!Ports::has<TrayPort>()) {
    Ports::set<TrayPort>(TrayPort::createSystem());
  }
  // The no-op deleter makes tray_ non-owning: the TrayPort stays owned by Ports and outlives this
  // pointer.
  tray_ = std::shared_ptr<TrayPort>(&Ports::get<TrayPort>(), [](TrayPort*) {});
  // Decoding the icon (and loading the image readers for it) waits with the first requests
  // until the main page is on screen.
  QPointer<VeltraApp> self(this);
  co_await NetworkStartGate::passed();
  if (!self) co_return;
  // Without a tray the setup still goes on, so the menu and the connections exist anyway;
  // hasReachableTray reports false.
  if (!tray_->isAvailable()) {
    AppLogger::ui(
        QStringLiteral("no system tray on this desktop: the window stays shown and closing it quits"),
        AppLogLevel::warn);
  }
  if (!tray_->setIcon(deps_.trayIconPath)) {
    AppLogger::ui(QStringLiteral("tray icon missing at ") + deps_.trayIconPath +
                      QStringLiteral("; using the built-in one"),
                  AppLogLevel::warn);
  }
  // Each entry is a key, a text and a separator flag; the middle entry is a separator with an
  // empty key and text.
  tray_->setMenu({{QStringLiteral("show"), show, false},
                  {QString(), QString(), true},
                  {QStringLiteral("exit"), exit, false}});
  QObject::connect(tray_.get(), &TrayPort::leftButtonPressed, this, guarded([this] { onTrayLeftButton(); }));
  QObject::connect(tray_.get(), &TrayPort::rightButtonPressed, this,
                   guarded([this] { onTrayRightButton(); }));
  QObject::connect(tray_.get(), &TrayPort::menuItemClicked, this,
                   guarded([this](const QString& key) { onTrayMenuItem(key); }));
  // Set only after all three connections exist; hasReachableTray and the destructor rely on it.
  trayListening_ = true;
  co_return;
}

void VeltraApp::onTrayLeftButton() {
  if (auto* f = frame()) f->show();
}

// Reached only through the connection made in initSystemTray, after tray_ has been set.
void VeltraApp::onTrayRightButton() { tray_->popUpMenu(); }

// Keys other than "show" and "exit" are ignored.
void VeltraApp::onTrayMenuItem(const QString& key) {
  if (key == QLatin1String("show")) {
    if (auto* f = frame()) f->show();
  } else if (key == QLatin1String("exit")) {
    // The close request reaches the close handler, which joins the exit started here; exitApp
    // ends the process itself once the core is stopped and the proxy restored.
    if (auto* f = frame()) f->close();
    deps_.exitApp();
  }
}

// Any value outside the four cases gives an empty string.
QString VeltraApp::lifecycleLine(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return QStringLiteral("App lifecycle: resumed (foreground)");
    case Qt::ApplicationInactive:
      return QStringLiteral("App lifecycle: inactive (may pause)");
    case Qt::ApplicationHidden:
      return QStringLiteral("App lifecycle: hidden");
    case Qt::ApplicationSuspended:
      return QStringLiteral("App lifecycle: paused (background)");
  }
  return {};
}

void VeltraApp::onLifecycle(Qt::ApplicationState state) {
  AppLogger::ui(lifecycleLine(state));
  // Each return to the foreground fires UserUpdate on the event bus.
  if (state == Qt::ApplicationActive) {
    GlobalData::eventBus().fire(UserUpdate{});
  }
}

void VeltraApp::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  DesignScale::setWindowSize(size());
}

}  // namespace veltra
