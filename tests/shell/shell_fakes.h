/*
 * Stands in for the OS window frame and the system tray in the shell's view tests, recording what
 * the shell asks of them as plain values. The tests read those values back to check what happened,
 * and they drive tray events by hand. Settings on the fakes decide how the tray answers: whether a
 * host is present and whether its icon loads.
 */
#pragma once

// Fakes at the OS edge for the shell's view tests: the window frame and the tray.

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "ui/ports/tray_port.h"
#include "ui/ports/window_frame.h"

namespace veltra::test {

// Each frame action appends a short string to calls in call order, sizes as "min WxH", "max WxH"
// or "size WxH". show and hide also flip visible, and isVisible reads it back.
class FakeWindowFrame : public WindowFrame {
 public:
  void attachWindow(QWidget* w) override { window = w; }
  void onWindowReady(std::function<void()> action) override { ready = std::move(action); }
  void setMinimumSize(QSize s) override {
    calls << QStringLiteral("min %1x%2").arg(s.width()).arg(s.height());
  }
  void setMaximumSize(QSize s) override {
    calls << QStringLiteral("max %1x%2").arg(s.width()).arg(s.height());
  }
  void setSize(QSize s) override { calls << QStringLiteral("size %1x%2").arg(s.width()).arg(s.height()); }
  void center() override { calls << QStringLiteral("center"); }
  void setTitle(const QString& t) override { calls << QStringLiteral("title ") + t; }
  void show() override {
    calls << QStringLiteral("show");
    visible = true;
  }
  void hide() override {
    calls << QStringLiteral("hide");
    visible = false;
  }
  void minimize() override { calls << QStringLiteral("minimize"); }
  void close() override { calls << QStringLiteral("close"); }
  bool isVisible() override { return visible; }
  void startDrag() override { calls << QStringLiteral("drag"); }
  void toggleMaximize() override { calls << QStringLiteral("toggleMaximize"); }
  void setCloseHandler(std::function<void()> h) override { closeHandler = std::move(h); }
  void quit(int code) override { calls << QStringLiteral("quit %1").arg(code); }
  void setUserCloseHandler(std::function<void()> h) override { userCloseHandler = std::move(h); }

  QWidget* window = nullptr;
  // Handlers are only stored, never called here; a test can invoke them to act as the OS would.
  std::function<void()> ready;
  std::function<void()> closeHandler;
  std::function<void()> userCloseHandler;
  QStringList calls;
  bool visible = false;
};

// available and iconOk set the answers the shell gets, and the press and click helpers emit the
// port's own signals as the system tray would.
class FakeTray : public TrayPort {
 public:
  bool isAvailable() override { return available; }
  bool setIcon(const QString& path) override {
    iconPath = path;
    return iconOk;
  }
  // Every menu set is kept, so the size of menus counts how many times the shell sent one.
  void setMenu(const std::vector<TrayMenuItem>& items) override { menus.push_back(items); }
  void popUpMenu() override { ++popUps; }

  void pressLeft() { Q_EMIT leftButtonPressed(); }
  void pressRight() { Q_EMIT rightButtonPressed(); }
  void click(const QString& key) { Q_EMIT menuItemClicked(key); }

  bool available = true;
  bool iconOk = true;
  QString iconPath;
  std::vector<std::vector<TrayMenuItem>> menus;
  int popUps = 0;
};

}  // namespace veltra::test
