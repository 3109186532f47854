#pragma once

// The web view needs a real display (Xvfb from scripts/test.sh) and, since it is loaded after
// the application exists, shared GL contexts set before the application is made. The tests of
// this program make their application here.

#include <QApplication>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <memory>

namespace veltra::test {

class XvfbApp : public ::testing::Environment {
 public:
  void SetUp() override {
    const QByteArray display = qgetenv("VELTRA_XVFB_DISPLAY");
    if (display.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY")) return;
    if (!display.isEmpty()) qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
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
  static bool ready() { return app() != nullptr; }

 private:
  static std::unique_ptr<QApplication>& app() {
    static std::unique_ptr<QApplication> instance;
    return instance;
  }
};

}  // namespace veltra::test
