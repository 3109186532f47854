/*
 * Presents the registered connection, system-proxy, traffic, ping and configuration services
 * through the NodeServices interface the node controller calls. The constructor looks each service
 * up once and relays their status, traffic and proxy-port signals as this object's own, so
 * listeners need only this object. Most methods forward one call. The coroutines copy the service
 * pointer into their frame before awaiting, so the service outlives a suspension even if this
 * object is destroyed meanwhile. The system-proxy apply and repoint turn a proxy left off into an
 * exception with the user's text, and currentState picks its source on each call.
 */
#include "controller/node_services.h"

#include "di/service_registry.h"
#include "http/app_api.h"
#include "services/config_transformer_service.h"
#include "services/core_engine.h"
#include "services/node_ping_service.h"
#include "services/system_proxy_service.h"
#include "services/traffic_monitor_service.h"
#include "services/vpn_connection_service.h"
#include "common/operation.h"
#include "generated/l10n.h"

#include <stdexcept>

namespace veltra {

RegistryNodeServices::RegistryNodeServices(QObject* parent)
    : NodeServices(parent),
      connection_(ServiceRegistry::findShared<VpnConnectionService>()),
      proxy_(ServiceRegistry::findShared<SystemProxyService>()),
      traffic_(ServiceRegistry::findShared<TrafficMonitorService>()),
      ping_(ServiceRegistry::findShared<NodePingService>()),
      config_(ServiceRegistry::findShared<ConfigTransformerService>()) {
  // Signal-to-signal connections with this as context: Qt drops them when this object is
  // destroyed, and each emission is relayed unchanged.
  QObject::connect(connection_.get(), &VpnConnectionService::statusChanged, this,
                   &NodeServices::statusChanged);
  QObject::connect(traffic_.get(), &TrafficMonitorService::trafficChanged, this,
                   &NodeServices::trafficChanged);
  QObject::connect(config_.get(), &ConfigTransformerService::proxyPortChanged, this,
                   &NodeServices::proxyPortChanged);
  // A core the privileged service hosts tells nobody when the service ends; its stream ending
  // is the sign to ask.
  QObject::connect(traffic_.get(), &TrafficMonitorService::streamEnded, this, [connection = connection_] {
    // The check is not awaited here; startDetached is given the text and LogModule::vpn to use
    // should it fail.
    startDetached(connection->checkRunningCore(), QStringLiteral("Failed to check the running core"), {},
                  LogModule::vpn);
  });
}

RegistryNodeServices::~RegistryNodeServices() = default;

QCoro::Task<VpnNodeList> RegistryNodeServices::getNodeList(Json body) {
  // No registered service is involved; the body goes to AppApi as given and the list comes back
  // unchanged.
  auto request = AppApi::getNodeList(std::move(body));
  VpnNodeList list = co_await std::move(request);
  co_return list;
}

QCoro::Task<ConnectResult> RegistryNodeServices::connect(VpnNode node, Json protocol) {
  // The local copy keeps the connection service alive in the coroutine frame for the whole
  // connect, whatever happens to connection_.
  std::shared_ptr<VpnConnectionService> service = connection_;
  auto attempt = service->connect(std::move(node), std::move(protocol));
  const ConnectResult result = co_await std::move(attempt);
  co_return result;
}

QCoro::Task<> RegistryNodeServices::disconnect() {
  std::shared_ptr<VpnConnectionService> service = connection_;
  co_await service->disconnect();
}

QCoro::Task<ClashCoreStatus> RegistryNodeServices::currentState() {
  // The registry is asked on every call, not at construction, so a CoreEngine registered later is
  // used from then on.
  if (ServiceRegistry::has<CoreEngine>()) {
    std::shared_ptr<CoreEngine> core = ServiceRegistry::findShared<CoreEngine>();
    const ClashCoreStatus status = co_await core->currentState();
    co_return status;
  }
  // With no CoreEngine registered, ClashCoreClient's static currentState answers instead.
  const ClashCoreStatus status = co_await ClashCoreClient::currentState();
  co_return status;
}

QString RegistryNodeServices::lastConnectFailure() const { return connection_->lastFailureText(); }
bool RegistryNodeServices::routesThroughTun() const { return connection_->routesThroughTun(); }

namespace {

// The user has to know that the system proxy is not on.
void throwUnlessApplied(const SystemProxyService& service) {
  // Without a saved copy of the user's values nothing was changed.
  if (service.backupNotSaved()) throw std::runtime_error(S::of().theSystemProxyWasNotSet().toStdString());
  // A service that does not change the desktop proxy never fails this check for being unapplied.
  // For example, a saved backup with changesDesktopProxy false passes even when isApplied is
  // false.
  if (service.changesDesktopProxy() && !service.isApplied()) {
    throw std::runtime_error(S::of().theSystemProxyCouldNotBeTurnedOn().toStdString());
  }
}

}  // namespace

QCoro::Task<> RegistryNodeServices::applySystemProxy(int port) {
  std::shared_ptr<SystemProxyService> service = proxy_;
  co_await service->applySystemProxy(port);
  // The check reads the service's state only after the apply has finished, so it sees what that
  // apply left behind.
  throwUnlessApplied(*service);
}

QCoro::Task<> RegistryNodeServices::restoreSystemProxy() {
  std::shared_ptr<SystemProxyService> service = proxy_;
  // Unlike apply and repoint, the restore is not followed by the applied check.
  co_await service->restoreSystemProxy();
}

QCoro::Task<> RegistryNodeServices::repointSystemProxy(int port) {
  std::shared_ptr<SystemProxyService> service = proxy_;
  auto repointing = service->repointSystemProxy(port);
  co_await std::move(repointing);
  // The same check as in applySystemProxy runs once the repoint has finished.
  throwUnlessApplied(*service);
}

void RegistryNodeServices::startTrafficMonitoring() {
  // The feed is opened without being awaited; the text and LogModule::traffic go to startDetached
  // for a failure.
  startDetached(traffic_->startTrafficMonitoring(), QStringLiteral("Failed to open the traffic feed"), {},
                LogModule::traffic);
}

void RegistryNodeServices::stopTrafficMonitoring() { traffic_->stopTrafficMonitoring(); }
void RegistryNodeServices::startTrafficReport() { traffic_->startTrafficReport(); }
void RegistryNodeServices::stopTrafficReport() { traffic_->stopTrafficReport(); }
Traffic RegistryNodeServices::latestTraffic() const { return traffic_->latestTraffic(); }
// Writes the traffic monitor's public field directly; nothing is signalled.
void RegistryNodeServices::setCurrentNode(VpnNodePtr node) { traffic_->currentNode = std::move(node); }

QCoro::Task<> RegistryNodeServices::pingAllNodes(SharedNodeList nodes) {
  std::shared_ptr<NodePingService> service = ping_;
  co_await service->pingAllNodes(std::move(nodes));
}

QString RegistryNodeServices::proxyPort() const { return config_->proxyPort(); }
void RegistryNodeServices::setProxyPort(const QString& port) { config_->setProxyPort(port); }
Json RegistryNodeServices::rawRuleSet() const { return config_->rawRuleSet(); }

}  // namespace veltra
