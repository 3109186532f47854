// End to end on this system: the core client, the real service program in console mode on a
// socket of this test, and the stand-in core beside the service.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

#include "core_client_fixture.h"
#include "veltra/platform/machine_lock.h"
#include "veltra/platform/pipe_client.h"

#include <sys/stat.h>
#include <unistd.h>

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

// The same program run by another user (through setpriv, from the test below): a client of
// that user against the service the test started. Skipped unless a role is given.
class AsUser : public CoreClientFixture {
 protected:
  void SetUp() override {
    role_ = qEnvironmentVariable("VELTRA_TEST_ROLE");
    if (role_.isEmpty()) GTEST_SKIP() << "run by TwoUsers as another user";
    CoreClientFixture::SetUp();
    makeClient(binderFor(STANDIN_CORE_PATH));
    WindowsPipeRpcClient::Settings rpc = WindowsPipeRpcClient::defaultSettings();
    rpc.pipe.pipeName = qEnvironmentVariable("VELTRA_TEST_SERVICE_SOCKET").toStdString();
    WindowsServiceClient::setRpcForTesting(std::make_shared<const WindowsPipeRpcClient>(rpc));
  }
  QString role_;
};

TEST_F(AsUser, Client) {
  ASSERT_TRUE(runTask(WindowsServiceClient::isAvailable(), 10s));
  if (role_ == "leaves-a-core") {
    // Started through the service and left there, as by a client that crashed.
    ASSERT_TRUE(startVpn(config()));
    EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 0);
    started_ = false;
    return;
  }
  // Another user's core holds the service: the stop before the start finds nothing of this
  // user's there, the service refuses the start too, and the core runs in process.
  ASSERT_TRUE(startVpn(config()));
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected));
  EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 1);
  EXPECT_TRUE(lastStart_.serviceCoreOfAnotherUser);
  EXPECT_EQ(controllerGet("/version"), 200);
  EXPECT_THAT(log().toStdString(), HasSubstr("The service's core belongs to another user"));
  runTask(ClashCoreClient::stopVPN(), 30s);
  started_ = false;
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected, S::disconnected));
  EXPECT_EQ(controllerGet("/version"), 0);
}

TEST_F(ThroughService, AnotherUsersCoreInTheServiceLeavesThisUserTheInProcessCore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  ::chmod(runtime_.path().toLocal8Bit().constData(), 0755);  // others reach the socket
  const auto runAs = [&](int uid, const QString& role) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRA_TEST_ROLE", role);
    env.insert("VELTRA_TEST_SERVICE_SOCKET", QString::fromStdString(socketPath()));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("/usr/bin/setpriv",
                {"--reuid=" + QString::number(uid), "--regid=" + QString::number(uid), "--clear-groups",
                 QCoreApplication::applicationFilePath(), "--gtest_filter=AsUser.Client"});
    const bool ended = child.waitForFinished(90000);
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_TRUE(ended && child.exitCode() == 0 && out.contains("[  PASSED  ] 1 test")) << out.toStdString();
  };
  runAs(64121, "leaves-a-core");
  runAs(64122, "connects");
  // The first user's core still runs in the service.
  unsigned long code = 0;
  auto client = platform::PipeClient::connect(socketPath(), 2000ms, &code);
  ASSERT_TRUE(client.isOpen()) << code;
  std::string line;
  ASSERT_TRUE(client.writeAll("{\"action\":\"status\"}\n", 5s, &code) &&
              client.readLine(&line, 5s, 1 << 16, &code))
      << code;
  EXPECT_THAT(line, HasSubstr("\"running\":true"));
  runTask(WindowsServiceClient::stopCore(), 30s);  // root may stop it
}

}  // namespace
}  // namespace veltra::test
