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

  // Probes every node at once and completes when the slowest is done. The results are written
  // into the shared nodes themselves, so every holder of a node sees them; the nodes are kept
  // alive meanwhile. Null entries are skipped.
  QCoro::Task<> pingAllNodes(SharedNodeList nodes);

  QCoro::Task<> _pingOne(VpnNodePtr node, Probe probe);
  static bool _shouldUseIcmpPing(const VpnNode& node);
  static QCoro::Task<std::int64_t> _realPing(const VpnNode& node);

  // Tests: the probe that pingAllNodes uses (the real one when null).
  void setProbeForTesting(Probe probe) { probe_ = std::move(probe); }

 private:
  Probe probe_;
};

}  // namespace veltra
