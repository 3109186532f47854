// A report cycle against the stand-in core (real /traffic and /connections) and the local
// backend (real POST /v1/user/report_traffic, which checks the signature), with time driven
// by hand.

#include "channel/clash_ffi.h"
#include "channel/clash_ffi_runner.h"
#include "fake_controller.h"
#include "http/app_api.h"
#include "http_fixture.h"
#include "services/traffic_monitor_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include "veltra/test/ports.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::FixedEndpoint;
using test::runTask;
using test::spinFor;
using test::spinUntil;

// Each call gives one loopback port; both fixtures take two, one for the core's controller and one
// for its mixed port.
quint16 freePort() { return veltra::test::freeLoopbackPort(); }

class TrafficE2eTest : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(work_.isValid());
    QDir(work_.path()).mkpath("log");
    AppLogger::initAt(work_.path() + "/log");
    // Opens the global preferences unless they are already open; this must happen before any
    // service is made in the test.
    ASSERT_TRUE(GlobalData::preferences().isOpen() || GlobalData::preferences().open());

    // A signed-in account the backend knows.
    const std::string token = backend_->data().issueGuestToken("traffic-e2e-device");
    GlobalData::appDataForTesting().token = token;
    const UserData user = runTask(AppApi::getUserInfo());
    ASSERT_TRUE(user.id.has_value());
    GlobalData::appDataForTesting().userData.id = user.id;
    token_ = QString::fromStdString(token);

    port_ = freePort();
    // The x-standin block asks the core for a feed of 100 up and 300 down every 100 ms. The test
    // expects these to show as 0.1 and 0.3 kb/s, and the reported download to be three times the
    // upload.
    const nlohmann::ordered_json config = {
        {"mixed-port", freePort()},
        {"external-controller", "127.0.0.1:" + std::to_string(port_)},
        {"secret", "secret"},
        {"x-standin", {{"traffic", {{"up", 100}, {"down", 300}}}, {"traffic_interval_ms", 100}}}};
    // Starts the core with that config in the work folder, logging under log/; run_ holds the
    // completion of the run until TearDown stops it.
    run_ =
        runner_.start(QString::fromStdString(config.dump()), work_.path(), work_.path() + "/log/clash.log");
    endpoint_->base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
    endpoint_->headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer secret")}};
  }

  void TearDown() override {
    // The service is destroyed first so it no longer talks to the controller when the core shuts
    // down.
    service_.reset();
    auto ffi = bind();
    // Stops the runner, shutting the core down through a freshly loaded binding, and waits up to
    // 10 s for the stop.
    runTask(runner_.stop([&] { return ffi.shutdown(); }), 10s);
    BackendTest::TearDown();
  }

  static VodedovavFfi bind() { return VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, "libclash_ffi.so"); }

  // Gives the service the fixed endpoint and the manual timers, so report and reconnect timers
  // fire only when the test advances them. Node 101 is set after onInit and appears as each
  // report's nodeId.
  std::unique_ptr<TrafficMonitorService> make() {
    TrafficMonitorService::Deps d;
    d.controller = endpoint_;
    d.timers = &timers_;
    auto s = std::make_unique<TrafficMonitorService>(std::move(d));
    s->onInit();
    VpnNode node;
    node.id = 101;
    s->currentNode = std::make_shared<VpnNode>(node);
    return s;
  }

  // Counts reports the backend stored; posts() counts every request to the path, refused ones
  // included, so the two differ once the backend turns one down.
  int accepted() const { return static_cast<int>(backend_->data().trafficReports().size()); }
  int posts() const { return backend_->count("/v1/user/report_traffic"); }

  QTemporaryDir work_;
  ClashFfiRunner runner_{&TrafficE2eTest::bind};
  std::shared_ptr<Completion<ClashRunOutcome>> run_;
  quint16 port_ = 0;
  QString token_;
  std::shared_ptr<FixedEndpoint> endpoint_ = std::make_shared<FixedEndpoint>();
  ManualTimerSource timers_{std::chrono::system_clock::now()};
  std::unique_ptr<TrafficMonitorService> service_;
};

TEST_F(TrafficE2eTest, LiveFeedAndAReportCycleWithARetryAndARestart) {
  service_ = make();
  // The core needs a moment to listen; the feed's own reconnect takes it from there.
  std::vector<Traffic> samples;
  QObject::connect(service_.get(), &TrafficMonitorService::trafficChanged,
                   [&](const Traffic& t) { samples.push_back(t); });
  runTask(service_->startTrafficMonitoring());
  ASSERT_TRUE(spinUntil(
      [&] {
        // While the feed is closed and a reconnect is waiting on the manual timers, jump 60 s, the
        // largest reconnect delay, so the retry fires at once; the core may not be listening when
        // monitoring starts.
        if (!service_->isSocketOpen() && service_->reconnectPending()) timers_.advance(60s);
        return samples.size() >= 3;
      },
      15s));
  EXPECT_NEAR(samples.back().upload, 0.1, 1e-9);
  EXPECT_NEAR(samples.back().download, 0.3, 1e-9);
  EXPECT_EQ(samples.back().uploadUnit, "kb/s");

  // The first reading is the baseline; 180 s later the growth goes out as one signed report.
  service_->startTrafficReport();
  // Real time for the baseline reading to finish; a first reading never posts, so the count is
  // still 0.
  spinFor(400ms);
  EXPECT_EQ(posts(), 0);
  // One report interval on the manual clock: the second reading's growth becomes the first report,
  // with uptime 180.
  timers_.advance(180s);
  ASSERT_TRUE(spinUntil([&] { return accepted() == 1; }, 10s));
  const Json first = backend_->data().trafficReports()[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "upload", "download", "uptime", "timestamp", "nonce",
                                            "seq", "sign"}));
  EXPECT_EQ(first["nodeId"], 101);
  EXPECT_EQ(first["uptime"], 180);
  EXPECT_GT(first["upload"].get<std::int64_t>(), 0);
  // The core grows upload in steps of 100 and download in steps of 300 per feed tick, so whole
  // ticks give an upload that is a multiple of 100 and a download three times it.
  EXPECT_EQ(first["upload"].get<std::int64_t>() % 100, 0);
  EXPECT_EQ(first["download"].get<std::int64_t>(), 3 * first["upload"].get<std::int64_t>());
  const auto request = backend_->requests("/v1/user/report_traffic").at(0);
  EXPECT_EQ(request.header("authorization"), QByteArray("Bearer ") + token_.toUtf8());
  // The report leaves the queue only after its send returns, which can come after the backend has
  // stored it.
  EXPECT_TRUE(spinUntil([&] { return service_->queue().empty(); }, 5s));

  // The backend turns the next one down: it stays queued with a back-off.
  script("POST", "/v1/user/report_traffic", 200, R"({"code":1,"msg":"try later","data":null})",
         "application/json", 1);
  // Real time for earlier work to settle before the next interval fires.
  spinFor(300ms);
  timers_.advance(180s);
  // A code-1 answer counts as a failed send: the report stays queued, and the first back-off is 30
  // s.
  ASSERT_TRUE(spinUntil([&] { return posts() == 2 && service_->backoffSeconds() == 30; }, 10s));
  ASSERT_EQ(service_->queue().size(), 1u);
  const Json kept = service_->queue().front();
  EXPECT_EQ(accepted(), 1);

  // The application restarts: the queue comes back from the store and goes out first.
  service_.reset();
  // A new service on the same store; the report kept from the failed send is already queued once
  // make() returns.
  service_ = make();
  ASSERT_EQ(service_->queue().size(), 1u);
  EXPECT_EQ(service_->queue().front()["nonce"], kept["nonce"]);
  // Starting reports sends the restored report before any new one. It keeps its nonce, and its seq
  // of 2 shows the sequence counter was restored as well.
  service_->startTrafficReport();
  ASSERT_TRUE(spinUntil([&] { return accepted() == 2; }, 10s));
  EXPECT_EQ(backend_->data().trafficReports()[1]["nonce"], kept["nonce"]);
  EXPECT_EQ(backend_->data().trafficReports()[1]["seq"], 2);
  spinFor(300ms);
  timers_.advance(180s);
  ASSERT_TRUE(spinUntil([&] { return accepted() == 3; }, 10s));
  // The next new report gets seq 3, continuing after the restored one.
  EXPECT_EQ(backend_->data().trafficReports()[2]["seq"], 3);
  EXPECT_TRUE(spinUntil([&] { return service_->queue().empty(); }, 5s));
}

// ---- the shown rate of a real, steady transfer through the stand-in core

// Answers one request with an endless body at a steady rate.
class SteadySource {
 public:
  // 500 000 bytes each second written in 20 ms ticks, about 10 000 bytes per tick.
  static constexpr int kBytesPerSecond = 500 * 1000;
  static constexpr int kTickMs = 20;

  SteadySource() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      QTcpSocket* s = server_.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
        // Only the first socket whose request head is complete gets the response head; once peer_
        // is set, later data is left unread and no second response goes out.
        if (!peer_ && s->readAll().contains("\r\n\r\n")) {
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
          peer_ = s;
        }
      });
    });
    QObject::connect(&tick_, &QTimer::timeout, [this] {
      // Whole ticks by the clock, so a late timer catches up instead of slowing the rate.
      const qint64 due = clock_.elapsed() * kBytesPerSecond / 1000;
      // For example, at 1000 ms elapsed due is 500 000, and if sent_ was 490 000 the tick writes
      // 10 000 bytes. A tick that writes nothing still moves sent_ to due, whether there is no
      // peer yet or over a second of data is still buffered. Those bytes are dropped rather than
      // sent later in a burst.
      if (peer_ && peer_->bytesToWrite() < kBytesPerSecond) {
        peer_->write(QByteArray(static_cast<int>(due - sent_), 'x'));
      }
      sent_ = due;
    });
    clock_.start();
    tick_.start(kTickMs);
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
  QTimer tick_;
  QElapsedTimer clock_;
  QPointer<QTcpSocket> peer_;
  qint64 sent_ = 0;
};

class SteadyTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.isValid());
    QDir(work_.path()).mkpath("log");
    AppLogger::initAt(work_.path() + "/log");
    controller_ = freePort();
    mixed_ = freePort();
    const nlohmann::ordered_json config = {
        {"mixed-port", mixed_},
        {"external-controller", "127.0.0.1:" + std::to_string(controller_)},
        {"secret", "secret"}};
    run_ =
        runner_.start(QString::fromStdString(config.dump()), work_.path(), work_.path() + "/log/clash.log");
    endpoint_->base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(controller_));
    endpoint_->headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer secret")}};
  }
  void TearDown() override {
    monitor_.reset();
    auto ffi = bind();
    runTask(runner_.stop([&] { return ffi.shutdown(); }), 10s);
    AppLogger::resetForTesting();
  }
  static VodedovavFfi bind() { return VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, "libclash_ffi.so"); }

  // The rate a sample shows, in bytes per second.
  static double shownBytesPerSecond(double value, const QString& unit) {
    // Turns a shown value back into bytes per second: 1.5 in mb/s is 1 500 000, and 1.5 in kb/s is
    // 1500.
    return value * (unit == QLatin1String("mb/s") ? 1e6 : 1e3);
  }

  QTemporaryDir work_;
  ClashFfiRunner runner_{&SteadyTransferTest::bind};
  std::shared_ptr<Completion<ClashRunOutcome>> run_;
  quint16 controller_ = 0;
  quint16 mixed_ = 0;
  std::shared_ptr<FixedEndpoint> endpoint_ = std::make_shared<FixedEndpoint>();
  ManualTimerSource timers_{std::chrono::system_clock::now()};
  std::unique_ptr<TrafficMonitorService> monitor_;
};

TEST_F(SteadyTransferTest, TheShownRateOfASteadyDownloadIsWithinAFifthOfTheRealOne) {
  TrafficMonitorService::Deps d;
  d.controller = endpoint_;
  d.timers = &timers_;
  monitor_ = std::make_unique<TrafficMonitorService>(std::move(d));
  monitor_->onInit();
  struct Sample {
    qint64 atMs;
    Traffic traffic;
  };
  std::vector<Sample> samples;
  QElapsedTimer clock;
  clock.start();
  QObject::connect(monitor_.get(), &TrafficMonitorService::trafficChanged, [&](const Traffic& t) {
    samples.push_back({clock.elapsed(), t});
  });
  runTask(monitor_->startTrafficMonitoring());
  // Waits until the feed is open before traffic starts, jumping the manual clock past each pending
  // reconnect delay.
  ASSERT_TRUE(spinUntil(
      [&] {
        if (!monitor_->isSocketOpen() && monitor_->reconnectPending()) timers_.advance(60s);
        return monitor_->isSocketOpen();
      },
      15s));

  SteadySource source;
  QTcpSocket client;
  qint64 received = 0;
  std::vector<std::pair<qint64, qint64>> progress;  // (ms, bytes received so far)
  QObject::connect(&client, &QTcpSocket::readyRead, [&] {
    received += client.readAll().size();
    progress.emplace_back(clock.elapsed(), received);
  });
  // The request goes through the core's mixed port as an absolute-form proxy GET, so the download
  // passes through the core and appears on its traffic feed.
  client.connectToHost(QHostAddress::LocalHost, mixed_);
  ASSERT_TRUE(client.waitForConnected(5000));
  client.write(QStringLiteral("GET http://127.0.0.1:%1/steady HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                   .arg(source.port())
                   .toUtf8());
  const qint64 started = clock.elapsed();
  spinFor(6s);
  client.abort();

  // The real rate: what arrived from 1.5 s on (past the first, partial second).
  const qint64 from = started + 1500;
  // Bytes received by time ms: the last progress entry at or before it, or 0 if there is none.
  const auto at = [&](qint64 ms) {
    qint64 bytes = 0;
    for (const auto& [t, b] : progress) {
      if (t <= ms) bytes = b;
    }
    return bytes;
  };
  // The window ends 200 ms before the abort, clear of the last moments of the transfer.
  const qint64 to = clock.elapsed() - 200;
  const double real = (at(to) - at(from)) * 1000.0 / static_cast<double>(to - from);
  ASSERT_GT(real, 0.8 * SteadySource::kBytesPerSecond) << "the transfer itself was not steady";
  int checked = 0;
  for (const Sample& s : samples) {
    // Only samples inside the measured window are compared, each within a fifth of the real rate;
    // for a real 500 000 B/s, shown values from 400 to 600 kb/s pass.
    if (s.atMs < from || s.atMs > to) continue;
    ++checked;
    const double shown = shownBytesPerSecond(s.traffic.download, s.traffic.downloadUnit);
    EXPECT_NEAR(shown, real, 0.2 * real)
        << "at " << (s.atMs - started) << " ms: shown " << s.traffic.download << " "
        << s.traffic.downloadUnit.toStdString() << ", real " << real / 1000 << " kB/s";
  }
  EXPECT_GE(checked, 3) << "a sample about every second";
}

}  // namespace
}  // namespace veltra
