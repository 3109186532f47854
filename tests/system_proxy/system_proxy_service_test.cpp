/*
 * Checks SystemProxyService against a fake registry, with the log and the preference store kept in
 * a temporary directory. Each test builds the service from options(), which swaps in the Windows
 * dialect and a runner that forwards to SharedReg. Calls that are not awaited still run in call
 * order. A test awaits the last task with runTask before it reads the registry, the stored backup
 * or the log.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <mutex>

#include "common/app_logger.h"
#include "common/global_data.h"
#include "fake_reg.h"
#include "services/system_proxy_service.h"
#include "veltra/test/qt_async.h"

using namespace veltra;
using veltra::test::FakeReg;
using namespace std::chrono_literals;

namespace {

// The fake registry is used from the service's worker; the test reads it after awaiting.
struct SharedReg {
  // Serialises the worker's calls into reg through runner(). The tests read reg without the lock,
  // and only after awaiting a task.
  std::mutex mutex;
  FakeReg reg;
  // The runner captures this, so the SharedReg must outlive every service that holds the runner.
  SystemProxyEngine::Runner runner() {
    return [this](const std::string& p, const std::vector<std::string>& a) {
      std::lock_guard<std::mutex> lock(mutex);
      return reg(p, a);
    };
  }
};

class SystemProxyServiceTest : public ::testing::Test {
 protected:
  // The logger and global data are reset before being pointed at the fresh directory, so no log
  // line or backup from an earlier test leaks in. The registry starts with the proxy off and
  // corp:3128 as the user's server, the value the backups must bring back.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(QDir(dir_.path()).filePath("log"));
    GlobalData::resetForTesting();
    PreferenceStore::setSharedDirectory(QDir(dir_.path()).filePath("prefs"));
    shared_.reg.setDword("ProxyEnable", 0);
    shared_.reg.setString("ProxyServer", "corp:3128");
  }
  void TearDown() override {
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
  }
  // Only dialect and runner are replaced, so the backup still goes to the preference store while
  // no real program runs.
  SystemProxyService::Options options() {
    SystemProxyService::Options o = SystemProxyService::defaultOptions();  // the preference store
    o.dialect = makeWindowsProxyDialect();
    o.runner = shared_.runner();
    return o;
  }
  // Reads the whole current log, or gives an empty string if the file cannot be opened.
  QString log() const {
    QFile f(AppLogger::currentFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QTemporaryDir dir_;
  SharedReg shared_;
};

}  // namespace

TEST_F(SystemProxyServiceTest, CallsNotAwaitedTakeEffectInCallOrder) {
  SystemProxyService service(options());
  service.applySystemProxy(7892);
  service.restoreSystemProxy();
  service.applySystemProxy(1111);
  // Trace: 7892 is applied, restored, then 1111 is applied, all before this call runs. So 2222
  // finds the proxy already applied and changes nothing.
  veltra::test::runTask(service.applySystemProxy(2222), 20s);  // already applied: no effect
  EXPECT_TRUE(service.isApplied());
  EXPECT_EQ(shared_.reg.get("ProxyServer"), winproxy::proxyServerValue(1111));
  // The backup is in the preference store while applied.
  std::optional<Json> stored = GlobalData::preferences().value(SystemProxyService::kBackupKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["values"]["proxyServer"], "corp:3128");
  // The port is 1111, not 7892, because the restore in between cleared the first backup.
  EXPECT_EQ((*stored)["port"], 1111);
  veltra::test::runTask(service.restoreSystemProxy(), 20s);
  EXPECT_FALSE(service.isApplied());
  EXPECT_EQ(shared_.reg.get("ProxyServer"), "corp:3128");
  EXPECT_EQ(GlobalData::preferences().value(SystemProxyService::kBackupKey), std::nullopt);
  // Two applies are counted (7892, 1111), not three, because the ignored 2222 logs no apply line.
  EXPECT_EQ(log().count("INFO [PROXY] Applying system proxy: 127.0.0.1:"), 2);
  EXPECT_EQ(log().count("INFO [PROXY] Restoring system proxy"), 2);
}

TEST_F(SystemProxyServiceTest, ABackupLeftByACrashIsRestoredAtStartUp) {
  {
    SystemProxyService first(options());
    veltra::test::runTask(first.applySystemProxy(7892), 20s);
    ASSERT_EQ(shared_.reg.get("ProxyServer"), winproxy::proxyServerValue(7892));
  }  // gone without a restore, as in a crash
  // Constructing the service queues recovery of the backup that first left in the preference
  // store.
  SystemProxyService next(options());
  veltra::test::runTask(next.restoreSystemProxy(), 20s);  // queued after the start-up recovery
  EXPECT_EQ(shared_.reg.get("ProxyServer"), "corp:3128");
  EXPECT_EQ(shared_.reg.get("ProxyEnable"), "0");
  EXPECT_EQ(GlobalData::preferences().value(SystemProxyService::kBackupKey), std::nullopt);
  EXPECT_TRUE(log().contains("Restoring system proxy left applied by an earlier run"));
}

TEST_F(SystemProxyServiceTest, WithoutSettingsToChangeNothingRuns) {
  SystemProxyService::Options o = options();
  // With no dialect there is nothing to change, so the registry sees no calls and the service
  // never counts as applied.
  o.dialect.reset();
  SystemProxyService service(std::move(o));
  veltra::test::runTask(service.applySystemProxy(7892), 20s);
  veltra::test::runTask(service.restoreSystemProxy(), 20s);
  EXPECT_FALSE(service.isApplied());
  EXPECT_TRUE(shared_.reg.calls.empty());
}
