// End to end on this system: the core client, the real service program in console mode on a
// socket of this test, and the stand-in core beside the service.
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

#include "core_client_fixture.h"
#include "veltra/platform/machine_lock.h"

namespace veltra::test {
namespace {

using S = ClashCoreStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ThroughService : public CoreClientFixture {
 protected:
  void SetUp() override {
    CoreClientFixture::SetUp();
    startService();
    makeClient(binderFor(STANDIN_CORE_PATH));
    ASSERT_TRUE(spinUntil([] { return runTask(WindowsServiceClient::isAvailable(), 10s); }, 10s));
  }

  void startService() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRA_HELPER_SOCKET", QString::fromStdString(socketPath()));
    env.insert("VELTRA_HELPER_WORK_DIR", runtime_.filePath("svc-work"));
    env.insert("VELTRA_HELPER_LOCK_DIR", runtime_.filePath("svc-lock"));
    service_.setProcessEnvironment(env);
    service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service_.setStandardOutputFile(QProcess::nullDevice());
    service_.start(QStringLiteral(SERVICE_PROGRAM_PATH), {QStringLiteral("console")});
    ASSERT_TRUE(service_.waitForStarted(10000));
  }

  void TearDown() override {
    CoreClientFixture::TearDown();
    service_.kill();
    service_.waitForFinished(5000);
  }

  QProcess service_;
};

TEST_F(ThroughService, StartsThroughTheServiceAndStops) {
  ASSERT_TRUE(startVpn(config({{"traffic", {{"up", 1500}, {"down", 4200}}}, {"traffic_interval_ms", 50}})));
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected));
  EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 0);  // the service runs it

  // Traffic through the controller, with the client's headers (refused without them).
  QByteArray body;
  ASSERT_TRUE(spinUntil(
      [&] {
        return controllerGet("/connections", &body) == 200 &&
               json::parse(body.toStdString(), nullptr, false).value("uploadTotal", 0) >= 1500;
      },
      10s));
  EXPECT_GE(json::parse(body.toStdString()).value("downloadTotal", 0), 4200);
  ClashCoreClient::setInjectedNodeAuthPassword({});
  QNetworkAccessManager bare;
  bare.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest anonymous(QUrl(ClashCoreClient::controllerBaseUri().toString() + "/connections"));
  auto status = [&]() -> QCoro::Task<int> {
    std::unique_ptr<QNetworkReply> reply(co_await bare.get(anonymous));
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  };
  EXPECT_EQ(runTask(status(), 10s), 401);

  runTask(ClashCoreClient::stopVPN(), 30s);
  started_ = false;
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected, S::disconnected));
  EXPECT_EQ(controllerGet("/version"), 0);
}

TEST_F(ThroughService, FailedServiceStartFallsBackToInProcess) {
  // Another core holds the machine-wide lock, so the service's core cannot start.
  QDir().mkpath(runtime_.filePath("svc-lock"));
  auto lock =
      platform::MachineLock::tryAcquire(runtime_.filePath("svc-lock/core-active.v1.lock").toStdString());
  ASSERT_TRUE(lock.owned());
  ASSERT_TRUE(startVpn(config()));
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected));
  EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 1);
  EXPECT_THAT(log().toStdString(), HasSubstr("特权 helper（TUN）启核失败，回落 FFI 系统代理模式: Exception: "
                                             "another Veltra core is already active on this machine"));
  EXPECT_EQ(controllerGet("/version"), 200);
  runTask(ClashCoreClient::stopVPN(), 30s);
  started_ = false;
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected, S::disconnected));
}

// Nothing tells the client when the service ends while it hosts the core; a check (the client
// makes one when the stream from the core's controller ends) finds it: the service gone, or back
// without that core (restarted, as by an update), ends the connection as an in-process core's end
// does. A core that runs, and an in-process one, are left alone.
TEST_F(ThroughService, ACheckEndsTheConnectionOnlyWhenTheServicesCoreIsGone) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "service restarted without the core" : "service killed");
    if (service_.state() != QProcess::Running) {
      startService();
      ASSERT_TRUE(spinUntil([] { return runTask(WindowsServiceClient::isAvailable(), 10s); }, 10s));
    }
    statuses_.clear();
    faults_.clear();
    ASSERT_TRUE(startVpn(config()));
    ASSERT_TRUE(ClashCoreClient::coreHostedByService());
    runTask(ClashCoreClient::checkRunningCore(), 20s);
    EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected));  // it runs: nothing changes

    ASSERT_EQ(::kill(static_cast<pid_t>(service_.processId()), SIGKILL), 0);
    ASSERT_TRUE(service_.waitForFinished(5000));
    if (restarted) {
      startService();
      ASSERT_TRUE(spinUntil([] { return runTask(WindowsServiceClient::isAvailable(), 10s); }, 10s));
    }
    runTask(ClashCoreClient::checkRunningCore(), 20s);
    EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected, S::connectError));
    EXPECT_THAT(faults_, ::testing::Contains(QStringLiteral("core.died")));
    EXPECT_FALSE(ClashCoreClient::coreHostedByService());
    runTask(ClashCoreClient::checkRunningCore(), 20s);
    EXPECT_EQ(statuses_.size(), 3u);  // said once
    EXPECT_THAT(log().toStdString(), HasSubstr("The service's core ended without a stop: "));
  }

  // With the service gone the next start runs in this process; a check leaves it alone (its run
  // reports its own end).
  service_.kill();
  service_.waitForFinished(5000);
  statuses_.clear();
  ASSERT_TRUE(startVpn(config()));
  EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 1);
  EXPECT_FALSE(ClashCoreClient::coreHostedByService());
  runTask(ClashCoreClient::checkRunningCore(), 20s);
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected));
}

}  // namespace
}  // namespace veltra::test
