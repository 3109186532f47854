// The node controller over a scripted engine: the merge, the sections, the level rules, the
// status chain (monitoring, reports, system proxy), selection and protocol rules, and the
// mends: serialised selection, stale node lists, the traffic monitor's node, kill-switch refusal.

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/preference_store.h"
#include "controller/controller_registry.h"
#include "utils/country/country_display.h"
#include "controller/node_controller.h"
#include "fake_node_services.h"
#include "generated/l10n.h"
#include "veltra/test/qt_async.h"
#include "veltra/test/recording_screens.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace veltra {
namespace {

using test::FakeNodeServices;
using test::spinFor;
using test::spinUntil;
using namespace std::chrono_literals;

VpnNode node(std::int64_t id, std::string area, std::int64_t level = 0,
             std::int64_t ping = VpnNode::kNotMeasured, std::int64_t type = 0) {
  VpnNode n;
  n.id = id;
  n.name = "node-" + std::to_string(id);
  n.area = std::move(area);
  n.level = level;
  n.pingValue = ping;
  n.type = type;
  n.delay = 0;
  n.connAddress = "10.0.0." + std::to_string(id % 250);
  return n;
}

// Wraps nodes in a VpnNodeList in the given order, which is the order a fetch answer carries them.
VpnNodeList listOf(std::vector<VpnNode> nodes) {
  VpnNodeList l;
  l.list = std::move(nodes);
  return l;
}

// Each test gets its own temporary preference and log directory, a manual clock, a new scripted
// engine, and recording screens in the registry; the controller sees only these, so toasts,
// dialogs and engine calls can be read back afterwards.
class NodeControllerTest : public ::testing::Test {
 protected:
  // The preference store, the timer source and the logger are pointed at per-test state before
  // anything is built, so no test sees another's saved selection, node list or log lines.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    PreferenceStore::setSharedDirectory(dir_.path());
    GlobalData::setTimerSource(&clock_);
    GlobalData::resetForTesting();
    AppLogger::initAt(dir_.filePath("log"));
    services_ = std::make_shared<FakeNodeServices>();
    // The controller finds its screens through the registry, so toasts, premium dialogs and closed
    // routes land in screens_ for the assertions.
    ControllerRegistry::put<Screens>(std::static_pointer_cast<Screens>(screens_));
  }
  // The controller goes first, then the engine ends its open calls; doing it the other way round
  // would complete calls for a controller that is still running.
  void TearDown() override {
    controller_.reset();
    services_->endAll();
    ControllerRegistry::remove<Screens>();
    GlobalData::setTimerSource(nullptr);
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
  }

  // A new engine for the next case; the last case's controller and its waiting calls end first.
  void freshServices() {
    controller_.reset();
    services_->endAll();
    // A new fake restarts fetches, attempts and calls at index zero, which answerFetch(0, ...) and
    // the call lists in each table case rely on.
    services_ = std::make_shared<FakeNodeServices>();
  }

  // Builds the controller and answers its first fetch with `first` (none: leaves it open).
  void make(std::optional<VpnNodeList> first = std::nullopt) {
    NodeController::UiHooks hooks;
    // Counts purchase-page openings, the only hook the level-rule cases check.
    hooks.toRecharge = [this] { ++recharges_; };
    controller_ = std::make_unique<NodeController>(services_, hooks);
    spinFor(1ms);  // the initial status
    // Fetch 0 is the one the constructor issues; later getData calls become fetches 1, 2 and so
    // on.
    if (first) answerFetch(0, *first);
  }
  void answerFetch(std::size_t index, const VpnNodeList& list) {
    // Fails the test instead of indexing past the fetches the controller has issued.
    ASSERT_LT(index, services_->fetches.size());
    services_->fetches[index]->complete(list);
  }
  std::vector<std::int64_t> ids(const SharedNodeList& nodes) const {
    std::vector<std::int64_t> out;
    // A node with no id shows as 0.
    for (const auto& n : nodes) out.push_back(n->id.value_or(0));
    return out;
  }
  QString logText() const {
    QFile f(AppLogger::currentFilePath());
    // An unreadable log yields an empty text, so the contains() checks fail instead of throwing.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Drives a connect of the selection to connected on the engine's stream.
  void connectNow() {
    controller_->startOrStop();
    // Stops here if startOrStop issued no attempt, since the lines below dereference it.
    ASSERT_TRUE(services_->lastAttempt());
    // The engine order is connecting, then the attempt's answer, then connected; the controller's
    // status follows the published stream.
    services_->publish(ClashCoreStatus::connecting);
    services_->lastAttempt()->done->complete(ConnectResult::connected);
    services_->publish(ClashCoreStatus::connected);
    // Waits for the connected status to reach the controller; the test ends here if it never does.
    ASSERT_TRUE(spinUntil([&] { return controller_->vpnStatus() == ClashCoreStatus::connected; }));
  }

  QTemporaryDir dir_;
  ManualTimerSource clock_;
  std::shared_ptr<FakeNodeServices> services_;
  std::unique_ptr<NodeController> controller_;
  int recharges_ = 0;
  std::shared_ptr<test::RecordingScreens> screens_ = std::make_shared<test::RecordingScreens>();
};

// With autoConnect on, the first list selects its first node and starts exactly one connect; a
// later list starts none.
TEST_F(NodeControllerTest, FirstRunSelectsTheFirstNodeAndAutoConnectsOnce) {
  GlobalData::appDataForTesting().autoConnect = true;
  make(listOf({node(5, "de"), node(6, "us")}));
  // The first fetch sends configVersion 4 in its body.
  EXPECT_EQ(services_->fetchBodies.at(0), Json::parse(R"({"configVersion":4})"));
  EXPECT_FALSE(controller_->firstLoad());
  EXPECT_EQ(controller_->selectNode()->id, 5);
  EXPECT_EQ(GlobalData::appData().selectNode.id, 5);
  // The selection and the list entry are the same shared object, so a ping written into one shows
  // in the other.
  EXPECT_EQ(controller_->selectNode(), controller_->nodeList().front());  // one shared object
  ASSERT_EQ(services_->attempts.size(), 1u);
  EXPECT_EQ(services_->attempts[0]->node.id, 5);
  // Failing the auto-connect closes it, so the second list arrives with no attempt open.
  services_->attempts[0]->done->complete(ConnectResult::failed);
  controller_->getData();
  answerFetch(1, listOf({node(5, "de")}));
  EXPECT_EQ(services_->attempts.size(), 1u);  // auto-connect belongs to the first list only
}

// Whoever shows the window hears of an auto-connect that did not connect, with what the user was
// told; a connect the user asked for, or one a stop overtook, is no such failure.
TEST_F(NodeControllerTest, AnAutoConnectThatDoesNotConnectIsReportedWithItsMessage) {
  // One auto-connect per case: result is how the attempt ends (none: it is left open or never
  // made), thrown makes connect throw, and reported is the expected signal text.
  struct Case {
    const char* what;
    std::int64_t level;  // of the node, for an account of level 0
    std::optional<ConnectResult> result;
    std::optional<std::string> thrown;
    std::optional<QString> reported;  // none: nothing reported
  };
  // The level-2 node for a free account makes no attempt and reports an empty message while
  // opening one premium dialog; connected and cancelled report nothing.
  const Case cases[] = {
      {"start failed", 0, ConnectResult::failed, std::nullopt, QStringLiteral("Port 7890 is held")},
      {"node refused by the backend", 1, ConnectResult::nodeRefused, std::nullopt,
       QStringLiteral("This node needs a premium membership")},
      {"kill switch", 0, ConnectResult::refused, std::nullopt, QStringLiteral("Service paused")},
      {"connect threw", 0, std::nullopt, std::string("core exploded"), QStringLiteral("core exploded")},
      {"premium gate: the dialog says it", 2, std::nullopt, std::nullopt, QString()},
      {"connected", 0, ConnectResult::connected, std::nullopt, std::nullopt},
      {"cancelled by a stop", 0, ConnectResult::cancelled, std::nullopt, std::nullopt},
  };
  GlobalData::appDataForTesting().autoConnect = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshServices();
    screens_->premiumDialogs = 0;
    // The fake's failure text becomes the message the controller reports; it is set only in the
    // cases that expect a report.
    if (c.reported) services_->failureText = *c.reported;
    services_->throwOnConnect = c.thrown;
    // Built without hooks; the signal is connected before the spin, so nothing emitted during the
    // first list is missed.
    controller_ = std::make_unique<NodeController>(services_);
    std::vector<QString> reports;
    QObject::connect(controller_.get(), &NodeController::autoConnectFailed,
                     [&reports](const QString& message) { reports.push_back(message); });
    spinFor(1ms);
    answerFetch(0, listOf({node(7, "de", c.level)}));
    // The thrown and premium cases have no attempt to answer.
    if (c.result) {
      ASSERT_TRUE(services_->lastAttempt());
      services_->lastAttempt()->done->complete(*c.result);
    }
    spinFor(1ms);
    if (c.reported) {
      EXPECT_EQ(reports, std::vector<QString>{*c.reported});
    } else {
      EXPECT_TRUE(reports.empty());
    }
    // Only the level-2 node opens the dialog, once, since every case runs with account level 0.
    EXPECT_EQ(screens_->premiumDialogs, c.level >= 2 ? 1 : 0);
  }
  // The user's own connect that fails is seen where it was asked for.
  freshServices();
  // With autoConnect off, the attempt comes from startOrStop, and its failure must not reach
  // autoConnectFailed.
  GlobalData::appDataForTesting().autoConnect = false;
  make(listOf({node(7, "de")}));
  std::vector<QString> reports;
  QObject::connect(controller_.get(), &NodeController::autoConnectFailed,
                   [&reports](const QString& message) { reports.push_back(message); });
  controller_->startOrStop();
  services_->lastAttempt()->done->complete(ConnectResult::failed);
  EXPECT_TRUE(reports.empty());
}

// A refresh builds new node objects, but the selection and measured pings are carried over by id,
// and a server delay fills in only a node seen for the first time.
TEST_F(NodeControllerTest, MergeKeepsSelectionAndLatenciesAcrossRefreshes) {
  make(listOf({node(1, "de"), node(2, "de"), node(3, "fr")}));
  controller_->selectVpnNode(controller_->nodeList()[1]);
  // Selecting connects; failing the attempt leaves no connect open during the refresh.
  services_->lastAttempt()->done->complete(ConnectResult::failed);
  controller_->nodeList()[1]->pingValue = 88;  // measured
  controller_->nodeList()[2]->pingValue = 99;

  VpnNode fresh = node(4, "it");
  fresh.delay = 120;  // new node with a server delay
  VpnNode known = node(3, "fr");
  known.delay = 120;  // known node: the previous value wins
  controller_->getData();
  answerFetch(1, listOf({node(2, "de"), known, fresh}));

  // The order follows the new answer; id 1, which is absent from it, is dropped.
  EXPECT_EQ(ids(controller_->nodeList()), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(controller_->selectNode(), controller_->nodeList()[0]);  // the new object of id 2
  EXPECT_EQ(controller_->selectNode()->pingValue, 88);
  EXPECT_EQ(controller_->nodeList()[1]->pingValue, 99);
  // Node 4 is new, so its delay of 120 becomes its ping, while node 3 keeps its measured 99 over
  // its delay of 120.
  EXPECT_EQ(controller_->nodeList()[2]->pingValue, 120);
  // The saved application data follows the merged list.
  EXPECT_EQ(GlobalData::appData().nodeList.size(), 3u);

  // An empty list empties the list and the sections and keeps the selection.
  controller_->getData();
  // Fetch 2 is the third one: the constructor's, the one above, and this one.
  answerFetch(2, listOf({}));
  EXPECT_TRUE(controller_->nodeList().empty());
  EXPECT_TRUE(controller_->sectionList().empty());
  // With no nodes, the selection keeps the last object instead of becoming empty.
  EXPECT_EQ(controller_->selectNode()->id, 2);
}

// Answers are ranked by the order their fetches were issued, not by when they arrive; a failed
// fetch leaves everything as it was.
TEST_F(NodeControllerTest, FailedOrStaleNodeListsLeaveTheNewerListShown) {
  make(listOf({node(1, "de")}));
  // Two fetches overlap; the older answers last.
  controller_->getData();
  controller_->getData();
  // Fetch 2, the newer one, answers first; fetch 1 then arrives stale.
  answerFetch(2, listOf({node(7, "us"), node(8, "us")}));
  answerFetch(1, listOf({node(9, "fr")}));
  EXPECT_EQ(ids(controller_->nodeList()), (std::vector<std::int64_t>{7, 8}));
  // The selected id 1 is not in the kept list, so the selection moves to its first node, 7.
  EXPECT_EQ(controller_->selectNode()->id, 7);
  EXPECT_TRUE(logText().contains("Dropped a node list older than the one shown"));

  controller_->getData();
  // The newest fetch fails with an exception; its text appears in the logged error.
  services_->fetches.back()->fail(std::make_exception_ptr(std::runtime_error("HTTP 502")));
  EXPECT_EQ(ids(controller_->nodeList()), (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(controller_->sectionList().size(), 1u);
  EXPECT_TRUE(logText().contains("ERROR [VPN] Failed to get node list: HTTP 502"));
}

// Each case builds a fresh controller for an account level and checks, per section, the member
// ids, the header id, the header's ping as bestPing, and that the section starts collapsed.
TEST_F(NodeControllerTest, SectionsGroupByUpperCasedAreaWithTheirHeaders) {
  struct Case {
    const char* what;
    std::int64_t account;
    std::vector<VpnNode> nodes;
    std::vector<std::vector<std::int64_t>> members;
    std::vector<std::int64_t> headers;
    std::vector<std::int64_t> best;
  };
  // For account 1 the level-3 node at 20 cannot lead, so node 2 at 400 heads the section; account
  // 2 keeps it. In the last case -2 (10) heads auto while only -1 is listed, and -5 (5) heads fr
  // while only 4 is listed.
  const std::vector<Case> cases = {
      {"us in three cases is one section; fastest leads",
       0,
       {node(1, "us", 0, 300), node(2, "US", 0, 100), node(3, "Us", 0, 200)},
       {{1, 2, 3}},
       {2},
       {100}},
      {"uk and GB stay two sections",
       0,
       {node(1, "uk", 0, 50), node(2, "GB", 0, 60)},
       {{1}, {2}},
       {1, 2},
       {50, 60}},
      {"level-3 header for account 1 gives way to the next node",
       1,
       {node(1, "de", 3, 20), node(2, "de", 0, 400), node(3, "de", 0, 500)},
       {{1, 2, 3}},
       {2},
       {400}},
      {"level-3 header for account 2 stays when fastest",
       2,
       {node(1, "de", 3, 20), node(2, "de", 0, 400)},
       {{1, 2}},
       {1},
       {20}},
      {"a fast level-3 node cannot take the header of account 1",
       1,
       {node(1, "de", 0, 300), node(2, "de", 3, 10)},
       {{1, 2}},
       {1},
       {300}},
      {"auto and negative ids only lead, never join",
       0,
       {node(-1, "auto", 0, 900), node(-2, "auto", 0, 10), node(4, "fr", 0, 70), node(-5, "fr", 0, 5)},
       {{-1}, {4}},
       {-2, -5},
       {10, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the saved data so the account level and the last case's list do not carry over.
    GlobalData::resetForTesting();
    GlobalData::appDataForTesting().userData.level = c.account;
    freshServices();
    make(listOf(c.nodes));
    const auto& sections = controller_->sectionList();
    // Stops before the per-section loop if the count is wrong, so the indexes into members,
    // headers and best stay in range.
    ASSERT_EQ(sections.size(), c.members.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(ids(sections[i].nodes), c.members[i]);
      EXPECT_EQ(sections[i].header->id, c.headers[i]);
      EXPECT_EQ(sections[i].bestPing, c.best[i]);
      EXPECT_FALSE(sections[i].expand);
    }
  }
}

TEST_F(NodeControllerTest, SectionNamesFollowTheCountryTable) {
  // The controller is built and its first fetch is left unanswered; only the static sectionName
  // and the country helpers are checked.
  make();
  const struct {
    std::optional<std::string> area;
    const char* language;
    const char* title;
  } cases[] = {
      {"de", "en", "Germany"},
      {"de", "de", "Deutschland"},
      {"de", "af", "Duitsland"},  // af carries Dutch
      {"uk", "fr", "Royaume-Uni"},
      {"auto", "de", "Auto Select"},  // the interface's own text, in its current language
      {"AUTO", "de", "Auto Select"},
      {"zz", "de", "ZZ"},    // no country: its code, never the automatic choice's name
      {"", "de", "node-7"},  // no area: the node a tap connects
      {std::nullopt, "de", "node-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area.value_or("(none)") + "/" + c.language);
    // The header is named node-7, the title the empty and missing area rows expect.
    VpnNode header = node(7, "");
    header.area = c.area;
    EXPECT_EQ(NodeController::sectionName(header, c.language), c.title);
  }
  // The automatic choice's title is the catalogue's text in the interface's language.
  S::load(LocaleTag{"ar", std::nullopt, std::nullopt});
  const QString arabic = NodeController::sectionName(node(-1, "auto"), "ar");
  S::load(LocaleTag{"en", std::nullopt, std::nullopt});
  EXPECT_EQ(arabic, QString::fromUtf8("اختيار تلقائي"));
  // normalizeAreaCode maps uk to GB, returns an empty code as empty, and returns a missing code as
  // missing.
  EXPECT_EQ(normalizeAreaCode(std::string("uk")), std::optional<std::string>("GB"));
  EXPECT_EQ(normalizeAreaCode(std::string("")), std::optional<std::string>(""));
  EXPECT_EQ(normalizeAreaCode(std::nullopt), std::nullopt);
  // An unknown language still resolves jp to an English name, and AUTO has no country, which is
  // why sectionName falls back to the interface text for it.
  EXPECT_EQ(resolveCountryName(std::string("jp"), QString("xx")), std::optional<QString>("Japan"));
  EXPECT_EQ(resolveCountryName(std::string("AUTO"), QString("en")), std::nullopt);
  // Every application language has names in the table.
  for (const char* lang :
       {"af", "ar", "de", "el", "es", "fa", "fr", "hi", "id", "it", "ja", "ko", "ms", "pt", "ru"}) {
    SCOPED_TRACE(lang);
    const std::optional<QString> name = resolveCountryName(std::string("FR"), QString(lang));
    ASSERT_TRUE(name.has_value());
    // For all other listed languages, the name must differ from the English "France"; fr, id and
    // ms are exempt from this check.
    if (std::string(lang) != "fr" && std::string(lang) != "id" && std::string(lang) != "ms") {
      EXPECT_NE(*name, "France");
    }
  }
}

// A tap on a node either opens the purchase page (locked: the selection stays), selects it and
// opens the premium dialog without connecting, or selects it and connects.
TEST_F(NodeControllerTest, LevelRulesGateLockAndAccept) {
  struct Case {
    const char* what;
    std::int64_t account;
    std::int64_t nodeLevel;
    bool recharge;  // the tap opens the purchase page, selection unchanged
    bool premium;   // the connect gate opens the premium dialog
  };
  const std::vector<Case> cases = {
      {"level 2 for a free account: selected, then the gate", 0, 2, false, true},
      {"level 3 for a free account: locked", 0, 3, true, false},
      {"level 3 for account 1: locked", 1, 3, true, false},
      {"level 3 for account 2: connects", 2, 3, false, false},
      {"level 2 for account 1: connects", 1, 2, false, false},
      {"level 1 for a free account: connects", 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GlobalData::resetForTesting();
    GlobalData::appDataForTesting().userData.level = c.account;
    freshServices();
    // Counters are cleared per case, since the screens object lives across cases.
    screens_->premiumDialogs = recharges_ = screens_->routesClosed = 0;
    make(listOf({node(1, "de"), node(2, "de", c.nodeLevel)}));
    // When no connect starts, the status must stay as it was before the tap.
    const ClashCoreStatus before = controller_->vpnStatus();
    controller_->selectVpnNode(controller_->nodeList()[1]);
    EXPECT_EQ(recharges_, c.recharge ? 1 : 0);
    EXPECT_EQ(controller_->selectNode()->id, c.recharge ? 1 : 2);
    EXPECT_EQ(screens_->premiumDialogs, c.premium ? 1 : 0);
    const bool connects = !c.recharge && !c.premium;
    EXPECT_EQ(services_->attempts.size(), connects ? 1u : 0u);
    EXPECT_EQ(controller_->vpnStatus(), connects ? ClashCoreStatus::connecting : before);
    // Every tap that is not locked closes a route, including the premium case.
    EXPECT_EQ(screens_->routesClosed, c.recharge ? 0 : 1);
  }
}

// Each published status produces a fixed sequence of monitor, report and system-proxy calls on the
// engine.
TEST_F(NodeControllerTest, EngineStatusDrivesMonitoringReportsAndTheSystemProxy) {
  struct Case {
    ClashCoreStatus status;
    std::vector<std::string> calls;
  };
  // With this port, connected is expected to apply 7892.
  services_->port = "abc";  // not a number: the fallback port
  // Only connected applies the proxy; disconnected and connectError also restore it, while
  // connecting, disconnecting and none only switch monitoring and reports off.
  const std::vector<Case> cases = {
      {ClashCoreStatus::connected, {"monitor on", "report on", "apply 7892"}},
      {ClashCoreStatus::connecting, {"monitor off", "report off"}},
      {ClashCoreStatus::disconnecting, {"monitor off", "report off"}},
      {ClashCoreStatus::none, {"monitor off", "report off"}},
      {ClashCoreStatus::disconnected, {"monitor off", "report off", "restore"}},
      {ClashCoreStatus::connectError, {"monitor off", "report off", "restore"}},
  };
  make(listOf({node(1, "de")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.status).toStdString());
    services_->calls.clear();
    services_->publish(c.status);
    EXPECT_EQ(services_->calls, c.calls);
    EXPECT_EQ(controller_->vpnStatus(), c.status);
  }
}

// Only a connection that was up and ends without being asked to is announced; a stop, a failed
// connect and a switch pass through other statuses.
TEST_F(NodeControllerTest, AConnectionThatEndsOnItsOwnIsAnnounced) {
  // The toast text comes from the current catalogue, so the count compares exact localised
  // strings.
  const QString ended = S::of().theVpnConnectionHasEnded();
  using St = ClashCoreStatus;
  struct Case {
    const char* what;
    std::vector<St> statuses;
    bool announced;
  };
  // In "ended twice", the second connectError after the first must not announce again; in the
  // switch case, connecting comes between connected and the error, so nothing is announced.
  const Case cases[] = {
      {"core ended while connected", {St::connecting, St::connected, St::connectError}, true},
      {"connect failed", {St::connecting, St::connectError}, false},
      {"stopped by the user", {St::connected, St::disconnecting, St::disconnected}, false},
      {"stopped through the service", {St::connected, St::disconnected}, false},
      {"switched to another node that failed", {St::connected, St::connecting, St::connectError}, false},
      {"ended twice", {St::connected, St::connectError, St::connectError}, true},
  };
  make(listOf({node(1, "de")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a stopped connection, so the previous case's connected state cannot
    // count.
    services_->publish(St::disconnected);
    screens_->toasts.clear();
    for (St status : c.statuses) services_->publish(status);
    const auto shown = std::count(screens_->toasts.begin(), screens_->toasts.end(), ended);
    EXPECT_EQ(shown, c.announced ? 1 : 0);
  }
}

// A system proxy that cannot be set leaves a connection that carries nothing: it is stopped and the
// reason shown, unless the connection routes through TUN; a failure that arrives after the user
// stopped changes nothing.
TEST_F(NodeControllerTest, AConnectionWhoseSystemProxyCannotBeSetIsStopped) {
  const QString why = QStringLiteral("The system proxy could not be turned on.");
  struct Case {
    const char* what;
    bool tun;
    bool stopFirst;
    std::vector<std::string> after;  // the calls after the apply
    std::vector<QString> toasts;
  };
  // TUN still toasts the reason but makes no calls after the apply; a stop that came first runs
  // its own off-and-restore chain and shows nothing.
  const Case cases[] = {
      {"system-proxy mode", false, false, {"disconnect", "restore"}, {why}},
      {"TUN carries the traffic", true, false, {}, {why}},
      {"stopped before the failure came", false, true, {"monitor off", "report off", "restore"}, {}},
  };
  make(listOf({node(1, "de")}));
  // Every apply in these cases reports this text as its failure, and it is the text the toast must
  // show.
  services_->proxyFailure = why.toStdString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services_->publish(ClashCoreStatus::disconnected);
    services_->tun = c.tun;
    // A fresh gate holds each case's apply open, so a stop can be published before its outcome.
    services_->proxyGate = Completion<bool>::create();
    services_->calls.clear();
    screens_->toasts.clear();
    services_->publish(ClashCoreStatus::connected);
    if (c.stopFirst) services_->publish(ClashCoreStatus::disconnected);
    // Releasing the gate delivers the held apply's outcome; the spin lets the controller react to
    // it.
    services_->proxyGate->complete(true);
    spinFor(1ms);
    // The connected status always begins with these three calls; only what follows differs per
    // case.
    const std::vector<std::string> before = {"monitor on", "report on", "apply 20080"};
    ASSERT_GE(services_->calls.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(services_->calls.begin(), services_->calls.begin() + 3), before);
    EXPECT_EQ(std::vector<std::string>(services_->calls.begin() + 3, services_->calls.end()), c.after);
    EXPECT_EQ(screens_->toasts, c.toasts);
  }
}

// A press while connecting, connected or disconnecting stops; from disconnected, connectError or
// none it connects the selection and reports connecting at once.
TEST_F(NodeControllerTest, ButtonPressStartsOrStops) {
  make(listOf({node(1, "de")}));
  for (ClashCoreStatus s :
       {ClashCoreStatus::connecting, ClashCoreStatus::connected, ClashCoreStatus::disconnecting}) {
    SCOPED_TRACE(toString(s).toStdString());
    services_->publish(s);
    services_->calls.clear();
    controller_->startOrStop();
    EXPECT_EQ(services_->calls, (std::vector<std::string>{"disconnect", "restore"}));
  }
  for (ClashCoreStatus s :
       {ClashCoreStatus::disconnected, ClashCoreStatus::connectError, ClashCoreStatus::none}) {
    SCOPED_TRACE(toString(s).toStdString());
    services_->publish(s);
    services_->calls.clear();
    controller_->startOrStop();
    EXPECT_EQ(services_->calls, (std::vector<std::string>{"connect 1"}));
    EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
    services_->lastAttempt()->done->complete(ConnectResult::failed);
    // A failed attempt from a press turns the status into connectError, with no stop calls.
    EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connectError);
  }
}

// Two quick selections start two attempts; only the later one's answer sets the status and the
// monitor's node.
TEST_F(NodeControllerTest, OnlyTheLastChoiceDecidesTheStatus) {
  make(listOf({node(1, "de"), node(2, "fr"), node(3, "us")}));
  controller_->selectVpnNode(controller_->nodeList()[1]);
  controller_->selectVpnNode(controller_->nodeList()[2]);
  ASSERT_EQ(services_->attempts.size(), 2u);
  // The engine superseded the first; that answer changes nothing.
  EXPECT_TRUE(services_->attempts[0]->done->isDone());
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
  EXPECT_EQ(controller_->selectNode()->id, 3);
  services_->attempts[1]->done->complete(ConnectResult::connected);
  services_->publish(ClashCoreStatus::connected);
  // The currentNode check below shows that the second attempt's node, 3, is the one running.
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connected);
  EXPECT_EQ(services_->currentNode->id, 3);
}

// With superseding off, the first attempt stays open; its failure, arriving after a newer choice,
// must not turn connecting into connectError.
TEST_F(NodeControllerTest, AnOlderFailureAfterANewerChoiceIsNotShown) {
  make(listOf({node(1, "de"), node(2, "fr")}));
  services_->supersede = false;
  controller_->startOrStop();
  controller_->selectVpnNode(controller_->nodeList()[1]);
  ASSERT_EQ(services_->attempts.size(), 2u);
  services_->attempts[0]->done->complete(ConnectResult::failed);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
  services_->attempts[1]->done->complete(ConnectResult::failed);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connectError);
}

// The monitor's node is set only when a connect succeeds, and it is the list's own shared object.
TEST_F(NodeControllerTest, TrafficMonitorNodeIsWrittenWhenAConnectSucceeds) {
  make(listOf({node(1, "de"), node(2, "fr")}));
  EXPECT_EQ(services_->currentNode, nullptr);
  controller_->setSelectNode(controller_->nodeList()[1]);
  EXPECT_EQ(services_->currentNode, nullptr);  // selection alone: no core runs it
  connectNow();
  EXPECT_EQ(services_->currentNode, controller_->nodeList()[1]);  // shared, not a copy
  controller_->nodeList()[1]->pingValue = 42;
  // A ping written through the list is seen through the monitor's pointer, because both hold the
  // same object.
  EXPECT_EQ(services_->currentNode->pingValue, 42);

  // A failed switch keeps the running node.
  controller_->selectVpnNode(controller_->nodeList()[0]);
  services_->lastAttempt()->done->complete(ConnectResult::failed);
  EXPECT_EQ(services_->currentNode->id, 2);

  // A refresh while connected hands the monitor the new object of the running id.
  controller_->getData();
  // The refresh moves id 2 to the front; the monitor must follow the new object, not keep the
  // replaced one.
  services_->fetches.back()->complete(listOf({node(2, "fr"), node(1, "de")}));
  EXPECT_EQ(services_->currentNode, controller_->nodeList()[0]);
}

// A kill-switch refusal while switching restores connected and makes no proxy or monitor calls;
// from disconnected it returns to disconnected.
TEST_F(NodeControllerTest, KillSwitchRefusalDuringASwitchKeepsTheRunningStatus) {
  make(listOf({node(1, "de"), node(2, "fr")}));
  connectNow();
  services_->calls.clear();
  controller_->selectVpnNode(controller_->nodeList()[1]);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
  services_->lastAttempt()->done->complete(ConnectResult::refused);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connected);
  // Only the connect call was made, so a refusal does not tear the running connection's setup
  // down.
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"connect 2"}));  // proxy and monitor untouched

  // Refused from disconnected: back to disconnected, not an error.
  services_->publish(ClashCoreStatus::disconnected);
  controller_->startOrStop();
  services_->lastAttempt()->done->complete(ConnectResult::refused);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::disconnected);
}

// A node the backend refused gives the selection back: to the node that connected last, else to
// the one selected before it; a choice made meanwhile stays, and other failures change nothing.
TEST_F(NodeControllerTest, ARefusedNodeGivesTheSelectionBack) {
  make(listOf({node(1, "de"), node(2, "fr"), node(3, "us", 1), node(4, "jp")}));
  // No refresh happens below, so these list entries stay the controller's current objects.
  const auto& list = controller_->nodeList();
  // Nothing connected yet: the selection before.
  controller_->selectVpnNode(list[2]);
  // Nothing has connected yet, so the refusal returns the selection to node 1, which the first
  // list selected.
  services_->lastAttempt()->done->complete(ConnectResult::nodeRefused);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connectError);
  EXPECT_EQ(controller_->selectNode(), list[0]);
  EXPECT_EQ(GlobalData::appData().selectNode.id, 1);

  // Connected on 2, then 4 chosen without a connect, then 3 refused: back to 2, the last that
  // connected, not to 4.
  controller_->selectVpnNode(list[1]);
  services_->lastAttempt()->done->complete(ConnectResult::connected);
  services_->publish(ClashCoreStatus::connected);
  // Selects node 4 without starting a connect, so it is not the last node that connected.
  controller_->setSelectNode(list[3]);
  controller_->selectVpnNode(list[2]);
  services_->lastAttempt()->done->complete(ConnectResult::nodeRefused);
  EXPECT_EQ(controller_->selectNode(), list[1]);

  // A plain failure keeps the choice.
  controller_->selectVpnNode(list[2]);
  services_->lastAttempt()->done->complete(ConnectResult::failed);
  EXPECT_EQ(controller_->selectNode(), list[2]);

  // A refusal of an attempt the user has moved on from changes nothing.
  services_->supersede = false;
  controller_->selectVpnNode(list[2]);
  auto refused = services_->lastAttempt();
  controller_->selectVpnNode(list[3]);
  refused->done->complete(ConnectResult::nodeRefused);
  EXPECT_EQ(controller_->selectNode(), list[3]);
}

// Switching nodes while connected goes through connecting and back to connected; the second
// connected repoints the proxy to the current port instead of applying it again.
TEST_F(NodeControllerTest, NodeSwitchWhileConnectedRepointsTheProxy) {
  make(listOf({node(1, "de"), node(2, "fr")}));
  connectNow();
  EXPECT_NE(std::find(services_->calls.begin(), services_->calls.end(), "apply 20080"),
            services_->calls.end());
  // The port changes between the two connects, so the switch has a new port to repoint to.
  controller_->setProxyPort("20090");
  services_->calls.clear();
  controller_->selectVpnNode(controller_->nodeList()[1]);
  services_->publish(ClashCoreStatus::connecting);
  services_->lastAttempt()->done->complete(ConnectResult::connected);
  services_->publish(ClashCoreStatus::connected);
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"connect 2", "monitor off", "report off",
                                                        "monitor on", "report on", "repoint 20090"}));
  // The same port again needs nothing.
  services_->calls.clear();
  // A connected that arrives again with the port unchanged only turns monitoring and reports back
  // on.
  services_->publish(ClashCoreStatus::connected);
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"monitor on", "report on"}));
}

// A connect that throws shows its message, stops and restores the proxy, and logs the failure with
// the same text.
TEST_F(NodeControllerTest, ConnectThatThrowsToastsAndStops) {
  make(listOf({node(1, "de")}));
  services_->throwOnConnect = "core exploded";
  controller_->startOrStop();
  ASSERT_TRUE(spinUntil([&] { return !screens_->toasts.empty(); }));
  EXPECT_EQ(screens_->toasts, (std::vector<QString>{"core exploded"}));
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"connect 1", "disconnect", "restore"}));
  EXPECT_TRUE(logText().contains("Failed to start VPN: core exploded"));
}

TEST_F(NodeControllerTest, StopDuringAConnectLeavesTheStatusToTheEngine) {
  make(listOf({node(1, "de")}));
  controller_->startOrStop();
  // The second press cancels the open attempt but leaves connecting in place until the engine
  // publishes a status.
  controller_->startOrStop();  // pressed while connecting: stop
  EXPECT_EQ(services_->lastAttempt()->done->value(), ConnectResult::cancelled);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
  services_->publish(ClashCoreStatus::disconnected);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::disconnected);
}

// The helper refuses the stop: the failure is logged and shown, and the screen and the system
// proxy follow what the engine says (still connected) instead of a stop that did not happen.
TEST_F(NodeControllerTest, AFailedStopIsLoggedShownAndTheProxyFollowsTheEngine) {
  make(listOf({node(1, "de")}));
  controller_->startOrStop();
  services_->lastAttempt()->done->complete(ConnectResult::connected);
  services_->publish(ClashCoreStatus::connected);
  services_->calls.clear();
  services_->failDisconnect = "helper: stop refused";
  // After the failed stop, the status the engine is read for comes from initialStatus, so the
  // proxy and the screen follow a core that is still running.
  services_->initialStatus = ClashCoreStatus::connected;  // the core still runs
  controller_->startOrStop();
  ASSERT_TRUE(spinUntil([&] { return !screens_->toasts.empty(); }));
  EXPECT_EQ(screens_->toasts,
            (std::vector<QString>{"The connection could not be stopped. Please try again."}));
  // The stop's restore is undone by applying the proxy again, because the engine still reports
  // connected.
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"disconnect", "restore", "apply 20080"}));
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connected);
  EXPECT_TRUE(logText().contains("Failed to stop VPN: helper: stop refused")) << logText().toStdString();

  // A stop that fails while the core has gone after all: no proxy, the status the engine has.
  services_->calls.clear();
  screens_->toasts.clear();
  services_->initialStatus = ClashCoreStatus::disconnected;
  controller_->startOrStop();
  ASSERT_TRUE(spinUntil([&] { return !screens_->toasts.empty(); }));
  // The engine has stopped, so the restore is not followed by an apply.
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"disconnect", "restore"}));
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::disconnected);
}

// Ping results map node id to milliseconds; one round writes into the shared objects, and a
// refresh while connected starts no new round.
TEST_F(NodeControllerTest, PingWritesIntoSharedNodesAndSkipsWhileConnected) {
  services_->pingResults = {{1, 31}, {2, 32}};
  make(listOf({node(1, "de"), node(2, "de")}));
  ASSERT_TRUE(spinUntil([&] { return services_->pings == 1; }));
  // The section, the selection and the list hold the same objects, so the ping written into the
  // list shows in each.
  EXPECT_EQ(controller_->sectionList()[0].nodes[1]->pingValue, 32);
  EXPECT_EQ(controller_->selectNode()->pingValue, 31);
  // The saved node list receives the measured pings too.
  EXPECT_EQ(GlobalData::appData().nodeList[1].pingValue, 32);
  connectNow();
  controller_->getData();
  services_->fetches.back()->complete(listOf({node(1, "de")}));
  // Gives any new round time to start; the count staying at 1 shows none did.
  spinFor(5ms);
  EXPECT_EQ(services_->pings, 1);
}

// Probes that never answer must not block a refresh's new round or a connect, and must be able to
// complete after the controller is gone.
TEST_F(NodeControllerTest, APingThatNeverAnswersBlocksNothing) {
  services_->pingsHang = true;
  make(listOf({node(1, "de"), node(2, "fr")}));
  EXPECT_EQ(services_->pings, 1);
  controller_->getData();
  services_->fetches.back()->complete(listOf({node(2, "fr"), node(3, "us")}));
  EXPECT_EQ(ids(controller_->nodeList()), (std::vector<std::int64_t>{2, 3}));
  // The refresh starts a second round although the first never answered.
  EXPECT_EQ(services_->pings, 2);
  connectNow();
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connected);
  // The controller can go while probes still wait.
  controller_.reset();
  // The controller is destroyed first, so this completion must not reach it.
  services_->pending.front()->complete(true);
}

// Setting a protocol stores the whole entry and moves the selection to a compatible node, without
// ever connecting.
TEST_F(NodeControllerTest, ProtocolKeepsTheSelectionCompatible) {
  struct Case {
    const char* what;
    Json protocolType;
    std::vector<VpnNode> nodes;
    std::size_t selected;
    std::int64_t expected;
  };
  // Traced: protocol 2 moves type 5 to node 3 (type 2, same level 1 and area de); a type-4 node
  // counts as fitting; type 3 does not at level 1, so node 2 stays; protocol 1 moves type 1 to a
  // type-3 node; the text "1" behaves like 2.
  const std::vector<Case> cases = {
      {"TCP with a type-5 node: same level and area",
       2,
       {node(1, "de", 1, 0, 5), node(2, "fr", 1, 0, 1), node(3, "de", 1, 0, 2), node(4, "de", 0, 0, 1)},
       0,
       3},
      {"TCP with no area match: first fitting", 2, {node(1, "de", 1, 0, 5), node(2, "fr", 1, 0, 4)}, 0, 2},
      {"TCP, no fitting type at that level: first of the level",
       2,
       {node(1, "de", 0, 0, 1), node(2, "de", 1, 0, 5), node(3, "fr", 1, 0, 3)},
       1,
       2},
      {"automatic with type 0 selected: unchanged",
       0,
       {node(1, "de", 0, 0, 1), node(2, "de", 0, 0, 0)},
       1,
       2},
      {"UDP with a TCP node", 1, {node(1, "de", 0, 0, 1), node(2, "de", 0, 0, 3)}, 0, 2},
      {"a text type counts as TCP", "1", {node(1, "de", 0, 0, 3), node(2, "de", 0, 0, 2)}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the saved data so the last case's protocol and selection cannot affect this one.
    GlobalData::resetForTesting();
    freshServices();
    make(listOf(c.nodes));
    controller_->setSelectNode(controller_->nodeList()[c.selected]);
    // The whole entry, title and description included, must end up in the saved protocol.
    Json entry = {{"type", c.protocolType}, {"title", "X"}, {"desc", "d"}};
    controller_->setProtocol(entry);
    EXPECT_EQ(controller_->selectNode()->id, c.expected);
    EXPECT_EQ(GlobalData::appData().protocol, entry);
    EXPECT_TRUE(services_->attempts.empty());  // never connects
  }
}

// The controller reads the engine's status once at start; a connected reading applies the proxy,
// and a status published while that reading is still open is newer and wins.
TEST_F(NodeControllerTest, InitialStatusFromTheCoreAndNewerStreamStatusWins) {
  services_->initialStatus = ClashCoreStatus::connected;
  make(listOf({node(1, "de")}));
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::connected);
  EXPECT_NE(std::find(services_->calls.begin(), services_->calls.end(), "apply 20080"),
            services_->calls.end());
  // The running core's node is not known: the saved selection stands for it.
  EXPECT_EQ(services_->currentNode->id, -1);

  // A status the engine publishes before the reading completes is the newer one.
  GlobalData::resetForTesting();
  freshServices();
  // Holds the first status reading open, so the stream's disconnected arrives before it.
  services_->initialGate = Completion<ClashCoreStatus>::create();
  make(listOf({node(1, "de")}));
  services_->publish(ClashCoreStatus::disconnected);
  services_->initialGate->complete(ClashCoreStatus::connected);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::disconnected);
  // Nothing has connected in this run, so the monitor has no node.
  EXPECT_EQ(services_->currentNode, nullptr);
}

}  // namespace
}  // namespace veltra
