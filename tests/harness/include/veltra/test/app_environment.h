#pragma once

// A QApplication for a test program with its own main (MAIN plain), made once the environment it
// needs is set (a platform, a display, a scale factor), and gone before the program ends.

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace veltra::test {

class AppEnvironment : public ::testing::Environment {
 public:
  // `prepare` sets what the application reads when it is made (QT_QPA_PLATFORM, DISPLAY, ...).
  AppEnvironment(const char* name, std::function<void()> prepare)
      : name_(name), prepare_(std::move(prepare)) {}

  void SetUp() override {
    if (prepare_) prepare_();
    // No session bus: without an address, the X11 accessibility bridge has libdbus start one
    // (a fork of this many-threaded process, which hung under the sanitizers).
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltra-tests-have-no-session-bus");
    }
    argv_[0] = name_.data();
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

  // The test run's Xvfb display when there is one (xcb), else offscreen.
  static void useTestDisplay() {
    const QByteArray display = qgetenv("VELTRA_XVFB_DISPLAY");
    if (!display.isEmpty()) qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
  }

 private:
  QByteArray name_;
  std::function<void()> prepare_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace veltra::test
