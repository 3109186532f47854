#pragma once

// Creates the five long-lived services at start-up, in a fixed order, and registers them.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

#include <QCoro/QCoroTask>

#include "services/vpn_connection_service.h"

namespace veltra {

class ConfigTransformerService;
class NodePingService;
class SystemProxyService;
class TrafficMonitorService;

// How each service is made; tests replace single entries.
struct ServiceFactories {
  std::function<std::shared_ptr<ConfigTransformerService>()> transformer;
  std::function<QCoro::Task<>(ConfigTransformerService&)> initSrs;
  std::function<std::shared_ptr<NodePingService>()> ping;
  std::function<std::shared_ptr<SystemProxyService>()> systemProxy;
  std::function<std::shared_ptr<TrafficMonitorService>()> traffic;
  std::function<std::shared_ptr<VpnConnectionService>()> vpn;

  // The application's services over the core registered under CoreEngine (the application's
  // core client when none is), with the given toasts.
  static ServiceFactories defaults(VpnConnectionService::ToastSink toast = {});
};

// Some services could not be created; the others are registered.
class ServiceStartupError : public std::runtime_error {
 public:
  explicit ServiceStartupError(QStringList failed);
  const QStringList& failed() const { return failed_; }

 private:
  QStringList failed_;
};

// ConfigTransformerService, its rule-set copy (a failure is logged and start-up goes on),
// NodePingService, SystemProxyService, TrafficMonitorService, VpnConnectionService. A service
// that cannot be made is logged as an error at once and the others are still made where they
// can be; the call then fails with ServiceStartupError naming every missing service.
QCoro::Task<> initServices(ServiceFactories factories = ServiceFactories::defaults());

}  // namespace veltra
