/*
 * Wraps a QSystemTrayIcon and a QMenu owned by the port, turning tray clicks and menu choices into
 * the port's signals. setIcon shows the icon, setMenu rebuilds the menu from keyed items, and
 * popUpMenu opens it at the cursor.
 */
#include "ui/ports/tray_port.h"

#include "common/app_logger.h"
#include "ui/guarded.h"

#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace veltra {

namespace {

class SystemTray : public TrayPort {
 public:
  SystemTray() {
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName(QStringLiteral("trayMenu"));
    QObject::connect(&icon_, &QSystemTrayIcon::activated, this,
                     guarded([this](QSystemTrayIcon::ActivationReason reason) {
                       // Only a plain click and a context request are forwarded; double and middle
                       // clicks are dropped.
                       if (reason == QSystemTrayIcon::Trigger) {
                         Q_EMIT leftButtonPressed();
                       } else if (reason == QSystemTrayIcon::Context) {
                         Q_EMIT rightButtonPressed();
                       }
                     }));
  }

  bool isAvailable() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

  bool setIcon(const QString& path) override {
    QIcon icon;
    if (QFileInfo::exists(path)) {
      icon = QIcon(path);
    }
    // A file that loads but offers no sizes is treated as unusable, and the built-in SVG is shown
    // instead.
    const bool ok = !icon.isNull() && !icon.availableSizes().isEmpty();
    if (!ok) {
      icon = QIcon(QStringLiteral(":/assets/images/app_icon.svg"));
    }
    icon_.setIcon(icon);
    icon_.show();
    return ok;
  }

  void setMenu(const std::vector<TrayMenuItem>& items) override {
    // Each call replaces the whole menu; the old actions go with their connections.
    menu_->clear();
    for (const TrayMenuItem& item : items) {
      if (item.separator) {
        menu_->addSeparator();
        continue;
      }
      QAction* action = menu_->addAction(item.text);
      action->setObjectName(QStringLiteral("tray_") + item.key);
      // Copied so the slot keeps the key after the items vector is gone.
      const QString key = item.key;
      QObject::connect(action, &QAction::triggered, this,
                       guarded([this, key] { Q_EMIT menuItemClicked(key); }));
    }
  }

  void popUpMenu() override { menu_->popup(QCursor::pos()); }

 private:
  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace

std::shared_ptr<TrayPort> TrayPort::createSystem() { return std::make_shared<SystemTray>(); }

}  // namespace veltra
