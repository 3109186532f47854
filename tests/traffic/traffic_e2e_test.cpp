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
#include <QTcpServer>
#include "veltra/test/ports.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::FixedEndpoint;
using test::runTask;
using test::spinFor;
using test::spinUntil;

quint16 freePort() { return veltra::test::freeLoopbackPort(); }

class TrafficE2eTest : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(work_.isValid());
    QDir(work_.path()).mkpath("log");
    AppLogger::initAt(work_.path() + "/log");
    ASSERT_TRUE(GlobalData::preferences().isOpen() || GlobalData::preferences().open());

    // A signed-in account the backend knows.
    const std::string token = backend_->data().issueGuestToken("traffic-e2e-device");
    GlobalData::appData().token = token;
    const UserData user = runTask(AppApi::getUserInfo());
    ASSERT_TRUE(user.id.has_value());
    GlobalData::appData().userData.id = user.id;
    token_ = QString::fromStdString(token);

    port_ = freePort();
    const nlohmann::ordered_json config = {
        {"mixed-port", freePort()},
        {"external-controller", "127.0.0.1:" + std::to_string(port_)},
        {"secret", "secret"},
        {"x-standin", {{"traffic", {{"up", 1000}, {"down", 3000}}}, {"traffic_interval_ms", 100}}}};
    run_ =
        runner_.start(QString::fromStdString(config.dump()), work_.path(), work_.path() + "/log/clash.log");
    endpoint_->base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
    endpoint_->headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer secret")}};
  }

  void TearDown() override {
    service_.reset();
    auto ffi = bind();
    runTask(runner_.stop([&] { return ffi.shutdown(); }), 10s);
    BackendTest::TearDown();
  }

  static VodedovavFfi bind() { return VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, "libclash_ffi.so"); }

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
        if (!service_->isSocketOpen() && service_->reconnectPending()) timers_.advance(60s);
        return samples.size() >= 3;
      },
      15s));
  EXPECT_NEAR(samples.back().upload, 0.1, 1e-9);
  EXPECT_NEAR(samples.back().download, 0.3, 1e-9);
  EXPECT_EQ(samples.back().uploadUnit, "kb/s");

  // The first reading is the baseline; 180 s later the growth goes out as one signed report.
  service_->startTrafficReport();
  spinFor(400ms);
  EXPECT_EQ(posts(), 0);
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
  EXPECT_EQ(first["upload"].get<std::int64_t>() % 1000, 0);
  EXPECT_EQ(first["download"].get<std::int64_t>(), 3 * first["upload"].get<std::int64_t>());
  const auto request = backend_->requests("/v1/user/report_traffic").at(0);
  EXPECT_EQ(request.header("authorization"), QByteArray("Bearer ") + token_.toUtf8());
  EXPECT_TRUE(spinUntil([&] { return service_->queue().empty(); }, 5s));

  // The backend turns the next one down: it stays queued with a back-off.
  script("POST", "/v1/user/report_traffic", 200, R"({"code":1,"msg":"try later","data":null})",
         "application/json", 1);
  spinFor(300ms);
  timers_.advance(180s);
  ASSERT_TRUE(spinUntil([&] { return posts() == 2 && service_->backoffSeconds() == 30; }, 10s));
  ASSERT_EQ(service_->queue().size(), 1u);
  const Json kept = service_->queue().front();
  EXPECT_EQ(accepted(), 1);

  // The application restarts: the queue comes back from the store and goes out first.
  service_.reset();
  service_ = make();
  ASSERT_EQ(service_->queue().size(), 1u);
  EXPECT_EQ(service_->queue().front()["nonce"], kept["nonce"]);
  service_->startTrafficReport();
  ASSERT_TRUE(spinUntil([&] { return accepted() == 2; }, 10s));
  EXPECT_EQ(backend_->data().trafficReports()[1]["nonce"], kept["nonce"]);
  EXPECT_EQ(backend_->data().trafficReports()[1]["seq"], 2);
  spinFor(300ms);
  timers_.advance(180s);
  ASSERT_TRUE(spinUntil([&] { return accepted() == 3; }, 10s));
  EXPECT_EQ(backend_->data().trafficReports()[2]["seq"], 3);
  EXPECT_TRUE(spinUntil([&] { return service_->queue().empty(); }, 5s));
}

}  // namespace
}  // namespace veltra
