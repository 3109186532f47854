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
  // A library that cannot be bound.
  ClashFfiRunner missing(
      [] { return VodedovavFfi::loadFrom({"/nonexistent/libclash_ffi.so"}, "libclash_ffi.so"); });
  auto outcome = awaitOutcome(missing.start("{}", "/tmp", "/tmp/clash.log"));
  EXPECT_FALSE(outcome.result.has_value());
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_THAT(outcome.error->toStdString(),
              StartsWith("ClashFfiLoadException: failed to load libclash_ffi.so"));
  EXPECT_THAT(outcome.error->toStdString(), HasSubstr("\n"));
  EXPECT_FALSE(missing.hasWorker());

  // A core whose result is not UTF-8.
  ClashFfiRunner badText([] { return VodedovavFfi::loadFrom({FAKE_CORE_BAD_UTF8_PATH}, "libclash_ffi.so"); });
  outcome = awaitOutcome(badText.start("{}", "/tmp", "/tmp/clash.log"));
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_THAT(outcome.error->toStdString(), HasSubstr("UTF-8"));

  // A worker that cannot be started.
  ClashFfiRunner noThreads({}, 3000ms, [](std::function<void()>) {
    throw std::runtime_error("Resource temporarily unavailable");
  });
  auto failed = noThreads.start("{}", "/tmp", "/tmp/clash.log");
  ASSERT_TRUE(failed->isDone());
  EXPECT_EQ(failed->value().error, QStringLiteral("isolate spawn failed: Resource temporarily unavailable"));
  EXPECT_FALSE(noThreads.hasWorker());
}

}  // namespace
