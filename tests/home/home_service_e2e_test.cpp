// The home screen with the core hosted by the privileged service: the real service program in
// console mode on a socket of this test, the stand-in core beside it, and the rest of the engine
// as in the home screen's other end-to-end tests.

#include "home_e2e_fixture.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

namespace veltra {
namespace {

using test::HomeE2eTest;
using test::spinUntil;
using namespace std::chrono_literals;

class HomeServiceE2eTest : public HomeE2eTest {
 protected:
  void setUpCore() override {
    const QString socket = runtime_.filePath("helper.sock");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRA_HELPER_SOCKET", socket);
    env.insert("VELTRA_HELPER_WORK_DIR", runtime_.filePath("svc-work"));
    env.insert("VELTRA_HELPER_LOCK_DIR", runtime_.filePath("svc-lock"));
    service_.setProcessEnvironment(env);
    service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service_.setStandardOutputFile(QProcess::nullDevice());
    service_.start(QStringLiteral(SERVICE_PROGRAM_PATH), {QStringLiteral("console")});
    ASSERT_TRUE(service_.waitForStarted(10000));

    WindowsPipeRpcClient::Settings rpc = WindowsPipeRpcClient::defaultSettings();
    rpc.pipe.pipeName = socket.toStdString();
    rpc.pipe.busyWait = 200ms;
    WindowsServiceClient::setRpcForTesting(std::make_shared<const WindowsPipeRpcClient>(rpc));
    CoreClientDeps deps;  // the service's client, and the stand-in for a start in this process
    deps.binder = [] { return VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, CLASH_FFI_LIBRARY_NAME); };
    deps.timings.preStartPause = preStartPause_;
    deps.timings.probeSpacing = 50ms;
    deps.timings.readinessLimit = 8s;
    deps.timings.earlyGiveUpAfter = 400ms;
    deps.timings.earlyGiveUpProbes = 3;
    ClashCoreClient::resetForTesting(std::move(deps));
    ASSERT_TRUE(spinUntil([] { return test::runTask(WindowsServiceClient::isAvailable(), 10s); }, 10s));
  }

  void TearDown() override {
    HomeE2eTest::TearDown();
    service_.kill();
    service_.waitForFinished(5000);
    WindowsServiceClient::setRpcForTesting(nullptr);
  }

  QProcess service_;
};

// The service ends while it hosts the core (killed as by a crash or an administrator): the
// connection is not shown as up any longer, the user's proxy settings come back and the user is
// told; the next connect runs in this process.
TEST_F(HomeServiceE2eTest, AServiceThatEndsWhileItHostsTheCoreEndsTheConnectionAndPutsTheProxyBack) {
  ASSERT_TRUE(spinUntil([&] { return page_->nodeModel()->rowCount() > 0; }, 20s));
  auto& traffic = ServiceRegistry::find<TrafficMonitorService>();
  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected)) << (toasts_.empty() ? "" : toasts_[0].toStdString());
  EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 0);  // the service runs it
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
  ASSERT_TRUE(spinUntil([&] { return traffic.isSocketOpen(); }, 20s));
  ASSERT_TRUE(spinUntil([&] { return page_->trafficDisplay()->uploadText() != "0.0kb/s"; }, 20s));

  ASSERT_EQ(::kill(static_cast<pid_t>(service_.processId()), SIGKILL), 0);
  ASSERT_TRUE(service_.waitForFinished(5000));
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connectError, 15s))
      << "still " << toString(controller_->vpnStatus()).toStdString();
  expectEverythingRestored();
  EXPECT_TRUE(spinUntil(
      [&] { return window_->toasts().visibleTexts().contains(S::of().theVpnConnectionHasEnded()); }, 10s))
      << window_->toasts().visibleTexts().join(" | ").toStdString();

  pressConnect();
  ASSERT_TRUE(waitStatus(ClashCoreStatus::connected));
  EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 1);
  ASSERT_TRUE(spinUntil([&] { return reg_.get("ProxyServer") == proxyServerValue(); }, 20s));
}

}  // namespace
}  // namespace veltra
