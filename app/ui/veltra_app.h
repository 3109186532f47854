#pragma once

// The application root: brings up the engine services and the controllers behind a placeholder,
// then shows the main page with the toast and dialog layers; decides the language on the first
// start; sets up the tray once; logs the lifecycle and refreshes the account on each return to
// the foreground; keeps the design scale at the window's size.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QStackedLayout;

namespace veltra {

class TrayPort;
class MainPage;
class Navigator;
class ToastHost;
class DialogHost;

class VeltraApp : public QWidget {
  Q_OBJECT

 public:
  struct Deps {
    // The engine services. Default: initServices with the toast layer as the engine's toast sink.
    std::function<QCoro::Task<>()> initServices;
    // Creates and registers UserController, NodeController and CommonController, in that order.
    // Default: AppControllers::createMain. AppControllers::createForPages follows it.
    std::function<void()> createControllers;
    // The system's first preferred language code (none when it offers nothing).
    std::function<std::optional<QString>()> systemLanguage;
    // The tray menu's exit. Default: exitApp().
    std::function<void()> exitApp;
    // The tray icon file. Default: <program folder>/data/engine_assets/assets/images/app_icon.ico.
    QString trayIconPath;
  };

  explicit VeltraApp(Deps deps = {}, QWidget* parent = nullptr);
  ~VeltraApp() override;

  // initState: starts initData without waiting for it.
  void start();
  QCoro::Task<> initData();

  bool isReady() const { return ready_; }
  bool isTraySetUp() const { return trayFlag_; }
  // True when a tray icon can bring a hidden window back.
  bool hasReachableTray() const;
  MainPage* mainPage() const;
  // Replaces the whole navigation with a new main page on the home tab (after an account
  // deletion, through the MainPageRestart event).
  void restartMainPage();
  Navigator* navigator() const { return navigator_; }

  // The first-start rule: answers the code to store, or none when one is stored already.
  // Deprecated codes take their current form ("in" -> "id"); nothing offered gives "en".
  static std::optional<QString> firstStartLanguage(const std::string& stored,
                                                   const std::optional<QString>& offered);
  // The lifecycle line of a Qt application state.
  static QString lifecycleLine(Qt::ApplicationState state);

  // Tray events (public for the tray port's signals and tests).
  void onTrayLeftButton();
  void onTrayRightButton();
  void onTrayMenuItem(const QString& key);
  // A lifecycle change of the application (public for tests).
  void onLifecycle(Qt::ApplicationState state);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildApplication();
  void applyLocaleCallback();
  // A failed auto-connect of a hidden start shows the window with its reason.
  void watchAutoConnect();
  void onAutoConnectFailed(const QString& message);
  QCoro::Task<> initSystemTray();

  Deps deps_;
  bool ready_ = false;
  bool trayFlag_ = false;
  bool trayListening_ = false;
  QStackedLayout* stack_ = nullptr;
  QWidget* placeholder_ = nullptr;
  Navigator* navigator_ = nullptr;
  ToastHost* toasts_ = nullptr;
  DialogHost* dialogs_ = nullptr;
  std::shared_ptr<TrayPort> tray_;
};

}  // namespace veltra
