#pragma once

// The system tray icon and its menu. The system one is QSystemTrayIcon; tests use a fake that
// records what would be shown (Xvfb has no tray host).

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

namespace veltra {

struct TrayMenuItem {
  QString key;  // empty for a separator
  QString text;
  bool separator = false;
};

class TrayPort : public QObject {
  Q_OBJECT

 public:
  ~TrayPort() override = default;

  // Whether the desktop has a tray host that can show the icon.
  virtual bool isAvailable() = 0;
  // False when the icon file could not be used (a built-in icon is shown instead).
  virtual bool setIcon(const QString& path) = 0;
  virtual void setMenu(const std::vector<TrayMenuItem>& items) = 0;
  // Opens the menu at the pointer.
  virtual void popUpMenu() = 0;

  // QSystemTrayIcon.
  static std::shared_ptr<TrayPort> createSystem();

 Q_SIGNALS:
  void leftButtonPressed();
  void rightButtonPressed();
  void menuItemClicked(const QString& key);
};

}  // namespace veltra
