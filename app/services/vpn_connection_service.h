#pragma once

// The front of the connection engine: checks the backend's kill switch, fetches the node's
// configuration and credential, has the configuration rewritten, chooses TUN or system-proxy
// mode, starts the core (falling back from TUN when it cannot be had), relays the core's status
// and records and uploads connection telemetry.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "channel/windows_service_client.h"
#include "common/timer_source.h"
#include "di/service_registry.h"
#include "http/http_types.h"
#include "model/json_read.h"
#include "model/vpn_node.h"
#include "services/connection_telemetry.h"
#include "services/core_engine.h"
#include "services/kill_switch.h"
#include "services/node_auth_store.h"
#include "veltra/core_config/document.h"

namespace veltra {

class ConfigTransformerService;
struct AppData;

// How a connect ended: connected; refused by the kill switch; failed to start; the backend
// answered the node's configuration with a refusal (not a transport failure); cancelled by a stop
// that overtook it; superseded by a newer connect that overtook it.
enum class ConnectResult { connected, refused, failed, nodeRefused, cancelled, superseded };
QString toString(ConnectResult result);

class VpnConnectionService : public QObject, public ServiceBase {
  Q_OBJECT

 public:
  // Shows a short text near the bottom of the window for the given time.
  using ToastSink = std::function<void(const QString& text, std::chrono::milliseconds duration)>;

  static constexpr std::chrono::milliseconds kToastShort{2000};
  static constexpr std::chrono::milliseconds kToastLong{5000};

  // The backend operations this service calls; AppApi's by default.
  struct Backend {
    std::function<QCoro::Task<DecodedBody>(Json)> getKillSwitchConfig;
    std::function<QCoro::Task<Json>(Json)> getNodeConfig;
    std::function<QCoro::Task<DecodedBody>(Json)> getNodeAuth;
    std::function<QCoro::Task<DecodedBody>(Json)> reportConnTelemetry;
    static Backend appApi();
  };

  struct Deps {
    std::shared_ptr<CoreEngine> core;  // required
    Backend backend = Backend::appApi();
    // WindowsServiceClient::checkAvailability when empty.
    std::function<QCoro::Task<WindowsServiceAvailability>()> checkServiceAvailability;
    ToastSink toast;                // nothing is shown when empty
    TimerSource* timers = nullptr;  // the system's when null
    // The localised TUN fallback notice while the user interface is up; nothing otherwise.
    std::function<std::optional<QString>()> localizedTunNotice;
    // The saved state; GlobalData::appData() when empty.
    std::function<const AppData&()> appData;
    // AppVersion::current when empty.
    std::function<QString()> appVersion;
  };

  // Looks up ConfigTransformerService in the registry (throws ServiceNotFound without it).
  explicit VpnConnectionService(Deps deps, QObject* parent = nullptr);
  ~VpnConnectionService() override;

  void onInit() override;
  void onClose() override;

  // Never fails. A connect asked for while another is under way overtakes it: the older one
  // is cancelled as a stop would cancel it (its core stopped when it had begun one) and ends
  // superseded, then this one runs.
  QCoro::Task<ConnectResult> connect(VpnNode node, Json protocolChoice);
  // Cancels a connect under way at whatever step it is, then stops the core. Fails when the
  // core's stop fails.
  QCoro::Task<void> disconnect();
  // A sign that the running core may have ended; the core finds out (its status says it). Never fails.
  QCoro::Task<void> checkRunningCore();

  // What the latest connect that did not connect showed the user (the kill switch's notice,
  // the start's failure); empty once a connect began or succeeded.
  const QString& lastFailureText() const { return lastFailure_; }
  // The core that the latest connect brought up routes through TUN (the system proxy is not
  // what carries its traffic); false after a disconnect.
  bool routesThroughTun() const { return routesThroughTun_; }

  // The toast of a failed start: its reason in the user's language where the engine knows it.
  static QString startFailureText(const CoreStartOutcome& outcome);

  static QString wireProtocol(const std::optional<std::string>& protocolName);

  const KillSwitchDecision& killSwitchDecision() const { return decision_; }
  ConnectionTelemetry& telemetry() { return telemetry_; }
  bool isConnecting() const { return attempt_ && !attempt_->done; }
  bool killSwitchPollPending() const;

  // Steps that tests drive on their own.
  static bool _isTunEnabled(const QString& config);
  static bool _isTunEnabled(const core_config::Document& config);
  static QString _disableTunConfig(const QString& config);
  static core_config::Document _disableTunConfig(core_config::Document config);
  QCoro::Task<> _refreshKillSwitch(QString protocol = QString());

 Q_SIGNALS:
  // statusStream: delivered in a later turn of the event loop, in order.
  void statusChanged(veltra::ClashCoreStatus status);

 private:
  // One connect; `overtaken` is set once a stop or a newer connect took over.
  struct Attempt {
    std::optional<ConnectResult> overtaken;
    bool inCore = false;  // its core start was asked for
    bool done = false;
  };
  using AttemptPtr = std::shared_ptr<Attempt>;
  // Why the attempt must end now (the service gone counts as cancelled); nullopt to go on.
  static std::optional<ConnectResult> _overtaken(const std::shared_ptr<bool>& alive,
                                                 const AttemptPtr& attempt);
  // The connect's end for an overtaken core start (a stop unless a newer connect took over).
  static ConnectResult _overtakenStart(const std::shared_ptr<bool>& alive, const AttemptPtr& attempt);

  void _scheduleKillSwitchPoll();
  void _initKillSwitch();
  QCoro::Task<core_config::Document> _injectNodeAuthIfNeeded(AttemptPtr attempt, core_config::Document config,
                                                             std::int64_t nodeId);
  QCoro::Task<std::optional<NodeAuthCredential>> _obtainNodeAuth(std::int64_t nodeId);
  QCoro::Task<bool> _ensureTunPermission(bool tunRequested);
  QCoro::Task<ConnectResult> _startWithProxyFallback(AttemptPtr attempt, core_config::Document config,
                                                     QString notice);
  QCoro::Task<ConnectResult> _connectSteps(AttemptPtr attempt, VpnNode node, Json protocolChoice);
  void _initStatusListener();
  QCoro::Task<> _loadCurrentStatus();
  void _initTelemetryDimensions();
  void _onCoreFault(const CoreObservabilityEvent& event);
  void _flushTelemetry();
  void _maybeFlushTelemetry(ClashCoreStatus status);
  void _publish(ClashCoreStatus status);
  void _toast(const QString& text, std::chrono::milliseconds duration);
  // A toast that tells why the connect did not connect.
  void _failure(const QString& text, std::chrono::milliseconds duration);

  const AppData& appData() const;
  QString appVersion() const;

  Deps deps_;
  TimerSource* timers_;
  std::shared_ptr<ConfigTransformerService> transformer_;
  ConnectionTelemetry telemetry_;
  ConnectionTelemetryRecorder telemetryRecorder_;
  KillSwitchDecision decision_;
  std::unique_ptr<Timer> pollTimer_;
  NodeAuthStore nodeAuth_;
  QString injectedPassword_;
  AttemptPtr attempt_;  // the latest connect
  QString lastFailure_;
  bool routesThroughTun_ = false;
  bool closed_ = false;
  QMetaObject::Connection statusConnection_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltra
