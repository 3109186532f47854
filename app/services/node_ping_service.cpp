#include "services/node_ping_service.h"

#include "common/error_text.h"

#include <QString>

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "common/app_logger.h"
#include "utils/tcp_ping_utils.h"

namespace veltra {

namespace {

constexpr std::array<std::string_view, 6> kIcmpProtocols = {"hysteria2", "hy2", "tuic",
                                                            "quic",      "udp", "shadowquic"};

QString nameOf(const VpnNode& node) { return QString::fromStdString(node.name.value_or(std::string())); }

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
    co_return co_await TcpPingUtils::icmpPing(host);
  }
  std::optional<std::int64_t> port = node.connPort;
  co_return co_await TcpPingUtils::ping(host, port);
}

QCoro::Task<> NodePingService::_pingOne(VpnNodePtr node, Probe probe) {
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
                       .arg(_shouldUseIcmpPing(snapshot) ? "ICMP " : "", nameOf(snapshot))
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

QCoro::Task<> NodePingService::pingAllNodes(SharedNodeList nodes) {
  Probe probe = probe_ ? probe_ : Probe([](const VpnNode& node) { return _realPing(node); });
  std::vector<QCoro::Task<>> running;
  running.reserve(nodes.size());
  for (const VpnNodePtr& node : nodes) {
    running.push_back(_pingOne(node, probe));  // each runs up to its first wait at once
  }
  for (QCoro::Task<>& task : running) {
    try {
      co_await task;
    } catch (...) {
      // _pingOne handles its own failures
    }
  }
}

}  // namespace veltra
