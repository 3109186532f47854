#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QCoro/QCoroNetworkReply>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "channel/clash_ffi.h"
#include "channel/clash_ffi_runner.h"
#include "channel/clash_start_result.h"
#include "veltra/test/qt_async.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using veltra::ClashFfiRunner;
using veltra::ClashRunOutcome;
using veltra::ClashStartResult;
using veltra::ClashStartResultKind;
using veltra::VodedovavFfi;
namespace vt = veltra::test;

namespace {

TEST(ClashStartResult, ClassifiesWhatTheCoreReturned) {
  struct Case {
    std::optional<QString> returned;
    ClashStartResultKind kind;
    QString message;
  };
  const Case cases[] = {
      {std::nullopt, ClashStartResultKind::panic, ClashStartResult::kPanicMessage},
      {QString(), ClashStartResultKind::success, QString()},
      {QStringLiteral("  \t\n "), ClashStartResultKind::success, QString()},
      {QStringLiteral(" parse rules: null pointer in proxy group \n"), ClashStartResultKind::configError,
       QStringLiteral("parse rules: null pointer in proxy group")},
      {QStringLiteral("Null Pointer in config"), ClashStartResultKind::startFailure,
       QStringLiteral("Null Pointer in config")},
      {QStringLiteral(" listen tcp 127.0.0.1:7890: bind: address already in use "),
       ClashStartResultKind::startFailure,
       QStringLiteral("listen tcp 127.0.0.1:7890: bind: address already in use")},
  };
  for (const auto& c : cases) {
    auto result = ClashStartResult::fromFfiReturn(c.returned);
    EXPECT_EQ(result.kind, c.kind) << c.returned.value_or(QStringLiteral("<null>")).toStdString();
    EXPECT_EQ(result.message, c.message);
  }
  EXPECT_EQ(veltra::toString(ClashStartResultKind::configError),
            QStringLiteral("ClashStartResultKind.configError"));
}

TEST(VodedovavFfi, CandidatePathsInOrderForBothSystems) {
  EXPECT_THAT(VodedovavFfi::candidateLibraryPaths("C:\\Program Files\\Veltra", '\\', "clash_ffi.dll"),
              ::testing::ElementsAre(
                  "C:\\Program Files\\Veltra\\clash_ffi.dll", "C:\\Program Files\\Veltra\\lib\\clash_ffi.dll",
                  "C:\\Program Files\\Veltra\\..\\Frameworks\\clash_ffi.dll", "clash_ffi.dll"));
  EXPECT_THAT(VodedovavFfi::candidateLibraryPaths("/opt/veltra", '/', "libclash_ffi.so"),
              ::testing::ElementsAre("/opt/veltra/libclash_ffi.so", "/opt/veltra/lib/libclash_ffi.so",
                                     "/opt/veltra/../Frameworks/libclash_ffi.so", "libclash_ffi.so"));
}

// A program folder laid out in a temporary directory.
struct ProgramFolder {
  std::string folder() const { return dir_.path().toStdString(); }
  std::vector<std::string> candidates() const {
    return VodedovavFfi::candidateLibraryPaths(folder(), '/', "libclash_ffi_test_absent.so");
  }
  void place(const QString& source, const QString& relativeFolder) {
    QDir(dir_.path()).mkpath(relativeFolder);
    ASSERT_TRUE(QFile::copy(source, dir_.path() + "/" + relativeFolder + "/libclash_ffi_test_absent.so"));
  }
  QTemporaryDir dir_;
};

TEST(VodedovavFfi, NothingFoundListsEveryCandidateInOrder) {
  ProgramFolder program;
  try {
    VodedovavFfi::loadFrom(program.candidates(), "libclash_ffi_test_absent.so");
    FAIL() << "bound a library that does not exist";
  } catch (const veltra::ClashFfiLoadException& e) {
    QStringList lines = QString::fromStdString(e.message()).split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "failed to load libclash_ffi_test_absent.so from any candidate path:");
    const auto paths = program.candidates();
    for (int i = 0; i < 4; ++i) {
      EXPECT_THAT(lines[i + 1].toStdString(), StartsWith(paths[static_cast<size_t>(i)] + ": "));
      EXPECT_GT(lines[i + 1].size(), static_cast<qsizetype>(paths[static_cast<size_t>(i)].size() + 2));
    }
    EXPECT_THAT(e.toString(), StartsWith("ClashFfiLoadException: failed to load"));
  }
}

TEST(VodedovavFfi, LibraryWithoutFreeFunctionIsSkippedForTheNextCandidate) {
  ProgramFolder program;
  program.place(FAKE_CORE_NO_FREE_PATH, ".");
  program.place(FAKE_CORE_BAD_UTF8_PATH, "lib");
  auto ffi = VodedovavFfi::loadFrom(program.candidates(), "libclash_ffi_test_absent.so");
  EXPECT_EQ(ffi.shutdown(), 7);  // bound from lib/, the complete one

  ProgramFolder other;
  other.place(FAKE_CORE_NO_FREE_PATH, ".");
  try {
    VodedovavFfi::loadFrom(other.candidates(), "libclash_ffi_test_absent.so");
    FAIL() << "bound a library without clash_free_string";
  } catch (const veltra::ClashFfiLoadException& e) {
    EXPECT_THAT(e.message(), HasSubstr("clash_free_string"));
  }
}

TEST(ClashFfiRunner, StopWithoutWorkerDoesNotCallShutdown) {
  ClashFfiRunner runner;
  bool called = false;
  EXPECT_EQ(vt::runTask(runner.stop([&] {
              called = true;
              return 5;
            })),
            0);
  EXPECT_FALSE(called);
  EXPECT_EQ(ClashFfiRunner::kStopWait, 3000ms);
}

ClashRunOutcome awaitOutcome(const std::shared_ptr<veltra::Completion<ClashRunOutcome>>& completion) {
  EXPECT_TRUE(vt::spinUntil([&] { return completion->isDone(); }, 10s));
  return completion->isDone() ? completion->value() : ClashRunOutcome{};
}

TEST(ClashFfiRunner, WorkerFailuresComeBackAsOutcomes) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  const QString log = QDir(work.path()).filePath("log/clash.log");
  // A library that cannot be bound.
  ClashFfiRunner missing(
      [] { return VodedovavFfi::loadFrom({"/nonexistent/libclash_ffi.so"}, "libclash_ffi.so"); });
  auto outcome = awaitOutcome(missing.start("{}", work.path(), log));
  EXPECT_FALSE(outcome.result.has_value());
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_THAT(outcome.error->toStdString(),
              StartsWith("ClashFfiLoadException: failed to load libclash_ffi.so"));
  EXPECT_THAT(outcome.error->toStdString(), HasSubstr("\n"));
  EXPECT_FALSE(missing.hasWorker());

  // A core whose result is not UTF-8.
  ClashFfiRunner badText([] { return VodedovavFfi::loadFrom({FAKE_CORE_BAD_UTF8_PATH}, "libclash_ffi.so"); });
  outcome = awaitOutcome(badText.start("{}", work.path(), log));
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_THAT(outcome.error->toStdString(), HasSubstr("UTF-8"));

  // A worker that cannot be started.
  ClashFfiRunner noThreads({}, 3000ms, [](std::function<void()>) {
    throw std::runtime_error("Resource temporarily unavailable");
  });
  auto failed = noThreads.start("{}", work.path(), log);
  ASSERT_TRUE(failed->isDone());
  EXPECT_EQ(failed->value().error, QStringLiteral("isolate spawn failed: Resource temporarily unavailable"));
  EXPECT_FALSE(noThreads.hasWorker());
}

#ifndef _WIN32
// The core's log tells which hosts were visited: its folder and the file are the user's alone,
// made so before the core opens the file, and nothing planted there is followed. Another user
// plants and reads through setpriv (the tests run as root).
TEST(ClashFfiRunner, TheCoresLogIsTheUsersAloneAndNothingPlantedIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto asOther = [](const QStringList& command) {
    QProcess p;
    p.start("/usr/bin/setpriv", QStringList{"--reuid=64105", "--regid=64105", "--clear-groups"} + command);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  };
  // Each run ends at the library bind, after its log was prepared.
  const auto run = [](const QString& work) {
    ClashFfiRunner missing(
        [] { return VodedovavFfi::loadFrom({"/nonexistent/libclash_ffi.so"}, "libclash_ffi.so"); });
    return awaitOutcome(missing.start("{}", work, QDir(work).filePath("log/clash.log"))).error.value_or("");
  };
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  ::chmod(work.path().toLocal8Bit().constData(), 0755);
  ASSERT_TRUE(QDir().mkpath(work.filePath("log")));  // as the core client makes it, by the umask
  EXPECT_THAT(run(work.path()).toStdString(), StartsWith("ClashFfiLoadException"));
  struct stat st {};
  ASSERT_EQ(::stat(work.filePath("log").toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(work.filePath("log/clash.log").toLocal8Bit().constData(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(asOther({"/bin/cat", work.filePath("log/clash.log")}));

  // What another user planted where the log goes ends the run; the victim's file is not touched.
  QTemporaryDir victim;
  ASSERT_TRUE(victim.isValid());
  QFile precious(victim.filePath("notes"));
  ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
  precious.write("kept");
  precious.close();
  struct Case {
    const char* name;
    std::function<bool(const QString&)> plant;
    const char* why;
  };
  const Case cases[] = {
      {"a link in the log folder's place",
       [&](const QString& dir) { return QFile::link(victim.path(), QDir(dir).filePath("log")); },
       "the core's log cannot be prepared: not a folder (a link or a file): "},
      {"a link in the log's place",
       [&](const QString& dir) {
         return QDir().mkdir(QDir(dir).filePath("log")) &&
                QFile::link(victim.filePath("notes"), QDir(dir).filePath("log/clash.log"));
       },
       "the core's log cannot be prepared: a link stands at "},
      {"another user's log folder",
       [&](const QString& dir) {
         return asOther({"/bin/mkdir", "-m", "0755", QDir(dir).filePath("log")});
       },
       "the core's log cannot be prepared: the folder belongs to another user: "},
      {"a log folder anyone may write",
       [&](const QString& dir) {
         return QDir().mkdir(QDir(dir).filePath("log")) &&
                ::chmod(QDir(dir).filePath("log").toLocal8Bit().constData(), 0777) == 0;
       },
       "the core's log cannot be prepared: other users may write to the folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir planted;
    ASSERT_TRUE(planted.isValid());
    ::chmod(planted.path().toLocal8Bit().constData(), 0777);
    ASSERT_TRUE(c.plant(planted.path()));
    EXPECT_THAT(run(planted.path()).toStdString(), StartsWith(c.why));
    QFile notes(victim.filePath("notes"));
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), QByteArray("kept"));
    EXPECT_EQ(QDir(victim.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"notes"});
  }
}
#endif

}  // namespace
