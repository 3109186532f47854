#include "services/node_ping_service.h"

#include "common/error_text.h"

#include <QString>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <string_view>

#include "common/app_logger.h"
#include "common/operation.h"
#include "utils/completion.h"
#include "utils/tcp_ping_utils.h"

namespace veltra {

namespace {

constexpr std::array<std::string_view, 6> kIcmpProtocols = {"hysteria2", "hy2", "tuic",
                                                            "quic",      "udp", "shadowquic"};

QString nameOf(const VpnNode& node) { return QString::fromStdString(node.name.value_or(std::string())); }

bool needsProbe(const VpnNode& node) {
  return node.connAddress && !node.connAddress->empty() && !(node.delay && *node.delay > 0);
}

QCoro::Task<> pingOneNode(VpnNodePtr node, NodePingService::Probe probe) {
  if (!node) {
    co_return;
  }
  const VpnNode snapshot = *node;
  if (!snapshot.connAddress || snapshot.connAddress->empty()) {
    co_return;
  }
  if (snapshot.delay && *snapshot.delay > 0) {
    node->pingValue = *snapshot.delay;
    co_return;
  }
  bool failed = false;
  QString failure;
  try {
    std::int64_t value = co_await probe(snapshot);
    node->pingValue = value;
    AppLogger::vpn(QString("%1Ping %2: %3ms")
                       .arg(NodePingService::_shouldUseIcmpPing(snapshot) ? "ICMP " : "", nameOf(snapshot))
                       .arg(value),
                   AppLogLevel::debug);
  } catch (const std::exception&) {
    failed = true;
    failure = describeException(std::current_exception());
  } catch (...) {
    failed = true;
    failure = QStringLiteral("unknown failure");
  }
  if (failed) {
    AppLogger::vpnError("Failed to ping node " + nameOf(snapshot), failure);
    node->pingValue = VpnNode::kNotMeasured;
  }
}

}  // namespace

bool NodePingService::_shouldUseIcmpPing(const VpnNode& node) {
  if (node.type == 3) {
    return true;
  }
  if (!node.protocolType || node.protocolType->empty()) {
    return false;
  }
  std::string lower = *node.protocolType;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return std::find(kIcmpProtocols.begin(), kIcmpProtocols.end(), lower) != kIcmpProtocols.end();
}

QCoro::Task<std::int64_t> NodePingService::_realPing(const VpnNode& node) {
  // Copies: the node may change while the probe waits.
  QString host = QString::fromStdString(node.connAddress.value_or(std::string()));
  if (_shouldUseIcmpPing(node)) {
    const int ms = co_await TcpPingUtils::icmpPing(host);
    co_return ms;
  }
  std::optional<std::int64_t> port = node.connPort;
  const int ms = co_await TcpPingUtils::ping(host, port);
  co_return ms;
}

struct NodePingService::Pool {
  // One call's nodes still to finish; the call resumes when the last one has.
  struct Batch {
    std::size_t left = 0;
    std::shared_ptr<Completion<bool>> done = Completion<bool>::create();
  };
  struct Job {
    VpnNodePtr node;
    Probe probe;
    std::shared_ptr<Batch> batch;
  };
  // The probes of one kind: at most `limit` workers, each taking the oldest waiting node.
  struct Lane {
    explicit Lane(int l) : limit(l) {}
    int limit;
    int running = 0;
    std::deque<Job> waiting;
  };
  Lane tcp{kMaxTcpInFlight};
  Lane icmp{kMaxIcmpInFlight};

  static void start(const std::shared_ptr<Pool>& pool, Lane& lane) {
    // A worker starts at once and takes a node before this returns, so every running worker is
    // busy here and each new one takes one of the waiting nodes.
    while (lane.running < lane.limit && !lane.waiting.empty()) {
      ++lane.running;
      startDetached(work(pool, &lane == &pool->icmp), QStringLiteral("Failed to ping nodes"), {},
                    LogModule::vpn);
    }
  }

  // Holds the pool: the service may go before its last probes end.
  static QCoro::Task<> work(std::shared_ptr<Pool> pool, bool icmpLane) {
    Lane& lane = icmpLane ? pool->icmp : pool->tcp;
    while (!lane.waiting.empty()) {
      Job job = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      try {
        co_await pingOneNode(job.node, job.probe);
      } catch (...) {
        // pingOneNode handles its own failures
      }
      if (--job.batch->left == 0) job.batch->done->complete(true);
    }
    --lane.running;
  }
};

NodePingService::NodePingService() : pool_(std::make_shared<Pool>()) {}

QCoro::Task<> NodePingService::_pingOne(VpnNodePtr node, Probe probe) {
  co_await pingOneNode(std::move(node), std::move(probe));
}

QCoro::Task<> NodePingService::pingAllNodes(SharedNodeList nodes) {
  Probe probe = probe_ ? probe_ : Probe([](const VpnNode& node) { return _realPing(node); });
  auto batch = std::make_shared<Pool::Batch>();
  const std::shared_ptr<Pool> pool = pool_;
  for (const VpnNodePtr& node : nodes) {
    if (!node) continue;
    if (!needsProbe(*node)) {
      co_await pingOneNode(node, probe);  // no wait: the backend's delay, or nothing to probe
      continue;
    }
    Pool::Lane& lane = _shouldUseIcmpPing(*node) ? pool->icmp : pool->tcp;
    lane.waiting.push_back(Pool::Job{node, probe, batch});
    ++batch->left;
  }
  if (batch->left == 0) co_return;
  const std::shared_ptr<Completion<bool>> done = batch->done;
  Pool::start(pool, pool->tcp);
  Pool::start(pool, pool->icmp);
  co_await *done;
}

}  // namespace veltra
