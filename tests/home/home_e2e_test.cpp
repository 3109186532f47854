// A connect from the home screen through the real node controller, VpnConnectionService, the
// core client with the stand-in core (in process), the traffic monitor, the system-proxy
// service over a recorded registry and the local backend; on Xvfb when the test run has one.

#include "home_e2e_fixture.h"
#include "veltra/core/clash_ffi.h"
#include "veltra/platform/dynamic_library.h"
#include "veltra/test/small_disk.h"

#include "controller/common_controller.h"
#include "shell_fakes.h"
#include "ui/dialog/dialog_host.h"
#include "ui/ports/ports.h"
#include "ui/veltra_app.h"

#include <QLabel>
#include <QTcpServer>

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::HomeE2eTest;
using test::runTask;
using test::spinFor;
using test::spinUntil;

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
  EXPECT_FALSE(window_->toasts().visibleTexts().contains(S::of().theVpnConnectionHasEnded()));
}

// The core ends without a stop (the loaded stand-in is told to shut down behind the client's
// back): the engine publishes connectError, everything is put back and the user is told, in the
// interface's language; the button connects again.
TEST_F(HomeE2eTest, ACoreThatEndsOnItsOwnRestoresTheProxyStopsMonitoringAndSaysSo) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 0; }, 20s));
  auto& traffic = ServiceRegistry::find<TrafficMonitorService>();
  std::string error;
  platform::DynamicLibrary core = platform::DynamicLibrary::openAbsolute(STANDIN_CORE_PATH, &error);
  ASSERT_TRUE(core.isOpen()) << error;
  auto shutdown = reinterpret_cast<clash_shutdown_fn>(core.symbol(CLASH_FFI_SYMBOL_SHUTDOWN, &error));
  ASSERT_NE(shutdown, nullptr) << error;
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("ar")}) {
    SCOPED_TRACE(language.toStdString());
    test::useLanguage(language);
    window_->toasts().dismissAllToasts();
    pressConnect();
    ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
    ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
    ASSERT_TRUE(spinUntil([&] { return page_->trafficDisplay()->uploadText() != "0.0kb/s"; }, 20s));
    EXPECT_TRUE(traffic.isMonitoring());
    EXPECT_TRUE(traffic.isReporting());
    const QString ended = S::of().theVpnConnectionHasEnded();
    EXPECT_FALSE(window_->toasts().visibleTexts().contains(ended));

    shutdown();
    ASSERT_TRUE(waitStatus(ClashCoreStatus::connectError));
    expectEverythingRestored();
    ASSERT_TRUE(spinUntil([&] { return window_->toasts().visibleTexts().contains(ended); }, 10s))
        << window_->toasts().visibleTexts().join(" | ").toStdString();
    ProgressButton* button = page_->statusButton()->button();
    ASSERT_TRUE(spinUntil([&] { return button->childOpacity() > 0.99; }, 10s));
    test::saveScreenshot(window_.get(), "home_e2e_connection_ended_" + language);
  }
  test::useLanguage("en");

  // The button connects again.
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
}

// A node the backend refuses (the local backend's own answer: node 103 needs a premium account,
// which its guest has not) does not stay the selection, so the next connect, and the next start's
// auto-connect, use the node that connected last, or else the one chosen before.
TEST_F(HomeE2eTest, ANodeTheBackendRefusesDoesNotStaySelected) {
  backend_->clearScripts();
  GlobalData::appDataForTesting().userData.level = 0;
  ASSERT_TRUE(spinUntil([&] { return controller_->nodeList().size() == 5; }, 20s));
  const QString refusal = QStringLiteral("This node needs a premium membership");
  struct Case {
    const char* what;
    std::optional<std::int64_t> connectFirst;
    std::int64_t back;
  };
  const Case cases[] = {
      {"nothing connected yet: the node chosen before", std::nullopt, 101},
      {"after a connection: the node that connected", 102, 102},
  };
  ASSERT_EQ(controller_->selectNode()->id, 101);  // the list's first node
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    toasts_.clear();
    if (c.connectFirst) {
      controller_->selectVpnNode(nodeWithId(*c.connectFirst));
      ASSERT_TRUE(spinUntil(
          [&] {
            return controller_->vpnStatus() == ClashCoreStatus::connected &&
                   controller_->connectedNode() == nodeWithId(*c.connectFirst);
          },
          40s));
    }
    controller_->selectVpnNode(nodeWithId(103));
    EXPECT_EQ(controller_->selectNode()->id, 103);
    ASSERT_TRUE(waitStatus(ClashCoreStatus::connectError));
    ASSERT_TRUE(spinUntil([&] { return !toasts_.empty(); }, 10s));
    EXPECT_EQ(toasts_.front(), refusal);
    EXPECT_EQ(controller_->selectNode(), nodeWithId(c.back));
    EXPECT_EQ(GlobalData::appData().selectNode.id, c.back);  // what the next start connects
    EXPECT_TRUE(spinUntil([&] { return !ServiceRegistry::find<SystemProxyService>().isApplied(); }, 10s));

    pressConnect();
    ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
    EXPECT_EQ(controller_->connectedNode(), nodeWithId(c.back));
    ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
  }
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

// A system proxy that cannot be set, because the saved state is on a full disk (the user's values
// cannot be kept first) or because a write of the proxy values fails: the user's values stay, the
// user is told why, and the connection is not shown as up: the core is stopped.
TEST_F(HomeE2eTest, AConnectWhoseSystemProxyCannotBeSetIsStoppedAndSaysWhy) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 0; }, 20s));
  struct Case {
    const char* what;
    bool fullDisk;
    QString (S::*told)() const;
    const char* language;
  };
  const Case cases[] = {
      {"saved state on a full disk", true, &S::theSystemProxyWasNotSet, "en"},
      {"a proxy value that cannot be written", false, &S::theSystemProxyCouldNotBeTurnedOn, "en"},
      {"a proxy value that cannot be written, in Persian", false, &S::theSystemProxyCouldNotBeTurnedOn, "fa"},
  };
  auto& proxy = ServiceRegistry::find<SystemProxyService>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::useLanguage(c.language);
    const QString told = (S::of().*c.told)();
    window_->toasts().dismissAllToasts();
    std::optional<test::SmallDisk> disk;
    if (c.fullDisk) {
      disk.emplace(runtime_.filePath("full").toStdString());
      if (!disk->available()) {
        ADD_FAILURE() << "no small file system to fill here";
        continue;
      }
      PreferenceStore::setSharedDirectory(QString::fromStdString(disk->folder().string()));
      disk->fill();
    } else {
      std::lock_guard<std::mutex> lock(reg_.mutex);
      reg_.reg.refuseWrites = {"ProxyServer"};
    }
    const int logLinesBefore = [] {
      QFile log(AppLogger::currentFilePath());
      return log.open(QIODevice::ReadOnly)
                 ? static_cast<int>(log.readAll().count("Failed to apply system proxy"))
                 : 0;
    }();

    pressConnect();
    ASSERT_TRUE(spinUntil([&] { return window_->toasts().visibleTexts().contains(told); }, 20s))
        << window_->toasts().visibleTexts().join(" | ").toStdString();
    ASSERT_TRUE(waitStatus(ClashCoreStatus::disconnected));
    spinFor(300ms);  // nothing comes back to show it connected
    EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::disconnected);
    EXPECT_EQ(page_->statusButton()->currentText(), S::of().startConnect());
    if (!c.fullDisk) {
      ProgressButton* button = page_->statusButton()->button();
      ASSERT_TRUE(spinUntil([&] { return button->childOpacity() > 0.99; }, 10s));
      test::saveScreenshot(window_.get(), QStringLiteral("home_e2e_proxy_not_set_") + c.language);
    }
    EXPECT_FALSE(test::coreControllerAnswers(controllerPort_));
    EXPECT_FALSE(ServiceRegistry::find<TrafficMonitorService>().isMonitoring());
    EXPECT_FALSE(proxy.isApplied());
    ASSERT_TRUE(
        spinUntil([&] { return reg_.get("ProxyServer") == std::optional<std::string>("corp:3128"); }, 10s));
    EXPECT_EQ(reg_.get("ProxyEnable"), std::optional<std::string>("0"));
    QFile log(AppLogger::currentFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_GT(log.readAll().count("Failed to apply system proxy"), logLinesBefore);

    if (disk) {
      PreferenceStore::setSharedDirectory(prefsDir_.path());
    } else {
      std::lock_guard<std::mutex> lock(reg_.mutex);
      reg_.reg.refuseWrites.clear();
    }
  }
  test::useLanguage("en");
  // With the proxy settable again, a connect holds.
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
  spinFor(300ms);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connected);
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

// The application root over the real engine, started as with Auto Connect on: the window is the
// test's frame, hidden as after a start in the background unless a case shows it.
class AutoConnectStartE2eTest : public HomeE2eTest {
 protected:
  void SetUp() override {
    setUpEngine();
    Ports::reset();
    Ports::set<WindowFrame>(frame_);
    Ports::set<TrayPort>(tray_);
    GlobalData::appDataForTesting().autoConnect = true;
    GlobalData::appDataForTesting().userData.level = 0;
    backend_->clearScripts();  // the backend's own node configurations and refusals
  }
  void TearDown() override {
    app_.reset();
    test::useLanguage("en");
    HomeE2eTest::TearDown();
    Ports::reset();
  }

  void startApp(const QString& language) {
    GlobalData::appDataForTesting().currentLocale = language.toStdString();
    test::useLanguage(language);
    VeltraApp::Deps deps;
    deps.initServices = []() -> QCoro::Task<> { co_return; };  // registered by the fixture
    deps.createControllers = [this] {
      auto node = std::make_shared<NodeController>(std::make_shared<RegistryNodeServices>());
      controller_ = node.get();
      ControllerRegistry::put(node);
      CommonController::Deps common;
      common.workingFolder = runtime_.path();
      ControllerRegistry::put(std::make_shared<CommonController>(common));
    };
    deps.systemLanguage = [language] { return std::optional<QString>(language); };
    deps.exitApp = [] {};
    deps.trayIconPath = runtime_.filePath("app_icon.ico");
    app_ = std::make_unique<VeltraApp>(deps);
    app_->resize(500, 700);
    app_->start();
  }

  // The texts of the dialog on top of the window; empty when none is open.
  QStringList dialogTexts() const {
    QStringList texts;
    DialogHost* host = DialogHost::instance();
    if (host == nullptr || host->topRoute() == nullptr) return texts;
    for (QLabel* label : host->topRoute()->findChildren<QLabel*>()) texts << label->text();
    return texts;
  }

  std::shared_ptr<test::FakeWindowFrame> frame_ = std::make_shared<test::FakeWindowFrame>();
  std::shared_ptr<test::FakeTray> tray_ = std::make_shared<test::FakeTray>();
  std::unique_ptr<VeltraApp> app_;
};

// A failed auto-connect of a start in the background reaches the user: the window is shown with
// the failure's message (the backend's refusal of the node; the local proxy port held by another
// program). A window already on screen shows it as a toast only.
TEST_F(AutoConnectStartE2eTest, AFailedAutoConnectOfAHiddenStartShowsTheWindowWithWhy) {
  QTcpServer holder;
  struct Case {
    const char* what;
    std::int64_t node;
    bool portHeld;
    bool shownAlready;
    QString language;
  };
  const Case cases[] = {
      {"node refused by the backend", 103, false, false, "en"},
      {"proxy port held by another program", 101, true, false, "ar"},
      {"node refused, window on screen", 103, false, true, "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.portHeld) {
      ASSERT_TRUE(holder.isListening() || holder.listen(QHostAddress(QHostAddress::LocalHost), proxyPort_));
    } else {
      holder.close();
    }
    app_.reset();
    ControllerRegistry::clear();
    controller_ = nullptr;
    GlobalData::appDataForTesting().background = !c.shownAlready;
    frame_->calls.clear();
    frame_->visible = c.shownAlready;
    VpnNode saved;
    saved.id = c.node;
    GlobalData::appDataForTesting().selectNode = saved;

    startApp(c.language);
    ASSERT_TRUE(spinUntil([&] { return controller_ != nullptr && !controller_->firstLoad(); }, 20s));
    ASSERT_TRUE(waitStatus(ClashCoreStatus::connectError));
    const QString why = c.portHeld ? S::of().thePortIsInUse(proxyPort_)
                                   : QStringLiteral("This node needs a premium membership");
    if (c.shownAlready) {
      ASSERT_TRUE(spinUntil([&] { return ToastHost::instance()->visibleTexts().contains(why); }, 10s));
      spinFor(300ms);
      EXPECT_FALSE(frame_->calls.contains("show"));
      EXPECT_TRUE(dialogTexts().isEmpty()) << dialogTexts().join(" | ").toStdString();
      continue;
    }
    ASSERT_TRUE(spinUntil([&] { return frame_->calls.contains("show"); }, 10s))
        << frame_->calls.join(", ").toStdString();
    ASSERT_TRUE(spinUntil([&] { return dialogTexts().contains(why); }, 10s))
        << dialogTexts().join(" | ").toStdString();
    EXPECT_TRUE(dialogTexts().contains(S::of().connectFail())) << dialogTexts().join(" | ").toStdString();
    app_->show();
    test::saveScreenshot(app_.get(), QStringLiteral("auto_connect_failed_") + c.language);
  }
}

}  // namespace
}  // namespace veltra
