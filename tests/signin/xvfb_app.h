#pragma once

// The web view's tests make their application here: the shared GL contexts that QtWebEngine
// wants must be set before the application exists. With a display (Xvfb from scripts/test.sh)
// the window is a real X window; without one the web view runs on the offscreen platform,
// which QtWebEngine also renders on, so the tests still run instead of being skipped.

#include <QApplication>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <memory>

namespace veltra::test {

class XvfbApp : public ::testing::Environment {
 public:
  void SetUp() override {
    const QByteArray display = qgetenv("VELTRA_XVFB_DISPLAY");
    if (!display.isEmpty()) qputenv("DISPLAY", display);
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    qputenv("QT_QPA_PLATFORM", x11 ? "xcb" : "offscreen");
    // No session bus: without an address, the X11 accessibility bridge has libdbus start one
    // (a fork of this many-threaded process, which hung under the sanitizers).
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltra-tests-have-no-session-bus");
    }
    // Software rendering: Xvfb has no GPU.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "signin_webview_tests";
    static char* argv[] = {name, nullptr};
    app() = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app().reset(); }

 private:
  static std::unique_ptr<QApplication>& app() {
    static std::unique_ptr<QApplication> instance;
    return instance;
  }
};

}  // namespace veltra::test
