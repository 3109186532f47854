#pragma once

// The home screen over the real engine: the node controller, VpnConnectionService, the core
// client with the stand-in core, the traffic monitor, the system-proxy service over a recorded
// registry and the local backend, whose node configurations name this test's controller port;
// on Xvfb when the test run has one.

#include "channel/clash_core_client.h"
#include "common/runtime_paths.h"
#include "controller/node_controller.h"
#include "di/service_registry.h"
#include "generated/l10n.h"
#include "connect_steps.h"
#include "fake_reg.h"
#include "http_fixture.h"
#include "standin_core_client.h"
#include "services/config_transformer_service.h"
#include "services/core_engine.h"
#include "services/node_ping_service.h"
#include "services/system_proxy_service.h"
#include "services/traffic_monitor_service.h"
#include "services/vpn_connection_service.h"
#include "ui/pages/home/home_page.h"
#include "ui/pages/home/flags.h"
#include "ui/pages/home/node_list_model.h"
#include "ui/pages/home/traffic_display.h"
#include "ui/pages/home/vpn_status_button.h"
#include "ui/widgets/toast_host.h"
#include "veltra/test/ports.h"
#include "veltra/test/ui_test_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QTest>

#include <QCoro/QCoroTimer>

#include <mutex>

namespace veltra::test {

using namespace std::chrono_literals;

// The application: on the test run's Xvfb display when there is one, offscreen otherwise.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const QByteArray display = qgetenv("VELTRA_XVFB_DISPLAY");
    if (!display.isEmpty()) {
      qputenv("DISPLAY", display);
      qputenv("QT_QPA_PLATFORM", "xcb");
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int argc = 1;
    static char name[] = "home_e2e_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
inline const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

struct SharedReg {
  std::mutex mutex;
  FakeReg reg;
  std::optional<std::string> get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return reg.get(name);
  }
};

class HomeE2eTest : public BackendTest {
 protected:
  void SetUp() override {
    setUpEngine();
    makeHome();
  }

  // The core client: the stand-in in this process, no service.
  virtual void setUpCore() { useStandinCoreWithoutService(STANDIN_CORE_PATH, preStartPause_); }

  // Everything up to the registered services; the node list's configuration route is scripted.
  void setUpEngine() {
    BackendTest::SetUp();
    ASSERT_TRUE(runtime_.isValid());
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(runtime_.path());
    AppLogger::initAt(runtime_.filePath("log"));
    ASSERT_TRUE(GlobalData::preferences().isOpen() || GlobalData::preferences().open());
    controllerPort_ = freeLoopbackPort();
    proxyPort_ = freeLoopbackPort();
    // The backend's own node configurations name this test's controller.
    localbackend::BackendOptions options;
    options.requireAuth = false;
    options.controllerAddress = "127.0.0.1:" + std::to_string(controllerPort_);
    options.mixedPort = proxyPort_;
    backend_ = std::make_unique<localbackend::LocalBackend>(options);
    origin_ = backend_->addHttpsOrigin(tls_->cert, tls_->key).toString();
    ASSERT_FALSE(origin_.isEmpty());
    useCandidates({origin_});
    GlobalData::appDataForTesting().proxyPort = std::to_string(proxyPort_);
    GlobalData::appDataForTesting().userData.level = 2;
    reg_.reg.setDword("ProxyEnable", 0);
    reg_.reg.setString("ProxyServer", "corp:3128");

    setUpCore();

    ServiceRegistry::clear();
    ServiceRegistry::put(std::make_shared<ConfigTransformerService>());
    auto ping = std::make_shared<NodePingService>();
    ping->setProbeForTesting([](const VpnNode&) -> QCoro::Task<std::int64_t> { co_return 42; });
    ServiceRegistry::put(ping);
    SystemProxyService::Options proxy = SystemProxyService::defaultOptions();
    proxy.dialect = makeWindowsProxyDialect();
    proxy.runner = [this](const std::string& p, const std::vector<std::string>& a) {
      std::lock_guard<std::mutex> lock(reg_.mutex);
      return reg_.reg(p, a);
    };
    ServiceRegistry::put(std::make_shared<SystemProxyService>(std::move(proxy)));
    TrafficMonitorService::Deps traffic;
    traffic.controller = std::make_shared<ClashCoreEngine>();
    traffic.timers = &timers_;
    ServiceRegistry::put(std::make_shared<TrafficMonitorService>(std::move(traffic)));
    VpnConnectionService::Deps vpn;
    vpn.core = std::make_shared<ClashCoreEngine>();
    vpn.checkServiceAvailability = [this]() -> QCoro::Task<WindowsServiceAvailability> {
      ++availabilityChecks_;
      while (holdAvailability_) co_await QCoro::sleepFor(10ms);
      co_return WindowsServiceAvailability::notInstalled;
    };
    vpn.toast = [this](const QString& text, std::chrono::milliseconds duration) {
      toasts_.push_back(text);
      // Where the application would show it, once a window is there.
      if (ToastHost::instance() != nullptr) Toast::show(text, duration);
    };
    vpn.timers = &timers_;
    ServiceRegistry::put(std::make_shared<VpnConnectionService>(std::move(vpn)));
    serveConfig();
  }

  // The node controller and the home page in a window of their own.
  void makeHome() {
    auto controller = std::make_shared<NodeController>(std::make_shared<RegistryNodeServices>());
    controller_ = controller.get();
    ControllerRegistry::put(controller);
    window_ = std::make_unique<UiTestWindow>();
    page_ = new HomePage();
    window_->setContent(page_);
  }

  void TearDown() override {
    if (ServiceRegistry::has<VpnConnectionService>()) {
      try {
        runTask(ServiceRegistry::find<VpnConnectionService>().disconnect(), 20s);
      } catch (...) {
      }
    }
    window_.reset();
    ControllerRegistry::clear();
    spinFor(50ms);
    ServiceRegistry::clear();
    ClashCoreConst::resetForTesting();
    BackendTest::TearDown();
  }

  // Every node's configuration: the stand-in's controller and a steady traffic feed; with TUN
  // asked for, or with a controller that answers only after a while.
  QByteArray configEnvelope(bool tun = false, bool slowReady = false) const {
    Json proxy = {{"name", "node"},
                  {"type", "trojan"},
                  {"server", "127.0.0.1"},
                  {"port", 18388},
                  {"password", "VELTRA_NODE_AUTH_TOKEN"}};
    Json config = {
        {"mixed-port", 7890},
        {"external-controller", "127.0.0.1:" + std::to_string(controllerPort_)},
        {"secret", "secret"},
        {"mode", "rule"},
        {"proxies", Json::array({proxy})},
        {"rules", Json::array({"MATCH,DIRECT"})},
        {"x-standin", {{"traffic", {{"up", 46000}, {"down", 2300000}}}, {"traffic_interval_ms", 100}}}};
    if (tun) config["tun"] = {{"enable", true}, {"stack", "system"}};
    if (slowReady) config["x-standin"]["ready_delay_ms"] = 1500;
    Json envelope = {{"code", 0}, {"msg", "ok"}, {"data", {{"config", config}}}};
    return QByteArray::fromStdString(envelope.dump());
  }
  void serveConfig(bool tun = false, bool slowReady = false) {
    script("POST", "/vpn/node/config/v5", 200, configEnvelope(tun, slowReady));
  }

  void pressConnect() {
    ProgressButton* b = page_->statusButton()->button();
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
  }
  bool waitStatus(ClashCoreStatus s, std::chrono::milliseconds limit = 40s) {
    return spinUntil([&] { return controller_->vpnStatus() == s; }, limit);
  }
  // After a connection ended: the user's proxy back, no monitoring or reports, zero rates and
  // a button that offers to connect.
  void expectEverythingRestored() {
    ASSERT_TRUE(
        spinUntil([&] { return reg_.get("ProxyServer") == std::optional<std::string>("corp:3128"); }, 20s));
    EXPECT_EQ(reg_.get("ProxyEnable"), std::optional<std::string>("0"));
    ASSERT_TRUE(spinUntil([&] { return !ServiceRegistry::find<SystemProxyService>().isApplied(); }, 10s));
    EXPECT_FALSE(ServiceRegistry::find<TrafficMonitorService>().isMonitoring());
    EXPECT_FALSE(ServiceRegistry::find<TrafficMonitorService>().isReporting());
    EXPECT_EQ(page_->trafficDisplay()->uploadText(), "0.0kb/s");
    EXPECT_EQ(page_->statusButton()->currentText(), S::of().startConnect());
  }
  std::string proxyServerValue() const {
    return winproxy::proxyServerValue(static_cast<std::uint16_t>(proxyPort_));
  }
  // The node of the list with this id (the backend's nodes are 101 to 105).
  VpnNodePtr nodeWithId(std::int64_t id) const {
    for (const VpnNodePtr& n : controller_->nodeList()) {
      if (n->id == id) return n;
    }
    return nullptr;
  }

  QTemporaryDir runtime_;
  std::chrono::milliseconds preStartPause_ = 10ms;
  // The TUN permission check, the connect's first wait after the transform, can be held.
  bool holdAvailability_ = false;
  int availabilityChecks_ = 0;
  quint16 controllerPort_ = 0;
  quint16 proxyPort_ = 0;
  ManualTimerSource timers_{std::chrono::system_clock::now()};
  SharedReg reg_;
  std::vector<QString> toasts_;
  NodeController* controller_ = nullptr;
  std::unique_ptr<UiTestWindow> window_;
  HomePage* page_ = nullptr;
};

}  // namespace veltra::test
