// The connection service over the real core client and the stand-in core (in process, the
// privileged service absent) with the local backend.

#include "channel/clash_core_client.h"
#include "common/runtime_paths.h"
#include "di/service_registry.h"
#include "connect_steps.h"
#include "http_fixture.h"
#include "standin_core_client.h"
#include "services/config_transformer_service.h"
#include "services/core_engine.h"
#include "services/vpn_connection_service.h"
#include "ui/widgets/toast_host.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include "veltra/test/ports.h"
#include "veltra/test/ui_test_window.h"

namespace veltra {

// Lets gtest print a ConnectResult by its toString name in failure messages.
void PrintTo(ConnectResult r, std::ostream* os) { *os << toString(r).toStdString(); }

namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinFor;
using test::spinUntil;

// Each call returns a loopback port that is free at that moment; the fixture takes separate calls
// for the controller port and the proxy port.
quint16 freePort() { return veltra::test::freeLoopbackPort(); }

// Builds a VpnConnectionService over the real ClashCoreEngine with the test core library loaded in
// process. The availability check always ends with notInstalled, so TUN is never permitted here.
// Toasts and status changes are recorded for the tests to compare.
class VpnConnectionE2eTest : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(runtime_.isValid());
    // ClashCoreConst is reset and pointed at this test's temporary directory before anything reads
    // its paths, so the configuration and log of one test never land in another's directory.
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(runtime_.path());
    AppLogger::initAt(runtime_.filePath("log"));
    controllerPort_ = freePort();
    // The proxy port is kept as a string in the app data; each test gets its own free one.
    GlobalData::appDataForTesting().proxyPort = std::to_string(freePort());

    // preStartPause_ is read here, so a subclass must set it in its constructor, which runs before
    // SetUp.
    test::useStandinCoreWithoutService(STANDIN_CORE_PATH, preStartPause_);

    // Cleared first so no service registered by an earlier test is found; the connection service
    // then looks up this transformer.
    ServiceRegistry::clear();
    ServiceRegistry::put(std::make_shared<ConfigTransformerService>());
    VpnConnectionService::Deps d;
    d.core = std::make_shared<ClashCoreEngine>();
    // Counts each call and, while holdAvailability_ is set, waits in 10 ms sleeps, which parks a
    // connect at the TUN permission check until the test releases it.
    d.checkServiceAvailability = [this]() -> QCoro::Task<WindowsServiceAvailability> {
      ++availabilityChecks_;
      while (holdAvailability_) co_await QCoro::sleepFor(10ms);
      co_return WindowsServiceAvailability::notInstalled;
    };
    d.toast = [this](const QString& text, std::chrono::milliseconds duration) {
      toasts_.push_back({text, duration});
      // Every toast is recorded and also forwarded to the shared sink.
      ToastHost::sink()(text, duration);  // on the window of a test that shows one
    };
    // With the manual source, timers such as the kill-switch poll fire only when a test advances
    // it.
    d.timers = &timers_;
    service_ = std::make_unique<VpnConnectionService>(std::move(d));
    QObject::connect(service_.get(), &VpnConnectionService::statusChanged,
                     [this](ClashCoreStatus s) { statuses_.push_back(s); });
    // onInit starts the kill-switch refresh; waiting until its poll is scheduled, then clearing
    // the statuses, leaves each test only the statuses of its own steps.
    service_->onInit();
    ASSERT_TRUE(spinUntil([&] { return service_->killSwitchPollPending(); }));
    statuses_.clear();
  }

  // The disconnect's exceptions are swallowed so that onClose, the registry reset and the base
  // teardown still run; the short spin lets work in flight finish before the service is destroyed.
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

  // Serves one node configuration whose proxy password is the placeholder token, so a connect must
  // fetch the node credential; the controller listens on this test's own port. Entries in controls
  // go under "x-standin" for the test core, as "controller_hang" does below.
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
    // Clearing first makes this configuration the only one the route answers.
    backend_->clearScripts();
    script("POST", "/vpn/node/config/v5", 200, QByteArray::fromStdString(envelope.dump()));
  }

  ConnectResult connect() {
    VpnNode node;
    node.id = 103;
    node.level = 1;
    node.protocolType = std::string("hysteria2");
    // Node 103 at level 1 with the protocol choice of type 3; the connect is given up to 60 s.
    return runTask(service_->connect(node, Json::parse(R"({"type":3})")), 60s);
  }

  struct Toast {
    QString text;
    std::chrono::milliseconds duration;
  };

  QString logText() const {
    // The flush puts buffered lines into the file before it is read; an unreadable file gives an
    // empty text.
    AppLogger::flush();
    QFile file(runtime_.filePath("log/app.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  QTemporaryDir runtime_;
  std::chrono::milliseconds preStartPause_ = 10ms;
  quint16 controllerPort_ = 0;
  // The TUN permission check, the connect's first wait after the transform, can be held.
  bool holdAvailability_ = false;
  int availabilityChecks_ = 0;
  ManualTimerSource timers_{std::chrono::system_clock::now()};
  std::vector<Toast> toasts_;
  std::vector<ClashCoreStatus> statuses_;
  std::unique_ptr<VpnConnectionService> service_;
};

// Checks the whole path of one connect: the statuses (connecting twice, then connected), a single
// credential request, the controller address and secret, a disk configuration without the
// credential, and the telemetry of the attempt and its success.
TEST_F(VpnConnectionE2eTest, ConnectsWithTheNodeCredentialUploadsTelemetryAndDisconnects) {
  serveConfig(false);
  ASSERT_EQ(connect(), ConnectResult::connected);
  ASSERT_TRUE(spinUntil([&] { return !backend_->data().telemetryBatches().empty(); }));
  EXPECT_EQ(statuses_, (std::vector<ClashCoreStatus>{ClashCoreStatus::connecting, ClashCoreStatus::connecting,
                                                     ClashCoreStatus::connected}));
  EXPECT_TRUE(toasts_.empty());
  EXPECT_EQ(backend_->count("/v1/vpn/node/auth"), 1);
  // The core's controller answers where the configuration put it, behind this run's own
  // secret rather than the one the node configuration carries.
  EXPECT_EQ(ClashCoreClient::controllerBaseUri().port(), controllerPort_);
  const QString secret = ClashCoreClient::controllerSecret();
  // The secret is generated for this run, 32 characters long, and sent as a bearer token.
  EXPECT_EQ(secret.size(), 32);
  EXPECT_EQ(ClashCoreClient::controllerHeaders().value("Authorization"), "Bearer " + secret);
  // The disk copy never holds the credential.
  const QString password = QString::fromStdString(backend_->data().nodePassword(103));
  QFile disk(ClashCoreConst::configPath());
  ASSERT_TRUE(disk.open(QIODevice::ReadOnly));
  const QByteArray copy = disk.readAll();
  EXPECT_FALSE(copy.contains(password.toUtf8()));
  EXPECT_TRUE(copy.contains("VELTRA_NODE_AUTH_REDACTED"));
  // The first uploaded batch holds exactly the attempt and the success.
  const auto& events = backend_->data().telemetryBatches().front()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["eventType"], "connect_attempt");
  EXPECT_EQ(events[1]["eventType"], "connect_success");
  EXPECT_EQ(events[1]["protocol"], "hysteria2");

  // The in-process stop passes through disconnecting, so no disconnect event is recorded.
  runTask(service_->disconnect(), 20s);
  ASSERT_TRUE(spinUntil([&] { return statuses_.back() == ClashCoreStatus::disconnected; }));
  EXPECT_EQ(statuses_[statuses_.size() - 2], ClashCoreStatus::disconnecting);
  // Gives any disconnect upload time to arrive before the batch count is checked.
  spinFor(100ms);
  EXPECT_EQ(backend_->data().telemetryBatches().size(), 1u);
  // A second connect reuses the credential.
  ASSERT_EQ(connect(), ConnectResult::connected);
  // Still one credential request after two connects of the same node.
  EXPECT_EQ(backend_->count("/v1/vpn/node/auth"), 1);
}

// The configuration asks for TUN, but the availability check answers notInstalled: the connect
// still succeeds, one 5 s notice is shown, and the configuration on disk has TUN turned off.
TEST_F(VpnConnectionE2eTest, ATunConfigurationWithoutTheServiceRunsInSystemProxyMode) {
  serveConfig(true);
  ASSERT_EQ(connect(), ConnectResult::connected);
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0].text, QStringLiteral("TUN unavailable, switched to system proxy mode"));
  EXPECT_EQ(toasts_[0].duration, 5000ms);
  QFile disk(ClashCoreConst::configPath());
  ASSERT_TRUE(disk.open(QIODevice::ReadOnly));
  const Json written = Json::parse(disk.readAll().toStdString());
  EXPECT_EQ(written["tun"]["enable"], false);
}

// With the controller hanging, the core never reports ready; the connect fails with the generic 2
// s toast, ends in connectError, and its last telemetry event is connect_error.
TEST_F(VpnConnectionE2eTest, ACoreThatNeverBecomesReadyEndsWithFailedToStartVpn) {
  serveConfig(false, {{"controller_hang", true}});
  EXPECT_EQ(connect(), ConnectResult::failed);
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0].text, QStringLiteral("Failed to start VPN."));
  EXPECT_EQ(toasts_[0].duration, 2000ms);
  EXPECT_EQ(statuses_.back(), ClashCoreStatus::connectError);
  ASSERT_TRUE(spinUntil([&] { return !backend_->data().telemetryBatches().empty(); }));
  EXPECT_EQ(backend_->data().telemetryBatches().back()["events"].back()["eventType"], "connect_error");
}

// A start that cannot have its core library or its ports says why, in the user's language, on
// the window as the engine's toast.
TEST_F(VpnConnectionE2eTest, AStartWithoutItsLibraryOrItsPortsShowsWhyInTheUsersLanguage) {
  // The proxy port SetUp stored as a string, parsed back to compare with the toast.
  const auto proxyPort = static_cast<quint16>(std::stoi(GlobalData::appData().proxyPort));
  // Each case names the port another listener holds (0 for none), whether the real library is
  // loaded, and the expected text per language. %1 is replaced by the held port, wrapped in
  // Unicode directional isolate marks so the number keeps its own direction inside the Arabic
  // text. The library texts have no %1, so arg leaves them as they are.
  const struct {
    const char* what;
    quint16 held;  // held by another listener; 0: none
    bool library;
    const char* en;
    const char* ar;
  } cases[] = {
      {"proxy_port", proxyPort, true, "Port \u2068%1\u2069 is already in use by another program.",
       "المنفذ \u2068%1\u2069 مستخدم بالفعل من قِبل برنامج آخر."},
      {"controller_port", controllerPort_, true, "Port \u2068%1\u2069 is already in use by another program.",
       "المنفذ \u2068%1\u2069 مستخدم بالفعل من قِبل برنامج آخر."},
      {"library", 0, false, "The VPN core is missing or damaged. Please reinstall the app.",
       "نواة VPN مفقودة أو تالفة. يُرجى إعادة تثبيت التطبيق."},
  };
  serveConfig(false);
  // Languages outer, cases inner, so every case is checked in each language.
  for (const char* code : {"en", "ar"}) {
    test::useLanguage(QString::fromLatin1(code));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(code) + " " + c.what);
      // Listening on the held port makes the core's own bind on it fail; the server is destroyed
      // at the end of the iteration, which frees the port for the next case.
      QTcpServer holder;
      if (c.held != 0) {
        ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, c.held));
      }
      // The core is reloaded for each case, so only the library case loads from a path that does
      // not exist.
      test::useStandinCoreWithoutService(c.library ? STANDIN_CORE_PATH : "/nonexistent/libclash_ffi.so",
                                         preStartPause_);
      // The window receives the toast through the sink, so what the user sees is checked along
      // with what was recorded.
      test::UiTestWindow window;
      window.setContent(new QWidget);
      toasts_.clear();
      EXPECT_EQ(connect(), ConnectResult::failed);
      const QString expected = QString::fromUtf8(std::string_view(code) == "en" ? c.en : c.ar).arg(c.held);
      ASSERT_EQ(toasts_.size(), 1u);
      EXPECT_EQ(toasts_[0].text, expected);
      EXPECT_EQ(toasts_[0].duration, 2000ms);
      EXPECT_EQ(window.toasts().visibleTexts(), QStringList{expected});
      EXPECT_FALSE(
          test::saveScreenshot(&window, QStringLiteral("connect_failed_%1_%2").arg(c.what, code)).isEmpty());
    }
  }
  // Later tests expect English.
  test::useLanguage("en");
}

// Every node of the local backend, with the configuration the backend hands out for it (Clash
// and sing-box dialects, a node credential, TUN), connects and disconnects.
TEST_F(VpnConnectionE2eTest, EveryNodeOfTheLocalBackendConnects) {
  // Replaces the fixture's backend with one that needs no authentication and hands out this test's
  // controller address and a fresh mixed port, then points the client at it.
  localbackend::BackendOptions options;
  options.requireAuth = false;
  options.controllerAddress = "127.0.0.1:" + std::to_string(controllerPort_);
  options.mixedPort = freePort();
  backend_ = std::make_unique<localbackend::LocalBackend>(options);
  origin_ = backend_->addHttpsOrigin(tls_->cert, tls_->key).toString();
  useCandidates({origin_});
  GlobalData::appDataForTesting().token =
      backend_->data().issueGuestToken("e2e-premium", 1);  // the premium nodes too
  Json list = backend_->data().nodeList()["list"];
  ASSERT_GE(list.size(), 5u);
  // The sing-box nodes first: a controller address left by an earlier Clash configuration must
  // not be what makes them work.
  std::stable_partition(list.begin(), list.end(), [&](const Json& entry) {
    return backend_->data().nodeConfig(entry["id"].get<long long>()).contains("route");
  });
  for (const Json& entry : list) {
    VpnNode node;
    node.id = entry["id"].get<std::int64_t>();
    node.name = entry["name"].get<std::string>();
    node.level = entry["level"].get<std::int64_t>();
    node.protocolType = entry["protocolType"].get<std::string>();
    SCOPED_TRACE(*node.name + " (" + *node.protocolType + ")");
    statuses_.clear();
    // Protocol choice of type 0; on failure the application log is printed with the assertion.
    EXPECT_EQ(runTask(service_->connect(node, Json::parse(R"({"type":0})")), 60s), ConnectResult::connected)
        << logText().toStdString();
    EXPECT_EQ(ClashCoreClient::controllerBaseUri().port(), controllerPort_);
    EXPECT_TRUE(test::coreControllerAnswers(controllerPort_));
    runTask(service_->disconnect(), 20s);
    // Waits for the disconnected status before the next node, so each connect starts from a
    // stopped core.
    ASSERT_TRUE(
        spinUntil([&] { return !statuses_.empty() && statuses_.back() == ClashCoreStatus::disconnected; }));
  }
}

// ---- a stop or a second connect at each step of a connect

class OvertakenE2eTest : public VpnConnectionE2eTest {
 protected:
  // A 300 ms pause before each core start keeps the start long enough for a test to overtake it.
  OvertakenE2eTest() { preStartPause_ = 300ms; }

  // slowReady delays the core's readiness by 1500 ms; tun turns TUN on in the configuration.
  Json nodeConfig(quint16 controller, bool slowReady, bool tun = false) const {
    Json proxy = {{"name", "DE-103"},
                  {"type", "hysteria2"},
                  {"server", "127.0.0.1"},
                  {"port", 18388},
                  {"password", "VELTRA_NODE_AUTH_TOKEN"}};
    Json config = {{"mixed-port", 7890},
                   {"external-controller", "127.0.0.1:" + std::to_string(controller)},
                   {"secret", "secret"},
                   {"mode", "rule"},
                   {"proxies", Json::array({proxy})},
                   {"rules", Json::array({"MATCH,DIRECT"})}};
    if (slowReady) config["x-standin"] = {{"ready_delay_ms", 1500}};
    if (tun) config["tun"] = {{"enable", true}, {"stack", "system"}};
    return config;
  }
  // The first request of the route answers the first node, later ones the second.
  void serveTwo(const test::ConnectStep& step, quint16 secondController) {
    backend_->clearScripts();
    auto envelope = [](const Json& c) {
      return QByteArray::fromStdString(Json({{"code", 0}, {"msg", "ok"}, {"data", {{"config", c}}}}).dump());
    };
    // Answers only once (times = 1); every later request falls through to the second node's
    // configuration scripted below it.
    localbackend::RouteScript first;
    first.status = 200;
    // The first node uses this fixture's controller port, with slow readiness and TUN as the step
    // asks.
    first.body = envelope(nodeConfig(controllerPort_, step.readiness, step.afterTransform));
    first.times = 1;
    if (step.slowRoute && QLatin1String(step.slowRoute) == QLatin1String("/vpn/node/config/v5"))
      first.delayMs = 100;  // below the backend client's (shortened) receive time-out
    // Held at the kill switch, the first connect never asks for its configuration.
    const bool firstFetches =
        !(step.slowRoute && QLatin1String(step.slowRoute) == QLatin1String("/v1/killswitch/config"));
    if (firstFetches) backend_->script("POST", "/vpn/node/config/v5", first);
    // Later requests get the second node's configuration with its own controller port and no
    // delays.
    script("POST", "/vpn/node/config/v5", 200, envelope(nodeConfig(secondController, false)));
    // Any other slow route is delayed by 100 ms once, so the first connect is still waiting on it
    // when the test acts.
    if (step.slowRoute && QLatin1String(step.slowRoute) != QLatin1String("/vpn/node/config/v5")) {
      localbackend::RouteScript slow;
      slow.delayMs = 100;
      slow.times = 1;
      backend_->script("POST", step.slowRoute, slow);
    }
  }
  static VpnNode nodeOf(std::int64_t id) {
    VpnNode node;
    node.id = id;
    node.level = 1;
    node.protocolType = std::string("hysteria2");
    return node;
  }
  // Starts a connect of node 103 and returns once it is held at the step.
  void holdAt(const test::ConnectStep& step) {
    first_.reset();
    // The run counter and the availability-check count are captured before the connect starts, so
    // reached compares against the values of this step only.
    const test::ConnectHold hold{step, ClashCoreClient::inProcessRunCounter(), availabilityChecks_};
    // Steps after the transform park the connect at the TUN permission check.
    holdAvailability_ = step.afterTransform;
    // The lambda is invoked at once and takes this as a parameter rather than a capture: a
    // coroutine frame holds its parameters, while captures live in the temporary closure that is
    // gone after this statement.
    running_ = [](OvertakenE2eTest* self) -> QCoro::Task<> {
      const ConnectResult r = co_await self->service_->connect(nodeOf(103), Json::parse(R"({"type":3})"));
      self->first_ = r;
    }(this);
    ASSERT_TRUE(spinUntil(
        [&] {
          // Routes that are not slow contribute a count of 0.
          return hold.reached(step.slowRoute ? backend_->count(step.slowRoute) : 0, availabilityChecks_);
        },
        20s));
    // No result yet proves the connect is still held at the step rather than finished.
    EXPECT_FALSE(first_.has_value());
  }
  static bool controllerAnswers(quint16 port) { return test::coreControllerAnswers(port); }

  std::optional<ConnectResult> first_;
  // Keeps the first connect's task alive while the test acts on it.
  QCoro::Task<> running_;
};

// For each step, a stop during the held connect makes it end cancelled, and no core starts
// afterwards.
TEST_F(OvertakenE2eTest, AStopAtEachStepEndsDisconnectedWithNoCoreAnswering) {
  for (const test::ConnectStep& step : test::kConnectSteps) {
    SCOPED_TRACE(step.name);
    backend_->clearJournal();
    toasts_.clear();
    // The second configuration is never asked for here; it only gives the route a fallback answer.
    serveTwo(step, freePort());
    holdAt(step);
    // Counted after the hold, so a start the held step already made does not count against the
    // stop.
    const int runs = ClashCoreClient::inProcessRunCounter();
    runTask(service_->disconnect(), 20s);
    // Released only after the stop, so the parked connect resumes and finds itself cancelled.
    holdAvailability_ = false;
    ASSERT_TRUE(spinUntil([&] { return first_.has_value(); }, 20s));
    EXPECT_EQ(*first_, ConnectResult::cancelled);
    spinFor(1800ms);  // past the held core's own readiness delay: a late start would answer now
    EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), runs);  // nothing started after the stop
    // The first node's controller, which no core may serve after the stop.
    EXPECT_FALSE(controllerAnswers(controllerPort_));
    EXPECT_EQ(ClashCoreClient::currentStatus(), ClashCoreStatus::disconnected);
    ASSERT_FALSE(statuses_.empty());
    EXPECT_EQ(statuses_.back(), ClashCoreStatus::disconnected);
    EXPECT_TRUE(toasts_.empty());
  }
}

// For each step, a second connect of node 104 overtakes the held connect of node 103, which ends
// superseded, and only the second node's core runs.
TEST_F(OvertakenE2eTest, ASecondConnectAtEachStepEndsConnectedOnTheSecondNode) {
  for (const test::ConnectStep& step : test::kConnectSteps) {
    SCOPED_TRACE(step.name);
    backend_->clearJournal();
    toasts_.clear();
    const quint16 second = freePort();
    serveTwo(step, second);
    holdAt(step);
    holdAvailability_ = false;  // the older connect sees itself superseded when it resumes
    EXPECT_EQ(runTask(service_->connect(nodeOf(104), Json::parse(R"({"type":3})")), 60s),
              ConnectResult::connected);
    ASSERT_TRUE(spinUntil([&] { return first_.has_value(); }, 20s));
    EXPECT_EQ(*first_, ConnectResult::superseded);
    // Gives any late start of the first connect time to show before the controllers are checked.
    spinFor(300ms);
    EXPECT_EQ(ClashCoreClient::controllerBaseUri().port(), second);
    EXPECT_TRUE(controllerAnswers(second));
    EXPECT_FALSE(controllerAnswers(controllerPort_));  // one core: the second node's
    EXPECT_EQ(ClashCoreClient::currentStatus(), ClashCoreStatus::connected);
    EXPECT_EQ(statuses_.back(), ClashCoreStatus::connected);
    // The last configuration request was the second node's.
    EXPECT_EQ(backend_->requests("/vpn/node/config/v5").back().json()["id"], 104);
    EXPECT_TRUE(toasts_.empty());
    runTask(service_->disconnect(), 20s);
  }
}

}  // namespace
}  // namespace veltra
