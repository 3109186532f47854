/*
 * Tests the connection service in three layers. Pure helpers come first: parsing the kill-switch
 * answer, normalising the protocol name, and detecting or turning off TUN in a configuration. Then
 * the whole connect runs against the local backend with a FakeCore, a scripted Windows service
 * availability and a manual timer source, checking toasts, statuses, requests, telemetry and the
 * node credential. The last layer holds a connect at each of its steps and checks that a stop, the
 * application's exit or a newer connect overtakes it cleanly.
 */
#include "di/service_registry.h"
#include "fake_core.h"
#include "generated/intl/messages_all.h"
#include "generated/l10n.h"
#include "http_fixture.h"
#include "services/config_transformer_service.h"
#include "services/vpn_connection_service.h"
#include "ui/app_main.h"

#include <QFile>

#include <string>
#include <vector>

namespace veltra {

// Lets gtest print a ConnectResult by its toString name.
void PrintTo(ConnectResult r, std::ostream* os) { *os << toString(r).toStdString(); }

namespace {

using namespace std::chrono_literals;
using test::FakeCore;
using test::runTask;
using test::spinFor;
using test::spinUntil;

// Expected toast texts in English, compared directly with the recorded toasts.
const QString kUnavailable = QStringLiteral("Service temporarily unavailable. Please try again later.");
const QString kFailed = QStringLiteral("Failed to start VPN.");
const QString kTunNotice = QStringLiteral("TUN unavailable, switched to system proxy mode");

// ---- pure parts

TEST(KillSwitchDecisionTest, ReadsTheAnswerAndFailsOpen) {
  // The answer body, then the expected legacy flag, poll seconds and notice.
  struct Case {
    const char* body;
    bool legacy;
    std::int64_t poll;
    const char* notice;
  };
  // From the table: useLegacyCore counts only as 1 or true. nextPollSeconds is truncated (45.9
  // gives 45) and capped at 86400 (90000 and 1e300 both give 86400). Below 30, negative, missing
  // or not a number, it becomes 300 (29 gives 300, 30 stays 30). A notice that is not a string is
  // dropped, and any answer that is not an object gives all defaults.
  const std::vector<Case> cases = {
      {R"({"useLegacyCore":1,"notice":"","nextPollSeconds":10})", true, 300, ""},
      {R"({"useLegacyCore":true,"reason":"r","notice":"Back soon","nextPollSeconds":30})", true, 30,
       "Back soon"},
      {R"({"useLegacyCore":0,"nextPollSeconds":29})", false, 300, ""},
      {R"({"useLegacyCore":0.0,"nextPollSeconds":45.9})", false, 45, ""},
      {R"({"useLegacyCore":"yes","notice":7,"nextPollSeconds":"60"})", false, 300, ""},
      {R"({"useLegacyCore":null,"nextPollSeconds":-5})", false, 300, ""},
      {R"({"nextPollSeconds":1e300})", false, 86400, ""},
      {R"({"nextPollSeconds":18446744073709551615})", false, 86400, ""},
      {R"({"nextPollSeconds":-9223372036854775808})", false, 300, ""},
      {R"({"nextPollSeconds":90000})", false, 86400, ""},
      {R"({})", false, 300, ""},
      {R"([true])", false, 300, ""},
      {R"("useLegacyCore")", false, 300, ""},
      {R"(null)", false, 300, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto d = KillSwitchDecision::fromJson(Json::parse(c.body));
    EXPECT_EQ(d.useLegacyCore(), c.legacy);
    EXPECT_EQ(d.nextPollSeconds(), c.poll);
    // The interval always equals the poll seconds as a duration.
    EXPECT_EQ(d.pollInterval(), std::chrono::seconds(c.poll));
    EXPECT_EQ(d.notice(), QString::fromUtf8(c.notice));
  }
}

TEST(WireProtocolTest, TrimsLowersAndDefaultsToAuto) {
  // No protocol, or only spaces, gives "auto"; otherwise it is trimmed and lowercased.
  EXPECT_EQ(VpnConnectionService::wireProtocol(std::nullopt), "auto");
  EXPECT_EQ(VpnConnectionService::wireProtocol(std::string("  ")), "auto");
  EXPECT_EQ(VpnConnectionService::wireProtocol(std::string(" Hysteria2 ")), "hysteria2");
}

TEST(TunConfigTest, OnlyATopLevelTunObjectCounts) {
  // Only a top-level "tun" object whose "enable" is the boolean true counts; a "tun" inbound or
  // text that is not JSON does not.
  EXPECT_TRUE(VpnConnectionService::_isTunEnabled(R"({"tun":{"enable":true}})"));
  EXPECT_FALSE(VpnConnectionService::_isTunEnabled(R"({"tun":{"enable":"true"}})"));
  EXPECT_FALSE(VpnConnectionService::_isTunEnabled(R"({"inbounds":[{"type":"tun"}],"route":{}})"));
  EXPECT_FALSE(VpnConnectionService::_isTunEnabled("not json"));
  // Turning TUN off keeps the other keys and the other tun fields, and prints with a two-space
  // indent.
  const QString off =
      VpnConnectionService::_disableTunConfig(R"({"a":1,"tun":{"enable":true,"stack":"system"}})");
  EXPECT_EQ(off.toStdString(),
            "{\n  \"a\": 1,\n  \"tun\": {\n    \"enable\": false,\n    \"stack\": \"system\"\n  }\n}");
  // An array or unparsable text comes back exactly as given.
  EXPECT_EQ(VpnConnectionService::_disableTunConfig("[1]"), "[1]");
  EXPECT_EQ(VpnConnectionService::_disableTunConfig("{bad"), "{bad");
}

// ---- against the local backend

struct Toast {
  // Defaulted equality lets whole toast lists be compared; PrintTo shows text and duration in
  // failures.
  QString text;
  std::chrono::milliseconds duration;
  bool operator==(const Toast&) const = default;
};
void PrintTo(const Toast& t, std::ostream* os) {
  *os << '"' << t.text.toStdString() << "\" " << t.duration.count() << "ms";
}

// The service is not built in SetUp: makeService lets a test script the backend, the core's
// results and the availability before onInit runs.
class VpnConnectionTest : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    AppLogger::initAt(logDir_.path());
    ServiceRegistry::clear();
    ServiceRegistry::put(std::make_shared<ConfigTransformerService>());
    core_ = std::make_shared<FakeCore>();
  }
  void TearDown() override {
    if (service_) {
      // Disconnected first, so no status emitted while closing reaches statuses_.
      QObject::disconnect(service_.get(), nullptr, nullptr, nullptr);
      service_->onClose();
      // Lets telemetry uploads in flight finish before the service is destroyed.
      spinFor(50ms);  // uploads in flight
    }
    service_.reset();
    ServiceRegistry::clear();
    BackendTest::TearDown();
  }

  void makeService() {
    VpnConnectionService::Deps d;
    d.core = core_;
    // Records that it was asked, yields turns while holdAvailability_ is set, and returns
    // availability_ as it stands when it resumes, so a test can change it while the check is held.
    d.checkServiceAvailability = [this]() -> QCoro::Task<WindowsServiceAvailability> {
      availabilityAsked_ = true;
      while (holdAvailability_) co_await FakeCore::nextTurn();
      co_return availability_;
    };
    d.toast = [this](const QString& text, std::chrono::milliseconds duration) {
      toasts_.push_back({text, duration});
    };
    d.timers = &timers_;
    // The TUN notice is fixed to kTunNotice here, except where a test expects the reason another
    // user's core gives.
    d.localizedTunNotice = []() -> std::optional<QString> { return kTunNotice; };
    service_ = std::make_unique<VpnConnectionService>(std::move(d));
    QObject::connect(service_.get(), &VpnConnectionService::statusChanged,
                     [this](ClashCoreStatus s) { statuses_.push_back(s); });
    service_->onInit();
    // The start-up refresh of the kill switch.
    ASSERT_TRUE(spinUntil(
        [&] { return backend_->count("/v1/killswitch/config") == 1 && service_->killSwitchPollPending(); }));
    // Only the requests a test makes itself are counted after this.
    backend_->clearJournal();
    statuses_.clear();
  }

  static VpnNode node(std::int64_t id, const char* protocol, std::int64_t level = 0) {
    VpnNode n;
    n.id = id;
    n.protocolType = std::string(protocol);
    n.level = level;
    return n;
  }
  // Type 2, which the configuration request must carry.
  static Json protocolChoice() { return Json::parse(R"({"type":2,"title":"Trojan"})"); }

  // Each connect is given up to 20 s.
  ConnectResult connect(const VpnNode& n) { return runTask(service_->connect(n, protocolChoice()), 20s); }

  // The node-configuration route answers this configuration.
  void serveConfig(const Json& config) {
    Json envelope = {{"code", 0}, {"msg", "ok"}, {"data", {{"config", config}}}};
    script("POST", "/vpn/node/config/v5", 200, QByteArray::fromStdString(envelope.dump()));
  }
  // placeholder chooses between the token that needs a node credential and a fixed password that
  // needs none.
  Json clashConfig(bool tun, bool placeholder) const {
    Json proxy = {{"name", "DE-103"},
                  {"type", "hysteria2"},
                  {"server", "127.0.0.1"},
                  {"port", 18388},
                  {"password", placeholder ? "VELTRA_NODE_AUTH_TOKEN" : "fixed"}};
    Json c = {{"mixed-port", 7890},
              {"external-controller", "127.0.0.1:9090"},
              {"proxies", Json::array({proxy})},
              {"rules", Json::array({"MATCH,DIRECT"})}};
    if (tun) c["tun"] = {{"enable", true}, {"stack", "system"}};
    return c;
  }
  static bool tunOn(const QString& config) { return VpnConnectionService::_isTunEnabled(config); }

  QString logText() const {
    // Reads the logger's current file; empty when it cannot be opened.
    QFile f(AppLogger::currentFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Keys in the order the Json type iterates them; the checks below compare them against the
  // expected order of the request bodies.
  std::vector<std::string> keysOf(const Json& j) const {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }
  // All event types across every uploaded batch, in upload order.
  std::vector<std::string> telemetryEvents() const {
    std::vector<std::string> out;
    for (const auto& batch : backend_->data().telemetryBatches()) {
      for (const auto& e : batch["events"]) out.push_back(e["eventType"].get<std::string>());
    }
    return out;
  }

  QTemporaryDir logDir_;
  std::shared_ptr<FakeCore> core_;
  ManualTimerSource timers_{std::chrono::system_clock::now()};
  // What the availability check answers, notInstalled unless a test changes it.
  WindowsServiceAvailability availability_ = WindowsServiceAvailability::notInstalled;
  bool holdAvailability_ = false;
  bool availabilityAsked_ = false;
  std::vector<Toast> toasts_;
  std::vector<ClashCoreStatus> statuses_;
  std::unique_ptr<VpnConnectionService> service_;
};

TEST_F(VpnConnectionTest, AConnectWithTheKillSwitchOffReachesConnectedAndUploadsTelemetry) {
  makeService();
  // " Trojan " is trimmed and lowercased to "trojan" before it reaches the core and the
  // kill-switch request.
  ASSERT_EQ(connect(node(101, " Trojan ")), ConnectResult::connected);
  ASSERT_TRUE(
      spinUntil([&] { return statuses_.size() >= 3 && !backend_->data().telemetryBatches().empty(); }));
  EXPECT_EQ(statuses_, (std::vector<ClashCoreStatus>{ClashCoreStatus::connecting, ClashCoreStatus::connecting,
                                                     ClashCoreStatus::connected}));
  EXPECT_TRUE(toasts_.empty());
  EXPECT_EQ(core_->activeProtocol, "trojan");
  // The fixed password has no placeholder, so nothing is injected and no credential is requested.
  EXPECT_EQ(core_->injectedPassword, "");
  ASSERT_EQ(core_->starts.size(), 1u);
  EXPECT_FALSE(tunOn(core_->starts[0]));
  // The configuration the backend handed out for node 101 was started, rewritten for this machine.
  EXPECT_TRUE(core_->starts[0].contains(QString::fromStdString(backend_->data().nodePassword(101))));

  const auto kill = backend_->requests("/v1/killswitch/config");
  ASSERT_EQ(kill.size(), 1u);
  // The kill-switch request carries exactly these three keys, in this order.
  EXPECT_EQ(keysOf(kill[0].json()), (std::vector<std::string>{"protocol", "clientVersion", "platform"}));
  EXPECT_EQ(kill[0].json()["protocol"], "trojan");
  EXPECT_EQ(kill[0].json()["platform"], "windows");
  EXPECT_EQ(kill[0].json()["clientVersion"], VELTRA_TEST_APP_VERSION);
  const auto cfg = backend_->requests("/vpn/node/config/v5");
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(keysOf(cfg[0].json()), (std::vector<std::string>{"id", "level", "appType", "osType", "type",
                                                             "clientVersion", "configVersion", "version"}));
  EXPECT_EQ(cfg[0].json()["id"], 101);
  // The type comes from the protocol choice; configVersion is 5 for this route.
  EXPECT_EQ(cfg[0].json()["type"], 2);
  EXPECT_EQ(cfg[0].json()["configVersion"], 5);
  EXPECT_EQ(cfg[0].json()["clientVersion"], VELTRA_TEST_APP_VERSION);
  EXPECT_EQ(backend_->count("/v1/vpn/node/auth"), 0);

  EXPECT_EQ(telemetryEvents(), (std::vector<std::string>{"connect_attempt", "connect_success"}));
  const Json batch = backend_->data().telemetryBatches().front();
  EXPECT_EQ(keysOf(batch),
            (std::vector<std::string>{"deviceId", "platform", "sessionId", "reportedAt", "events"}));
  EXPECT_EQ(batch["events"][0]["nodeId"], 101);
  EXPECT_EQ(batch["events"][0]["protocol"], "trojan");

  // A core fault while connected is recorded and uploaded at once.
  core_->fault("core.died");
  ASSERT_TRUE(spinUntil([&] { return backend_->data().telemetryBatches().size() == 2; }));
  // The fault is uploaded in its own second batch, carrying the core's error code.
  EXPECT_EQ(backend_->data().telemetryBatches()[1]["events"][0]["errorCode"], "core.died");
  // A disconnect relays the core's status and uploads the disconnect.
  runTask(service_->disconnect());
  ASSERT_TRUE(spinUntil([&] { return backend_->data().telemetryBatches().size() == 3; }));
  EXPECT_EQ(statuses_.back(), ClashCoreStatus::disconnected);
  EXPECT_EQ(telemetryEvents().back(), "disconnect");
}

TEST_F(VpnConnectionTest, AFirstRunsTelemetryCarriesTheDeviceIdTheAccountLearntAfterTheServiceStarted) {
  // A first run: the service starts before the account controller has read the device.
  GlobalData::appDataForTesting().userDevice.uuid.reset();
  makeService();
  // Set after the service started, yet the batch carries it: the device id is read when the
  // telemetry is sent, not when the service was built.
  GlobalData::appDataForTesting().userDevice.uuid = "machine-4711";
  ASSERT_EQ(connect(node(101, "trojan")), ConnectResult::connected);
  ASSERT_TRUE(spinUntil([&] { return !backend_->data().telemetryBatches().empty(); }));
  EXPECT_EQ(backend_->data().telemetryBatches().front()["deviceId"], "machine-4711");
}

TEST_F(VpnConnectionTest, TheKillSwitchRefusesWithTheServersNoticeFor5sAndItsPollFollowsTheAnswer) {
  // The answer refuses the connect with an empty notice and a poll interval below the floor.
  backend_->data().killSwitch =
      Json::parse(R"({"useLegacyCore":1,"reason":"maintenance","notice":"","nextPollSeconds":10})");
  makeService();
  // The refusal comes before any status, core start, configuration fetch or telemetry.
  EXPECT_EQ(connect(node(101, "trojan")), ConnectResult::refused);
  spinFor(30ms);
  // An empty notice gives the generic unavailable text, shown for 5 s.
  EXPECT_EQ(toasts_, (std::vector<Toast>{{kUnavailable, 5000ms}}));
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(core_->starts.empty());
  EXPECT_EQ(backend_->count("/vpn/node/config/v5"), 0);
  EXPECT_TRUE(logText().contains("[VPN] connect blocked by kill-switch: maintenance"));
  EXPECT_TRUE(backend_->data().telemetryBatches().empty());

  // "nextPollSeconds" 10 is below the floor: the next poll comes after 300 s, with no protocol.
  backend_->clearJournal();
  // 299 s is one second short of the 300 s interval, so no poll is due yet.
  timers_.advance(299s);
  spinFor(30ms);
  EXPECT_EQ(backend_->count("/v1/killswitch/config"), 0);
  backend_->data().killSwitch =
      Json::parse(R"({"useLegacyCore":true,"notice":"Back at noon","nextPollSeconds":30})");
  // At 300 s the poll fires and picks up the new answer.
  timers_.advance(1s);
  ASSERT_TRUE(spinUntil(
      [&] { return backend_->count("/v1/killswitch/config") == 1 && service_->killSwitchPollPending(); }));
  // A scheduled poll is tied to no connect, so its protocol is empty.
  EXPECT_EQ(backend_->requests("/v1/killswitch/config")[0].json()["protocol"], "");
  // 30 is at the floor and is kept.
  EXPECT_EQ(service_->killSwitchDecision().nextPollSeconds(), 30);
  EXPECT_EQ(connect(node(101, "trojan")), ConnectResult::refused);
  // A non-empty notice replaces the generic text and is kept as the last failure text.
  EXPECT_EQ(toasts_.back(), (Toast{QStringLiteral("Back at noon"), 5000ms}));
  EXPECT_EQ(service_->lastFailureText(), "Back at noon");

  // Turned off: the connect goes through; turned on again while connected, the connection stays.
  backend_->data().killSwitch = Json::parse(R"({"useLegacyCore":false})");
  ASSERT_EQ(connect(node(101, "trojan")), ConnectResult::connected);
  backend_->data().killSwitch = Json::parse(R"({"useLegacyCore":true,"nextPollSeconds":30})");
  backend_->clearJournal();
  // The last answer, fetched by the connect, had no nextPollSeconds, so the poll is due 300 s
  // later.
  timers_.advance(300s);
  ASSERT_TRUE(spinUntil([&] {
    return backend_->count("/v1/killswitch/config") == 1 && service_->killSwitchDecision().useLegacyCore();
  }));
  spinFor(30ms);
  // A poll that turns the kill switch on leaves a running connection alone: the core was never
  // stopped.
  EXPECT_EQ(core_->stops, 0);
  EXPECT_EQ(connect(node(101, "trojan")), ConnectResult::refused);
  // The new connect is refused before starting, so the only start is still the earlier one.
  EXPECT_EQ(core_->starts.size(), 1u);
}

TEST_F(VpnConnectionTest, KillSwitchAnswersOfTheWrongShapeOrNoAnswerAllowTheConnect) {
  makeService();
  // A non-object, a bare string, a server error and a string "true" all fail open with the default
  // decision.
  const std::vector<std::pair<int, QByteArray>> answers = {{200, R"(["useLegacyCore"])"},
                                                           {200, R"("on")"},
                                                           {500, R"({"msg":"down"})"},
                                                           {200, R"({"useLegacyCore":"true"})"}};
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(body.toStdString());
    backend_->clearScripts();
    script("POST", "/v1/killswitch/config", status, body);
    EXPECT_EQ(connect(node(101, "trojan")), ConnectResult::connected);
    EXPECT_FALSE(service_->killSwitchDecision().useLegacyCore());
    EXPECT_EQ(service_->killSwitchDecision().nextPollSeconds(), 300);
  }
  backend_->clearScripts();
  // A connection reset on the route also fails open, and says so in the log.
  scriptAction("POST", "/v1/killswitch/config", localbackend::RouteScript::Action::Reset);
  EXPECT_EQ(connect(node(101, "trojan")), ConnectResult::connected);
  EXPECT_TRUE(logText().contains("kill-switch fetch failed (fail-open, keep new core)"));
}

TEST_F(VpnConnectionTest, ATunConfigurationWithNoServiceStartsOnceWithTunOffAndShowsTheNotice) {
  serveConfig(clashConfig(true, false));
  makeService();
  ASSERT_EQ(connect(node(105, "trojan", 1)), ConnectResult::connected);
  ASSERT_EQ(core_->starts.size(), 1u);
  // The single start keeps the "tun" key but with enable false, and the one toast is the notice.
  EXPECT_FALSE(tunOn(core_->starts[0]));
  EXPECT_TRUE(Json::parse(core_->starts[0].toStdString()).contains("tun"));
  EXPECT_EQ(toasts_, (std::vector<Toast>{{kTunNotice, 5000ms}}));
  const QString log = logText();
  EXPECT_TRUE(
      log.contains("Windows TUN unavailable (service status: WindowsServiceAvailability.notInstalled), "
                   "fallback to system proxy mode"));
  EXPECT_TRUE(log.contains("TUN permission denied, fallback to system proxy mode"));
  EXPECT_TRUE(log.contains("VPN started in fallback mode (system proxy)"));
}

TEST_F(VpnConnectionTest, AFailingTunStartIsRetriedOnceWithoutTun) {
  serveConfig(clashConfig(true, false));
  availability_ = WindowsServiceAvailability::available;
  // The TUN start fails and the retry without TUN is ready.
  core_->results = {{CoreStartResult::failed}, {CoreStartResult::ready}};
  makeService();
  ASSERT_EQ(connect(node(105, "trojan", 1)), ConnectResult::connected);
  ASSERT_EQ(core_->starts.size(), 2u);
  EXPECT_TRUE(tunOn(core_->starts[0]));
  EXPECT_FALSE(tunOn(core_->starts[1]));
  EXPECT_EQ(toasts_, (std::vector<Toast>{{kTunNotice, 5000ms}}));
  EXPECT_TRUE(logText().contains("TUN start failed, fallback to system proxy mode"));
  // After the fallback the system proxy carries the traffic, not TUN.
  EXPECT_FALSE(service_->routesThroughTun());  // the system proxy carries the fallback's traffic

  // The TUN start itself comes up in the service: the traffic goes through TUN until a
  // disconnect. Had the core client put the core in this process instead, it would not.
  for (const bool inService : {true, false}) {
    SCOPED_TRACE(inService ? "in the service" : "in this process");
    // A single ready result: TUN starts at once, and inService decides where the core ran.
    core_->results = {{CoreStartResult::ready}};
    core_->inService = inService;
    ASSERT_EQ(connect(node(105, "trojan", 1)), ConnectResult::connected);
    EXPECT_TRUE(tunOn(core_->starts.back()));
    EXPECT_EQ(service_->routesThroughTun(), inService);
    runTask(service_->disconnect(), 20s);
    EXPECT_FALSE(service_->routesThroughTun());
  }

  // Both starts failing: one retry, then "Failed to start VPN.".
  toasts_.clear();
  // Two more starts after the 2 of the fallback and 1 for each inService case: 2 + 1 + 1 + 2 gives
  // 6.
  core_->results = {{CoreStartResult::failed}, {CoreStartResult::failed}};
  EXPECT_EQ(connect(node(105, "trojan", 1)), ConnectResult::failed);
  EXPECT_EQ(core_->starts.size(), 6u);
  EXPECT_EQ(toasts_, (std::vector<Toast>{{kFailed, 2000ms}}));
}

TEST_F(VpnConnectionTest, ATunConnectWhileAnotherUsersCoreHoldsTheServiceSaysWhyInTheUsersLanguage) {
  serveConfig(clashConfig(true, false));
  availability_ = WindowsServiceAvailability::available;
  // The two outcomes report a start whose service core belongs to another user.
  CoreStartOutcome heldReady{CoreStartResult::ready};
  heldReady.serviceCoreOfAnotherUser = true;
  CoreStartOutcome heldFailed{CoreStartResult::failed};
  heldFailed.serviceCoreOfAnotherUser = true;
  struct Case {
    const char* code;
    std::deque<CoreStartOutcome> outcomes;
    std::vector<Toast> toasts;
  };
  // Where another user's core holds the service, the connect falls back to a start without TUN,
  // whether the first start reported ready or failed, and gives the reason in the loaded language.
  // A single plain ready start shows nothing and keeps TUN.
  const Case cases[] = {
      {"en",
       {heldReady, heldReady},
       {{QStringLiteral("TUN is in use by another user of this computer, switched to system proxy mode"),
         5000ms}}},
      {"de",
       {heldFailed, heldReady},
       {{QStringLiteral(
             "TUN wird von einem anderen Benutzer dieses Computers verwendet, auf System-Proxy-Modus "
             "umgeschaltet"),
         5000ms}}},
      {"fa",
       {heldReady, heldReady},
       {{QStringLiteral("کاربر دیگری از این رایانه "
                        "از TUN استفاده می‌کند، "
                        "به حالت پروکسی سیستم تغییر کرد"),
         5000ms}}},
      // The service ran the core: nothing to say.
      {"en", {CoreStartOutcome{CoreStartResult::ready}}, {}},
  };
  makeService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The translations are reset and loaded again for each case's language.
    intl::resetForTesting();
    S::load(LocaleTag{c.code, std::nullopt, std::nullopt});
    toasts_.clear();
    core_->starts.clear();
    core_->results = c.outcomes;
    EXPECT_EQ(connect(node(105, "trojan", 1)), ConnectResult::connected);
    EXPECT_EQ(toasts_, c.toasts);
    // Where another user's core holds the service, the core that runs is the one without TUN.
    ASSERT_EQ(core_->starts.size(), c.outcomes.size());
    // TUN stays on in the last start only where no toast was shown.
    EXPECT_EQ(VpnConnectionService::_isTunEnabled(core_->starts.back()), c.toasts.empty());
  }
  intl::resetForTesting();
}

TEST_F(VpnConnectionTest, ANonTunFailureEndsWithFailedToStartVpnAndNoSecondStart) {
  // With TUN off in the configuration, a failed start gets no retry.
  core_->results = {{CoreStartResult::failed}};
  makeService();
  EXPECT_EQ(connect(node(101, "trojan")), ConnectResult::failed);
  EXPECT_EQ(core_->starts.size(), 1u);
  EXPECT_EQ(toasts_, (std::vector<Toast>{{kFailed, 2000ms}}));
  ASSERT_TRUE(spinUntil([&] { return !backend_->data().telemetryBatches().empty(); }));
  EXPECT_EQ(telemetryEvents(), (std::vector<std::string>{"connect_attempt", "connect_error"}));
}

TEST_F(VpnConnectionTest, AFailedStartShowsTheReasonTheEngineGaveInTheUsersLanguage) {
  // Each failure kind has its own text; the port outcome carries 7890, shown between directional
  // isolate marks, and an outcome without a kind gives the generic text.
  const CoreStartOutcome library{CoreStartResult::failed, CoreStartFailureKind::coreLibraryUnavailable};
  const CoreStartOutcome port{CoreStartResult::failed, CoreStartFailureKind::portInUse, 7890};
  const CoreStartOutcome unknown{CoreStartResult::failed};
  const struct {
    const char* code;
    CoreStartOutcome outcome;
    QString toast;
  } cases[] = {
      {"en", library, QStringLiteral("The VPN core is missing or damaged. Please reinstall the app.")},
      {"en", port, QStringLiteral("Port \u20687890\u2069 is already in use by another program.")},
      {"en", unknown, kFailed},
      {"ar", library, QStringLiteral("نواة VPN مفقودة أو تالفة. يُرجى إعادة تثبيت التطبيق.")},
      {"ar", port, QStringLiteral("المنفذ \u20687890\u2069 مستخدم بالفعل من قِبل برنامج آخر.")},
      {"ar", unknown, kFailed},
  };
  makeService();
  // Without TUN the single start gives the reason. With TUN the first start fails without a reason
  // and the fallback's reason is the one shown, after two starts.
  for (const bool tun : {false, true}) {
    backend_->clearScripts();
    serveConfig(clashConfig(tun, false));
    availability_ = tun ? WindowsServiceAvailability::available : WindowsServiceAvailability::notInstalled;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.code) + " " + toString(c.outcome.failure).toStdString() +
                   (tun ? " tun" : ""));
      intl::resetForTesting();
      S::load(LocaleTag{c.code, std::nullopt, std::nullopt});
      toasts_.clear();
      // With TUN the first start fails for its own reason and the fallback's reason is shown.
      core_->results =
          tun ? std::deque<CoreStartOutcome>{unknown, c.outcome} : std::deque<CoreStartOutcome>{c.outcome};
      const std::size_t before = core_->starts.size();
      EXPECT_EQ(connect(node(105, "trojan", 1)), ConnectResult::failed);
      EXPECT_EQ(core_->starts.size() - before, tun ? 2u : 1u);
      EXPECT_EQ(toasts_, (std::vector<Toast>{{c.toast, 2000ms}}));
    }
  }
  intl::resetForTesting();
}

TEST_F(VpnConnectionTest, TheCredentialIsFetchedOnceAndReusedUntilItNearsExpiry) {
  serveConfig(clashConfig(false, true));
  makeService();
  const QString password = QString::fromStdString(backend_->data().nodePassword(103));
  ASSERT_EQ(connect(node(103, "hysteria2", 1)), ConnectResult::connected);
  ASSERT_EQ(connect(node(103, "hysteria2", 1)), ConnectResult::connected);
  EXPECT_EQ(backend_->count("/v1/vpn/node/auth"), 1);
  // The credential request body carries only the node id.
  EXPECT_EQ(backend_->requests("/v1/vpn/node/auth")[0].json().dump(), R"({"nodeId":103})");
  ASSERT_EQ(core_->starts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The placeholder is replaced by the credential in each started configuration, and the
    // credential is also handed to the core.
    EXPECT_TRUE(core_->starts[i].contains(password));
    EXPECT_FALSE(core_->starts[i].contains("VELTRA_NODE_AUTH_TOKEN"));
    EXPECT_EQ(core_->passwords[i], password);
  }
  EXPECT_EQ(core_->injectedPassword, password);
  // The credential is never written to the log.
  EXPECT_FALSE(logText().contains(password));
  // The backend's credential lasts an hour; within five minutes of its end it is fetched anew.
  timers_.advance(55min + 1s);
  ASSERT_EQ(connect(node(103, "hysteria2", 1)), ConnectResult::connected);
  EXPECT_EQ(backend_->count("/v1/vpn/node/auth"), 2);
}

TEST_F(VpnConnectionTest, APlaceholderWithoutACredentialFailsInsteadOfConnecting) {
  serveConfig(clashConfig(false, true));
  makeService();
  // An empty password, an array, a password that is an object, and a server error all count as no
  // credential.
  const std::vector<std::pair<int, QByteArray>> answers = {{200, R"({"code":0,"password":""})"},
                                                           {200, R"([1,2])"},
                                                           {200, R"({"password":{"x":1}})"},
                                                           {500, R"({"msg":"no"})"}};
  int stops = 0;
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(body.toStdString());
    backend_->clearScripts();
    serveConfig(clashConfig(false, true));
    script("POST", "/v1/vpn/node/auth", status, body);
    toasts_.clear();
    EXPECT_EQ(connect(node(103, "hysteria2", 1)), ConnectResult::failed);
    EXPECT_TRUE(core_->starts.empty());
    EXPECT_EQ(toasts_, (std::vector<Toast>{{kFailed, 2000ms}}));
    // Each failure ends the connecting state with one stop of the core.
    EXPECT_EQ(core_->stops, ++stops);  // the connecting state is ended
  }
  EXPECT_TRUE(logText().contains("node auth unavailable for node 103"));
  // A node without an id asks for no credential at all.
  VpnNode noId = node(0, "hysteria2");
  noId.id.reset();
  backend_->clearJournal();
  EXPECT_EQ(connect(noId), ConnectResult::failed);
  EXPECT_EQ(backend_->count("/v1/vpn/node/auth"), 0);
  EXPECT_EQ(backend_->requests("/vpn/node/config/v5")[0].json()["id"], nullptr);
}

// A connect never fails to its caller; it says how it ended, and keeps what it told the user for
// whoever shows the window. Only the backend's own refusal of the node's configuration is told
// apart from the other failures, so the selection need not stay on that node.
TEST_F(VpnConnectionTest, AConnectNeverFailsToItsCallerAndSaysHowItEnded) {
  makeService();
  // A node configuration of the wrong shape, and a stop that fails on the error path.
  script("POST", "/vpn/node/config/v5", 200, R"({"code":0,"data":"not a config"})");
  // The failed stop on the error path is only logged; the connect still reports failed with the
  // configuration error.
  core_->stopFailure = "service stop refused";
  EXPECT_EQ(connect(node(101, "trojan")), ConnectResult::failed);
  EXPECT_EQ(toasts_, (std::vector<Toast>{{QStringLiteral("Invalid node config response"), 2000ms}}));
  EXPECT_EQ(service_->lastFailureText(), "Invalid node config response");
  EXPECT_TRUE(logText().contains("[VPN] Failed to start VPN: Invalid node config response"));
  EXPECT_TRUE(logText().contains("disconnect after a failed start failed: service stop refused"));
  core_->stopFailure.reset();

  struct Case {
    const char* what;
    int status;
    QByteArray body;
    std::optional<std::string> startFailure;
    ConnectResult result;
    QString told;
  };
  // A code other than 0 in a successful reply is the backend refusing the node and gives
  // nodeRefused with its message. A server error gives failed with its msg. An exception from the
  // core's start gives failed with the exception's text.
  const Case cases[] = {
      {"the backend refuses the node", 200,
       R"({"code":2,"msg":"This node needs a premium membership","data":null})", std::nullopt,
       ConnectResult::nodeRefused, QStringLiteral("This node needs a premium membership")},
      {"the backend fails", 500, R"({"msg":"down"})", std::nullopt, ConnectResult::failed,
       QStringLiteral("down")},
      {"a failure escapes the core's start",
       0,
       {},
       std::string("Exception: service start failed"),
       ConnectResult::failed,
       QStringLiteral("Exception: service start failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->clearScripts();
    toasts_.clear();
    if (c.startFailure) {
      serveConfig(clashConfig(false, false));
    } else {
      // Cases without a start failure script the configuration route directly, replacing the
      // default answer.
      script("POST", "/vpn/node/config/v5", c.status, c.body);
    }
    core_->startFailure = c.startFailure;
    EXPECT_EQ(connect(node(103, "hysteria2")), c.result);
    EXPECT_EQ(toasts_, (std::vector<Toast>{{c.told, 2000ms}}));
    EXPECT_EQ(service_->lastFailureText(), c.told);
  }
  // A connect that connects leaves nothing to tell.
  core_->startFailure.reset();
  // A successful connect clears the text kept from the failure before it.
  EXPECT_EQ(connect(node(101, "trojan")), ConnectResult::connected);
  EXPECT_TRUE(service_->lastFailureText().isEmpty());
}

TEST_F(VpnConnectionTest, AFailedTelemetryUploadIsLoggedAndItsBatchDropped) {
  // Only the first upload fails (times = 1); later uploads go through.
  script("POST", "/v1/user/report_conn_telemetry", 500, R"({"msg":"nope"})", "application/json", 1);
  makeService();
  ASSERT_EQ(connect(node(101, "trojan")), ConnectResult::connected);
  ASSERT_TRUE(spinUntil([&] { return logText().contains("telemetry upload failed"); }));
  // The failed batch is dropped rather than kept for a retry, so nothing is pending.
  EXPECT_FALSE(service_->telemetry().hasPending());
  runTask(service_->disconnect());
  ASSERT_TRUE(spinUntil([&] { return backend_->data().telemetryBatches().size() == 1; }));
  // Only the disconnect arrives: the failed batch's events are gone.
  EXPECT_EQ(telemetryEvents(), (std::vector<std::string>{"disconnect"}));
}

// ---- a stop or a newer connect overtaking a connect at each of its steps

// Where a connect is held while the stop or the second connect comes.
struct HeldStep {
  // Each step says what the configuration holds and which route, check or core start holds the
  // connect; coreStartsWhenHeld counts starts already made when it is held.
  const char* name;
  bool tun;
  bool placeholder;
  const char* slowRoute;  // a backend route answered late, or null
  bool holdAvailability;  // the TUN permission check
  bool holdCoreStart;     // the core's start (its pause and readiness)
  int coreStartsWhenHeld;
};

// Only the two core-start steps have a start recorded while held.
const HeldStep kHeldSteps[] = {
    {"kill-switch check", false, false, "/v1/killswitch/config", false, false, 0},
    {"config fetch", false, false, "/vpn/node/config/v5", false, false, 0},
    {"credential fetch", false, true, "/v1/vpn/node/auth", false, false, 0},
    {"TUN permission check", true, false, nullptr, true, false, 0},
    {"core start", false, false, nullptr, false, true, 1},
    {"TUN core start", true, false, nullptr, false, true, 1},
};

class OvertakenConnectTest : public VpnConnectionTest {
 protected:
  // Starts a connect of node 101 and returns once it is held at the step.
  void holdAt(const HeldStep& step) {
    // Serves the normal configuration for the step, then adds the step's delay.
    serveConfig(clashConfig(step.tun, step.placeholder));
    availability_ = WindowsServiceAvailability::available;
    if (step.slowRoute) {
      localbackend::RouteScript slow;
      slow.delayMs = 100;  // below the backend client's (shortened) receive time-out
      slow.times = 1;
      // The delayed answer is the route's usual one: the node configuration is scripted below it.
      if (QString::fromLatin1(step.slowRoute) == QLatin1String("/vpn/node/config/v5")) {
        backend_->clearScripts();
        Json envelope = {
            {"code", 0}, {"msg", "ok"}, {"data", {{"config", clashConfig(step.tun, step.placeholder)}}}};
        slow.status = 200;
        slow.body = QByteArray::fromStdString(envelope.dump());
        backend_->script("POST", step.slowRoute, slow);
        // Served below the delayed once-only answer, so later requests get it without delay.
        serveConfig(clashConfig(step.tun, step.placeholder));
      } else {
        backend_->script("POST", step.slowRoute, slow);
      }
    }
    holdAvailability_ = step.holdAvailability;
    core_->holdStarts = step.holdCoreStart;
    first_.reset();
    running_ = firstConnect();
    // Held means the slow route was asked once, the availability check was asked, or the FakeCore
    // recorded its start.
    ASSERT_TRUE(spinUntil([&] {
      if (step.slowRoute) return backend_->count(step.slowRoute) == 1;
      if (step.holdAvailability) return availabilityAsked_;
      return core_->starts.size() == 1u;
    }));
    EXPECT_FALSE(first_.has_value());
    EXPECT_TRUE(service_->isConnecting());
  }
  // A member coroutine; the fixture outlives it, and running_ keeps it alive.
  QCoro::Task<> firstConnect() {
    const ConnectResult r = co_await service_->connect(node(101, "trojan"), protocolChoice());
    first_ = r;
  }

  std::optional<ConnectResult> first_;
  QCoro::Task<> running_;
};

// For every step, a stop during the held connect cancels it with exactly one stop of the core and
// nothing shown.
TEST_F(OvertakenConnectTest, AStopCancelsTheConnectAtEveryStepAndNothingStartsAfterIt) {
  makeService();
  for (const HeldStep& step : kHeldSteps) {
    SCOPED_TRACE(step.name);
    backend_->clearScripts();
    backend_->clearJournal();
    toasts_.clear();
    core_->starts.clear();
    core_->stops = 0;
    holdAt(step);
    runTask(service_->disconnect());
    // Released only after the stop, so a connect held at the check resumes cancelled.
    holdAvailability_ = false;
    ASSERT_TRUE(spinUntil([&] { return first_.has_value(); }));
    EXPECT_EQ(*first_, ConnectResult::cancelled);
    spinFor(150ms);  // any late step would show now
    EXPECT_EQ(static_cast<int>(core_->starts.size()), step.coreStartsWhenHeld);  // no start, no fallback
    // The disconnect stopped the core once; the cancelled connect adds no stop of its own.
    EXPECT_EQ(core_->stops, 1);
    EXPECT_TRUE(toasts_.empty());
    ASSERT_FALSE(statuses_.empty());
    EXPECT_EQ(statuses_.back(), ClashCoreStatus::disconnected);
    EXPECT_EQ(core_->status, ClashCoreStatus::disconnected);
    EXPECT_FALSE(service_->isConnecting());
  }
  // No step's cancellation went on to the TUN fallback.
  EXPECT_FALSE(logText().contains("fallback to system proxy mode"));
}

// The application's exit takes the user's way to stop: a connect still at one of its steps is
// cancelled and starts no core after the exit's stop.
TEST_F(OvertakenConnectTest, AnExitWhileConnectingCancelsTheConnectAtEveryStep) {
  makeService();
  // Where exitApp finds it; the fixture keeps owning it.
  ServiceRegistry::put(std::shared_ptr<VpnConnectionService>(service_.get(), [](VpnConnectionService*) {}));
  for (const HeldStep& step : kHeldSteps) {
    SCOPED_TRACE(step.name);
    backend_->clearScripts();
    backend_->clearJournal();
    core_->starts.clear();
    core_->stops = 0;
    holdAt(step);
    // The exit's state is reset in each iteration so exitApp runs its whole path every time.
    resetExitAppForTesting();
    int quits = 0;
    ExitAppDeps deps = defaultExitAppDeps();
    // Reporting connecting makes the exit stop the service; the other dependencies are inert, and
    // quit only counts its calls.
    deps.status = [] { return ClashCoreStatus::connecting; };
    deps.restoreProxy = []() -> QCoro::Task<> { co_return; };
    deps.flushState = [] {};
    deps.hideWindow = [] {};
    deps.quit = [&quits](int) { ++quits; };
    setExitAppDepsForTesting(deps);
    runTask(exitApp());
    // The exit ran through to quit exactly once.
    EXPECT_EQ(quits, 1);
    holdAvailability_ = false;
    ASSERT_TRUE(spinUntil([&] { return first_.has_value(); }));
    EXPECT_EQ(*first_, ConnectResult::cancelled);
    spinFor(150ms);  // any late step would show now
    EXPECT_EQ(static_cast<int>(core_->starts.size()), step.coreStartsWhenHeld);
    EXPECT_EQ(core_->stops, 1);
    EXPECT_EQ(core_->status, ClashCoreStatus::disconnected);
  }
  // Restores the default exit dependencies and removes the non-owning registration before the
  // fixture destroys the service.
  setExitAppDepsForTesting(std::nullopt);
  resetExitAppForTesting();
  ServiceRegistry::remove<VpnConnectionService>();
}

// For every step, a connect of node 102 overtakes the held connect of node 101, which ends
// superseded, while the newer one connects its own node.
TEST_F(OvertakenConnectTest, ANewerConnectSupersedesTheOlderAtEveryStepAndConnectsItsOwnNode) {
  makeService();
  for (const HeldStep& step : kHeldSteps) {
    SCOPED_TRACE(step.name);
    backend_->clearScripts();
    backend_->clearJournal();
    toasts_.clear();
    core_->starts.clear();
    holdAt(step);
    // Both holds are lifted so the newer connect's own start and check are not held.
    core_->holdStarts = false;
    holdAvailability_ = false;
    EXPECT_EQ(connect(node(102, "vless")), ConnectResult::connected);
    ASSERT_TRUE(spinUntil([&] { return first_.has_value(); }));
    EXPECT_EQ(*first_, ConnectResult::superseded);
    spinFor(150ms);
    // One start for the newer connect, after the older one's own when it had got that far.
    ASSERT_EQ(static_cast<int>(core_->starts.size()), step.coreStartsWhenHeld + 1);
    const auto configs = backend_->requests("/vpn/node/config/v5");
    ASSERT_FALSE(configs.empty());
    // The last configuration request was for the newer node.
    EXPECT_EQ(configs.back().json()["id"], 102);
    EXPECT_EQ(core_->activeProtocol, "vless");
    EXPECT_EQ(core_->status, ClashCoreStatus::connected);
    EXPECT_EQ(statuses_.back(), ClashCoreStatus::connected);
    // The TUN notice belongs to the newer connect's own fallback, nothing else is shown.
    for (const Toast& t : toasts_) EXPECT_EQ(t.text, kTunNotice);
    // No connect is left in progress once the newer one has connected.
    EXPECT_FALSE(service_->isConnecting());
  }
}

}  // namespace
}  // namespace veltra
