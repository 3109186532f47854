#pragma once

// A test window with the toast layer, a fresh saved state under a temporary folder and a
// manual clock for the debounced save.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <ostream>

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/timer_source.h"
#include "controller/controller_registry.h"
#include "ui/ports/ports.h"
#include "ui/widgets/toast_host.h"
#include "veltra/test/ui_test_window.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace veltra::test {

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(QDir(dir_.path()).filePath("log"));
    GlobalData::setTimerSource(&clock_);
    GlobalData::resetForTesting();
    PreferenceStore::setSharedDirectory(QDir(dir_.path()).filePath("prefs"));
    Ports::reset();
    window_ = std::make_unique<UiTestWindow>();
  }
  void TearDown() override {
    window_.reset();
    Ports::reset();
    ControllerRegistry::clear();
    GlobalData::setTimerSource(nullptr);
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
  }

  QStringList toasts() const { return window_->toasts().visibleTexts(); }
  void clearToasts() { window_->toasts().dismissAllToasts(); }
  QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }

  QTemporaryDir dir_;
  ManualTimerSource clock_;
  std::unique_ptr<UiTestWindow> window_;
};

// What zbarimg reads from a picture ("" when it finds no code).
inline QString decodeQr(const QString& file) {
  QProcess zbar;
  zbar.start("/usr/bin/zbarimg", {"--quiet", "--raw", file});
  if (!zbar.waitForFinished(60000)) {
    zbar.kill();
    return {};
  }
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

}  // namespace veltra::test
