// The connection service over the real core client and the stand-in core (in process, the
// privileged service absent) with the local backend.

#include "channel/clash_core_client.h"
#include "common/runtime_paths.h"
#include "di/service_registry.h"
#include "http_fixture.h"
#include "services/config_transformer_service.h"
#include "services/core_engine.h"
#include "services/vpn_connection_service.h"

#include <QFile>
#include <QTcpServer>
#include "veltra/test/ports.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinFor;
using test::spinUntil;

quint16 freePort() { return veltra::test::freeLoopbackPort(); }

class VpnConnectionE2eTest : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(runtime_.isValid());
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(runtime_.path());
    AppLogger::initAt(runtime_.filePath("log"));
    controllerPort_ = freePort();
    GlobalData::appData().proxyPort = std::to_string(freePort());

    CoreServiceApi absent;
    absent.checkAvailability = []() -> QCoro::Task<WindowsServiceAvailability> {
      co_return WindowsServiceAvailability::notInstalled;
    };
    absent.isAvailable = []() -> QCoro::Task<bool> { co_return false; };
    absent.startCore = [](QString) -> QCoro::Task<void> {
      throw HelperPipeError("no service");
      co_return;
    };
    absent.stopCore = [](std::optional<std::chrono::milliseconds>) -> QCoro::Task<void> {
      throw HelperPipeError("no service");
      co_return;
    };
    CoreClientDeps deps;
    deps.binder = [] { return VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, CLASH_FFI_LIBRARY_NAME); };
    deps.service = absent;
    deps.timings.preStartPause = 10ms;
    deps.timings.probeSpacing = 50ms;
    deps.timings.readinessLimit = 8s;
    deps.timings.earlyGiveUpAfter = 400ms;
    deps.timings.earlyGiveUpProbes = 3;
    ClashCoreClient::resetForTesting(std::move(deps));

    ServiceRegistry::clear();
    ServiceRegistry::put(std::make_shared<ConfigTransformerService>());
    VpnConnectionService::Deps d;
    d.core = std::make_shared<ClashCoreEngine>();
    d.checkServiceAvailability = []() -> QCoro::Task<WindowsServiceAvailability> {
      co_return WindowsServiceAvailability::notInstalled;
    };
    d.toast = [this](const QString& text, std::chrono::milliseconds duration) {
      toasts_.push_back({text, duration});
    };
    d.timers = &timers_;
    service_ = std::make_unique<VpnConnectionService>(std::move(d));
    QObject::connect(service_.get(), &VpnConnectionService::statusChanged,
                     [this](ClashCoreStatus s) { statuses_.push_back(s); });
    service_->onInit();
    ASSERT_TRUE(spinUntil([&] { return service_->killSwitchPollPending(); }));
    statuses_.clear();
  }

  void TearDown() override {
    if (service_) {
      try {
        runTask(service_->disconnect(), 20s);
      } catch (...) {
      }
      service_->onClose();
      spinFor(50ms);
    }
    service_.reset();
    ServiceRegistry::clear();
    ClashCoreConst::resetForTesting();
    BackendTest::TearDown();
  }

  void serveConfig(bool tun, Json controls = Json::object()) {
    Json proxy = {{"name", "DE-103"},
                  {"type", "hysteria2"},
                  {"server", "127.0.0.1"},
                  {"port", 18388},
                  {"password", "VELTRA_NODE_AUTH_TOKEN"}};
    Json config = {{"mixed-port", 7890},
                   {"external-controller", "127.0.0.1:" + std::to_string(controllerPort_)},
                   {"secret", "secret"},
                   {"mode", "rule"},
                   {"proxies", Json::array({proxy})},
                   {"rules", Json::array({"MATCH,DIRECT"})}};
    if (tun) config["tun"] = {{"enable", true}, {"stack", "system"}};
    if (!controls.empty()) config["x-standin"] = controls;
    Json envelope = {{"code", 0}, {"msg", "ok"}, {"data", {{"config", config}}}};
    backend_->clearScripts();
    script("POST", "/vpn/node/config/v5", 200, QByteArray::fromStdString(envelope.dump()));
  }

  bool connect() {
    VpnNode node;
    node.id = 103;
    node.level = 1;
    node.protocolType = std::string("hysteria2");
    return runTask(service_->connect(node, Json::parse(R"({"type":3})")), 60s);
  }

  struct Toast {
    QString text;
    std::chrono::milliseconds duration;
  };

  QTemporaryDir runtime_;
  quint16 controllerPort_ = 0;
  ManualTimerSource timers_{std::chrono::system_clock::now()};
  std::vector<Toast> toasts_;
  std::vector<ClashCoreStatus> statuses_;
  std::unique_ptr<VpnConnectionService> service_;
};

TEST_F(VpnConnectionE2eTest, ConnectsWithTheNodeCredentialUploadsTelemetryAndDisconnects) {
  serveConfig(false);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(spinUntil([&] { return !backend_->data().telemetryBatches().empty(); }));
  EXPECT_EQ(statuses_, (std::vector<ClashCoreStatus>{ClashCoreStatus::connecting, ClashCoreStatus::connecting,
                                                     ClashCoreStatus::connected}));
  EXPECT_TRUE(toasts_.empty());
  EXPECT_EQ(backend_->count("/v1/vpn/node/auth"), 1);
  // The core's controller answers where the configuration put it, behind this run's own
  // secret rather than the one the node configuration carries.
  EXPECT_EQ(ClashCoreClient::controllerBaseUri().port(), controllerPort_);
  const QString secret = ClashCoreClient::controllerSecret();
  EXPECT_EQ(secret.size(), 32);
  EXPECT_EQ(ClashCoreClient::controllerHeaders().value("Authorization"), "Bearer " + secret);
  // The disk copy never holds the credential.
  const QString password = QString::fromStdString(backend_->data().nodePassword(103));
  QFile disk(ClashCoreConst::configPath());
  ASSERT_TRUE(disk.open(QIODevice::ReadOnly));
  const QByteArray copy = disk.readAll();
  EXPECT_FALSE(copy.contains(password.toUtf8()));
  EXPECT_TRUE(copy.contains("VELTRA_NODE_AUTH_REDACTED"));
  const auto& events = backend_->data().telemetryBatches().front()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["eventType"], "connect_attempt");
  EXPECT_EQ(events[1]["eventType"], "connect_success");
  EXPECT_EQ(events[1]["protocol"], "hysteria2");

  // The in-process stop passes through disconnecting, so no disconnect event is recorded.
  runTask(service_->disconnect(), 20s);
  ASSERT_TRUE(spinUntil([&] { return statuses_.back() == ClashCoreStatus::disconnected; }));
  EXPECT_EQ(statuses_[statuses_.size() - 2], ClashCoreStatus::disconnecting);
  spinFor(100ms);
  EXPECT_EQ(backend_->data().telemetryBatches().size(), 1u);
  // A second connect reuses the credential.
  ASSERT_TRUE(connect());
  EXPECT_EQ(backend_->count("/v1/vpn/node/auth"), 1);
}

TEST_F(VpnConnectionE2eTest, ATunConfigurationWithoutTheServiceRunsInSystemProxyMode) {
  serveConfig(true);
  ASSERT_TRUE(connect());
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0].text, QStringLiteral("TUN unavailable, switched to system proxy mode"));
  EXPECT_EQ(toasts_[0].duration, 5000ms);
  QFile disk(ClashCoreConst::configPath());
  ASSERT_TRUE(disk.open(QIODevice::ReadOnly));
  const Json written = Json::parse(disk.readAll().toStdString());
  EXPECT_EQ(written["tun"]["enable"], false);
}

TEST_F(VpnConnectionE2eTest, ACoreThatNeverBecomesReadyEndsWithFailedToStartVpn) {
  serveConfig(false, {{"controller_hang", true}});
  EXPECT_FALSE(connect());
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0].text, QStringLiteral("Failed to start VPN."));
  EXPECT_EQ(toasts_[0].duration, 2000ms);
  EXPECT_EQ(statuses_.back(), ClashCoreStatus::connectError);
  ASSERT_TRUE(spinUntil([&] { return !backend_->data().telemetryBatches().empty(); }));
  EXPECT_EQ(backend_->data().telemetryBatches().back()["events"].back()["eventType"], "connect_error");
}

}  // namespace
}  // namespace veltra
