// A connect from the home screen through the real node controller, VpnConnectionService, the
// core client with the stand-in core (in process), the traffic monitor, the system-proxy
// service over a recorded registry and the local backend; on Xvfb when the test run has one.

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
#include "veltra/core/clash_ffi.h"
#include "veltra/platform/dynamic_library.h"
#include "veltra/test/ports.h"
#include "veltra/test/small_disk.h"
#include "veltra/test/ui_test_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QTest>

#include <QCoro/QCoroTimer>

#include <mutex>

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinFor;
using test::spinUntil;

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
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

struct SharedReg {
  std::mutex mutex;
  test::FakeReg reg;
  std::optional<std::string> get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return reg.get(name);
  }
};

class HomeE2eTest : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(runtime_.isValid());
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(runtime_.path());
    AppLogger::initAt(runtime_.filePath("log"));
    ASSERT_TRUE(GlobalData::preferences().isOpen() || GlobalData::preferences().open());
    controllerPort_ = test::freeLoopbackPort();
    proxyPort_ = test::freeLoopbackPort();
    GlobalData::appDataForTesting().proxyPort = std::to_string(proxyPort_);
    GlobalData::appDataForTesting().userData.level = 2;
    reg_.reg.setDword("ProxyEnable", 0);
    reg_.reg.setString("ProxyServer", "corp:3128");

    test::useStandinCoreWithoutService(STANDIN_CORE_PATH, preStartPause_);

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
    vpn.toast = [this](const QString& text, std::chrono::milliseconds) { toasts_.push_back(text); };
    vpn.timers = &timers_;
    ServiceRegistry::put(std::make_shared<VpnConnectionService>(std::move(vpn)));
    serveConfig();

    auto controller = std::make_shared<NodeController>();
    controller_ = controller.get();
    ControllerRegistry::put(controller);
    window_ = std::make_unique<test::UiTestWindow>();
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
    EXPECT_EQ(page_->statusButton()->currentText(), "Start Connect");
  }
  std::string proxyServerValue() const {
    return winproxy::proxyServerValue(static_cast<std::uint16_t>(proxyPort_));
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
  std::unique_ptr<test::UiTestWindow> window_;
  HomePage* page_ = nullptr;
};

TEST_F(HomeE2eTest, ConnectShowsTrafficAppliesTheProxyAndASecondPressRestoresIt) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 0; }, 20s)) << "no node list";
  EXPECT_EQ(backend_->count("/v2/vpn/node/list"), 1);
  EXPECT_EQ(page_->statusButton()->currentText(), "Start Connect");
  auto& traffic = ServiceRegistry::find<TrafficMonitorService>();

  pressConnect();
  EXPECT_EQ(page_->statusButton()->currentText(), "Connecting");
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected))
      << "toasts: " << (toasts_.empty() ? "" : toasts_[0].toStdString());
  EXPECT_EQ(page_->statusButton()->currentText(), "Stop Connect");
  ASSERT_TRUE(spinUntil([&] { return page_->trafficDisplay()->uploadText() != "0.0kb/s"; }, 20s));
  EXPECT_NE(page_->trafficDisplay()->downloadText(), "0.0kb/s");
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
  EXPECT_EQ(reg_.get("ProxyEnable"), std::optional<std::string>("1"));
  EXPECT_TRUE(traffic.isMonitoring());
  EXPECT_TRUE(traffic.isReporting());
  ASSERT_TRUE(traffic.currentNode);
  EXPECT_EQ(traffic.currentNode, controller_->selectNode());
  EXPECT_TRUE(toasts_.empty());
  ProgressButton* b = page_->statusButton()->button();
  ASSERT_TRUE(spinUntil([&] { return b->childOpacity() > 0.99; }, 10s));
  test::saveScreenshot(window_.get(), "home_e2e_connected");

  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::disconnected));
  expectEverythingRestored();
}

TEST_F(HomeE2eTest, ACoreThatEndsOnItsOwnRestoresTheProxyAndStopsMonitoring) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 0; }, 20s));
  auto& traffic = ServiceRegistry::find<TrafficMonitorService>();
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
  ASSERT_TRUE(spinUntil([&] { return page_->trafficDisplay()->uploadText() != "0.0kb/s"; }, 20s));
  EXPECT_TRUE(traffic.isMonitoring());
  EXPECT_TRUE(traffic.isReporting());

  // The core ends without a stop (the loaded stand-in is told to shut down behind the client's
  // back): the engine publishes connectError.
  std::string error;
  platform::DynamicLibrary core = platform::DynamicLibrary::openAbsolute(STANDIN_CORE_PATH, &error);
  ASSERT_TRUE(core.isOpen()) << error;
  auto shutdown = reinterpret_cast<clash_shutdown_fn>(core.symbol(CLASH_FFI_SYMBOL_SHUTDOWN, &error));
  ASSERT_NE(shutdown, nullptr) << error;
  shutdown();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connectError));
  expectEverythingRestored();

  // The button connects again.
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
}

TEST_F(HomeE2eTest, ANodeSwitchWhileConnectedEndsOnTheNewNodeWithTheProxyOnItsPort) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 1; }, 20s));
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
  const std::int64_t first = controller_->selectNode()->id.value_or(0);
  // Another section's header row.
  int row = -1;
  for (int r = 0; r < page_->nodeModel()->rowCount(); ++r) {
    const VpnNodePtr n = page_->nodeModel()->nodeAt(r);
    if (n && n->id.value_or(0) != first && n->level < 2) {
      row = r;
      break;
    }
  }
  ASSERT_GE(row, 0);
  const VpnNodePtr target = page_->nodeModel()->nodeAt(row);
  QListView* list = page_->nodeList();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualRect(page_->nodeModel()->index(row)).center());
  EXPECT_EQ(controller_->selectNode(), target);
  ASSERT_TRUE(spinUntil(
      [&] {
        return controller_->vpnStatus() == ClashCoreStatus::connected &&
               controller_->connectedNode() == target;
      },
      40s));
  auto& traffic = ServiceRegistry::find<TrafficMonitorService>();
  EXPECT_EQ(traffic.currentNode, target);
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
  EXPECT_EQ(reg_.get("ProxyEnable"), std::optional<std::string>("1"));
  EXPECT_TRUE(ServiceRegistry::find<SystemProxyService>().isApplied());
}

TEST_F(HomeE2eTest, AChoiceDuringAConnectEndsConnectedOnTheLastChoice) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 2; }, 20s));
  pressConnect();
  ASSERT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
  std::vector<VpnNodePtr> picks;
  for (int r = 0; r < page_->nodeModel()->rowCount() && picks.size() < 2; ++r) {
    const VpnNodePtr n = page_->nodeModel()->nodeAt(r);
    if (n && n != controller_->selectNode() && n->level < 2) picks.push_back(n);
  }
  ASSERT_EQ(picks.size(), 2u);
  controller_->selectVpnNode(picks[0]);
  controller_->selectVpnNode(picks[1]);
  ASSERT_TRUE(spinUntil(
      [&] {
        return controller_->vpnStatus() == ClashCoreStatus::connected &&
               controller_->connectedNode() == picks[1];
      },
      60s));
  spinFor(300ms);  // nothing older comes back to change it
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connected);
  EXPECT_EQ(controller_->connectedNode(), picks[1]);
  EXPECT_EQ(ServiceRegistry::find<TrafficMonitorService>().currentNode, picks[1]);
  EXPECT_TRUE(toasts_.empty());
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
}

// A stop pressed at each step of a connect, through the node controller: it ends disconnected,
// no core answers, and the user's proxy settings are as they were before the press.
class HomeStopE2eTest : public HomeE2eTest {
 protected:
  HomeStopE2eTest() { preStartPause_ = 300ms; }
};

TEST_F(HomeStopE2eTest, AStopAtEachStepOfAConnectLeavesTheProxyAsItWas) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 0; }, 20s));
  {
    std::lock_guard<std::mutex> lock(reg_.mutex);
    reg_.reg.setString("ProxyOverride", "*.corp");
    reg_.reg.setString("AutoConfigURL", "http://wpad.corp/proxy.pac");
    reg_.reg.setDword("AutoDetect", 1);
  }
  const char* names[] = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"};
  const auto userValues = [&] {
    std::vector<std::optional<std::string>> values;
    for (const char* name : names) values.push_back(reg_.get(name));
    return values;
  };
  const auto before = userValues();
  auto& proxy = ServiceRegistry::find<SystemProxyService>();
  for (const test::ConnectStep& step : test::kConnectSteps) {
    SCOPED_TRACE(step.name);
    backend_->clearScripts();
    backend_->clearJournal();
    toasts_.clear();
    serveConfig(step.afterTransform, step.readiness);
    if (step.slowRoute) {
      test::RouteScript slow;
      slow.delayMs = 100;  // below the backend client's (shortened) receive time-out
      slow.times = 1;
      if (QLatin1String(step.slowRoute) == QLatin1String("/vpn/node/config/v5")) {
        // The delayed answer is the route's usual one.
        backend_->clearScripts();
        slow.status = 200;
        slow.body = configEnvelope(step.afterTransform, step.readiness);
        backend_->script("POST", step.slowRoute, slow);
        serveConfig(step.afterTransform, step.readiness);
      } else {
        backend_->script("POST", step.slowRoute, slow);
      }
    }
    holdAvailability_ = step.afterTransform;
    const test::ConnectHold hold{step, ClashCoreClient::inProcessRunCounter(), availabilityChecks_};

    pressConnect();
    ASSERT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
    ASSERT_TRUE(spinUntil(
        [&] {
          return hold.reached(step.slowRoute ? backend_->count(step.slowRoute) : 0, availabilityChecks_);
        },
        20s));
    const int runsAtStop = ClashCoreClient::inProcessRunCounter();
    pressConnect();
    holdAvailability_ = false;
    ASSERT_TRUE(waitStatus(ClashCoreStatus::disconnected));
    spinFor(1800ms);  // past the held core's own readiness delay: a late start or apply would show now
    EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::disconnected);
    EXPECT_EQ(ClashCoreClient::currentStatus(), ClashCoreStatus::disconnected);
    EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), runsAtStop);  // nothing started after the stop
    EXPECT_FALSE(test::coreControllerAnswers(controllerPort_));
    EXPECT_FALSE(proxy.isApplied());
    EXPECT_EQ(userValues(), before);
    EXPECT_FALSE(ServiceRegistry::find<TrafficMonitorService>().isMonitoring());
    EXPECT_TRUE(toasts_.empty()) << toasts_.front().toStdString();
    EXPECT_EQ(page_->statusButton()->currentText(), "Start Connect");
  }
}

// With the saved state on a full disk the user's proxy values cannot be kept first: the system
// proxy stays as the user had it, and the user is told, instead of a backup "saved" into nothing.
TEST_F(HomeE2eTest, AConnectOnAFullDiskLeavesTheUsersProxyAndSaysSo) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 0; }, 20s));
  test::SmallDisk disk(runtime_.filePath("full").toStdString());
  if (!disk.available()) GTEST_SKIP() << "no small file system to fill here";
  PreferenceStore::setSharedDirectory(QString::fromStdString(disk.folder().string()));
  disk.fill();
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
  const QString told = S::of().theSystemProxyWasNotSet();
  ASSERT_TRUE(spinUntil([&] { return window_->toasts().visibleTexts().contains(told); }, 20s))
      << window_->toasts().visibleTexts().join(" | ").toStdString();
  EXPECT_FALSE(ServiceRegistry::find<SystemProxyService>().isApplied());
  EXPECT_EQ(reg_.get("ProxyServer"), std::optional<std::string>("corp:3128"));
  EXPECT_EQ(reg_.get("ProxyEnable"), std::optional<std::string>("0"));
  QFile log(AppLogger::currentFilePath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  EXPECT_TRUE(text.contains("Failed to apply system proxy"));
  EXPECT_FALSE(text.contains("System proxy applied successfully"));
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::disconnected));
  EXPECT_EQ(reg_.get("ProxyServer"), std::optional<std::string>("corp:3128"));
}

TEST_F(HomeE2eTest, BadNodeListsEndInAWorkingScreen) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 0; }, 20s));
  const auto logText = [&] {
    QFile f(AppLogger::currentFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  QString tenThousand = "{\"code\":0,\"msg\":\"ok\",\"data\":{\"list\":[";
  for (int i = 0; i < 10000; ++i) {
    const QString area = QString("%1%2").arg(QChar('A' + (i / 26) % 10)).arg(QChar('A' + i % 26));
    tenThousand += QString("%1{\"id\":%2,\"name\":\"n%2\",\"area\":\"%3\",\"delay\":%4}")
                       .arg(i ? "," : "")
                       .arg(i + 1)
                       .arg(area)
                       .arg(i % 700);
  }
  tenThousand += "]}}";
  struct Case {
    const char* what;
    QByteArray body;
    int status;
    std::optional<std::size_t> nodes;  // none: the list is refused and the last one stays
  };
  const std::vector<Case> cases = {
      {"missing fields", R"({"code":0,"msg":"ok","data":{"list":[{"id":1},{"name":"x"},{}]}})", 200, 3},
      {"duplicate ids and unknown areas",
       R"({"code":0,"msg":"ok","data":{"list":[{"id":5,"area":"zz"},{"id":5,"area":"??"},{"id":6,"area":""}]}})",
       200, 3},
      {"wrong-typed field", R"({"code":0,"msg":"ok","data":{"list":[{"id":"seven","area":"de"}]}})", 200,
       std::nullopt},
      {"list not a list", R"({"code":0,"msg":"ok","data":{"list":"nope"}})", 200, std::nullopt},
      {"not JSON", "<html>oops</html>", 200, std::nullopt},
      {"server error", R"({"code":500,"msg":"down"})", 500, std::nullopt},
      {"ten thousand nodes in 260 areas", tenThousand.toUtf8(), 200, 10000},
  };
  std::size_t shown = controller_->nodeList().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int failuresBefore = static_cast<int>(logText().count("Failed to get node list"));
    const int fetchesBefore = backend_->count("/v2/vpn/node/list");
    backend_->clearScripts();
    serveConfig();
    script("POST", "/v2/vpn/node/list", c.status, c.body);
    controller_->getData();
    ASSERT_TRUE(spinUntil([&] { return backend_->count("/v2/vpn/node/list") > fetchesBefore; }, 20s));
    if (c.nodes) {
      ASSERT_TRUE(spinUntil([&] { return controller_->nodeList().size() == *c.nodes; }, 30s));
      shown = *c.nodes;
      EXPECT_EQ(page_->nodeModel()->rowCount(), static_cast<int>(controller_->sectionList().size()));
    } else {
      ASSERT_TRUE(
          spinUntil([&] { return logText().count("Failed to get node list") > failuresBefore; }, 30s));
      EXPECT_EQ(controller_->nodeList().size(), shown);
    }
    EXPECT_NE(controller_->selectNode(), nullptr);
  }
  // Duplicate ids and unknown areas: unknown codes show the neutral flag with their code.
  EXPECT_FALSE(Flags::resourceFor(std::string("zz")).has_value());
  EXPECT_FALSE(Flags::pixmap(std::string("zz"), QSize(24, 18)).isNull());
  EXPECT_TRUE(Flags::pixmap(std::string("auto"), QSize(24, 18)).isNull());
  EXPECT_EQ(Flags::resourceFor(std::string("uk")), std::optional<QString>(":/assets/flags/gb.svg"));

  // A backend that never answers: the fetch ends with the client's time-out and a log line.
  const int failuresBefore = static_cast<int>(logText().count("Failed to get node list"));
  backend_->clearScripts();
  serveConfig();
  scriptAction("POST", "/v2/vpn/node/list", test::RouteScript::Action::Hang);
  test::BackendTest::timers_->shortened.push_back(HttpClientConfig().receiveTimeout);
  controller_->getData();
  ASSERT_TRUE(spinUntil([&] { return logText().count("Failed to get node list") > failuresBefore; }, 60s));
  EXPECT_EQ(controller_->nodeList().size(), shown);

  // The button still answers after all of it.
  pressConnect();
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::disconnected));
  EXPECT_EQ(page_->statusButton()->currentText(), "Start Connect");
}

}  // namespace
}  // namespace veltra
