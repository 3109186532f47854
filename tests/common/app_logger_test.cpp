#include "common/app_logger.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltra {
namespace {

using Clock = std::chrono::system_clock;

// A fixed instant with a whole millisecond, so every line has a known length.
Clock::time_point fixedTime() { return Clock::time_point(std::chrono::milliseconds(1786712700000)); }

// The file as it is on disk, without waiting for the writer.
QByteArray readRaw(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    return {};
  }
  return f.readAll();
}

// The file once every line logged so far is in it.
QByteArray readAll(const QString& path) {
  AppLogger::flush();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    return {};
  }
  return f.readAll();
}

qint64 sizeOf(const QString& path) {
  AppLogger::flush();
  return QFileInfo(path).size();
}

qint64 lineBytes(AppLogLevel level, const QString& text) {
  return AppLogger::_formatLine(level, text, fixedTime()).toUtf8().size();
}

class AppLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::setClockForTesting(fixedTime);
  }
  void TearDown() override { AppLogger::resetForTesting(); }

  QString folder() const { return QDir(dir_.path()).filePath("log"); }
  QString logFile() const { return QDir(folder()).filePath("app.log"); }
  QString backupFile() const { return logFile() + ".1"; }

  // A log file of the given size, made without writing its bytes one by one.
  void presize(const QString& path, qint64 size) {
    QDir().mkpath(folder());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(f.resize(size));
  }

  QTemporaryDir dir_;
};

TEST_F(AppLoggerTest, LineFormat) {
  const auto ms = AppLogger::_formatLine(AppLogLevel::warn, "x", fixedTime());
  EXPECT_TRUE(
      QRegularExpression(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000\] WARN x\n$)").match(ms).hasMatch())
      << ms.toStdString();
  const auto us =
      AppLogger::_formatLine(AppLogLevel::info, "y", fixedTime() + std::chrono::microseconds(1234));
  EXPECT_TRUE(
      QRegularExpression(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.001234\] INFO y\n$)").match(us).hasMatch())
      << us.toStdString();

  AppLogger::initAt(folder());
  AppLogger::info("plain");
  AppLogger::logModule(LogModule::http, AppLogLevel::debug, "never written");
  AppLogger::http("GET /v1/user 200");
  AppLogger::proxy("set");
  AppLogger::traffic("tick", AppLogLevel::warn);
  AppLogger::error("bare");
  AppLogger::error("failed", QString("boom"), QString("#0 main\n#1 start"));
  AppLogger::vpnError("connect", QString("timeout"));

  const QString text = QString::fromUtf8(readAll(logFile()));
  const QStringList lines = text.split('\n');
  QStringList bodies;
  for (const auto& l : lines) {
    bodies << l.section("] ", 1);  // drop the time stamp
  }
  const QStringList expected = {"INFO app logger initialized",
                                "INFO plain",
                                "INFO [HTTP] GET /v1/user 200",
                                "INFO [PROXY] set",
                                "WARN [TRAFFIC] tick",
                                "ERROR bare",
                                "ERROR failed: boom",
                                "",
                                "",
                                "ERROR [VPN] connect: timeout",
                                ""};
  ASSERT_EQ(lines.size(), expected.size()) << text.toStdString();
  for (int i = 0; i < expected.size(); ++i) {
    if (i == 7 || i == 8) {
      continue;  // the stack trace lines carry no stamp
    }
    EXPECT_EQ(bodies[i], expected[i]) << i;
  }
  EXPECT_EQ(lines[7], "#0 main");
  EXPECT_EQ(lines[8], "#1 start");
  EXPECT_FALSE(text.contains("never written"));
}

TEST_F(AppLoggerTest, EnumTextForms) {
  EXPECT_EQ(toString(AppLogLevel::warn), "AppLogLevel.warn");
  EXPECT_EQ(toString(LogModule::traffic), "LogModule.traffic");
  EXPECT_EQ(AppLogger::formatModuleLine(LogModule::core, "m"), "[CORE] m");
}

TEST_F(AppLoggerTest, NothingBeforeInit) {
  AppLogger::info("dropped");
  EXPECT_FALSE(QFile::exists(logFile()));
  AppLogger::initAt(folder());
  EXPECT_FALSE(readAll(logFile()).contains("dropped"));
}

#ifndef _WIN32
// The log never writes into a file someone else put at its name, and it is the user's alone.
TEST_F(AppLoggerTest, APlantedLogIsRefusedAndANewOneIsOwnerOnly) {
  const QString victim = QDir(dir_.path()).filePath("victim");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to another file", [&] { ASSERT_TRUE(QFile::link(victim, logFile())); }},
      {"another user's file",
       [&] {
         presize(logFile(), 0);
         ASSERT_EQ(::chown(logFile().toLocal8Bit().constData(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    if (std::string(c.what) == "another user's file" && ::geteuid() != 0) continue;
    {
      QFile f(victim);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write("precious\n");
    }
    QDir().mkpath(folder());
    c.plant();
    AppLogger::resetForTesting();
    EXPECT_THROW(AppLogger::initAt(folder()), std::runtime_error) << c.what;
    AppLogger::info("a line of the user's");
    AppLogger::flush();
    EXPECT_EQ(readRaw(victim), QByteArray("precious\n")) << c.what;
    EXPECT_FALSE(readRaw(logFile()).contains("a line of the user's")) << c.what;
    AppLogger::resetForTesting();
    QFile::remove(logFile());
  }
  const mode_t saved = ::umask(022);
  AppLogger::initAt(folder());
  ::umask(saved);
  AppLogger::info("mine");
  EXPECT_TRUE(readAll(logFile()).contains("mine"));
  const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  EXPECT_EQ(QFileInfo(logFile()).permissions() & others, QFileDevice::Permissions());
}
#endif

TEST_F(AppLoggerTest, RotationBound) {
  const qint64 initLine = lineBytes(AppLogLevel::info, "app logger initialized");
  struct Case {
    const char* name;
    qint64 existing;  // size of app.log before init
    bool hadBackup;
    bool rotates;
  };
  const std::vector<Case> cases = {
      {"exactly the bound", AppLogger::kMaxBytes - initLine, true, false},
      {"bound plus one", AppLogger::kMaxBytes - initLine + 1, true, true},
      {"already above the bound", AppLogger::kMaxBytes + 10, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppLogger::resetForTesting();
    AppLogger::setClockForTesting(fixedTime);
    QFile::remove(logFile());
    QFile::remove(backupFile());
    presize(logFile(), c.existing);
    if (c.hadBackup) {
      presize(backupFile(), 5);
    }
    AppLogger::initAt(folder());
    if (c.rotates) {
      EXPECT_EQ(sizeOf(backupFile()), c.existing) << "the old file became the backup";
      const QByteArray now = readAll(logFile());
      EXPECT_EQ(now.size(), initLine);
      EXPECT_TRUE(now.endsWith("INFO app logger initialized\n"));
    } else {
      EXPECT_EQ(sizeOf(logFile()), AppLogger::kMaxBytes);
      EXPECT_EQ(sizeOf(backupFile()), 5) << "the backup is left alone";
    }
  }
}

TEST_F(AppLoggerTest, LineLargerThanBoundAndRepeatedRotation) {
  presize(backupFile(), 99);
  AppLogger::initAt(folder());
  const QString big(int(AppLogger::kMaxBytes), QChar('a'));
  const qint64 initLine = lineBytes(AppLogLevel::info, "app logger initialized");
  const qint64 bigLine = lineBytes(AppLogLevel::info, big);

  AppLogger::info(big);  // larger than the bound on its own: rotates, then starts the new file
  EXPECT_EQ(sizeOf(backupFile()), initLine) << "the old backup was replaced";
  EXPECT_EQ(sizeOf(logFile()), bigLine);

  AppLogger::info("small");  // the file is above the bound already, so this rotates again
  EXPECT_EQ(sizeOf(backupFile()), bigLine) << "only the newest backup is kept";
  EXPECT_EQ(sizeOf(logFile()), lineBytes(AppLogLevel::info, "small"));
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 2);
}

// A full log and a backup of known sizes; the next line needs a rotation.
class AppLoggerRotationTest : public AppLoggerTest {
 protected:
  void SetUp() override {
    AppLoggerTest::SetUp();
    presize(backupFile(), 7);
    AppLogger::initAt(folder());
    AppLogger::flush();
    presize(logFile(), AppLogger::kMaxBytes);  // full: the next line rotates
    AppLogger::resetForTesting();
    AppLogger::setClockForTesting(fixedTime);
  }
  // Starts the logger on the full file with the given failing steps.
  void start(AppLogger::FileOps ops) {
    AppLogger::setFileOpsForTesting(std::move(ops));
    AppLogger::initAt(folder());
  }
  static QString nameOf(const QString& path) { return QFileInfo(path).fileName(); }
};

TEST_F(AppLoggerRotationTest, ALogHeldOpenIsCopiedToTheBackupAndEmptiedInPlace) {
  AppLogger::FileOps ops;
  ops.rename = [](const QString& from, const QString& to) {
    return nameOf(from) == "app.log" ? false : QFile::rename(from, to);  // held by another process
  };
  start(ops);
  EXPECT_EQ(sizeOf(backupFile()), AppLogger::kMaxBytes) << "the full log is the backup";
  EXPECT_EQ(sizeOf(logFile()), lineBytes(AppLogLevel::info, "app logger initialized"));
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList({"app.log", "app.log.1"}));
}

TEST_F(AppLoggerRotationTest, ALogThatCannotBeRotatedKeepsTheBackupAndTheBound) {
  bool stuck = true;
  AppLogger::FileOps ops;
  ops.rename = [&](const QString& from, const QString& to) {
    return stuck && nameOf(from) == "app.log" ? false : QFile::rename(from, to);
  };
  ops.copy = [&](const QString& from, const QString& to) { return !stuck && QFile::copy(from, to); };
  start(ops);
  for (int i = 0; i < 150; ++i) AppLogger::info(QString("line %1").arg(i));
  EXPECT_EQ(sizeOf(backupFile()), 7) << "the earlier backup is kept";
  EXPECT_EQ(sizeOf(logFile()), AppLogger::kMaxBytes) << "the log stays within its bound";
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList({"app.log", "app.log.1"}));

  // Once the file is free, a later try rotates and says how many lines were left out.
  stuck = false;
  for (int i = 150; i < 250; ++i) AppLogger::info(QString("line %1").arg(i));
  EXPECT_EQ(sizeOf(backupFile()), AppLogger::kMaxBytes);
  const QByteArray now = readAll(logFile());
  EXPECT_TRUE(now.contains("log line(s) dropped: the log could not be rotated"));
  EXPECT_TRUE(now.contains("INFO line 249\n"));
}

TEST_F(AppLoggerRotationTest, AFailedReopenNeverRotatesAgainOverTheNewBackup) {
  bool failOpen = true;
  AppLogger::FileOps ops;
  ops.open = [&](const QString& path, bool truncate) -> std::unique_ptr<QFile> {
    if (failOpen) return nullptr;
    auto f = std::make_unique<QFile>(path);
    if (!f->open(QIODevice::WriteOnly | QIODevice::Unbuffered |
                 (truncate ? QIODevice::Truncate : QIODevice::Append)))
      return nullptr;
    return f;
  };
  start(ops);  // moved to the backup; the new file could not be created
  EXPECT_EQ(sizeOf(backupFile()), AppLogger::kMaxBytes);
  failOpen = false;
  AppLogger::info("after");
  AppLogger::info("again");
  EXPECT_EQ(sizeOf(backupFile()), AppLogger::kMaxBytes) << "the backup just made is kept";
  EXPECT_TRUE(readAll(logFile()).endsWith("INFO again\n"));
}

TEST_F(AppLoggerRotationTest, ABackupThatCannotBeRemovedLeavesBothFilesAsTheyWere) {
  AppLogger::FileOps ops;
  ops.remove = [](const QString& path) { return nameOf(path) == "app.log.1" ? false : QFile::remove(path); };
  start(ops);
  EXPECT_EQ(sizeOf(backupFile()), 7);
  EXPECT_EQ(sizeOf(logFile()), AppLogger::kMaxBytes);
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList({"app.log", "app.log.1"}));
}

TEST_F(AppLoggerTest, ThreadsNeverInterleave) {
  AppLogger::initAt(folder());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        AppLogger::core(QString("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, QChar('x'))));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const QStringList lines = QString::fromUtf8(readAll(logFile())).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), kThreads * kLines + 1);
  const QRegularExpression shape(
      R"(^\[[^\]]+\] INFO (app logger initialized|\[CORE\] thread (\d) line (\d+) x{40})$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    const auto m = shape.match(l);
    ASSERT_TRUE(m.hasMatch()) << l.toStdString();
    if (m.captured(2).isEmpty()) continue;
    const int t = m.captured(2).toInt();
    EXPECT_EQ(m.captured(3).toInt(), next[t]++) << "each thread's lines keep their order";
  }
}

// A write step that holds the writer until the test lets it go, and says when it is held.
class WriteGate {
 public:
  AppLogger::FileOps ops() {
    AppLogger::FileOps o;
    o.write = [this](QFile& file, const QByteArray& bytes) {
      std::unique_lock lock(m_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      return file.write(bytes);
    };
    return o;
  }
  // Waits until the writer is inside a write; false if that does not happen at all.
  bool waitHeld() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return entered_ > 0; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

QStringList bodiesOf(const QByteArray& text) {
  QStringList out;
  for (const auto& l : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts)) out << l.section("] ", 1);
  return out;
}

TEST_F(AppLoggerTest, CallsReturnWhileTheDiskIsStuckAndFlushWritesEveryLineInOrder) {
  WriteGate gate;
  AppLogger::setFileOpsForTesting(gate.ops());
  AppLogger::initAt(folder());
  ASSERT_TRUE(gate.waitHeld());
  // The writer is stuck on its first line; these calls return all the same.
  for (int i = 0; i < 500; ++i) AppLogger::info(QString("line %1").arg(i));
  EXPECT_TRUE(readRaw(logFile()).isEmpty()) << "nothing reached the file yet";
  EXPECT_FALSE(AppLogger::flush(std::chrono::milliseconds(1))) << "a bounded flush gives up while stuck";
  gate.open();
  EXPECT_TRUE(AppLogger::flush());
  const QStringList lines = bodiesOf(readRaw(logFile()));
  ASSERT_EQ(lines.size(), 501);
  EXPECT_EQ(lines[0], "INFO app logger initialized");
  for (int i = 0; i < 500; ++i) ASSERT_EQ(lines[i + 1], QString("INFO line %1").arg(i));
}

TEST_F(AppLoggerTest, AFullQueueMakesTheCallerWaitUntilTheWriterMakesRoom) {
  WriteGate gate;
  std::promise<void> waiting;
  AppLogger::QueueLimits limits;
  limits.maxLines = 2;
  limits.maxWait = std::chrono::hours(1);
  limits.onWait = [&waiting] { waiting.set_value(); };
  AppLogger::setQueueLimitsForTesting(limits);
  AppLogger::setFileOpsForTesting(gate.ops());
  AppLogger::initAt(folder());
  ASSERT_TRUE(gate.waitHeld());  // the writer holds the first line; the queue is empty
  AppLogger::info("a");
  AppLogger::info("b");  // the queue is full
  std::atomic<bool> returned{false};
  std::thread caller([&returned] {
    AppLogger::info("c");
    returned = true;
  });
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(returned) << "the third line waits for room";
  gate.open();
  caller.join();
  EXPECT_EQ(bodiesOf(readAll(logFile())),
            QStringList({"INFO app logger initialized", "INFO a", "INFO b", "INFO c"}));
}

TEST_F(AppLoggerTest, AQueueStuckPastTheWaitDropsAndCountsLinesWithoutWaitingAgain) {
  WriteGate gate;
  int waits = 0;
  AppLogger::QueueLimits limits;
  limits.maxLines = 2;
  limits.maxWait = std::chrono::milliseconds(1);
  limits.onWait = [&waits] { ++waits; };
  AppLogger::setQueueLimitsForTesting(limits);
  AppLogger::setFileOpsForTesting(gate.ops());
  AppLogger::initAt(folder());
  ASSERT_TRUE(gate.waitHeld());
  AppLogger::info("a");
  AppLogger::info("b");
  AppLogger::info("c");  // waits once, in vain: dropped
  AppLogger::info("d");  // the writer is known stuck: dropped at once
  EXPECT_EQ(waits, 1);
  gate.open();
  AppLogger::flush();
  AppLogger::info("e");
  EXPECT_EQ(bodiesOf(readAll(logFile())),
            QStringList({"INFO app logger initialized", "INFO a", "INFO b",
                         "WARN 2 log line(s) dropped: the log queue was full", "INFO e"}));
}

TEST_F(AppLoggerTest, ShutdownWritesTheQueueAndLaterLinesAreWrittenAtOnce) {
  AppLogger::initAt(folder());
  for (int i = 0; i < 2000; ++i) AppLogger::info(QString("line %1").arg(i));
  AppLogger::shutdown();
  EXPECT_EQ(bodiesOf(readRaw(logFile())).size(), 2001);
  AppLogger::warn("late");
  EXPECT_TRUE(readRaw(logFile()).endsWith("WARN late\n"));
}

// The process ends right after these; every line before must be in the file.
TEST_F(AppLoggerTest, ExitAndACrashReportLoseNoQueuedLine) {
  ::testing::FLAGS_gtest_death_test_style = "fast";  // the child shares this fixture's folder
  const auto logThenEnd = [this](bool crash) {
    static WriteGate* atExit = new WriteGate;
    if (!crash) {
      AppLogger::setFileOpsForTesting(atExit->ops());
      AppLogger::QueueLimits roomy;
      roomy.maxBytes = 64 * 1024 * 1024;
      AppLogger::setQueueLimitsForTesting(roomy);
    }
    AppLogger::initAt(folder());
    // 16 MB in all: far more than the writer could finish in the moment an exit takes.
    const QString pad(8000, QChar('p'));
    for (int i = 0; i < 2000; ++i) AppLogger::info(QString("line %1 ").arg(i) + (crash ? QString() : pad));
    if (crash) {
      AppLogger::fatal("Unhandled exception: boom");
      std::abort();
    }
    // The writer is held until the exit has begun (this runs before the logger's own handler).
    std::atexit([] { atExit->open(); });
    std::exit(0);
  };
  EXPECT_EXIT(logThenEnd(false), ::testing::ExitedWithCode(0), "");
  QStringList lines = bodiesOf(readRaw(logFile()));
  ASSERT_EQ(lines.size(), 2001);
  EXPECT_TRUE(lines.last().startsWith("INFO line 1999 ppp"));

  QFile::remove(logFile());
  EXPECT_DEATH(logThenEnd(true), "");
  lines = bodiesOf(readRaw(logFile()));
  ASSERT_EQ(lines.size(), 2002);
  EXPECT_EQ(lines[2000], "INFO line 1999 ");
  EXPECT_EQ(lines.last(), "ERROR Unhandled exception: boom");
}

QStringList g_forwarded;
void recordingHandler(QtMsgType, const QMessageLogContext&, const QString& msg) { g_forwarded << msg; }

TEST_F(AppLoggerTest, DebugAndPrintCapture) {
  AppLogger::initAt(folder());
  qInstallMessageHandler(recordingHandler);
  AppLogger::install();
  AppLogger::install();  // the second call does nothing
  qDebug("from qt %d", 7);
  qDebug("%s", "");
  EXPECT_EQ(g_forwarded, QStringList({"from qt 7", ""})) << "every message still reaches the console";

  AppLogger::capturePrintOutput();
  std::cout << "printed line" << std::endl;
  std::cout << std::endl;  // empty: forwarded, not logged

  QStringList parent;
  AppLogger::zonePrintHandler("zone line", [&](const QString& l) {
    parent << l;
    std::cout << "zone line" << std::endl;  // the console forward is not logged a second time
  });
  AppLogger::zonePrintHandler("", [&](const QString& l) { parent << l; });
  EXPECT_EQ(parent, QStringList({"zone line", ""}));

  const QString text = QString::fromUtf8(readAll(logFile()));
  EXPECT_EQ(text.count("INFO from qt 7\n"), 1);
  EXPECT_EQ(text.count("INFO printed line\n"), 1);
  EXPECT_EQ(text.count("INFO zone line\n"), 1);
  EXPECT_EQ(text.count('\n'), 4) << text.toStdString();
}

// Every way into the log is redacted: Qt's own messages (and what they hand on to the console),
// error entries and module lines.
TEST_F(AppLoggerTest, RedactTokenValuesInEveryLineQtsOwnIncluded) {
  AppLogger::initAt(folder());
  g_forwarded.clear();
  qInstallMessageHandler(recordingHandler);
  AppLogger::install();
  // Qt's own warning when no browser can take a link that carries the session.
  qWarning("Unable to detect a web browser to launch '%s'",
           "https://www.veltra.example/m?id=3&token=SECRET-1");
  AppLogger::error(QStringLiteral("request failed"), QStringLiteral("https://x.example/?token=SECRET-2"));
  AppLogger::logModule(LogModule::http, AppLogLevel::warn, QStringLiteral("retry ?refresh_token=SECRET-3"));

  const QString text = QString::fromUtf8(readAll(logFile()));
  for (int i = 1; i <= 3; ++i) {
    const QString secret = QStringLiteral("SECRET-%1").arg(i);
    EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << "\n" << text.toStdString();
  }
  EXPECT_TRUE(text.contains(
      "Unable to detect a web browser to launch 'https://www.veltra.example/m?id=3&token=***'"));
  EXPECT_TRUE(text.contains("ERROR request failed: https://x.example/?token=***"));
  EXPECT_TRUE(text.contains("WARN [HTTP] retry ?refresh_token=***"));
  // What goes on to the console is redacted as well.
  ASSERT_EQ(g_forwarded.size(), 1);
  EXPECT_FALSE(g_forwarded[0].contains("SECRET-1")) << g_forwarded[0].toStdString();
}

// The forms in which secrets turn up in lines of the program, of Qt and of outside text: each
// secret goes, and what identifies the line stays; ordinary lines stay as they are.
TEST_F(AppLoggerTest, RedactEveryFormOfSecretAndKeepOrdinaryText) {
  struct Case {
    const char* name;
    QString line;
    const char* secret;
    const char* kept;
  };
  const std::vector<Case> cases{
      // name=value in addresses, fragments, forms and text
      {"query token", "GET https://x.example/a?access_token=SECRET-A01&expires_in=3599", "SECRET-A01",
       "expires_in=3599"},
      {"fragment token", "redirect https://site.example/loginCallback#id_token=SECRET-A02&state=s1",
       "SECRET-A02", "state=s1"},
      {"name ending in token", "poll checkToken=SECRET-A03 failed", "SECRET-A03", "failed"},
      {"code in a form", "form code=SECRET-A04&client_secret=SECRET-A05&grant_type=authorization_code",
       "SECRET-A04", "grant_type="},
      {"client secret in a form", "form code=SECRET-A04&client_secret=SECRET-A05&grant_type=x", "SECRET-A05",
       "form "},
      {"nested address",
       "nested https://a.example/?next=https%3A%2F%2Fb.example%2F%3Ftoken%3DSECRET-A06%26x%3D1", "SECRET-A06",
       "next="},
      {"password in a form", "login password=SECRET-A07&account=me", "SECRET-A07", "account=me"},
      {"upper case", "TOKEN=SECRET-A08", "SECRET-A08", "TOKEN="},
      {"pwd", "login pwd=SECRET-A09&user=me", "SECRET-A09", "user=me"},
      {"code verifier", "code_verifier=SECRET-A10&grant_type=authorization_code", "SECRET-A10",
       "grant_type="},
      {"uuid parameter", "uuid=SECRET-A11&flow=x", "SECRET-A11", "flow=x"},
      {"escaped letter in the name", "GET /cb?t%6Fken=SECRET-A12&x=1", "SECRET-A12", "x=1"},
      {"escaped letter escaped again", "next=%2Fcb%3Ft%256Fken%253DSECRET-A13", "SECRET-A13", "next="},
      {"blanks around the equals sign", "login password = SECRET-A14 ok", "SECRET-A14", "ok"},
      {"ampersand in a password", "login password=ab&A15X user=me", "A15X", "user=me"},
      {"hash in a password", "login password=ab#A16X next", "A16X", "next"},
      {"quoted value", R"(config token="SECRET-A17" mode=1)", "SECRET-A17", "mode=1"},
      {"session in a path parameter", "GET /app/home;jsessionid=SECRET-A18?lang=en", "SECRET-A18",
       "/app/home;jsessionid="},
      {"session id", "sid=SECRET-A19; path=/", "SECRET-A19", "path=/"},
      {"api key", "GET /maps?key=SECRET-A20&q=x", "SECRET-A20", "q=x"},
      {"last part of a name", "set x-code=SECRET-A21", "SECRET-A21", "set x-code="},
      // JSON, plain, escaped, percent-encoded, single-quoted
      {"JSON token", "body {\"token\": \"SECRET-B01\", \"id\": 5}", "SECRET-B01", "\"id\": 5"},
      {"URL-encoded JSON", "body=%7B%22password%22%3A%22SECRET-B02%22%2C%22id%22%3A1%7D", "SECRET-B02",
       "%22id%22"},
      {"escaped JSON", R"(data "{\"token\":\"SECRET-B03\",\"id\":2}")", "SECRET-B03", R"(\"id\":2)"},
      {"JSON in a string in a string", R"(raw "{\\\"password\\\":\\\"SECRET-B04\\\"}")", "SECRET-B04", "raw"},
      {"code in JSON", R"(answer {"code":"SECRET-B05","msg":"ok"})", "SECRET-B05", R"("msg":"ok")"},
      {"e-mail code", R"({"email_code": "SECRET-B06"})", "SECRET-B06", "email_code"},
      {"passwd", R"({"passwd":"SECRET-B07"})", "SECRET-B07", "passwd"},
      {"new password", R"({"new_password": "SECRET-B08", "old": 1})", "SECRET-B08", R"("old": 1)"},
      {"uuid in JSON", R"({"type":"vless","uuid": "SECRET-B09"})", "SECRET-B09", R"("type":"vless")"},
      {"private key in JSON", R"({"private_key":"SECRET-B10"})", "SECRET-B10", "private_key"},
      {"psk in JSON", R"({"psk": "SECRET-B11"})", "SECRET-B11", "psk"},
      {"numeric password", R"({"pwd": 98765432})", "98765432", "pwd"},
      {"unicode escape in a name", R"({"\u0074oken": "SECRET-B12", "id": 1})", "SECRET-B12", R"("id": 1)"},
      {"unicode escape in an escaped name", R"(raw "{\"\\u0070assword\":\"SECRET-B13\"}")", "SECRET-B13",
       "raw"},
      {"camel-case code", R"({"authCode": "SECRET-B14"})", "SECRET-B14", "authCode"},
      {"camel-case numeric code", R"({"verifyCode": 482913, "ok": true})", "482913", R"("ok": true)"},
      {"single-quoted member", R"({'password': 'SECRET-B15', 'id': 1})", "SECRET-B15", "'id': 1"},
      {"escaped quote in a value", R"({"password":"SECRET\"B16X"})", "B16X", "password"},
      {"cut-off JSON", R"({"token": "SECRET-B17)", "SECRET-B17", "token"},
      {"markup element", "<auth><token>SECRET-B18</token></auth>", "SECRET-B18", "</token></auth>"},
      // headers and YAML
      {"bearer header", "header Authorization: Bearer SECRET-C01", "SECRET-C01", "Authorization:"},
      {"Basic authorization", "header Authorization: Basic dXNlcjpTRUNSRVQtQjE=", "dXNlcjpTRUNSRVQtQjE",
       "Authorization: "},
      {"bare authorization", "authorization: SECRET-C02", "SECRET-C02", "authorization:"},
      {"proxy authorization", "Proxy-Authorization: Basic SECRET-C03", "SECRET-C03", "Proxy-Authorization:"},
      {"token header", "request headers token: SECRET-C04 device: x", "SECRET-C04", "request headers token:"},
      {"named token header", "X-Auth-Token: SECRET-C05", "SECRET-C05", "X-Auth-Token:"},
      {"api key header", "X-Api-Key: SECRET-C06", "SECRET-C06", "X-Api-Key:"},
      {"cookie", "Cookie: sid=SECRET-C07; theme=dark", "SECRET-C07", "Cookie:"},
      {"set-cookie", "Set-Cookie: session=SECRET-C08; Path=/", "SECRET-C08", "Set-Cookie:"},
      {"password in YAML", "password: SECRET-C09", "SECRET-C09", "password:"},
      {"quoted password in YAML", "    password: \"SECRET-C10\"", "SECRET-C10", "password:"},
      {"single-quoted secret in YAML", "client-secret: 'SECRET-C11'", "SECRET-C11", "client-secret:"},
      {"wireguard private key", "private-key: SECRET-C12", "SECRET-C12", "private-key:"},
      {"pre-shared key", "pre-shared-key: SECRET-C13", "SECRET-C13", "pre-shared-key:"},
      {"secret key in YAML", "secret_key: SECRET-C14", "SECRET-C14", "secret_key:"},
      // bearer values and web tokens wherever they stand
      {"percent-encoded bearer", "sent Bearer%20SECRET-D01 upstream", "SECRET-D01", "upstream"},
      {"bearer after a plus", "q=Bearer+SECRET-D02&x=1", "SECRET-D02", "x=1"},
      {"web token", "id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.SECRETD3sig done", "SECRETD3", "done"},
      // addresses and links
      {"password in an address", "proxy socks5://user:SECRET-E01@10.0.0.1:1080 down", "SECRET-E01",
       "10.0.0.1:1080"},
      {"single-slash address", "fetch https:/user:SECRET-E02@h.example/x", "SECRET-E02", "h.example/x"},
      {"backslash address", R"(fetch https:\\user:SECRET-E03@h.example)", "SECRET-E03", "h.example"},
      {"token as the user part", "git https://SECRETE4@git.example/r.git", "SECRETE4", "git.example/r.git"},
      {"ss link", "node ss://YWVzLTI1Ni1nY206U0VDUkVULUIyMQ@1.2.3.4:8388#name", "U0VDUkVULUIyMQ",
       "node ss://"},
      {"trojan link", "node trojan://SECRET-E05@host.example:443?sni=x", "SECRET-E05", "node trojan://"},
      {"vless link", "'vless://SECRET-E06@host.example:443?type=ws' refused", "SECRET-E06", "refused"},
      // tokens in paths
      {"token after its segment", "GET /v1/sub/SECRETF1/config", "SECRETF1", "/config"},
      {"link token", "open https://x.example/link/SECRET-F02?x=1", "SECRET-F02", "https://x.example/link/"},
      {"reset link", "open https://site.example/reset/ab12F3X?x=1", "ab12F3X", "https://site.example/reset/"},
      {"long random segment", "download /dl/0123456789abcdefSECRETF4abcdef0123456789/file", "SECRETF4",
       "/file"},
      {"mixed-case token segment", "GET /api/v1/invite/Zx9Qr2Lm7Np4Kt8VbF5W", "Zx9Qr2Lm7Np4Kt8VbF5W",
       "/api/v1/invite/"},
      {"hexadecimal token segment", "GET /files/3f9a1c7e5b2d4f6a8c0e1b3d/get", "3f9a1c7e5b2d4f6a8c0e1b3d",
       "/get"},
      // private keys
      {"private key", "key -----BEGIN PRIVATE KEY-----\nSECRETG1\n-----END PRIVATE KEY----- end", "SECRETG1",
       "key -----BEGIN "},
      {"private key cut off", "-----BEGIN EC PRIVATE KEY-----\nSECRETG2", "SECRETG2", "BEGIN EC PRIVATE KEY"},
  };
  AppLogger::initAt(folder());
  for (const Case& c : cases) AppLogger::info(c.line);
  const QStringList ordinary{
      "exit code 3; token expired; codec=utf-8; tokens: 4",
      "Basic settings saved; keyboard layout: us",
      "default HTTP client now targets https://veltra-backend-eu-west-1.example.com",
      "POST request failed: /v1/user/report_conn_telemetry status 502",
      "[VPN] core answered {\"code\":0,\"running\":true}",
      "GET https://api.veltra.example/v1/user/info?lang=en&page=2 answered 200 in 35 ms",
      "rule set /data/engine_assets/assets/geosite-category-ads-all.srs loaded",
      "monkey=3 hotkey: ctrl+k public-key=AbCd",
      "a path C:\\Users\\me\\AppData and 100% done",
  };
  for (const QString& line : ordinary) AppLogger::info(line);

  const QString text = QString::fromUtf8(readAll(logFile()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString redacted = AppLogger::redact(c.line);
    EXPECT_FALSE(redacted.contains(QLatin1String(c.secret))) << redacted.toStdString();
    EXPECT_TRUE(redacted.contains(QLatin1String(c.kept))) << redacted.toStdString();
    EXPECT_TRUE(redacted.contains(QLatin1String("***"))) << redacted.toStdString();
    EXPECT_EQ(AppLogger::redact(redacted).toStdString(), redacted.toStdString()) << "redacting again";
    EXPECT_FALSE(text.contains(QLatin1String(c.secret)));
  }
  for (const QString& line : ordinary) {
    EXPECT_EQ(AppLogger::redact(line).toStdString(), line.toStdString());
    EXPECT_TRUE(text.contains(line)) << line.toStdString();
  }
}

}  // namespace
}  // namespace veltra
