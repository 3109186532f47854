// The application as real processes: the start-up order in a real app.log, damaged files, and a
// second instance that ends with exit code 0 before any window.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Gives an empty string when the file cannot be opened, so a log that does not exist yet reads as
// holding no lines instead of failing the test.
QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Each test gets its own temporary folder with a private copy of the launcher, plus runtime,
// preference, home and working folders, so the single-instance lock and app.log are never shared
// between tests.
class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // A copy of the program of its own: its folder is the runtime folder (log, state).
    program_ = dir_.filePath("veltra");
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELTRA_APP_LAUNCHER), program_));
    // Owner read, write and execute are set explicitly, so the copy can be started as a program.
    QFile::setPermissions(program_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char* sub : {"run", "prefs", "home", "cwd"}) QDir(dir_.path()).mkpath(sub);
    // The runtime folder starts private to its owner; the shared-folder test widens it to 01777
    // itself.
    QFile::setPermissions(dir_.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env_ = QProcessEnvironment::systemEnvironment();
    // The offscreen platform, together with DISPLAY removed below, lets the window be created and
    // shown without a display server.
    env_.insert("QT_QPA_PLATFORM", "offscreen");
    // Every folder the app may write to points inside the temporary folder, so the user's real
    // settings, cache and lock are never touched.
    env_.insert("XDG_RUNTIME_DIR", dir_.filePath("run"));
    env_.insert("VELTRA_PREFS_DIR", dir_.filePath("prefs"));
    env_.insert("HOME", dir_.filePath("home"));
    env_.insert("XDG_CONFIG_HOME", dir_.filePath("home/.config"));
    env_.remove("DISPLAY");
  }
  // Kills whichever instance still runs after a test, since the first instance is deliberately
  // left running and would otherwise outlive the test.
  void TearDown() override {
    for (QProcess* p : {&first_, &second_}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(10000);
      }
    }
  }

  // Merged channels let readAll return stdout and stderr together for failure messages; the extra
  // argument is one the app is expected to ignore.
  void launch(QProcess& p) {
    p.setProcessEnvironment(env_);
    p.setWorkingDirectory(dir_.filePath("cwd"));
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program_, {QStringLiteral("--ignored-argument")});
    ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
  }
  QString log() const { return readAll(dir_.filePath("log/app.log")); }
  // Rereads the whole log every 50 ms until text occurs at least count times or ms runs out;
  // counting occurrences lets a caller wait for lines that a second instance adds to the same log.
  bool waitForLog(const QString& text, int count = 1, int ms = 90000) const {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      if (log().count(text) >= count) return true;
      QThread::msleep(50);
    }
    return false;
  }

  QTemporaryDir dir_;
  QString program_;
  QProcessEnvironment env_;
  QProcess first_;
  QProcess second_;
};

TEST_F(AppProcessTest, StartUpOrderAndASecondInstanceThatEndsBeforeAnyWindow) {
  launch(first_);
  ASSERT_TRUE(waitForLog("[UI] window ready: shown"))
      << log().toStdString() << first_.readAll().toStdString();
  const QString log1 = log();
  const QStringList order = {"app logger initialized", "app start",
                             "vodedovav FFI library not loaded at init",
                             "[CORE] vodedovav FFI library not found near executable; connect will surface "
                             "the error if it stays missing.",
                             "[UI] window ready: shown"};
  // Starts at -1 so the first search begins at 0. For example, if "app start" is found at 40, the
  // next search begins at 41. A missing line gives -1 and fails the check, and std::max keeps the
  // last good position, so later lines are still checked.
  qsizetype at = -1;
  for (const QString& line : order) {
    const qsizetype next = log1.indexOf(line, at + 1);
    EXPECT_GT(next, at) << "out of order or missing: " << line.toStdString() << "\n" << log1.toStdString();
    at = std::max(at, next);
  }

  // The start-up's requests wait for the first frame and then leave: the endpoint sweep ends.
  EXPECT_TRUE(waitForLog("API endpoints unreachable")) << log().toStdString();
  // The sweep's failure line must come after the window line, which shows that the start-up
  // requests waited for the first frame.
  EXPECT_GT(log().indexOf("API endpoints unreachable"), log().indexOf("[UI] window ready: shown"));

  launch(second_);
  ASSERT_TRUE(second_.waitForFinished(90000)) << "the second instance keeps running";
  EXPECT_EQ(second_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second_.exitCode(), 0);
  const QString log2 = log();
  // Both copies share one runtime folder and one app.log, so two start lines show that the second
  // process got as far as its instance check.
  EXPECT_EQ(log2.count("INFO app start"), 2)
      << "the second one ran up to the instance check" << log2.toStdString();
  EXPECT_EQ(log2.count("window ready"), 1) << "and showed no window";
  // It says why it ends, and where the instance that holds the claim keeps it.
#ifndef _WIN32
  const QString lock = dir_.filePath("run/Veltra.App.SingleInstance.v1.lock");
  // Only checked off Windows, where the claim is a lock file in XDG_RUNTIME_DIR.
  EXPECT_EQ(log2.count("another instance of this user is running (" + lock + "); this start ends"), 1)
      << log2.toStdString();
#endif
  // The user-facing message goes to the process output, which the merged channels make readable
  // here.
  EXPECT_TRUE(QString::fromLocal8Bit(second_.readAll()).contains("Veltra is already running for this user"));
  EXPECT_EQ(first_.state(), QProcess::Running) << "the first one is left alone";
}

#ifndef _WIN32
TEST_F(AppProcessTest, ALockThatAnotherUserHoldsInASharedRuntimeFolderDoesNotKeepTheAppOut) {
  // A runtime folder everyone may write to, where someone else made the lock and holds it.
  const QString shared = dir_.filePath("run");
  // 01777 makes the folder writable by everyone with the sticky bit set.
  ASSERT_EQ(::chmod(shared.toLocal8Bit().constData(), 01777), 0);
  const QByteArray planted = QDir(shared).filePath("Veltra.App.SingleInstance.v1.lock").toLocal8Bit();
  const int fd = ::open(planted.constData(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // This process takes and holds the lock in place of the other user until close at the end, so
  // the app cannot get it from this folder.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  launch(first_);
  EXPECT_TRUE(waitForLog("[UI] window ready: shown"))
      << log().toStdString() << first_.readAll().toStdString();
  EXPECT_EQ(first_.state(), QProcess::Running);
  // Its own claim is in the user's cache folder, and it still keeps a second start out.
  EXPECT_TRUE(QFile::exists(dir_.filePath("home/.cache/veltra/Veltra.App.SingleInstance.v1.lock")));
  // The second start must still end at once, now kept out by the claim in the cache folder.
  launch(second_);
  ASSERT_TRUE(second_.waitForFinished(90000)) << "the second instance keeps running";
  EXPECT_EQ(second_.exitCode(), 0);
  EXPECT_EQ(log().count("window ready"), 1);
  ::close(fd);
}
#endif

// Three damaged inputs: a settings file beside the program copy that is not JSON, a preferences
// file of control bytes, and an installer file in the working folder whose bytes are not valid
// text.
TEST_F(AppProcessTest, DamagedSettingsAndStateEndInALogLineAndAWorkingWindow) {
  {
    QFile settings(dir_.filePath("veltra_settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("{ not json");
    QFile state(dir_.filePath("prefs/preferences.json"));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write("\x01\x02 garbage");
    QFile ini(dir_.filePath("cwd/ServiceCfg.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("\xFF\xFE\x00\x01");
  }
  launch(first_);
  ASSERT_TRUE(waitForLog("[UI] window ready: shown"))
      << log().toStdString() << first_.readAll().toStdString();
  const QString text = log();
  // Only the settings line is checked; the preferences and installer files just must not stop the
  // window from showing.
  EXPECT_TRUE(text.contains("settings: settings file is not a JSON object")) << text.toStdString();
  EXPECT_EQ(first_.state(), QProcess::Running);
}

}  // namespace
