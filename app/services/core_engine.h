#pragma once

// The core client as the connection service and the traffic monitor see it, so tests can put a
// scripted core in its place.

#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "channel/clash_core_client.h"

namespace veltra {

// Where the running core's controller API is, and the header it wants.
class CoreControllerEndpoint {
 public:
  virtual ~CoreControllerEndpoint() = default;
  // The controller's URI with an empty path.
  virtual QUrl controllerBaseUri() const = 0;
  // "Authorization" -> "Bearer <secret>" when a secret is set; empty otherwise.
  virtual QMap<QString, QString> controllerHeaders() const = 0;
};

class CoreEngine : public CoreControllerEndpoint {
 public:
  using FaultHandler = std::function<void(const CoreObservabilityEvent&)>;

  // ready once a core answers the readiness probe; overtaken when a newer start or a stop
  // took over; a failed start carries its reason where the engine knows it. The node password
  // travels with the start so the disk copy can be masked. The document is the one the connect read.
  virtual QCoro::Task<CoreStartOutcome> startVPN(core_config::Document config,
                                                 std::optional<QString> nodeAuthPassword) = 0;
  // Fails when the service's stop fails.
  virtual QCoro::Task<void> stopVPN() = 0;
  virtual QCoro::Task<ClashCoreStatus> currentState() = 0;
  virtual ClashCoreStatusStream* statusSource() = 0;
  // A sign that the running core may have ended: the engine finds out and publishes
  // connectError when it has. Never fails.
  virtual QCoro::Task<void> checkRunningCore() = 0;
  // The core that came up runs in the privileged service (not in this process).
  virtual bool hostedByService() const = 0;

  virtual void setActiveProtocol(const QString& protocol) = 0;
  virtual void setInjectedNodeAuthPassword(const QString& password) = 0;
  // An empty handler clears it.
  virtual void setCoreFaultHandler(FaultHandler handler) = 0;
};

// The application's core client.
class ClashCoreEngine : public CoreEngine {
 public:
  QUrl controllerBaseUri() const override { return ClashCoreClient::controllerBaseUri(); }
  QMap<QString, QString> controllerHeaders() const override { return ClashCoreClient::controllerHeaders(); }
  QCoro::Task<CoreStartOutcome> startVPN(core_config::Document config,
                                         std::optional<QString> nodeAuthPassword) override;
  QCoro::Task<void> stopVPN() override;
  QCoro::Task<ClashCoreStatus> currentState() override;
  ClashCoreStatusStream* statusSource() override { return ClashCoreClient::onStateChanged(); }
  QCoro::Task<void> checkRunningCore() override;
  bool hostedByService() const override { return ClashCoreClient::coreHostedByService(); }
  void setActiveProtocol(const QString& protocol) override { ClashCoreClient::setActiveProtocol(protocol); }
  void setInjectedNodeAuthPassword(const QString& password) override {
    ClashCoreClient::setInjectedNodeAuthPassword(password);
  }
  void setCoreFaultHandler(FaultHandler handler) override {
    ClashCoreClient::setCoreFaultHandler(std::move(handler));
  }
};

}  // namespace veltra
