/*
 * Tests TrafficMonitorService against FakeController on loopback, covering its two paths. The live
 * /traffic feed turns frames into samples and handles reconnects and keep-alive pings. The report
 * cycle reads /connections totals, queues signed reports of the growth, sends them through a
 * hooked sendReport, and keeps the queue and sequence in a PreferenceStore. Timers come from
 * ManualTimerSource and fire only when a test advances it, while network replies need real
 * event-loop turns, so tests mix timers_.advance with spinUntil and spinFor. Every service comes
 * from make(), which sets node 7 and wires the fixture's controller, store, app data and send
 * hook.
 */
#include "common/app_logger.h"
#include "common/preference_store.h"
#include "common/timer_source.h"
#include "fake_controller.h"
#include "model/app_data.h"
#include "services/traffic_monitor_service.h"
#include "veltra/test/nested_json.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::FakeController;
using test::FixedEndpoint;
using test::runTask;
using test::spinFor;
using test::spinUntil;
using test::totals;
using Report = TrafficMonitorService::Report;

// Start of the manual clock in ms; report timestamps and the prune window are measured from it.
constexpr std::int64_t kNowMs = 1786712700000;

class TrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::initAt(dir_.path() + "/log");
    prefs_ = std::make_unique<PreferenceStore>(dir_.path() + "/prefs");
    ASSERT_TRUE(prefs_->open());
    ASSERT_TRUE(controller_.listen());
    endpoint_->base = controller_.base();
    data_.token = "tok-3f9a";
    data_.userData.id = 1001;
  }
  void TearDown() override {
    // A report send still under way ends on a later turn; let it end while the service is
    // there, so no coroutine is left suspended (the leak check counts its frames).
    EXPECT_TRUE(spinUntil([&] { return sendsUnderWay_ == 0; }, 10s));
    service_.reset();
    AppLogger::resetForTesting();
  }

  // Builds a service on the given store, or on the fixture's own if none is given, and runs onInit
  // before node 7 is set.
  std::unique_ptr<TrafficMonitorService> make(PreferenceStore* store = nullptr) {
    TrafficMonitorService::Deps d;
    d.controller = endpoint_;
    d.timers = &timers_;
    d.preferences = store != nullptr ? store : prefs_.get();
    d.appData = [this]() -> const AppData& { return data_; };
    // The send hook records the body and the account id current when the send starts. It then
    // waits one event-loop turn so every send ends on a later turn, and throws while failSends_ is
    // above zero so the service sees a failed send.
    d.sendReport = [this](Json body) -> QCoro::Task<void> {
      sent_.push_back(body);
      sentAs_.push_back(*data_.userData.id);
      if (onSend_) onSend_(body);
      ++sendsUnderWay_;
      // Done lowers sendsUnderWay_ when the coroutine frame ends, whether it returns or throws, so
      // TearDown can wait for the count to reach 0.
      struct Done {
        int& count;
        ~Done() { --count; }
      } done{sendsUnderWay_};
      co_await test::nextTurn();
      if (failSends_ > 0) {
        --failSends_;
        throw std::runtime_error("backend said no");
      }
    };
    // Short open and totals limits on the manual clock; advancing 10 s is enough to end a hanging
    // open.
    d.openTimeout = 10s;
    d.totalsTimeout = 5s;
    auto s = std::make_unique<TrafficMonitorService>(std::move(d));
    s->onInit();
    VpnNode node;
    node.id = 7;
    s->currentNode = std::make_shared<VpnNode>(node);
    return s;
  }

  QString logText() const {
    QFile f(AppLogger::currentFilePath());
    // Gives empty text if the log cannot be opened, so log checks then fail instead of throwing.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  // Runs one reading (as a tick of the report timer would) to its end.
  void reading() { runTask(service_->collectNow(), 10s); }

  QTemporaryDir dir_;
  std::unique_ptr<PreferenceStore> prefs_;
  FakeController controller_;
  std::shared_ptr<FixedEndpoint> endpoint_ = std::make_shared<FixedEndpoint>();
  ManualTimerSource timers_{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))};
  AppData data_;
  std::vector<Json> sent_;
  std::vector<std::int64_t> sentAs_;
  // Number of upcoming sends to fail; each failed send lowers it by one.
  int failSends_ = 0;
  int sendsUnderWay_ = 0;
  std::function<void(const Json&)> onSend_;  // as a send starts
  std::unique_ptr<TrafficMonitorService> service_;
};

// ---- live feed

TEST_F(TrafficTest, FeedMessagesBecomeSamplesAndBadOnesAreDropped) {
  service_ = make();
  std::vector<Traffic> samples;
  QObject::connect(service_.get(), &TrafficMonitorService::trafficChanged,
                   [&](const Traffic& t) { samples.push_back(t); });
  // Headers are set after make() but before the feed opens; the handshake must carry them.
  endpoint_->headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer s3cret")}};
  runTask(service_->startTrafficMonitoring());
  ASSERT_TRUE(service_->isSocketOpen());
  // Frames reach only clients the fake server has registered, so the test waits for one before
  // sending.
  ASSERT_TRUE(spinUntil([&] { return !controller_.clients.empty(); }, 5s));
  EXPECT_TRUE(controller_.feedHeads.at(0).contains("Authorization: Bearer s3cret"));

  struct Frame {
    bool binary;
    QByteArray bytes;
  };
  // Five of these twelve frames become samples: the first three text objects, the binary frame
  // that is valid UTF-8, and the last one. The rest are dropped without an event.
  const std::vector<Frame> frames = {
      // Bytes per second, shown in thousands (kb/s) or millions (mb/s).
      {false, R"({"up": 2000000, "down": 500})"},  // 2 mb/s, 0.5 kb/s
      {false, R"({"up": 1000000, "down": 0})"},    // exactly 1000 stays kb/s
      {false, R"({"up": 1000000.1, "down": 12345678.9})"},
      {false, R"({"up": 1})"},               // no "down"
      {false, R"([1, 2])"},                  // not an object
      {false, R"({"up": "5", "down": 1})"},  // text
      {false, R"({"up": null, "down": 1})"},
      {false, "not json at all"},
      {false, ""},                                                          // ignored
      {true, R"({"up": 3000, "down": 4000})"},                              // binary, valid UTF-8
      {true, QByteArray("\xff\xfe") + QByteArray(R"({"up":1,"down":1})")},  // binary, not UTF-8
      {false, R"({"up": 0.05, "down": 1e2})"},
  };
  for (const auto& f : frames) {
    if (f.binary) {
      controller_.sendBinary(f.bytes);
    } else {
      controller_.sendText(QString::fromUtf8(f.bytes));
    }
  }
  ASSERT_TRUE(spinUntil([&] { return samples.size() >= 5; }, 5s));
  // After five samples, 50 ms more so a late sixth would be caught.
  spinFor(50ms);
  ASSERT_EQ(samples.size(), 5u);
  const auto expect = [](const Traffic& t, double up, const char* upUnit, double down, const char* downUnit) {
    EXPECT_NEAR(t.upload, up, 1e-9);
    EXPECT_EQ(t.uploadUnit, QString::fromLatin1(upUnit));
    EXPECT_NEAR(t.download, down, 1e-9);
    EXPECT_EQ(t.downloadUnit, QString::fromLatin1(downUnit));
  };
  // 2 000 000 B/s shows as 2 mb/s and 500 as 0.5 kb/s. Exactly 1 000 000 stays at 1000 kb/s, so
  // mb/s is used only above a million.
  expect(samples[0], 2, "mb/s", 0.5, "kb/s");
  expect(samples[1], 1000, "kb/s", 0, "kb/s");
  expect(samples[2], 1.0000001, "mb/s", 12.3456789, "mb/s");
  expect(samples[3], 3, "kb/s", 4, "kb/s");
  // 0.05 shows as 0.00005 kb/s and 1e2 as 0.1 kb/s, so fractions and exponent forms are read as
  // numbers.
  expect(samples[4], 0.00005, "kb/s", 0.1, "kb/s");
  EXPECT_EQ(service_->latestTraffic(), samples.back());
  EXPECT_EQ(logText().count("[TRAFFIC] Traffic parse error"), 5);
  EXPECT_TRUE(logText().contains("not valid UTF-8"));

  // Stopping forgets the last sample without an event.
  service_->stopTrafficMonitoring();
  EXPECT_EQ(service_->latestTraffic(), Traffic::zero());
  EXPECT_EQ(samples.size(), 5u);
  EXPECT_FALSE(service_->isMonitoring());
}

TEST_F(TrafficTest, NestedFramesAnswersAndStoredQueuesAreRefusedWithoutACrash) {
  std::vector<std::size_t> depths;
  for (const auto& row : test::kNestedDepths) depths.push_back(row.depth);
  depths.push_back(32000);  // a frame just under the 64 KiB bound
  // The stored queue.
  for (std::size_t depth : depths) {
    SCOPED_TRACE(depth);
    // Each depth is stored as the queue with seq 3; a new service drops that queue and also resets
    // seq to 0.
    prefs_->setValue(PreferenceStore::kTrafficReportQueue, Json(test::nestedArrays(depth)));
    prefs_->setValue(PreferenceStore::kTrafficReportSeq, Json(3));
    auto s = make();
    EXPECT_TRUE(s->queue().empty());
    EXPECT_EQ(s->seq(), 0);
  }
  prefs_->remove(PreferenceStore::kTrafficReportQueue);

  // The /connections answers: each is no reading, and the next good one is the baseline.
  service_ = make();
  for (std::size_t depth : depths) {
    controller_.answers.push_back(
        {200, QByteArray::fromStdString(test::nestedMember(depth, R"("uploadTotal":9,"downloadTotal":9)")),
         0});
  }
  // Each nested answer is refused as a reading. The next good reading (0, 0) is the baseline, and
  // (70, 80) gives the one report, which is either still queued or already sent.
  controller_.answers.push_back(totals(0, 0));
  controller_.answers.push_back(totals(70, 80));
  for (std::size_t i = 0; i < depths.size() + 2; ++i) reading();
  EXPECT_EQ(controller_.connectionsRequests, static_cast<int>(depths.size()) + 2);
  ASSERT_EQ(service_->queue().size() + sent_.size(), 1u);

  // The live feed.
  std::vector<Traffic> samples;
  QObject::connect(service_.get(), &TrafficMonitorService::trafficChanged,
                   [&](const Traffic& t) { samples.push_back(t); });
  runTask(service_->startTrafficMonitoring());
  ASSERT_TRUE(spinUntil([&] { return !controller_.clients.empty(); }, 5s));
  for (std::size_t depth : depths) {
    controller_.sendText(QString::fromStdString(test::nestedMember(depth, R"("up":1,"down":1)")));
  }
  // Only this frame becomes a sample; each nested frame before it logs one parse error.
  controller_.sendText(QStringLiteral(R"({"up": 30000, "down": 40000})"));
  ASSERT_TRUE(spinUntil([&] { return !samples.empty(); }, 10s));
  EXPECT_EQ(samples.size(), 1u);
  EXPECT_EQ(logText().count("[TRAFFIC] Traffic parse error"), static_cast<int>(depths.size()));
  EXPECT_TRUE(logText().contains("JSON nested deeper than 64 levels"));
}

TEST_F(TrafficTest, ReconnectDelaysGrowAndASuccessfulOpenStartsThemAgain) {
  // Delays double from 1 s at attempt 0, a negative attempt counts as 0, and from attempt 6 on
  // every delay is 60 s, large attempts such as 64 and 1000 included.
  const std::vector<std::pair<std::int64_t, std::int64_t>> table = {
      {-3, 1}, {0, 1},  {1, 2},   {2, 4},   {3, 8},   {4, 16},   {5, 32},
      {6, 60}, {7, 60}, {62, 60}, {63, 60}, {64, 60}, {1000, 60}};
  for (const auto& [attempt, seconds] : table) {
    EXPECT_EQ(TrafficMonitorService::computeReconnectDelay(attempt).count(), seconds) << attempt;
  }

  const quint16 port = controller_.port();
  // The controller is closed so the first open fails; its port is kept so it can listen on the
  // same one later.
  controller_.close();
  service_ = make();
  runTask(service_->startTrafficMonitoring());
  EXPECT_FALSE(service_->isSocketOpen());
  // A failed open counts as attempt 1 and arms a reconnect timer.
  EXPECT_TRUE(service_->reconnectPending());
  EXPECT_EQ(service_->reconnectAttempts(), 1);
  // Each failed reopen waits twice as long as the one before.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto delay = TrafficMonitorService::computeReconnectDelay(attempt - 1);
    // One millisecond short of the delay nothing fires; the last millisecond fires the retry,
    // which fails again and raises the count.
    timers_.advance(delay - 1ms);
    EXPECT_EQ(service_->reconnectAttempts(), attempt);
    timers_.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return service_->reconnectAttempts() == attempt + 1; }, 5s)) << attempt;
  }
  EXPECT_TRUE(logText().contains("Failed to start traffic monitoring"));

  ASSERT_TRUE(controller_.listen(port));
  timers_.advance(TrafficMonitorService::computeReconnectDelay(3));
  ASSERT_TRUE(spinUntil([&] { return service_->isSocketOpen(); }, 5s));
  // A successful open resets the attempt count to 0.
  EXPECT_EQ(service_->reconnectAttempts(), 0);

  // The feed ends: the next reconnect is 1 s away again.
  ASSERT_TRUE(spinUntil([&] { return !controller_.clients.empty(); }, 5s));
  // Aborting the server side ends the feed, and the service arms a reconnect at attempt 1, 1 s
  // away.
  controller_.dropFeeds();
  ASSERT_TRUE(spinUntil([&] { return service_->reconnectPending(); }, 5s));
  EXPECT_EQ(service_->reconnectAttempts(), 1);
  timers_.advance(1s);
  ASSERT_TRUE(spinUntil([&] { return service_->isSocketOpen(); }, 5s));
}

TEST_F(TrafficTest, AFeedThatSendsNothingIsKeptWhileItAnswersPingsAndDroppedWhenItDoesNot) {
  service_ = make();
  runTask(service_->startTrafficMonitoring());
  ASSERT_TRUE(service_->isSocketOpen());
  // Every 10 s of manual time the service pings; the real server answers each ping, so after 40 s
  // the feed is still open.
  for (int i = 0; i < 4; ++i) {
    timers_.advance(10s);
    spinFor(30ms);  // the pong comes back
  }
  EXPECT_TRUE(service_->isSocketOpen());
  EXPECT_FALSE(service_->reconnectPending());
  service_->stopTrafficMonitoring();

  // In silent mode the handshake completes, but pings are read and never answered.
  controller_.feedMode = FakeController::FeedMode::silent;
  runTask(service_->startTrafficMonitoring());
  ASSERT_TRUE(service_->isSocketOpen());
  timers_.advance(10s);  // ping
  spinFor(50ms);
  // A second interval with no pong closes the feed and arms a reconnect.
  timers_.advance(10s);  // still nothing back
  EXPECT_FALSE(service_->isSocketOpen());
  EXPECT_TRUE(service_->reconnectPending());
  EXPECT_TRUE(logText().contains("keep-alive ping unanswered"));
}

// Frames show the feed alive as pongs do: while they come no ping goes out; after a quiet
// interval one does, and the feed ends when it goes unanswered.
TEST_F(TrafficTest, FramesStandInForTheKeepAlivePing) {
  controller_.feedMode = FakeController::FeedMode::silent;
  service_ = make();
  std::size_t samples = 0;
  QObject::connect(service_.get(), &TrafficMonitorService::trafficChanged,
                   [&](const Traffic&) { ++samples; });
  runTask(service_->startTrafficMonitoring());
  ASSERT_TRUE(service_->isSocketOpen());
  ASSERT_TRUE(spinUntil([&] { return controller_.silentFeeds.size() == 1; }, 5s));
  for (std::size_t i = 1; i <= 5; ++i) {
    // Each frame comes 9 s after the last, inside the 10 s interval, so no ping is ever due.
    timers_.advance(9s);
    controller_.sendTextToSilentFeeds(R"({"up":10000,"down":20000})");
    ASSERT_TRUE(spinUntil([&] { return samples == i; }, 5s));
  }
  spinFor(30ms);
  EXPECT_EQ(controller_.silentBytesRead, 0);  // 45 s of frames and no ping
  EXPECT_TRUE(service_->isSocketOpen());
  timers_.advance(10s);  // quiet for an interval: a ping
  ASSERT_TRUE(spinUntil([&] { return controller_.silentBytesRead > 0; }, 5s));
  EXPECT_TRUE(service_->isSocketOpen());
  timers_.advance(10s);  // and no answer
  EXPECT_FALSE(service_->isSocketOpen());
  EXPECT_TRUE(service_->reconnectPending());
}

TEST_F(TrafficTest, AHandshakeThatNeverCompletesEndsTheOpenAttempt) {
  controller_.feedMode = FakeController::FeedMode::hang;
  service_ = make();
  // The open limit runs out only once the controller has the request: a limit that ran out
  // before the request was sent would leave this attempt uncounted.
  QTimer watch;
  // Polls every 5 ms of real time, and makes the 10 s jump that ends the open only once the
  // handshake request has arrived.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (controller_.feedRequests >= 1) {
      watch.stop();
      timers_.advance(10s);
    }
  });
  watch.start(5);
  // Returns when the open attempt has been ended by its limit; 60 s of real time is only the outer
  // bound.
  runTask(service_->startTrafficMonitoring(), 60s);
  EXPECT_FALSE(service_->isSocketOpen());
  EXPECT_TRUE(service_->reconnectPending());
  EXPECT_TRUE(logText().contains("did not complete the handshake in time"));
  // Stopping while a second open waits ends that wait at once.
  timers_.advance(1s);
  // One second later the reconnect sends a second handshake request, which also hangs.
  ASSERT_TRUE(spinUntil([&] { return controller_.feedRequests == 2; }, 60s));
  service_->stopTrafficMonitoring();
  // Stopping cancels the waiting open and leaves no reconnect armed.
  EXPECT_FALSE(service_->reconnectPending());
}

// ---- signature and queue bounds

TEST(TrafficSignTest, MatchesHmacSha256AsOpensslComputesIt) {
  Report r = Json::object();
  r["nodeId"] = 7;
  r["upload"] = 12345;
  r["download"] = 67890;
  r["uptime"] = 180;
  r["timestamp"] = 1786712880000;
  r["nonce"] = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  r["seq"] = 42;
  // printf '%s' '1001|7|12345|67890|180|1786712880000|0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b|42' |
  //   openssl dgst -sha256 -hmac 'tok-3f9a'
  const QString known = QStringLiteral("7582ec625285c58b409345fa21f99bb03c577c9315108830e0f5ba659e9ede1a");
  // The user id is passed as a separate argument and leads the signed text; the report itself has
  // no user id member.
  EXPECT_EQ(TrafficMonitorService::buildTrafficSign(r, QStringLiteral("tok-3f9a"), 1001), known);

  // A missing member is written "null"; the key is the token's UTF-8 bytes.
  Report noNode = r;
  noNode.erase("nodeId");
  EXPECT_EQ(TrafficMonitorService::buildTrafficSign(noNode, QStringLiteral("t\u00f6k-3f9a"), 1001),
            QStringLiteral("c53794565eef1dfd2f822d5b1c30a020caeece2140e5f990d9ad958e0e79c2aa"));

  // Where openssl is installed, compute a fresh vector with it.
  if (QFile::exists(QStringLiteral("/usr/bin/openssl"))) {
    r["nonce"] = "5d41402a-bc4b-4a76-b971-9d911017c592";
    r["seq"] = 43;
    QProcess p;
    p.start(QStringLiteral("/usr/bin/openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"),
                                                 QStringLiteral("-hmac"), QStringLiteral("other-token")});
    ASSERT_TRUE(p.waitForStarted(5000));
    // Same field order as the known vector, with user id 99, the new nonce and seq 43.
    p.write("99|7|12345|67890|180|1786712880000|5d41402a-bc4b-4a76-b971-9d911017c592|43");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(5000));
    const QString out = QString::fromLatin1(p.readAllStandardOutput()).trimmed();
    // openssl prints a label before the digest, so the hex digest is taken as the last
    // space-separated word.
    const QString hex = out.section(QLatin1Char(' '), -1);
    ASSERT_EQ(hex.size(), 64) << out.toStdString();
    EXPECT_EQ(TrafficMonitorService::buildTrafficSign(r, QStringLiteral("other-token"), 99), hex);
  }
}

TEST(TrafficPruneTest, KeepsTheWindowAndTheNewest500) {
  const auto at = [](Json stamp) {
    Report r = Json::object();
    if (!stamp.is_discarded()) r["timestamp"] = stamp;
    return r;
  };
  // The window runs from 82 800 000 ms before now to 600 000 ms after it, and both ends are kept.
  const std::int64_t back = kNowMs - 82'800'000;
  const std::int64_t ahead = kNowMs + 600'000;
  // A fractional timestamp inside the window is kept, while a null one is dropped; the discarded
  // row builds a report with no timestamp at all, and that is dropped too.
  const std::vector<std::pair<Json, bool>> table = {
      {Json(back), true},     {Json(back - 1), false},
      {Json(ahead), true},    {Json(ahead + 1), false},
      {Json(kNowMs), true},   {Json(double(kNowMs) + 0.9), true},
      {Json(nullptr), false}, {Json(Json::value_t::discarded), false},
  };
  for (const auto& [stamp, kept] : table) {
    EXPECT_EQ(TrafficMonitorService::pruneTrafficQueue({at(stamp)}, kNowMs).size(), kept ? 1u : 0u)
        << stamp.dump();
  }
  std::vector<Report> many;
  // All 501 timestamps are inside the window, so only the count bound drops anything, and it drops
  // the oldest, seq 0.
  for (int i = 0; i < 501; ++i) {
    Report r = at(Json(kNowMs - 1000 + i));
    r["seq"] = i;
    many.push_back(r);
  }
  const auto pruned = TrafficMonitorService::pruneTrafficQueue(many, kNowMs);
  ASSERT_EQ(pruned.size(), 500u);
  EXPECT_EQ(pruned.front()["seq"], 1);
  EXPECT_EQ(pruned.back()["seq"], 500);
  // A text timestamp makes pruneTrafficQueue throw rather than drop the report; the damaged-queue
  // test shows that loading from the store drops just that report.
  EXPECT_THROW(TrafficMonitorService::pruneTrafficQueue({at(Json("yesterday"))}, kNowMs), JsonTypeError);
}

// ---- readings and reports

TEST_F(TrafficTest, ReadingsBecomeReportsOfTheGrowth) {
  // One answer per reading, the last repeated. In order: the baseline, two growing readings, a
  // fall followed by a stand-still, 40 more up, a fall of the download only, then 40 more up.
  controller_.answers = {totals(0, 0),   totals(1000, 4000), totals(1000, 9000), totals(10, 20),
                         totals(10, 20), totals(50, 20),     totals(50, 5),      totals(90, 5)};
  service_ = make();
  service_->startTrafficReport();  // the first reading: a baseline, even at 0 and 0
  ASSERT_TRUE(spinUntil([&] { return controller_.connectionsRequests == 1; }, 5s));
  spinFor(50ms);
  EXPECT_TRUE(service_->queue().empty());

  timers_.advance(180s);  // +1000 up, +4000 down
  ASSERT_TRUE(spinUntil([&] { return sent_.size() == 1; }, 5s));
  const Json& first = sent_[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "upload", "download", "uptime", "timestamp", "nonce",
                                            "seq", "sign"}));
  EXPECT_EQ(first["nodeId"], 7);
  EXPECT_EQ(first["upload"], 1000);
  EXPECT_EQ(first["download"], 4000);
  EXPECT_EQ(first["uptime"], 180);
  // The timestamp is the manual clock at the reading: kNowMs + 180 000.
  EXPECT_EQ(first["timestamp"], kNowMs + 180'000);
  EXPECT_EQ(first["seq"], 1);
  // The nonce must be a lowercase version-4 UUID.
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                  .match(QString::fromStdString(first["nonce"].get<std::string>()))
                  .hasMatch());
  // The sign covers the report without its sign member, keyed with the fixture's token and user id
  // 1001.
  Json unsigned_ = first;
  unsigned_.erase("sign");
  EXPECT_EQ(
      first["sign"],
      TrafficMonitorService::buildTrafficSign(unsigned_, QStringLiteral("tok-3f9a"), 1001).toStdString());
  spinFor(20ms);
  EXPECT_TRUE(service_->queue().empty());

  timers_.advance(180s);  // only download grew
  ASSERT_TRUE(spinUntil([&] { return sent_.size() == 2; }, 5s));
  // 9000 - 4000 = 5000 down with no upload growth, and uptime adds 180 for each interval.
  EXPECT_EQ(sent_[1]["upload"], 0);
  EXPECT_EQ(sent_[1]["download"], 5000);
  EXPECT_EQ(sent_[1]["uptime"], 360);
  EXPECT_EQ(sent_[1]["seq"], 2);

  // Totals fell (the core restarted) and then stood still: nothing; then growth from the new baseline.
  for (int tick = 4; tick <= 5; ++tick) {
    timers_.advance(180s);
    ASSERT_TRUE(spinUntil([&] { return controller_.connectionsRequests == tick; }, 5s));
    spinFor(20ms);
  }
  timers_.advance(180s);
  ASSERT_TRUE(spinUntil([&] { return sent_.size() == 3; }, 5s));
  EXPECT_EQ(sent_[2]["upload"], 40);
  EXPECT_EQ(sent_[2]["download"], 0);
  // Only the download total fell: nothing, and the baseline moves; then +40 up from there.
  timers_.advance(180s);
  ASSERT_TRUE(spinUntil([&] { return controller_.connectionsRequests == 7; }, 5s));
  spinFor(20ms);
  EXPECT_EQ(sent_.size(), 3u);
  // From the baseline 50/5 set by the fall, 90/5 gives 40 up; seq 4 shows that readings without a
  // report take no number.
  timers_.advance(180s);
  ASSERT_TRUE(spinUntil([&] { return sent_.size() == 4; }, 5s));
  EXPECT_EQ(sent_[3]["upload"], 40);
  EXPECT_EQ(sent_[3]["download"], 0);
  EXPECT_EQ(sent_[3]["seq"], 4);
}

// Totals from a core that lies: no reading overflows the growth, and growth no link can carry
// is not reported. Readings come 180 s apart.
TEST_F(TrafficTest, HostileTotalsAreRefusedAndNeverOverflowTheGrowth) {
  const auto body = [](const QByteArray& up, const QByteArray& down) {
    return FakeController::Answer{
        200, QByteArray("{\"uploadTotal\":") + up + ",\"downloadTotal\":" + down + "}", 0};
  };
  // The largest growth accepted over one 180 s interval.
  const std::int64_t most = 180 * TrafficMonitorService::kMaxBytesPerSecond;
  const QByteArray mostText = QByteArray::number(static_cast<qlonglong>(most));
  // Over the limit even when counted from a baseline of 1000. It is refused, but its totals still
  // become the baseline, so the last case reports 0 up and 500 down.
  const QByteArray beyondText = QByteArray::number(static_cast<qlonglong>(1000 + most + 1));
  struct Case {
    const char* name;
    std::deque<FakeController::Answer> answers;
    std::vector<std::pair<std::int64_t, std::int64_t>> reported;
  };
  // A negative total leaves the baseline in place: 1000/1000, then -5/1500, then 2000/1500 reports
  // 1000 and 500. Growth of exactly the limit is reported, and one byte more is not.
  const std::vector<Case> cases = {
      {"the lowest total, then the highest", {body("-9.2e18", "-9.2e18"), body("9.2e18", "9.2e18")}, {}},
      {"the lowest total, then a small negative one", {body("-9.2e18", "0"), body("-1000", "0")}, {}},
      {"a small total, then the highest", {body("1000", "1000"), body("9.2e18", "2000")}, {}},
      {"beyond 64 bits", {body("1000", "1000"), body("18446744073709551615", "1000")}, {}},
      {"the highest as text", {body("1000", "1000"), body("\"9223372036854775807\"", "1000")}, {}},
      {"a negative total between good ones",
       {body("1000", "1000"), body("-5", "1500"), body("2000", "1500")},
       {{1000, 500}}},
      {"a link's most in the time", {body("0", "1000"), body(mostText, "1001")}, {{most, 1}}},
      {"a byte beyond it",
       {body("0", "1000"), body(QByteArray::number(static_cast<qlonglong>(most + 1)), "1001")},
       {}},
      {"beyond the most, then growth from there",
       {body("1000", "1000"), body(beyondText, "1000"), body(beyondText, "1500")},
       {{0, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    controller_.answers = c.answers;
    service_ = make();
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      // Each answer is read once, then a full interval passes on the manual clock so growth is
      // measured over 180 s.
      reading();
      timers_.advance(180s);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> reported;
    for (const Json& r : sent_)
      reported.emplace_back(r["upload"].get<std::int64_t>(), r["download"].get<std::int64_t>());
    EXPECT_EQ(reported, c.reported);
    EXPECT_TRUE(spinUntil([&] { return sendsUnderWay_ == 0; }, 5s));
    service_.reset();
  }
}

TEST_F(TrafficTest, ALateReadingNeverMovesTheBaselineBack) {
  service_ = make();
  controller_.answers = {totals(100, 100)};
  reading();  // baseline 100/100
  // A slow reading of 150 is overtaken by a quick one of 300.
  controller_.answers = {totals(150, 150, 300), totals(300, 300)};
  // Started but not awaited, so its request is in flight while the quick reading runs.
  auto slow = service_->collectNow();
  ASSERT_TRUE(spinUntil([&] { return controller_.connectionsRequests == 2; }, 5s));
  reading();
  ASSERT_TRUE(spinUntil([&] { return sent_.size() == 1; }, 5s));
  // 300 - 100 = 200.
  EXPECT_EQ(sent_[0]["upload"], 200);
  // The late 150 arrives after the baseline reached 300; it sends nothing and leaves the baseline
  // at 300.
  runTask(std::move(slow), 5s);
  controller_.answers = {totals(400, 400)};
  reading();
  ASSERT_TRUE(spinUntil([&] { return sent_.size() == 2; }, 5s));
  EXPECT_EQ(sent_[1]["upload"], 100);  // from 300, not from the late 150
}

TEST_F(TrafficTest, NothingIsQueuedWithoutANodeOrASignedInAccount) {
  controller_.answers = {totals(0, 0), totals(10, 10), totals(20, 20), totals(30, 30), totals(40, 40)};
  service_ = make();
  reading();
  service_->currentNode.reset();
  reading();
  VpnNode noId;
  noId.id.reset();
  service_->currentNode = std::make_shared<VpnNode>(noId);
  reading();
  VpnNode node;
  node.id = 7;
  service_->currentNode = std::make_shared<VpnNode>(node);
  data_.token = "";
  reading();
  EXPECT_TRUE(service_->queue().empty());
  EXPECT_EQ(service_->seq(), 0);
  data_.token = "tok-3f9a";
  // The readings with no node, with a node that has no id, and with no token sent nothing but
  // still moved the baseline to 30/30, so 40/40 reports 10 as seq 1.
  reading();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["upload"], 10);
  EXPECT_EQ(service_->seq(), 1);
}

TEST_F(TrafficTest, FailedSendsBackOffAndKeepTheReportFirst) {
  controller_.answers = {totals(0, 0)};
  service_ = make();
  reading();
  failSends_ = 100;
  std::int64_t grown = 0;
  // The back-off doubles from 30 s with each failed send and stops at 900 s.
  const std::vector<int> expected = {30, 60, 120, 240, 480, 900, 900};
  for (int backoff : expected) {
    grown += 10;
    controller_.answers = {totals(grown, grown)};
    const auto before = sent_.size();
    reading();
    ASSERT_EQ(sent_.size(), before + 1);
    EXPECT_EQ(service_->backoffSeconds(), backoff);
    // The first report, seq 1, stays at the front through every failure.
    EXPECT_EQ(service_->queue().front()["seq"], 1);
    // Before the back-off has passed, a new report waits in the queue without a send.
    timers_.advance(std::chrono::seconds(backoff) - 1s);
    grown += 1;
    controller_.answers = {totals(grown, grown)};
    reading();
    EXPECT_EQ(sent_.size(), before + 1);
    // The last second ends the back-off, so the next loop's reading sends again.
    timers_.advance(1s);
  }
  EXPECT_TRUE(logText().contains("Failed to flush traffic queue: backend said no"));
  // One success resets the back-off and empties the queue oldest first.
  failSends_ = 0;
  const auto queued = service_->queue().size();
  runTask(service_->flushNow());
  EXPECT_EQ(service_->backoffSeconds(), 0);
  EXPECT_TRUE(service_->queue().empty());
  ASSERT_GE(sent_.size(), queued);
  // Only the sends made by this flush are checked for rising seq.
  for (std::size_t i = sent_.size() - queued + 1; i < sent_.size(); ++i) {
    EXPECT_LT(sent_[i - 1]["seq"].get<int>(), sent_[i]["seq"].get<int>());
  }
}

TEST_F(TrafficTest, AReportIsSentOnlyAsTheAccountItWasMadeFor) {
  controller_.answers = {totals(0, 0), totals(10, 10)};
  service_ = make();
  failSends_ = 1;
  reading();
  // The report of 10 is made for user 1001; its send fails and starts a 30 s back-off.
  reading();  // queued for 1001, its send fails
  ASSERT_EQ(service_->queue().size(), 1u);
  // Past the back-off, so the next reading sends.
  timers_.advance(31s);

  // Another account signs in and makes its own report.
  data_.token = "tok-other";
  data_.userData.id = 2002;
  controller_.answers = {totals(30, 30)};
  // 30 - 10 = 20 is reported and sent as account 2002, while the queued report for 1001 is held
  // back.
  reading();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sentAs_[1], 2002);
  EXPECT_EQ(sent_[1]["upload"], 20);
  Json body = sent_[1];
  body.erase("sign");
  EXPECT_EQ(sent_[1]["sign"],
            TrafficMonitorService::buildTrafficSign(body, QStringLiteral("tok-other"), 2002).toStdString());
  ASSERT_EQ(service_->queue().size(), 1u);  // 1001's report waits for its account
  EXPECT_EQ(service_->queue().front()["upload"], 10);

  data_.token = "tok-3f9a";
  data_.userData.id = 1001;
  runTask(service_->flushNow());
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2]["upload"], 10);
  // The user id travels only as the signing key and the account sending, never as a member of the
  // body.
  EXPECT_FALSE(sent_[2].contains("userId"));
  body = sent_[2];
  body.erase("sign");
  EXPECT_EQ(sent_[2]["sign"],
            TrafficMonitorService::buildTrafficSign(body, QStringLiteral("tok-3f9a"), 1001).toStdString());
  EXPECT_TRUE(service_->queue().empty());
}

TEST_F(TrafficTest, TheQueueAndSequenceSurviveARestart) {
  controller_.answers = {totals(0, 0), totals(5, 5), totals(9, 9)};
  service_ = make();
  // Two failed sends leave both reports queued, with the seq counter at 2.
  failSends_ = 2;
  reading();
  reading();
  timers_.advance(31s);
  reading();
  ASSERT_EQ(service_->queue().size(), 2u);
  service_.reset();

  // The stored text is compact JSON; a new run picks it up.
  const auto stored = prefs_->value(PreferenceStore::kTrafficReportQueue);
  // The queue is stored as a compact JSON string, not as an array value.
  ASSERT_TRUE(stored && stored->is_string());
  EXPECT_EQ(Json::parse(stored->get<std::string>()).size(), 2u);
  EXPECT_EQ(prefs_->value(PreferenceStore::kTrafficReportSeq), Json(2));
  service_ = make();
  EXPECT_EQ(service_->queue().size(), 2u);
  EXPECT_EQ(service_->seq(), 2);
  runTask(service_->flushNow());
  ASSERT_EQ(sent_.size(), 4u);
  // Restored reports go out oldest first with the seq they were made with.
  EXPECT_EQ(sent_[2]["seq"], 1);
  EXPECT_EQ(sent_[3]["seq"], 2);
  EXPECT_TRUE(service_->queue().empty());
}

// What the disk holds of the queue: the stored reports (nonce to seq) and the stored sequence.
struct Stored {
  std::map<std::string, std::int64_t> reports;
  // Stays -1 when no sequence is stored.
  std::int64_t seq = -1;
};

Stored storedIn(const QString& folder) {
  // A second store opened on the same folder reads what is on disk, not the service's copy.
  PreferenceStore store(folder);
  EXPECT_TRUE(store.open());
  Stored stored;
  const auto queue = store.value(PreferenceStore::kTrafficReportQueue);
  if (queue && queue->is_string()) {
    // Parses the stored text with the service's own loader, so damaged entries are dropped as a
    // new run would drop them.
    for (const Json& r : TrafficMonitorService::readStoredQueue(queue->get<std::string>(), nullptr))
      stored.reports[r["nonce"].get<std::string>()] = r["seq"].get<std::int64_t>();
  }
  if (const auto seq = store.value(PreferenceStore::kTrafficReportSeq)) stored.seq = seq->get<std::int64_t>();
  return stored;
}

TEST_F(TrafficTest, AQueuedReportIsOneWriteAndAFlushIsOneMore) {
  controller_.answers = {totals(0, 0)};
  service_ = make();
  reading();
  failSends_ = 100;
  for (int i = 1; i <= 5; ++i) {
    controller_.answers = {totals(i * 10, i * 10)};
    const auto before = prefs_->writeCount();
    reading();  // queued; its send fails or waits for the back-off
    // Making one report, storing its seq, and its failed or deferred send together cost a single
    // store write.
    EXPECT_EQ(prefs_->writeCount() - before, 1u);
    const Stored stored = storedIn(prefs_->directory());
    EXPECT_EQ(stored.seq, i);
    EXPECT_EQ(stored.reports.size(), static_cast<std::size_t>(i));
  }
  failSends_ = 0;
  // Past every back-off, so the flush sends at once.
  timers_.advance(1000s);
  const auto before = prefs_->writeCount();
  runTask(service_->flushNow());
  EXPECT_TRUE(service_->queue().empty());
  // Emptying the whole queue with five sends is still one write, and the stored seq stays 5.
  EXPECT_EQ(prefs_->writeCount() - before, 1u);
  const Stored stored = storedIn(prefs_->directory());
  EXPECT_TRUE(stored.reports.empty());
  EXPECT_EQ(stored.seq, 5);
}

// Whenever the process ends during a flush, what is on the disk holds every report the backend
// has not yet accepted; a new run sends them, and a report sent again keeps its nonce and seq.
TEST_F(TrafficTest, ACrashDuringAFlushLosesNoReport) {
  controller_.answers = {totals(0, 0)};
  service_ = make();
  reading();
  failSends_ = 100;
  for (int i = 1; i <= 6; ++i) {
    controller_.answers = {totals(i * 10, i * 10)};
    reading();
  }
  std::map<std::string, std::int64_t> made;
  for (const Json& r : service_->queue()) made[r["nonce"].get<std::string>()] = r["seq"].get<std::int64_t>();
  ASSERT_EQ(made.size(), 6u);

  QTemporaryDir crashed;
  std::set<std::string> acceptedAtCrash;
  int sends = 0;
  onSend_ = [&](const Json&) {
    // The file as a crash now would leave it: every write replaces it whole.
    const Stored stored = storedIn(prefs_->directory());
    EXPECT_EQ(stored.seq, 6);
    for (const Json& r : service_->queue()) {  // not yet accepted, the one under way included
      const auto it = stored.reports.find(r["nonce"].get<std::string>());
      EXPECT_TRUE(it != stored.reports.end() && it->second == r["seq"].get<std::int64_t>())
          << "send " << sends << ": seq " << r["seq"];
    }
    // At the fourth send, copy the store file as a crash would leave it, and note which reports
    // had already left the queue: three by then.
    if (++sends == 4) {
      ASSERT_TRUE(QFile::copy(prefs_->filePath(), crashed.path() + "/" + PreferenceStore::kFileName));
      for (const auto& [nonce, seq] : made) {
        const bool pending = std::any_of(service_->queue().begin(), service_->queue().end(),
                                         [&](const Json& r) { return r["nonce"] == nonce; });
        if (!pending) acceptedAtCrash.insert(nonce);
      }
    }
  };
  failSends_ = 0;
  timers_.advance(1000s);
  runTask(service_->flushNow());
  onSend_ = nullptr;
  EXPECT_EQ(sends, 6);
  EXPECT_EQ(acceptedAtCrash.size(), 3u);

  // The next run from what the crash left.
  service_.reset();
  sent_.clear();
  PreferenceStore afterCrash(crashed.path());
  ASSERT_TRUE(afterCrash.open());
  // A service on the copied store, as the next run would start.
  service_ = make(&afterCrash);
  EXPECT_EQ(service_->seq(), 6);
  runTask(service_->flushNow());
  std::set<std::string> delivered = acceptedAtCrash;
  for (const Json& r : sent_) {
    const std::string nonce = r["nonce"].get<std::string>();
    ASSERT_EQ(made.count(nonce), 1u);
    // A resent report keeps the seq it was made with.
    EXPECT_EQ(r["seq"].get<std::int64_t>(), made[nonce]);
    delivered.insert(nonce);
  }
  // Reports accepted before the crash together with those sent now cover all six; sending an
  // accepted report again is allowed.
  EXPECT_EQ(delivered.size(), made.size());
  service_.reset();
}

TEST_F(TrafficTest, ADamagedStoredQueueGivesSafeDefaultsAndKeepsTheGoodReports) {
  const auto good = [](int seq) {
    Json r = Json::object();
    r["nodeId"] = 7;
    r["upload"] = 1;
    r["download"] = 2;
    r["uptime"] = 3;
    r["timestamp"] = kNowMs - 1000;
    r["nonce"] = "n" + std::to_string(seq);
    r["seq"] = seq;
    return r;
  };
  struct Case {
    const char* name;
    Json stored;
    Json seq;
    std::vector<int> keptSeqs;
    std::int64_t seqAfter;
  };
  Json withText = Json::array({good(1), good(2), good(3)});
  // One report with a text timestamp; loading drops only that report and keeps seq 3.
  withText[1]["timestamp"] = "1786712699000";
  Json withScalar = Json::array({good(4), 17, good(5)});
  // 2000 opening brackets then 2000 closing ones, deeper than the loader accepts.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  // Stored text that cannot be parsed at all (broken or too deep) resets seq to 0 as well. JSON of
  // the wrong shape drops only the queue. A text seq becomes 0 while the queue is kept.
  const std::vector<Case> cases = {
      {"not JSON", Json("{broken"), Json(9), {}, 0},
      {"a text timestamp", Json(withText.dump()), Json(3), {1, 3}, 3},
      {"an element that is not an object", Json(withScalar.dump()), Json(5), {4, 5}, 5},
      {"JSON that is not a list", Json("{\"a\":1}"), Json(4), {}, 4},
      {"nested far too deep", Json(deep), Json(4), {}, 0},
      {"a sequence that is text", Json(Json::array({good(1)}).dump()), Json("7"), {1}, 0},
      {"a queue stored as a list rather than text", Json::array({good(1)}), Json(1), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prefs_->setValue(PreferenceStore::kTrafficReportQueue, c.stored);
    prefs_->setValue(PreferenceStore::kTrafficReportSeq, c.seq);
    auto s = make();
    std::vector<int> kept;
    for (const auto& r : s->queue()) kept.push_back(r["seq"].get<int>());
    EXPECT_EQ(kept, c.keptSeqs);
    EXPECT_EQ(s->seq(), c.seqAfter);
  }
  EXPECT_TRUE(logText().contains("Failed to load traffic report state"));
}

}  // namespace
}  // namespace veltra
