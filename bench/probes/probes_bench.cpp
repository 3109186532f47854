// Latency probes of 100, 2,000 and 10,000 nodes on loopback, with the open-file limit at 1,024
// as a desktop session sets it: a third of the nodes by ICMP through the system ping tool (one
// child each), the rest by TCP to a port whose connections a forked child accepts and closes.
// Each line gives the nodes measured (a value below 10000), the most descriptors and threads
// the process had beyond its own at the start, and the wall time of the whole list. The
// unbounded form (every probe started at once) runs beside it at 100 and 2,000 nodes.
//
// Rounds alternate the two forms; figures are medians (peaks: the highest). VELTRA_PROBES_ROUNDS
// sets the rounds (default 3).
//
//   probes_bench

#include <sys/resource.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/app_logger.h"
#include "loopback_acceptor.h"
#include "process_peaks.h"
#include "services/node_ping_service.h"
#include "veltra/test/qt_async.h"

namespace {

using namespace veltra;
using Clock = std::chrono::steady_clock;

int rounds() {
  const char* set = std::getenv("VELTRA_PROBES_ROUNDS");
  const int n = set ? std::atoi(set) : 3;
  return n > 0 ? n : 3;
}

SharedNodeList nodeList(int count, quint16 port) {
  SharedNodeList nodes;
  for (int i = 0; i < count; ++i) {
    VpnNode n;
    n.id = i + 1;
    n.name = "node " + std::to_string(i + 1);
    n.connAddress = "127.0.0.1";
    n.connPort = port;
    n.delay = 0;
    if (i % 3 == 0) n.protocolType = "hy2";
    nodes.push_back(std::make_shared<VpnNode>(n));
  }
  return nodes;
}

// Every probe at once, as the list was probed before the bound.
QCoro::Task<> unbounded(NodePingService& service, SharedNodeList nodes) {
  std::vector<QCoro::Task<>> running;
  running.reserve(nodes.size());
  const NodePingService::Probe probe = [](const VpnNode& n) { return NodePingService::_realPing(n); };
  for (const VpnNodePtr& node : nodes) running.push_back(service._pingOne(node, probe));
  for (QCoro::Task<>& task : running) co_await task;
}

struct Run {
  int measured = 0;
  int descriptors = 0;
  int threads = 0;
  double ms = 0;
};

Run once(int count, quint16 port, const std::function<QCoro::Task<>(SharedNodeList)>& form) {
  SharedNodeList nodes = nodeList(count, port);
  test::ProcessPeaks peaks;
  const auto begin = Clock::now();
  test::runTask(form(nodes), std::chrono::minutes(10));
  Run run;
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  peaks.stop();
  run.descriptors = peaks.peakDescriptors() - peaks.baseDescriptors();
  run.threads = peaks.peakThreads() - peaks.baseThreads();
  for (const VpnNodePtr& n : nodes) run.measured += n->pingValue < 10000 ? 1 : 0;
  return run;
}

struct Summary {
  int measuredLeast = 0;
  int descriptors = 0;
  int threads = 0;
  double ms = 0;
};

Summary summarize(const std::vector<Run>& runs) {
  Summary s;
  s.measuredLeast = runs.front().measured;
  std::vector<double> times;
  for (const Run& r : runs) {
    s.measuredLeast = std::min(s.measuredLeast, r.measured);
    s.descriptors = std::max(s.descriptors, r.descriptors);
    s.threads = std::max(s.threads, r.threads);
    times.push_back(r.ms);
  }
  std::sort(times.begin(), times.end());
  s.ms = times[times.size() / 2];
  return s;
}

void print(const char* form, int count, const Summary& s) {
  std::printf(
      "%-9s %6d nodes  measured %6d (least of the rounds)  peak +%5d descriptors  +%4d threads  %9.1f ms\n",
      form, count, s.measuredLeast, s.descriptors, s.threads, s.ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  AppLogger::resetForTesting();  // no log file: the probes' own work only
  test::LoopbackAcceptor acceptor;
  if (acceptor.port() == 0) {
    std::printf("no loopback port\n");
    return 1;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::printf("cannot set the open-file limit\n");
    return 1;
  }
  std::printf("open-file limit %llu; %d rounds; one node in three by ICMP (system ping), the rest by TCP\n",
              static_cast<unsigned long long>(limit.rlim_cur), rounds());
  NodePingService service;
  const auto bounded = [&](SharedNodeList nodes) { return service.pingAllNodes(std::move(nodes)); };
  const auto all = [&](SharedNodeList nodes) { return unbounded(service, std::move(nodes)); };
  for (int count : {100, 2'000, 10'000}) {
    const bool beside = count <= 2'000;
    once(count, acceptor.port(), bounded);  // warm-up
    std::vector<Run> boundedRuns;
    std::vector<Run> unboundedRuns;
    for (int i = 0; i < rounds(); ++i) {
      if (beside) unboundedRuns.push_back(once(count, acceptor.port(), all));
      boundedRuns.push_back(once(count, acceptor.port(), bounded));
    }
    const Summary b = summarize(boundedRuns);
    print("bounded", count, b);
    if (beside) {
      const Summary u = summarize(unboundedRuns);
      print("unbounded", count, u);
      std::printf("          wall time bounded / unbounded at %d nodes: %.2f\n", count, b.ms / u.ms);
    }
  }
  return 0;
}
