/*
 * Tests the service registry and the start-up that fills it. The first test uses a small hooked
 * service to show that put runs onInit, that a replacing put or a remove runs onClose, and that an
 * object can be registered under an interface type. The fixture gives each test a temporary
 * directory for preferences, the log and the rule-set runtime folder. It builds factories that log
 * their call order into order_ and replace every part that would touch the system with lambdas
 * that do nothing. The later tests check the build order, how rule-set copies are refreshed, and
 * how failures are logged and reported while the other services still start.
 */
#include "common/app_logger.h"
#include "common/app_settings.h"
#include "common/global_data.h"
#include "common/preference_store.h"
#include "di/init_services.h"
#include "di/service_registry.h"
#include "fake_core.h"
#include "services/api_endpoint_resolver.h"
#include "services/config_transformer_service.h"
#include "services/node_ping_service.h"
#include "services/system_proxy_service.h"
#include "services/traffic_monitor_service.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>

#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace veltra {
namespace {

using test::FakeCore;
using test::runTask;

// Appends "init" and "close" to a log the test owns, so the order of the registry's hooks can be
// compared; the referenced vector must outlive the object.
struct Hooked : ServiceBase {
  explicit Hooked(std::vector<std::string>& log) : log_(log) {}
  void onInit() override { log_.push_back("init"); }
  void onClose() override { log_.push_back("close"); }
  std::vector<std::string>& log_;
};

struct Greeter {
  virtual ~Greeter() = default;
  virtual std::string hello() const = 0;
};
// Registered as a Greeter, so the registry keys it by the interface and has<FakeGreeter>() stays
// false.
struct FakeGreeter : Greeter {
  std::string hello() const override { return "fake"; }
};

TEST(ServiceRegistryTest, HooksRunOnRegistrationAndRemovalAndFakesStandInForInterfaces) {
  // The registry is process-wide static state, so entries left by earlier tests are cleared first.
  ServiceRegistry::clear();
  std::vector<std::string> log;
  // Before any registration, find throws ServiceNotFound instead of returning something empty.
  EXPECT_THROW(ServiceRegistry::find<Hooked>(), ServiceNotFound);
  ServiceRegistry::put(std::make_shared<Hooked>(log));
  EXPECT_EQ(log, (std::vector<std::string>{"init"}));
  EXPECT_TRUE(ServiceRegistry::has<Hooked>());
  // A second registration closes the one it replaces.
  ServiceRegistry::put(std::make_shared<Hooked>(log));
  EXPECT_EQ(log, (std::vector<std::string>{"init", "close", "init"}));
  ServiceRegistry::remove<Hooked>();
  EXPECT_EQ(log.back(), "close");
  EXPECT_THROW(ServiceRegistry::find<Hooked>(), ServiceNotFound);

  // The explicit template argument chooses the key: find<Greeter> returns the fake, while the
  // concrete type stays unregistered.
  ServiceRegistry::put<Greeter>(std::make_shared<FakeGreeter>());
  EXPECT_EQ(ServiceRegistry::find<Greeter>().hello(), "fake");
  EXPECT_FALSE(ServiceRegistry::has<FakeGreeter>());
  ServiceRegistry::clear();
}

class InitServicesTest : public ::testing::Test {
 protected:
  // Points preferences and the log into the temporary directory and resets global data before
  // clearing the registry, so each test starts with an empty registry and a fresh log file.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    PreferenceStore::setSharedDirectory(dir_.path() + "/prefs");
    GlobalData::resetForTesting();
    AppLogger::initAt(dir_.path() + "/log");
    ServiceRegistry::clear();
    core_ = std::make_shared<FakeCore>();
  }
  // Undoes SetUp's global changes so that later tests in the same process see an empty registry
  // and default state.
  void TearDown() override {
    ServiceRegistry::clear();
    AppLogger::resetForTesting();
    GlobalData::resetForTesting();
  }

  // The real services, with the rule sets copied from `assets` and nothing reaching the system.
  ServiceFactories factories(const QString& assets) {
    // Starting from the defaults means any factory not replaced below is the application's own.
    ServiceFactories f = ServiceFactories::defaults();
    f.transformer = [this, assets] {
      order_.push_back("transformer");
      auto t = std::make_shared<ConfigTransformerService>();
      t->setAssetFolderForTesting(assets);
      t->setRuntimeFolderForTesting(dir_.path() + "/runtime");
      return t;
    };
    // Records the step, then awaits the service's own initSrs, so the copy still uses the folders
    // that the transformer factory set.
    f.initSrs = [this](ConfigTransformerService& t) -> QCoro::Task<> {
      order_.push_back("initSrs");
      auto copy = t.initSrs();
      co_await std::move(copy);
    };
    f.ping = [this] {
      order_.push_back("ping");
      return std::make_shared<NodePingService>();
    };
    f.systemProxy = [this] {
      order_.push_back("proxy");
      SystemProxyService::Options o;
      // Every proxy command "succeeds" without running anything, the saved proxy state loads as
      // absent, and every save reports success.
      o.runner = [](const std::string&, const std::vector<std::string>&) { return ProxyRunResult{}; };
      o.store.load = [] { return std::optional<std::string>(); };
      o.store.save = [](const std::optional<std::string>&) { return true; };
      return std::make_shared<SystemProxyService>(std::move(o));
    };
    f.traffic = [this] {
      order_.push_back("traffic");
      // The connection service does not exist yet at this step.
      vpnFoundEarly_ = ServiceRegistry::has<VpnConnectionService>();
      TrafficMonitorService::Deps d;
      d.controller = core_;
      return std::make_shared<TrafficMonitorService>(std::move(d));
    };
    f.vpn = [this] {
      order_.push_back("vpn");
      VpnConnectionService::Deps d;
      d.core = core_;
      // The kill-switch call answers with an empty JSON object and the service check reports
      // notInstalled, so the connection service is built with no network or system query.
      d.backend.getKillSwitchConfig = [](Json) -> QCoro::Task<DecodedBody> {
        co_return DecodedBody::fromJson(Json::object());
      };
      d.checkServiceAvailability = []() -> QCoro::Task<WindowsServiceAvailability> {
        co_return WindowsServiceAvailability::notInstalled;
      };
      return std::make_shared<VpnConnectionService>(std::move(d));
    };
    return f;
  }

  // Reads the whole current log file; if it cannot be opened, the result is an empty string, so
  // the contains checks fail instead of throwing.
  QString logText() const {
    QFile f(AppLogger::currentFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  void expectAllFive() {
    EXPECT_TRUE(ServiceRegistry::has<ConfigTransformerService>());
    EXPECT_TRUE(ServiceRegistry::has<NodePingService>());
    EXPECT_TRUE(ServiceRegistry::has<SystemProxyService>());
    EXPECT_TRUE(ServiceRegistry::has<TrafficMonitorService>());
    EXPECT_TRUE(ServiceRegistry::has<VpnConnectionService>());
  }

  QTemporaryDir dir_;
  std::shared_ptr<FakeCore> core_;
  std::vector<std::string> order_;
  // Starts as true, so the check in the first test passes only if the traffic factory really ran
  // and found no connection service.
  bool vpnFoundEarly_ = true;
};

TEST_F(InitServicesTest, CreatesTheFiveInOrderAndRunsTheirHooks) {
  // runTask drives the start-up coroutine to completion before the checks below.
  runTask(initServices(factories(QStringLiteral(VELTRA_RULE_SET_ASSETS))));
  EXPECT_EQ(order_, (std::vector<std::string>{"transformer", "initSrs", "ping", "proxy", "traffic", "vpn"}));
  EXPECT_FALSE(vpnFoundEarly_);
  expectAllFive();
  // The connection service's onInit ran: it took over the core's fault handler.
  EXPECT_TRUE(static_cast<bool>(core_->faultHandler));
  // A folder is present only because initSrs succeeded with the bundled assets.
  EXPECT_TRUE(ServiceRegistry::find<ConfigTransformerService>().ruleSetFolder().has_value());
}

// A first pass fills the runtime folder. Then google.srs is left as it is but given a time one day
// old, netflix.srs is overwritten with "stale", and youtube.srs is deleted; a second pass must
// restore the last two and leave the first alone.
TEST_F(InitServicesTest, RuleSetCopiesAreRewrittenOnlyWhenMissingOrDifferent) {
  const QString runtime = dir_.path() + "/runtime";
  ConfigTransformerService first;
  first.setAssetFolderForTesting(QStringLiteral(VELTRA_RULE_SET_ASSETS));
  first.setRuntimeFolderForTesting(runtime);
  runTask(first.initSrs());
  const QString same = runtime + "/google.srs";
  const QString stale = runtime + "/netflix.srs";
  const QString missing = runtime + "/youtube.srs";
  {
    QFile f(stale);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("stale");
  }
  ASSERT_TRUE(QFile::remove(missing));
  // An older time on the unchanged copy shows whether it was written again.
  const QDateTime old = QDateTime::currentDateTime().addDays(-1);
  {
    QFile f(same);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
  }

  // A fresh service, so nothing from the first pass is carried over in memory.
  ConfigTransformerService again;
  again.setAssetFolderForTesting(QStringLiteral(VELTRA_RULE_SET_ASSETS));
  again.setRuntimeFolderForTesting(runtime);
  runTask(again.initSrs());
  auto bytes = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  for (const char* name : {"google.srs", "netflix.srs", "youtube.srs"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes(runtime + "/" + name), bytes(QStringLiteral(VELTRA_RULE_SET_ASSETS) + "/" + name));
  }
  // Compared in whole seconds; a rewrite would have set the modification time to the present.
  EXPECT_EQ(QFileInfo(same).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch())
      << "an identical copy was rewritten";
}

TEST_F(InitServicesTest, MissingRuleSetAssetsAreLoggedAndStartUpGoesOn) {
  // With a folder that does not exist, initSrs fails, the failure is logged, and all five services
  // are still registered.
  runTask(initServices(factories(dir_.path() + "/no-such-assets")));
  expectAllFive();
  EXPECT_TRUE(logText().contains("[VPN] initSrs failed; continuing without bundled rule-sets: "));
}

TEST_F(InitServicesTest, ALaterServiceThatFailsIsALoggedStartUpErrorAndTheRestStillStart) {
  auto f = factories(QStringLiteral(VELTRA_RULE_SET_ASSETS));
  // Only this factory throws; the error is collected and named, and start-up continues.
  f.traffic = []() -> std::shared_ptr<TrafficMonitorService> { throw std::runtime_error("no controller"); };
  try {
    runTask(initServices(f));
    ADD_FAILURE() << "initServices did not report the failure";
  } catch (const ServiceStartupError& e) {
    EXPECT_EQ(e.failed(), QStringList{QStringLiteral("TrafficMonitorService")});
  }
  EXPECT_TRUE(logText().contains("[VPN] service start-up failed: TrafficMonitorService: no controller"));
  EXPECT_FALSE(ServiceRegistry::has<TrafficMonitorService>());
  // The connection service starts even though the traffic monitor failed.
  EXPECT_TRUE(ServiceRegistry::has<VpnConnectionService>());

  // Without the transformer the connection service cannot be built either; both are named.
  ServiceRegistry::clear();
  auto g = factories(QStringLiteral(VELTRA_RULE_SET_ASSETS));
  // A failing transformer also stops the connection service, so the error lists both names in
  // build order; the unrelated ping and traffic services still start.
  g.transformer = []() -> std::shared_ptr<ConfigTransformerService> { throw std::runtime_error("broken"); };
  try {
    runTask(initServices(g));
    ADD_FAILURE() << "initServices did not report the failure";
  } catch (const ServiceStartupError& e) {
    EXPECT_EQ(e.failed(), (QStringList{QStringLiteral("ConfigTransformerService"),
                                       QStringLiteral("VpnConnectionService")}));
  }
  EXPECT_TRUE(ServiceRegistry::has<NodePingService>());
  EXPECT_TRUE(ServiceRegistry::has<TrafficMonitorService>());
}

TEST_F(InitServicesTest, TheApplicationsTransformerKeepsTheCurrentBackendOffTheTunnel) {
  AppSettings settings = AppSettings::defaults();
  settings.backendCandidates = {QStringLiteral("https://198.51.100.7:8443")};
  AppSettings::set(settings);
  // Reset so that the resolver works from the settings just set.
  ApiEndpointResolver::resetForTesting();

  std::shared_ptr<ConfigTransformerService> transformer = ServiceFactories::defaults().transformer();
  Json doc = Json::parse(transformer->transformConfig(R"({"tun":{"enable":true}})").toStdString());
  EXPECT_EQ(doc["tun"]["route-exclude-address"], Json::array({"198.51.100.7/32"}));

  // Restores the default settings and resolver so that later tests do not see this backend.
  AppSettings::set(AppSettings::defaults());
  ApiEndpointResolver::resetForTesting();
}

}  // namespace
}  // namespace veltra
