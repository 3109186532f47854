// Copying on a real X display: what the referral page copies is read back by another X client
// (xclip), not through this process's own clipboard object.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "common/app_logger.h"
#include "common/global_data.h"
#include "controller/controller_registry.h"
#include "controller/screens.h"
#include "controller/share_controller.h"
#include "ui/ports/ports.h"
#include "ui/widget_screens.h"
#include "veltra/test/app_environment.h"
#include "veltra/test/qt_async.h"

namespace veltra {
namespace {

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(
    new test::AppEnvironment("clipboard_x11_tests", test::AppEnvironment::useTestDisplay));

// The clipboard as another X client reads it; the event loop runs meanwhile, since this
// process answers the request as the selection's owner.
QString readClipboardThroughX() {
  QProcess xclip;
  xclip.start(QStringLiteral("/usr/bin/xclip"),
              {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
  if (!xclip.waitForStarted(5000)) return QStringLiteral("<xclip did not start>");
  test::spinUntil([&] { return xclip.state() == QProcess::NotRunning; }, std::chrono::seconds(10));
  if (xclip.state() != QProcess::NotRunning) {
    xclip.kill();
    xclip.waitForFinished();
    return QStringLiteral("<xclip hung>");
  }
  return QString::fromUtf8(xclip.readAllStandardOutput());
}

TEST(ClipboardOnX, TheCopiedCodeAndLinkReachOtherProgramsWithoutARegisteredPort) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) {
    GTEST_SKIP() << "needs an X display (VELTRA_XVFB_DISPLAY or DISPLAY)";
  }
  ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/bin/xclip"))) << "scripts/install-deps.sh installs xclip";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  AppLogger::resetForTesting();
  AppLogger::initAt(QDir(dir.path()).filePath("log"));
  GlobalData::resetForTesting();
  // As at start-up: the window's screens are registered, a clipboard port is not.
  Ports::reset();
  ControllerRegistry::put<Screens>(std::make_shared<WidgetScreens>());
  GlobalData::appDataForTesting().userData.userNumber = 8675309;

  ShareController share(
      {}, [&] { return dir.path(); }, QStringLiteral("https://site.example"));
  EXPECT_TRUE(share.copyLink());
  EXPECT_EQ(readClipboardThroughX(), "https://site.example/share?code=8675309");
  EXPECT_TRUE(share.copyCode());
  EXPECT_EQ(readClipboardThroughX(), "8675309");

  ControllerRegistry::clear();
  GlobalData::resetForTesting();
  AppLogger::resetForTesting();
}

}  // namespace
}  // namespace veltra
