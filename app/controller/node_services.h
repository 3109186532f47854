#pragma once

// What the node controller uses of the connection engine and the backend, behind one interface
// so tests can put fakes in; RegistryNodeServices is the application's, over the registered
// services.

#include <QObject>
#include <QString>

#include <memory>

#include <QCoro/QCoroTask>

#include "bean/traffic.h"
#include "channel/clash_core_client.h"
#include "model/json_read.h"
#include "model/vpn_node.h"
#include "services/vpn_connection_service.h"

namespace veltra {

class ConfigTransformerService;
class NodePingService;
class SystemProxyService;
class TrafficMonitorService;
class VpnConnectionService;

class NodeServices : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~NodeServices() override = default;

  virtual QCoro::Task<VpnNodeList> getNodeList(Json body) = 0;

  virtual QCoro::Task<ConnectResult> connect(VpnNode node, Json protocol) = 0;
  virtual QCoro::Task<> disconnect() = 0;
  virtual QCoro::Task<ClashCoreStatus> currentState() = 0;
  // What the latest connect that did not connect told the user; empty when it said nothing.
  virtual QString lastConnectFailure() const { return QString(); }
  // The running connection's traffic goes through TUN, not through the system proxy.
  virtual bool routesThroughTun() const { return false; }

  // Both fail with the text for the user when the system proxy could not be set.
  virtual QCoro::Task<> applySystemProxy(int port) = 0;
  virtual QCoro::Task<> restoreSystemProxy() = 0;
  // Restore, then apply on the new port; nothing when no proxy is applied.
  virtual QCoro::Task<> repointSystemProxy(int port) = 0;

  virtual void startTrafficMonitoring() = 0;
  virtual void stopTrafficMonitoring() = 0;
  virtual void startTrafficReport() = 0;
  virtual void stopTrafficReport() = 0;
  virtual Traffic latestTraffic() const = 0;
  virtual void setCurrentNode(VpnNodePtr node) = 0;

  virtual QCoro::Task<> pingAllNodes(SharedNodeList nodes) = 0;

  virtual QString proxyPort() const = 0;
  virtual void setProxyPort(const QString& port) = 0;
  virtual Json rawRuleSet() const = 0;

 Q_SIGNALS:
  // Every status of the engine's stream, in order.
  void statusChanged(veltra::ClashCoreStatus status);
  void trafficChanged(const veltra::Traffic& sample);
  // The proxy port's owner set it (the user's setting, or a node's configuration).
  void proxyPortChanged();
};

// The services of the service registry, fetched once at construction in this order:
// VpnConnectionService, SystemProxyService, TrafficMonitorService, NodePingService,
// ConfigTransformerService (throws ServiceNotFound when one is missing); the node list comes
// from AppApi. The end of the traffic monitor's stream from the core's controller has the
// connection service check that the core still runs.
class RegistryNodeServices : public NodeServices {
  Q_OBJECT

 public:
  explicit RegistryNodeServices(QObject* parent = nullptr);
  ~RegistryNodeServices() override;

  QCoro::Task<VpnNodeList> getNodeList(Json body) override;
  QCoro::Task<ConnectResult> connect(VpnNode node, Json protocol) override;
  QCoro::Task<> disconnect() override;
  QCoro::Task<ClashCoreStatus> currentState() override;
  QString lastConnectFailure() const override;
  bool routesThroughTun() const override;
  QCoro::Task<> applySystemProxy(int port) override;
  QCoro::Task<> restoreSystemProxy() override;
  QCoro::Task<> repointSystemProxy(int port) override;
  void startTrafficMonitoring() override;
  void stopTrafficMonitoring() override;
  void startTrafficReport() override;
  void stopTrafficReport() override;
  Traffic latestTraffic() const override;
  void setCurrentNode(VpnNodePtr node) override;
  QCoro::Task<> pingAllNodes(SharedNodeList nodes) override;
  QString proxyPort() const override;
  void setProxyPort(const QString& port) override;
  Json rawRuleSet() const override;

 private:
  std::shared_ptr<VpnConnectionService> connection_;
  std::shared_ptr<SystemProxyService> proxy_;
  std::shared_ptr<TrafficMonitorService> traffic_;
  std::shared_ptr<NodePingService> ping_;
  std::shared_ptr<ConfigTransformerService> config_;
};

}  // namespace veltra
