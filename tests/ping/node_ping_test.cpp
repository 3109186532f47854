#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

#include "common/app_logger.h"
#include "services/node_ping_service.h"
#include "utils/tcp_ping_utils.h"
#include "veltra/test/qt_async.h"

using namespace veltra;
using namespace std::chrono_literals;

namespace {

VpnNode node(const char* name, std::optional<std::string> address, std::optional<std::int64_t> port = 443,
             std::int64_t type = 0, std::optional<std::string> protocol = std::nullopt,
             std::optional<std::int64_t> delay = 0) {
  VpnNode n;
  n.name = name;
  n.connAddress = std::move(address);
  n.connPort = port;
  n.type = type;
  n.protocolType = std::move(protocol);
  n.delay = delay;
  return n;
}

QCoro::Task<> waitMs(int ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5% early
  timer.start(ms);
  co_await timer;
}

// A fake ping run: records the call and prints what the test chose.
struct FakePing {
  std::vector<std::vector<std::string>> calls;
  platform::ProcessResult result;
  AsyncProcessRunner runner() {
    return [this](std::string program, std::vector<std::string> args,
                  platform::ProcessOptions) -> QCoro::Task<platform::ProcessResult> {
      args.insert(args.begin(), program);
      calls.push_back(args);
      co_return result;
    };
  }
};

class NodePing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(QDir(dir_.path()).filePath("log"));
    TcpPingUtils::resetForTesting();
  }
  void TearDown() override {
    TcpPingUtils::resetForTesting();
    AppLogger::resetForTesting();
  }
  QString log() const {
    QFile f(AppLogger::currentFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QTemporaryDir dir_;
};

}  // namespace

TEST_F(NodePing, ChoiceOfProbe) {
  struct Case {
    VpnNode n;
    bool icmp;
  };
  const std::vector<Case> cases = {
      {node("t3", "h", 1, 3, "vless"), true},      {node("tuic", "h", 1, 0, "TUIC"), true},
      {node("hy2", "h", 1, 0, "hy2"), true},       {node("h2", "h", 1, 0, "hysteria2"), true},
      {node("quic", "h", 1, 0, "quic"), true},     {node("udp", "h", 1, 0, "Udp"), true},
      {node("sq", "h", 1, 0, "shadowquic"), true}, {node("hy", "h", 1, 0, "hysteria"), false},
      {node("vl", "h", 1, 0, "vless"), false},     {node("none", "h", 1, 0, std::nullopt), false},
      {node("empty", "h", 1, 0, ""), false},       {node("t2", "h", 1, 2, "tuic-v5"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NodePingService::_shouldUseIcmpPing(c.n), c.icmp) << *c.n.name;
  }
}

TEST_F(NodePing, TcpProbeAgainstOpenAndClosedLoopbackPorts) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int open = veltra::test::runTask(TcpPingUtils::ping("127.0.0.1", server.serverPort()), 10s);
  EXPECT_GE(open, 0);
  EXPECT_LT(open, 2000);
  quint16 port = server.serverPort();
  server.close();
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::ping("127.0.0.1", port), 10s), 10000);
  for (std::optional<std::int64_t> bad :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0), std::optional<std::int64_t>(70000),
        std::optional<std::int64_t>(-1)}) {
    EXPECT_EQ(veltra::test::runTask(TcpPingUtils::ping("127.0.0.1", bad), 10s), 10000);
  }
}

TEST_F(NodePing, IcmpProbeThroughTheToolWithSafeArguments) {
  FakePing fake;
  TcpPingUtils::setProcessRunnerForTesting(fake.runner());
  TcpPingUtils::setPingProgramForTesting("C:\\Windows\\System32\\ping.exe", true);
  fake.result.started = true;
  fake.result.exitCode = 0;
  fake.result.standardOutput = "Pinging 127.0.0.1 with 32 bytes of data:\r\n";
  fake.result.standardError = "Reply from 127.0.0.1: bytes=32 time=4ms TTL=64\r\n";  // joined after stdout
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("127.0.0.1"), 5s), 4);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"C:\\Windows\\System32\\ping.exe", "-n", "1", "-w",
                                                     "2000", "127.0.0.1"}));

  fake.result.standardOutput = "Request timed out.\r\n";
  fake.result.standardError.clear();
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("10.0.0.9"), 5s), 10000);
  fake.result.standardOutput.clear();  // prints nothing
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("10.0.0.9"), 5s), 10000);
  fake.result.started = false;  // the tool is missing
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("10.0.0.9"), 5s), 10000);
  // A host that begins like an option never reaches the tool.
  std::size_t before = fake.calls.size();
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("-t"), 5s), 10000);
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("/t"), 5s), 10000);
  EXPECT_EQ(fake.calls.size(), before);
}

TEST_F(NodePing, MissingToolGivesTheFailureValue) {
  TcpPingUtils::setPingProgramForTesting(QDir(dir_.path()).filePath("no-such-ping").toStdString(), false);
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("127.0.0.1"), 10s), 10000);
}

TEST_F(NodePing, AllNodesAtOnceFinishingAfterTheSlowest) {
  SharedNodeList nodes;
  nodes.push_back(std::make_shared<VpnNode>(node("slow", "10.0.0.1")));
  nodes.push_back(std::make_shared<VpnNode>(node("fast", "10.0.0.2")));
  nodes.push_back(std::make_shared<VpnNode>(node("backend", "10.0.0.3", 443, 0, std::nullopt, 45)));
  nodes.push_back(std::make_shared<VpnNode>(node("no address", "", 443)));
  nodes.back()->pingValue = 77;
  nodes.push_back(std::make_shared<VpnNode>(node("absent address", std::nullopt, 443)));
  nodes.back()->pingValue = 78;
  nodes.push_back(std::make_shared<VpnNode>(node("broken", "10.0.0.4")));
  nodes.push_back(std::make_shared<VpnNode>(node("icmp", "10.0.0.5", 443, 3)));

  NodePingService service;
  std::vector<std::string> probed;
  int running = 0;
  int mostAtOnce = 0;
  service.setProbeForTesting([&](const VpnNode& n) -> QCoro::Task<std::int64_t> {
    std::string name = *n.name;
    probed.push_back(name);
    ++running;
    mostAtOnce = std::max(mostAtOnce, running);
    co_await waitMs(name == "slow" ? 300 : 20);
    --running;
    if (name == "broken") {
      throw std::runtime_error("socket exploded");
    }
    co_return name == "slow" ? 250 : 12;
  });
  QElapsedTimer clock;
  clock.start();
  veltra::test::runTask(service.pingAllNodes(nodes), 10s);
  qint64 spent = clock.elapsed();
  EXPECT_GE(spent, 290);
  EXPECT_LT(spent, 2000);  // one probe time, not the sum
  EXPECT_EQ(mostAtOnce, 4);
  EXPECT_EQ(probed, (std::vector<std::string>{"slow", "fast", "broken", "icmp"}));
  EXPECT_EQ(nodes[0]->pingValue, 250);
  EXPECT_EQ(nodes[1]->pingValue, 12);
  EXPECT_EQ(nodes[2]->pingValue, 45);  // the backend's delay, no probe
  EXPECT_EQ(nodes[3]->pingValue, 77);  // no address: unchanged
  EXPECT_EQ(nodes[4]->pingValue, 78);
  EXPECT_EQ(nodes[5]->pingValue, 10000);
  EXPECT_EQ(nodes[6]->pingValue, 12);
  EXPECT_TRUE(log().contains("ERROR [VPN] Failed to ping node broken: socket exploded"));
}

TEST_F(NodePing, RealProbesWriteIntoTheSharedNodes) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  FakePing fake;
  fake.result.started = true;
  fake.result.standardOutput = "Reply from 127.0.0.1: bytes=32 time<1ms TTL=64";
  TcpPingUtils::setProcessRunnerForTesting(fake.runner());
  TcpPingUtils::setPingProgramForTesting("/fake/ping", true);
  SharedNodeList nodes;
  nodes.push_back(std::make_shared<VpnNode>(node("tcp", "127.0.0.1", server.serverPort())));
  nodes.push_back(std::make_shared<VpnNode>(node("udp", "127.0.0.1", 1, 0, "hy2")));
  nodes.push_back(std::make_shared<VpnNode>(node("no port", "127.0.0.1", std::nullopt)));
  const VpnNodePtr heldElsewhere = nodes[1];
  NodePingService service;
  veltra::test::runTask(service.pingAllNodes(nodes), 20s);
  EXPECT_EQ(heldElsewhere->pingValue, 1);
  EXPECT_LT(nodes[0]->pingValue, 2000);
  EXPECT_EQ(nodes[1]->pingValue, 1);
  EXPECT_EQ(nodes[2]->pingValue, 10000);
  EXPECT_EQ(fake.calls.size(), 1u);
}
