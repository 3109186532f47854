#pragma once

// Fills in the latency of every node of the list: the backend's delay when it gave one,
// otherwise a measurement (ICMP for type 3 and the QUIC/UDP protocols, TCP for the rest).

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/vpn_node.h"

namespace veltra {

class NodePingService {
 public:
  // A probe for one node: the latency in whole milliseconds.
  using Probe = std::function<QCoro::Task<std::int64_t>(const VpnNode&)>;

  // Probes in flight at most, over every call of this service. A TCP probe holds one socket;
  // an ICMP probe holds a worker thread, a child process and its pipes. The rest wait in order,
  // so a long list neither runs the process out of files nor measures a node as unreachable
  // because a socket could not be opened.
  static constexpr int kMaxTcpInFlight = 128;
  static constexpr int kMaxIcmpInFlight = 32;

  NodePingService();

  // Probes every node and completes when the last is done. The results are written into the
  // shared nodes as each probe ends, so every holder of a node sees them; the nodes are kept
  // alive meanwhile. Null entries are skipped.
  QCoro::Task<> pingAllNodes(SharedNodeList nodes);

  QCoro::Task<> _pingOne(VpnNodePtr node, Probe probe);
  static bool _shouldUseIcmpPing(const VpnNode& node);
  static QCoro::Task<std::int64_t> _realPing(const VpnNode& node);

  // Tests: the probe that pingAllNodes uses (the real one when null).
  void setProbeForTesting(Probe probe) { probe_ = std::move(probe); }

 private:
  struct Pool;

  Probe probe_;
  std::shared_ptr<Pool> pool_;  // shared with the running workers, which may outlive a call
};

}  // namespace veltra
