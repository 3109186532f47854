#include "veltra/test/program_temp_folder.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#ifdef VELTRA_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
  // Made first, so that it goes after the application and all the tests left in it.
  const veltra::test::ProgramTempFolder temp;
#ifdef VELTRA_TEST_GUI
  // Widgets render offscreen unless a test run asks for a real display (Xvfb screenshots).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // No session bus in a test run: without an address, the X11 platform's accessibility bridge
  // has libdbus start one (a fork of this many-threaded process, which hung under the
  // sanitizers); an address that cannot exist makes it give up at once.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltra-tests-have-no-session-bus");
  }
#endif
  TestApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
