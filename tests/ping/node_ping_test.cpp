/*
 * Tests NodePingService and TcpPingUtils: how a node's probe kind is chosen, the TCP connect probe
 * against loopback, and the ICMP probe through an external ping tool. Further tests check how
 * pingAllNodes writes results into shared nodes under a concurrency bound for each probe kind. The
 * NodePing fixture gives each test a fresh log file in a temporary directory. It resets
 * TcpPingUtils' test overrides before and after, so a runner or program path set by one test does
 * not leak into the next. FakePing stands in for the process runner, and setProbeForTesting
 * replaces the whole probe to observe ordering and concurrency with timers.
 */
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <map>
#include <memory>

#include "common/app_logger.h"
#include "loopback_acceptor.h"
#include "process_peaks.h"
#include "services/node_ping_service.h"
#include "utils/tcp_ping_utils.h"
#include "veltra/test/qt_async.h"

using namespace veltra;
using namespace std::chrono_literals;

namespace {

// Builds a node with only the fields the ping code reads; port, type, protocol and delay default
// to 443, 0, none and 0, so most cases name only a host. In the short-list test a node with delay
// 45 takes that value without a probe, while delay 0 nodes are probed.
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

// Suspends the calling coroutine on the event loop so other probes run meanwhile; the precise
// timer keeps the lower bounds on elapsed time valid.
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
  // The lambda captures this, so the FakePing must outlive every probe using the runner. It puts
  // the program in front of the arguments so a recorded call reads as a full command line, and it
  // ignores the options.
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
  // The ASSERT stops the test if the temporary directory failed. The logger is reset and then
  // pointed at a file inside it, so log() reads only this test's output.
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
  // Gives an empty string when the log file cannot be opened, so a contains() check then fails.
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
  // Type 3 picks ICMP whatever the protocol. Otherwise the protocol name decides, ignoring case
  // (TUIC, Udp): tuic, hy2, hysteria2, quic, udp and shadowquic must match whole. So hysteria,
  // tuic-v5, an empty name or none fall back to TCP, as does type 2.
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
  // A listening loopback port answers within 2000 ms.
  int open = veltra::test::runTask(TcpPingUtils::ping("127.0.0.1", server.serverPort()), 10s);
  EXPECT_GE(open, 0);
  EXPECT_LT(open, 2000);
  quint16 port = server.serverPort();
  server.close();
  // The same port after close, and a port that is absent, 0, 70000 or -1, all give 10000, the
  // failure value.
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
  // The 4 comes from time=4ms in the stderr text, so the parse sees both streams; the call uses
  // the Windows form with the host last.
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("127.0.0.1"), 5s), 4);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"C:\\Windows\\System32\\ping.exe", "-n", "1", "-w",
                                                     "2000", "127.0.0.1"}));

  // A timeout line, empty output and a tool that never started all map to 10000 rather than an
  // error.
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
  // No runner override here, so the real process runner tries a path that does not exist; this
  // still yields 10000 rather than throwing.
  TcpPingUtils::setPingProgramForTesting(QDir(dir_.path()).filePath("no-such-ping").toStdString(), false);
  EXPECT_EQ(veltra::test::runTask(TcpPingUtils::icmpPing("127.0.0.1"), 10s), 10000);
}

TEST_F(NodePing, AShortListIsProbedAtOnceAndFinishesAfterTheSlowest) {
  // Seven nodes: two reach the probe with different times, one has a backend delay, two lack a
  // usable address, one probe throws, and one is type 3.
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
  // The fake probe records start order and the peak number running; it awaits a timer so probes
  // overlap, slow taking 300 ms and the rest 20.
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
  // At least the slow probe's 300 ms minus timer slack, and far below the sum, so the probes ran
  // side by side.
  EXPECT_GE(spent, 290);
  EXPECT_LT(spent, 2000);  // one probe time, not the sum
  // Four ran at once: the three TCP nodes with an address and delay 0, plus the ICMP one. The
  // backend node and the two without an address never reach the probe.
  EXPECT_EQ(mostAtOnce, 4);
  EXPECT_EQ(probed, (std::vector<std::string>{"slow", "fast", "broken", "icmp"}));
  EXPECT_EQ(nodes[0]->pingValue, 250);
  EXPECT_EQ(nodes[1]->pingValue, 12);
  EXPECT_EQ(nodes[2]->pingValue, 45);  // the backend's delay, no probe
  EXPECT_EQ(nodes[3]->pingValue, 77);  // no address: unchanged
  EXPECT_EQ(nodes[4]->pingValue, 78);
  // The node whose probe threw ends at 10000, the error is logged with its name and message, and
  // the other nodes are unaffected.
  EXPECT_EQ(nodes[5]->pingValue, 10000);
  EXPECT_EQ(nodes[6]->pingValue, 12);
  EXPECT_TRUE(log().contains("ERROR [VPN] Failed to ping node broken: socket exploded"));
}

// Beyond the bound the nodes wait, oldest first, whichever call brought them; each value lands
// as its probe ends.
TEST_F(NodePing, ProbesBeyondTheBoundWaitInOrderAcrossCalls) {
  // Builds tcp TCP nodes then icmp type-3 nodes, named prefix, kind letter (t or i) and index; the
  // first character tells the call and the second the kind.
  const auto list = [](const char* prefix, int tcp, int icmp) {
    SharedNodeList nodes;
    for (int i = 0; i < tcp + icmp; ++i) {
      const bool isIcmp = i >= tcp;
      nodes.push_back(std::make_shared<VpnNode>(
          node((std::string(prefix) + (isIcmp ? "i" : "t") + std::to_string(i)).c_str(), "10.0.0.1", 443,
               isIcmp ? 3 : 0)));
    }
    return nodes;
  };
  const int tcpBound = NodePingService::kMaxTcpInFlight;
  const int icmpBound = NodePingService::kMaxIcmpInFlight;
  // The first list overfills each bound, by 40 TCP and 10 ICMP, so some of its nodes must queue.
  SharedNodeList first = list("a", tcpBound + 40, icmpBound + 10);
  SharedNodeList second = list("b", 30, 5);

  NodePingService service;
  std::map<bool, int> running;
  std::map<bool, int> most;
  std::vector<std::string> started;
  // Counts first-list nodes already holding a result when the second call's first probe starts;
  // stays -1 until then.
  int measuredWhenSecondStarted = -1;
  service.setProbeForTesting([&](const VpnNode& n) -> QCoro::Task<std::int64_t> {
    const bool icmp = n.type == 3;
    const std::string name = *n.name;
    started.push_back(name);
    if (name[0] == 'b' && measuredWhenSecondStarted < 0) {
      measuredWhenSecondStarted = 0;
      for (const VpnNodePtr& m : first) measuredWhenSecondStarted += m->pingValue != 10000 ? 1 : 0;
    }
    most[icmp] = std::max(most[icmp], ++running[icmp]);
    // Durations of 5 to 11 ms make probes finish out of start order; the returned value is the
    // number of probes started so far.
    co_await waitMs(5 + static_cast<int>(started.size() % 7));
    --running[icmp];
    co_return static_cast<std::int64_t>(started.size());
  });
  // Both calls are made before either is run to completion, so they share the service's bounds.
  auto a = service.pingAllNodes(first);
  auto b = service.pingAllNodes(second);
  veltra::test::runTask(std::move(a), 20s);
  veltra::test::runTask(std::move(b), 20s);

  // Each kind's peak equals its bound exactly: never more, and reached because the lists overfill
  // it.
  EXPECT_EQ(most[false], tcpBound);
  EXPECT_EQ(most[true], icmpBound);
  // Each kind starts in the order of the lists, the first call's nodes before the second's.
  std::vector<std::string> expectedTcp;
  std::vector<std::string> expectedIcmp;
  for (const SharedNodeList* nodes : {&first, &second}) {
    for (const VpnNodePtr& n : *nodes) (n->type == 3 ? expectedIcmp : expectedTcp).push_back(*n->name);
  }
  std::vector<std::string> startedTcp;
  std::vector<std::string> startedIcmp;
  for (const std::string& name : started) {
    (name[1] == 'i' ? startedIcmp : startedTcp).push_back(name);
  }
  EXPECT_EQ(startedTcp, expectedTcp);
  EXPECT_EQ(startedIcmp, expectedIcmp);
  // The second call's first probe waited for free places: results of the first had landed.
  EXPECT_GT(measuredWhenSecondStarted, 0);
  for (const SharedNodeList* nodes : {&first, &second}) {
    for (const VpnNodePtr& n : *nodes) EXPECT_NE(n->pingValue, 10000) << *n->name;
  }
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
  // The TCP node connects to a real QTcpServer; the hy2 node goes through FakePing, whose
  // "time<1ms" reply reads as 1.
  nodes.push_back(std::make_shared<VpnNode>(node("tcp", "127.0.0.1", server.serverPort())));
  nodes.push_back(std::make_shared<VpnNode>(node("udp", "127.0.0.1", 1, 0, "hy2")));
  nodes.push_back(std::make_shared<VpnNode>(node("no port", "127.0.0.1", std::nullopt)));
  // A second owner sees the result, so pingAllNodes writes into the shared object itself.
  const VpnNodePtr heldElsewhere = nodes[1];
  NodePingService service;
  veltra::test::runTask(service.pingAllNodes(nodes), 20s);
  EXPECT_EQ(heldElsewhere->pingValue, 1);
  EXPECT_LT(nodes[0]->pingValue, 2000);
  EXPECT_EQ(nodes[1]->pingValue, 1);
  EXPECT_EQ(nodes[2]->pingValue, 10000);
  // Only the hy2 node calls the tool; the node without a port gets 10000 without reaching it.
  EXPECT_EQ(fake.calls.size(), 1u);
}

// A list far longer than the open-file limit allows at once: every node is measured all the
// same, and the descriptors and threads in use stay those of the probes in flight.
TEST_F(NodePing, EveryNodeIsMeasuredUnderTheUsualOpenFileLimit) {
  test::LoopbackAcceptor acceptor;
  // A port of 0 means the acceptor could not be set up, so the test stops.
  ASSERT_NE(acceptor.port(), 0);
  // The ICMP probes run a real child through the process runner: a tool that answers at once.
  const QString tool = QDir(dir_.path()).filePath("ping");
  {
    QFile script(tool);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script prints one reply line in the non-Windows form; its 0.045 ms reads as 1.
    script.write("#!/bin/sh\necho '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms'\n");
    script.close();
    ASSERT_TRUE(
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  }
  // false selects the non-Windows argument form, and the real process runner runs the script.
  TcpPingUtils::setPingProgramForTesting(tool.toStdString(), false);
  TcpPingUtils::setConnectBoundForTesting(5s);

  constexpr int kNodes = 2400;  // one in eight by ICMP
  SharedNodeList nodes;
  for (int i = 0; i < kNodes; ++i) {
    // i % 8 == 0 gives 300 ICMP nodes and 2100 TCP ones; the hy2 protocol is what selects ICMP.
    const bool icmp = i % 8 == 0;
    nodes.push_back(std::make_shared<VpnNode>(
        node(icmp ? "icmp" : "tcp", "127.0.0.1", acceptor.port(), 0,
             icmp ? std::optional<std::string>("hy2") : std::optional<std::string>())));
  }

  // Lowers the soft open-file limit to 1024, or to the hard limit if that is lower, for the run
  // only; it is restored right after.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit usual = saved;
  usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  NodePingService service;
  // ProcessPeaks samples descriptors and threads during the run; it is stopped before the limit is
  // restored.
  test::ProcessPeaks peaks;
  veltra::test::runTask(service.pingAllNodes(nodes), 50s);
  peaks.stop();
  setrlimit(RLIMIT_NOFILE, &saved);

  // Measured: the tool's reply (below 1 ms reads as 1), or a loopback connect (any time: on a
  // loaded machine the event loop can take seconds to see one).
  int tcpMeasured = 0;
  int icmpMeasured = 0;
  for (const VpnNodePtr& n : nodes) {
    if (*n->name == "icmp") {
      icmpMeasured += n->pingValue == 1 ? 1 : 0;
    } else {
      tcpMeasured += n->pingValue >= 0 && n->pingValue < VpnNode::kNotMeasured ? 1 : 0;
    }
  }
  // All 300 ICMP nodes read 1 and all 2100 TCP nodes read a value below kNotMeasured.
  EXPECT_EQ(icmpMeasured, kNodes / 8);
  EXPECT_EQ(tcpMeasured, kNodes - kNodes / 8);
  // A socket per TCP probe; a thread and three pipes (six ends while the child starts) per ICMP
  // probe, room for a probe's thread that is still ending as the next one starts, and for what
  // the event loop opens meanwhile. Started all at once, this list took every descriptor the limit allows.
  EXPECT_LE(peaks.peakDescriptors() - peaks.baseDescriptors(),
            NodePingService::kMaxTcpInFlight + 6 * NodePingService::kMaxIcmpInFlight + 32);
  EXPECT_LE(peaks.peakThreads() - peaks.baseThreads(), 2 * NodePingService::kMaxIcmpInFlight);
}
