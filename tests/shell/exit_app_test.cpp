/*
 * Tests exitApp and startExitApp, the exit sequence, with each step replaced through ExitAppDeps.
 * The first test runs it for each core status and failure and checks the order hide, stop,
 * restore, flush, quit 0, with the stop run only for connected, connecting and connectError. Its
 * restore goes through a SystemProxyService whose registry commands reach a FakeReg. The second
 * test makes the stop or the restore wait on a Completion and checks that stopLimit and timeLimit
 * still bring the sequence to quit, that a second startExitApp adds nothing, and that a late
 * release changes nothing after quit.
 */
#include "common/app_logger.h"
#include "common/global_data.h"
#include "services/system_proxy_service.h"
#include "ui/app_main.h"
#include "utils/completion.h"

#include "fake_reg.h"
#include "veltra/test/qt_async.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <mutex>

namespace veltra {
namespace {

using veltra::test::FakeReg;

// The mutex serializes the runner's registry calls with the test's reads of calls and its change
// of refuseWrites.
struct SharedReg {
  std::mutex mutex;
  FakeReg reg;
  // The runner holds this by pointer, so the SharedReg must outlive the service that uses it.
  SystemProxyEngine::Runner runner() {
    return [this](const std::string& p, const std::vector<std::string>& a) {
      std::lock_guard<std::mutex> lock(mutex);
      return reg(p, a);
    };
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return reg.calls;
  }
};

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(ExitApp, StopsWhatRunsAlwaysRestoresFlushesAndEndsWithZero) {
  struct Case {
    const char* name;
    ClashCoreStatus status;
    bool proxyApplied;
    bool stopFails;
    bool restoreFails;
    bool stops;
  };
  const Case cases[] = {
      {"connected", ClashCoreStatus::connected, true, false, false, true},
      {"connecting", ClashCoreStatus::connecting, true, false, false, true},
      {"connectError", ClashCoreStatus::connectError, true, false, false, true},
      {"disconnected", ClashCoreStatus::disconnected, false, false, false, false},
      {"stop fails", ClashCoreStatus::connected, true, true, false, true},
      {"restore fails", ClashCoreStatus::connected, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    AppLogger::resetForTesting();
    AppLogger::initAt(QDir(dir.path()).filePath("log"));
    GlobalData::resetForTesting();
    PreferenceStore::setSharedDirectory(QDir(dir.path()).filePath("prefs"));
    resetExitAppForTesting();

    SharedReg shared;
    // The user's own settings, proxy off with a server set, which the restore must put back.
    shared.reg.setDword("ProxyEnable", 0);
    shared.reg.setString("ProxyServer", "corp:3128");
    SystemProxyService::Options options = SystemProxyService::defaultOptions();
    options.dialect = makeWindowsProxyDialect();
    options.runner = shared.runner();
    auto proxy = std::make_shared<SystemProxyService>(std::move(options));
    if (c.proxyApplied) {
      test::runTask(proxy->applySystemProxy(20080));
      ASSERT_EQ(
          shared.reg.get("ProxyServer"),
          std::optional<std::string>("http=127.0.0.1:20080;https=127.0.0.1:20080;socks=127.0.0.1:20080"));
    }
    if (c.restoreFails) {
      std::lock_guard<std::mutex> lock(shared.mutex);
      // From here on, writes of both values are refused, so the restore fails.
      shared.reg.refuseWrites = {"ProxyServer", "ProxyEnable"};
    }
    // Commands counted before the exit, so only the exit's own commands are checked below.
    const size_t callsBefore = shared.calls().size();

    // A change made just before the exit, still waiting for its debounced save.
    GlobalData::appDataForTesting().proxyPort = "30080";
    // Only schedules the save; the exit's flush must write it, or hasPendingSave stays true.
    GlobalData::saveAppData();
    ASSERT_TRUE(GlobalData::hasPendingSave());

    QStringList steps;
    ExitAppDeps deps;
    deps.status = [&] { return c.status; };
    deps.stopVpn = [&]() -> QCoro::Task<> {
      steps << "stop";
      // A failing stop is logged, and the sequence still goes on to restore, flush and quit.
      if (c.stopFails) throw std::runtime_error("service did not answer");
      co_return;
    };
    deps.restoreProxy = [&]() -> QCoro::Task<> {
      steps << "restore";
      co_await proxy->restoreSystemProxy();
    };
    deps.flushState = [&] {
      steps << "flush";
      GlobalData::flush();
    };
    deps.hideWindow = [&] { steps << "hide"; };
    deps.quit = [&](int code) { steps << QStringLiteral("quit %1").arg(code); };
    setExitAppDepsForTesting(deps);

    test::runTask(exitApp());
    const QStringList expected = c.stops ? QStringList{"hide", "stop", "restore", "flush", "quit 0"}
                                         : QStringList{"hide", "restore", "flush", "quit 0"};
    // hide comes first and quit 0 last in every case, whether the stop or the restore fails.
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(GlobalData::hasPendingSave());
    EXPECT_TRUE(
        readAll(QDir(dir.path()).filePath("prefs/preferences.json")).contains("\"proxyPort\":\"30080\""));

    const auto calls = shared.calls();
    const QString log = readAll(AppLogger::currentFilePath());
    if (c.proxyApplied && !c.restoreFails) {
      EXPECT_EQ(shared.reg.get("ProxyServer"), std::optional<std::string>("corp:3128"));
      EXPECT_EQ(shared.reg.get("ProxyEnable"), std::optional<std::string>("0"));
      bool wroteBack = false;
      // Only commands made during the exit are scanned, looking for an "add" whose fifth argument
      // names ProxyServer.
      for (size_t i = callsBefore; i < calls.size(); ++i) {
        wroteBack =
            wroteBack || (calls[i].size() > 4 && calls[i][1] == "add" && calls[i][4] == "ProxyServer");
      }
      EXPECT_TRUE(wroteBack) << "reg add of the saved ProxyServer";
    }
    if (!c.proxyApplied) {
      // Nothing was applied, so the restore runs no registry command.
      EXPECT_EQ(calls.size(), callsBefore) << "nothing applied: restoring runs nothing";
    }
    if (c.stopFails) {
      EXPECT_TRUE(log.contains("exitApp failed: service did not answer")) << log.toStdString();
    }
    if (c.restoreFails) {
      EXPECT_TRUE(log.contains("Failed to restore system proxy")) << log.toStdString();
    }
    // Released before shared goes out of scope, since its runner points into shared.
    proxy.reset();
  }
  // Clearing the test deps lets later code use the real dependencies.
  setExitAppDepsForTesting(std::nullopt);
  resetExitAppForTesting();
  GlobalData::resetForTesting();
  AppLogger::resetForTesting();
}

// A stop or a restore that hangs: the process still ends in time, and the user's proxy
// settings are put back whenever the restore itself can run.
TEST(ExitApp, AHangingStopStillRestoresTheProxyAndTheProcessEndsInTimeASecondCallDoesNothing) {
  struct Case {
    const char* name;
    bool stopHangs;
    bool restoreHangs;
    QStringList steps;
  };
  const Case cases[] = {
      {"the stop hangs", true, false, {"stop", "restore", "restored", "flush", "quit 0"}},
      {"the restore hangs", false, true, {"stop", "restore", "flush", "quit 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetExitAppForTesting();
    QStringList steps;
    ExitAppDeps deps;
    deps.status = [] { return ClashCoreStatus::connected; };
    // What hangs waits until the test releases it at its end (a frame left suspended would leak).
    auto hang = Completion<bool>::create();
    // The copy into held lives in the coroutine frame, so the completion stays reachable while the
    // frame is suspended even if the lambda and its capture are gone.
    deps.stopVpn = [&steps, hang, c]() -> QCoro::Task<> {
      steps << "stop";
      if (c.stopHangs) {
        std::shared_ptr<Completion<bool>> held = hang;
        const bool released = co_await *held;
        (void)released;
      }
    };
    deps.restoreProxy = [&steps, hang, c]() -> QCoro::Task<> {
      steps << "restore";
      if (c.restoreHangs) {
        std::shared_ptr<Completion<bool>> held = hang;
        const bool released = co_await *held;
        (void)released;
      }
      steps << "restored";
    };
    deps.flushState = [&] { steps << "flush"; };
    deps.hideWindow = [] {};
    deps.quit = [&](int code) { steps << QStringLiteral("quit %1").arg(code); };
    // The stop may take 50 ms and the whole exit 150 ms. When the stop hangs, the restore still
    // runs and finishes. When the restore hangs, flush and quit follow without "restored".
    deps.stopLimit = std::chrono::milliseconds(50);
    deps.timeLimit = std::chrono::milliseconds(150);
    setExitAppDepsForTesting(deps);
    startExitApp();
    // A call while an exit is already running adds no second sequence; steps holds one of each.
    startExitApp();
    EXPECT_TRUE(exitAppRunning());
    ASSERT_TRUE(test::spinUntil([&] { return steps.contains("quit 0"); }));
    EXPECT_EQ(steps, c.steps);
    // What ends after the limits changes nothing more.
    hang->complete(true);
    test::spinFor(std::chrono::milliseconds(20));
    if (c.restoreHangs) {
      EXPECT_EQ(steps, c.steps + QStringList{"restored"});
    } else {
      EXPECT_EQ(steps, c.steps);
    }
  }
  // Clearing the test deps lets later code use the real dependencies.
  setExitAppDepsForTesting(std::nullopt);
  resetExitAppForTesting();
}

}  // namespace
}  // namespace veltra
