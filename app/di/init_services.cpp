/*
 * Builds the default service factories and, at start-up, makes the connection engine's services in
 * a fixed order and registers each one in ServiceRegistry. Each service is made inside a step that
 * logs and records a failure instead of stopping, so later services are still tried. Only after
 * every step does initServices throw ServiceStartupError with the failed names. The transformer's
 * rule-set copy is awaited right after the transformer; its failure is only logged and is not
 * counted. The traffic and VPN services get the one CoreEngine that engine() hands out.
 */
#include "di/init_services.h"

#include "channel/windows_service_client.h"
#include "common/app_logger.h"
#include "common/error_text.h"
#include "di/service_registry.h"
#include "services/api_endpoint_resolver.h"
#include "services/config_transformer_service.h"
#include "services/node_ping_service.h"
#include "services/system_proxy_service.h"
#include "services/traffic_monitor_service.h"

namespace veltra {

// The message joins the names, e.g. "services failed to start: NodePingService,
// VpnConnectionService".
ServiceStartupError::ServiceStartupError(QStringList failed)
    : std::runtime_error(("services failed to start: " + failed.join(QStringLiteral(", "))).toStdString()),
      failed_(std::move(failed)) {}

namespace {

// The core registered under CoreEngine (a test's), else the application's core client.
std::shared_ptr<CoreEngine> engine() {
  // The core client is registered only on first need, so both factories that call this share one
  // instance.
  if (!ServiceRegistry::has<CoreEngine>())
    ServiceRegistry::put<CoreEngine>(std::make_shared<ClashCoreEngine>());
  return ServiceRegistry::findShared<CoreEngine>();
}

}  // namespace

ServiceFactories ServiceFactories::defaults(VpnConnectionService::ToastSink toast) {
  ServiceFactories f;
  // The TUN patch keeps the backend's own address off the tunnel.
  f.transformer = [] {
    // The resolver is asked on each call of this callback, not when the factories are made.
    return std::make_shared<ConfigTransformerService>([] { return ApiEndpointResolver::current(); });
  };
  f.initSrs = [](ConfigTransformerService& t) { return t.initSrs(); };
  f.ping = [] { return std::make_shared<NodePingService>(); };
  f.systemProxy = [] { return std::make_shared<SystemProxyService>(); };
  f.traffic = [] {
    TrafficMonitorService::Deps deps;
    deps.controller = engine();
    return std::make_shared<TrafficMonitorService>(std::move(deps));
  };
  // toast is captured by copy, so it stays usable after defaults returns.
  f.vpn = [toast] {
    VpnConnectionService::Deps deps;
    deps.core = engine();
    deps.toast = toast;
    return std::make_shared<VpnConnectionService>(std::move(deps));
  };
  return f;
}

QCoro::Task<> initServices(ServiceFactories factories) {
  QStringList failed;
  // Makes and registers one service; a failure is logged at once and noted.
  const auto step = [&failed](const QString& name, const auto& make) {
    try {
      make();
      return true;
    } catch (...) {
      AppLogger::vpnError(QStringLiteral("service start-up failed: ") + name,
                          describeException(std::current_exception()));
      failed << name;
      return false;
    }
  };

  std::shared_ptr<ConfigTransformerService> transformer;
  // A throw from the factory or from put, which runs onInit, is caught and counted the same way.
  const bool haveTransformer = step(QStringLiteral("ConfigTransformerService"), [&] {
    transformer = factories.transformer();
    ServiceRegistry::put<ConfigTransformerService>(transformer);
  });
  // Runs only when a transformer was made; a throw while creating the task or while awaiting it
  // lands in the same catch.
  if (haveTransformer) {
    try {
      auto copy = factories.initSrs(*transformer);
      co_await std::move(copy);
    } catch (...) {
      AppLogger::vpnError(QStringLiteral("initSrs failed; continuing without bundled rule-sets"),
                          describeException(std::current_exception()));
    }
  }
  step(QStringLiteral("NodePingService"), [&] { ServiceRegistry::put<NodePingService>(factories.ping()); });
  step(QStringLiteral("SystemProxyService"),
       [&] { ServiceRegistry::put<SystemProxyService>(factories.systemProxy()); });
  step(QStringLiteral("TrafficMonitorService"),
       [&] { ServiceRegistry::put<TrafficMonitorService>(factories.traffic()); });
  step(QStringLiteral("VpnConnectionService"),
       [&] { ServiceRegistry::put<VpnConnectionService>(factories.vpn()); });

  // Reached only after every step has been tried, so the registered services stay in place when
  // this throws.
  if (!failed.isEmpty()) {
    throw ServiceStartupError(failed);
  }
}

}  // namespace veltra
