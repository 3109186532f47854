#include "common/app_logger.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <iostream>
#include <thread>
#include <vector>

namespace veltra {
namespace {

using Clock = std::chrono::system_clock;

// A fixed instant with a whole millisecond, so every line has a known length.
Clock::time_point fixedTime() { return Clock::time_point(std::chrono::milliseconds(1786712700000)); }

QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    return {};
  }
  return f.readAll();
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
      EXPECT_EQ(QFileInfo(backupFile()).size(), c.existing) << "the old file became the backup";
      const QByteArray now = readAll(logFile());
      EXPECT_EQ(now.size(), initLine);
      EXPECT_TRUE(now.endsWith("INFO app logger initialized\n"));
    } else {
      EXPECT_EQ(QFileInfo(logFile()).size(), AppLogger::kMaxBytes);
      EXPECT_EQ(QFileInfo(backupFile()).size(), 5) << "the backup is left alone";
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
  EXPECT_EQ(QFileInfo(backupFile()).size(), initLine) << "the old backup was replaced";
  EXPECT_EQ(QFileInfo(logFile()).size(), bigLine);

  AppLogger::info("small");  // the file is above the bound already, so this rotates again
  EXPECT_EQ(QFileInfo(backupFile()).size(), bigLine) << "only the newest backup is kept";
  EXPECT_EQ(QFileInfo(logFile()).size(), lineBytes(AppLogLevel::info, "small"));
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 2);
}

// A full log and a backup of known sizes; the next line needs a rotation.
class AppLoggerRotationTest : public AppLoggerTest {
 protected:
  void SetUp() override {
    AppLoggerTest::SetUp();
    presize(backupFile(), 7);
    AppLogger::initAt(folder());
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
  EXPECT_EQ(QFileInfo(backupFile()).size(), AppLogger::kMaxBytes) << "the full log is the backup";
  EXPECT_EQ(QFileInfo(logFile()).size(), lineBytes(AppLogLevel::info, "app logger initialized"));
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
  EXPECT_EQ(QFileInfo(backupFile()).size(), 7) << "the earlier backup is kept";
  EXPECT_EQ(QFileInfo(logFile()).size(), AppLogger::kMaxBytes) << "the log stays within its bound";
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList({"app.log", "app.log.1"}));

  // Once the file is free, a later try rotates and says how many lines were left out.
  stuck = false;
  for (int i = 150; i < 250; ++i) AppLogger::info(QString("line %1").arg(i));
  EXPECT_EQ(QFileInfo(backupFile()).size(), AppLogger::kMaxBytes);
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
    if (!f->open(QIODevice::WriteOnly | QIODevice::Unbuffered | (truncate ? QIODevice::Truncate : QIODevice::Append)))
      return nullptr;
    return f;
  };
  start(ops);  // moved to the backup; the new file could not be created
  EXPECT_EQ(QFileInfo(backupFile()).size(), AppLogger::kMaxBytes);
  failOpen = false;
  AppLogger::info("after");
  AppLogger::info("again");
  EXPECT_EQ(QFileInfo(backupFile()).size(), AppLogger::kMaxBytes) << "the backup just made is kept";
  EXPECT_TRUE(readAll(logFile()).endsWith("INFO again\n"));
}

TEST_F(AppLoggerRotationTest, ABackupThatCannotBeRemovedLeavesBothFilesAsTheyWere) {
  AppLogger::FileOps ops;
  ops.remove = [](const QString& path) { return nameOf(path) == "app.log.1" ? false : QFile::remove(path); };
  start(ops);
  EXPECT_EQ(QFileInfo(backupFile()).size(), 7);
  EXPECT_EQ(QFileInfo(logFile()).size(), AppLogger::kMaxBytes);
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
      R"(^\[[^\]]+\] INFO (app logger initialized|\[CORE\] thread \d line \d+ x{40})$)");
  for (const auto& l : lines) {
    ASSERT_TRUE(shape.match(l).hasMatch()) << l.toStdString();
  }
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

}  // namespace
}  // namespace veltra
