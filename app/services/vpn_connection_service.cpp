/*
 * Connects and disconnects the VPN through a core and relays the core's status and connection
 * telemetry. Each connect is an Attempt held in attempt_. A newer connect marks the older one
 * superseded, and disconnect marks the current one cancelled; each step after a co_await checks
 * that mark through _overtaken and stops with it. Before a connect the backend's kill-switch
 * decision is refreshed, and a timer re-polls it. The node config is then fetched, a node-auth
 * password is injected when needed, and the core is started with TUN or falls back to the system
 * proxy. alive_ is a shared flag cleared by the destructor, so suspended coroutines can tell the
 * service is gone.
 */
#include "services/vpn_connection_service.h"

#include <QMetaObject>

#include "channel/core_health.h"
#include "common/app_logger.h"
#include "common/app_version.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/app_api.h"
#include "http/app_http.h"
#include "services/config_transformer_service.h"
#include "services/node_auth_credential.h"

namespace veltra {

namespace {

// The text shown when a start fails for an unknown reason and when node auth cannot be obtained.
const QString kFailedToStart = QStringLiteral("Failed to start VPN.");
const QString kServiceUnavailable =
    QStringLiteral("Service temporarily unavailable. Please try again later.");

// A failure that stops a connect with the text the user should see.
class ConnectFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rethrows the captured exception only to test its type: true for an ApiRefusal, false for
// anything else.
bool isBackendRefusal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiRefusal&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Marks an attempt done on every way out of its connect.
class AttemptDone {
 public:
  explicit AttemptDone(std::function<void()> mark) : mark_(std::move(mark)) {}
  ~AttemptDone() { mark_(); }

 private:
  std::function<void()> mark_;
};

}  // namespace

// The return after the switch covers a value outside the enumerators.
QString toString(ConnectResult result) {
  switch (result) {
    case ConnectResult::connected:
      return QStringLiteral("ConnectResult.connected");
    case ConnectResult::refused:
      return QStringLiteral("ConnectResult.refused");
    case ConnectResult::failed:
      return QStringLiteral("ConnectResult.failed");
    case ConnectResult::nodeRefused:
      return QStringLiteral("ConnectResult.nodeRefused");
    case ConnectResult::cancelled:
      return QStringLiteral("ConnectResult.cancelled");
    case ConnectResult::superseded:
      return QStringLiteral("ConnectResult.superseded");
  }
  return QStringLiteral("ConnectResult.failed");
}

// Binds the four backend calls to AppApi; tests can pass other functions through Deps.
VpnConnectionService::Backend VpnConnectionService::Backend::appApi() {
  return Backend{&AppApi::getKillSwitchConfig, &AppApi::getNodeConfig, &AppApi::getNodeAuth,
                 &AppApi::reportConnTelemetry};
}

// A core is required; timers default to the system source, and the telemetry clock reads timers_
// so tests control time too.
VpnConnectionService::VpnConnectionService(Deps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      timers_(deps_.timers != nullptr ? deps_.timers : &TimerSource::system()),
      transformer_(ServiceRegistry::findShared<ConfigTransformerService>()),
      telemetry_([timers = timers_] { return timers->now(); }),
      telemetryRecorder_(telemetry_) {
  if (!deps_.core) throw std::invalid_argument("VpnConnectionService needs a core");
  if (!deps_.checkServiceAvailability)
    deps_.checkServiceAvailability = &WindowsServiceClient::checkAvailability;
  if (!deps_.localizedTunNotice) {
    deps_.localizedTunNotice = []() -> std::optional<QString> { return S::of().tunFallbackNotice(); };
  }
  // Each firing refreshes the kill switch and then reschedules itself, which keeps polling until
  // close. The shared alive_ copy lets the coroutine check, after its await, that the service
  // still exists.
  pollTimer_ = timers_->createTimer(
      [this] {
        auto poll = [](VpnConnectionService* self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
          co_await self->_refreshKillSwitch();
          if (*alive && !self->closed_) self->_scheduleKillSwitchPoll();
        };
        auto task = poll(this, alive_);
      },
      false);
}

// Coroutines suspended past this point see the flag and stop touching members.
VpnConnectionService::~VpnConnectionService() {
  *alive_ = false;
  QObject::disconnect(statusConnection_);
}

const AppData& VpnConnectionService::appData() const {
  return deps_.appData ? deps_.appData() : GlobalData::appData();
}

QString VpnConnectionService::appVersion() const {
  return deps_.appVersion ? deps_.appVersion() : AppVersion::current();
}

bool VpnConnectionService::killSwitchPollPending() const { return pollTimer_->isActive(); }

// Only a missing core and a busy port get their own text; every other failure uses kFailedToStart.
QString VpnConnectionService::startFailureText(const CoreStartOutcome& outcome) {
  switch (outcome.failure) {
    case CoreStartFailureKind::coreLibraryUnavailable:
      return S::of().theVpnCoreIsMissingOrDamaged();
    case CoreStartFailureKind::portInUse:
      return S::of().thePortIsInUse(outcome.port);
    case CoreStartFailureKind::unknown:
      break;
  }
  return kFailedToStart;
}

void VpnConnectionService::_toast(const QString& text, std::chrono::milliseconds duration) {
  if (deps_.toast) deps_.toast(text, duration);
}

// lastFailure_ keeps the text even when no toast function is set.
void VpnConnectionService::_failure(const QString& text, std::chrono::milliseconds duration) {
  lastFailure_ = text;
  _toast(text, duration);
}

// Example: " VLESS " gives "vless"; a missing or blank name gives "auto".
QString VpnConnectionService::wireProtocol(const std::optional<std::string>& protocolName) {
  const QString name = protocolName ? QString::fromStdString(*protocolName).trimmed().toLower() : QString();
  return name.isEmpty() ? QStringLiteral("auto") : name;
}

// ---- lifecycle

void VpnConnectionService::onInit() {
  // The status listener is connected before the current status is read, so a change during the
  // read is still relayed.
  _initStatusListener();
  auto current = _loadCurrentStatus();
  _initTelemetryDimensions();
  _initKillSwitch();
  // The handler checks alive, because the core may call it after this service is destroyed.
  deps_.core->setCoreFaultHandler([this, alive = alive_](const CoreObservabilityEvent& event) {
    if (*alive) _onCoreFault(event);
  });
}

// closed_ stops further status publishing and keeps the poll coroutines from rescheduling the
// timer.
void VpnConnectionService::onClose() {
  deps_.core->setCoreFaultHandler({});
  pollTimer_->stop();
  QObject::disconnect(statusConnection_);
  closed_ = true;
}

// ---- kill switch

QCoro::Task<> VpnConnectionService::_refreshKillSwitch(QString protocol) {
  // Fail-open: any error resets decision_ to its default, as the log line says, and does not block
  // connects.
  const auto alive = alive_;
  try {
    Json body = Json::object();
    body["protocol"] = protocol.toStdString();
    body["clientVersion"] = appVersion().toStdString();
    body["platform"] = "windows";
    auto request = deps_.backend.getKillSwitchConfig(std::move(body));
    const DecodedBody answer = co_await std::move(request);
    if (!*alive) co_return;
    decision_ = KillSwitchDecision::fromJson(answer.isJson() ? answer.json : Json());
    if (decision_.useLegacyCore()) {
      AppLogger::vpn(QStringLiteral("kill-switch ON: useLegacyCore (reason: %1)").arg(decision_.reason()),
                     AppLogLevel::warn);
    }
  } catch (...) {
    if (!*alive) co_return;
    AppLogger::vpnError(QStringLiteral("kill-switch fetch failed (fail-open, keep new core)"),
                        describeException(std::current_exception()));
    decision_ = KillSwitchDecision();
  }
}

// Restarting from scratch makes the next poll follow the interval of the newest decision.
void VpnConnectionService::_scheduleKillSwitchPoll() {
  pollTimer_->stop();
  pollTimer_->start(decision_.pollInterval());
}

void VpnConnectionService::_initKillSwitch() {
  // The first fetch at init; its completion starts the poll cycle.
  auto first = [](VpnConnectionService* self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    co_await self->_refreshKillSwitch();
    if (*alive && !self->closed_) self->_scheduleKillSwitchPoll();
  };
  auto task = first(this, alive_);
}

// ---- connect

std::optional<ConnectResult> VpnConnectionService::_overtaken(const std::shared_ptr<bool>& alive,
                                                              const AttemptPtr& attempt) {
  // Returns cancelled when the service is gone, the attempt's mark when it was superseded or
  // cancelled, and nothing while it is still current.
  if (!*alive) return ConnectResult::cancelled;
  return attempt->overtaken;
}

ConnectResult VpnConnectionService::_overtakenStart(const std::shared_ptr<bool>& alive,
                                                    const AttemptPtr& attempt) {
  // The core was overtaken by a stop from elsewhere (the exit path) when nobody marked us.
  return _overtaken(alive, attempt).value_or(ConnectResult::cancelled);
}

// The new attempt becomes current before anything is awaited, so a disconnect or a later connect
// during this call marks it. AttemptDone sets done on every exit, including exceptions.
QCoro::Task<ConnectResult> VpnConnectionService::connect(VpnNode node, Json protocolChoice) {
  const auto alive = alive_;
  auto mine = std::make_shared<Attempt>();
  AttemptDone done([mine] { mine->done = true; });
  lastFailure_.clear();
  try {
    AttemptPtr previous = attempt_;
    attempt_ = mine;
    // A finished previous attempt needs nothing; an unfinished one is marked superseded so its
    // pending steps return that value.
    if (previous && !previous->done) {
      previous->overtaken = ConnectResult::superseded;
      AppLogger::vpn(QStringLiteral("connect superseded by a newer connect"));
      if (previous->inCore) {
        // Its core start may still reach connected: stop it as a stop would.
        std::optional<QString> failure;
        try {
          auto stop = deps_.core->stopVPN();
          co_await std::move(stop);
        } catch (...) {
          failure = describeException(std::current_exception());
        }
        if (!*alive) co_return ConnectResult::cancelled;
        if (failure) AppLogger::vpnError(QStringLiteral("stopping the superseded connect failed"), *failure);
        // A disconnect or another connect during the stop may already have marked this attempt; it
        // stops with that mark.
        if (mine->overtaken) co_return *mine->overtaken;
      }
    }
    auto steps = _connectSteps(mine, std::move(node), std::move(protocolChoice));
    const ConnectResult result = co_await std::move(steps);
    co_return result;
  } catch (...) {
    if (*alive)
      AppLogger::vpnError(QStringLiteral("connect failed"), describeException(std::current_exception()));
  }
  co_return ConnectResult::failed;
}

QCoro::Task<ConnectResult> VpnConnectionService::_connectSteps(AttemptPtr attempt, VpnNode node,
                                                               Json protocolChoice) {
  const auto alive = alive_;
  const QString protocol = wireProtocol(node.protocolType);
  // A node without an id is reported as 0; _obtainNodeAuth treats any id below 1 as having no
  // credential.
  const std::int64_t nodeId = node.id.value_or(0);

  // The kill switch is fetched for this protocol on every connect, and the poll restarts from the
  // new decision's interval.
  auto refresh = _refreshKillSwitch(protocol);
  co_await std::move(refresh);
  if (!*alive) co_return ConnectResult::cancelled;
  _scheduleKillSwitchPoll();
  if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
  // A legacy-core decision refuses the connect with the backend's notice, or the generic
  // unavailable text when the notice is empty.
  if (decision_.useLegacyCore()) {
    AppLogger::vpn(QStringLiteral("connect blocked by kill-switch: ") + decision_.reason(),
                   AppLogLevel::warn);
    _failure(decision_.notice().isEmpty() ? kServiceUnavailable : decision_.notice(), kToastLong);
    co_return ConnectResult::refused;
  }

  _publish(ClashCoreStatus::connecting);
  telemetryRecorder_.beginConnect(nodeId, protocol);
  deps_.core->setActiveProtocol(protocol);

  std::optional<QString> failure;
  bool nodeRefused = false;
  bool atNodeConfig = false;
  try {
    const QString version = appVersion();
    Json body = Json::object();
    body["id"] = node.id ? Json(*node.id) : Json(nullptr);
    body["level"] = node.level;
    body["appType"] = "pc";
    body["osType"] = "windows";
    // Only an object with a "type" member passes that value on; any other choice sends null.
    const auto type = protocolChoice.is_object() ? protocolChoice.find("type") : protocolChoice.end();
    body["type"] = protocolChoice.is_object() && type != protocolChoice.end() ? *type : Json(nullptr);
    body = withConfigVersionParams(body, version.toStdString());

    // Set only around the node-config request, so a backend refusal there, and only there, becomes
    // nodeRefused.
    atNodeConfig = true;
    auto fetch = deps_.backend.getNodeConfig(std::move(body));
    const Json nodeConfig = co_await std::move(fetch);
    atNodeConfig = false;
    if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
    // The document is read here once and handed on: rewritten in place, then given to the core.
    auto inject = _injectNodeAuthIfNeeded(attempt, core_config::Document::fromJson(nodeConfig), nodeId);
    core_config::Document config = co_await std::move(inject);
    if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
    transformer_->transformDocument(config);
    if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
    AppLogger::vpn(QStringLiteral("VPN config prepared"), AppLogLevel::debug);
    // Read after injection, because _injectNodeAuthIfNeeded sets injectedPassword_.
    const QString password = injectedPassword_;

    if (_isTunEnabled(config)) {
      auto permission = _ensureTunPermission(true);
      const bool permitted = co_await std::move(permission);
      if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
      if (!permitted) {
        AppLogger::vpn(QStringLiteral("TUN permission denied, fallback to system proxy mode"),
                       AppLogLevel::warn);
        auto fallback = _startWithProxyFallback(
            attempt, std::move(config), QStringLiteral("TUN unavailable, switched to system proxy mode."));
        const ConnectResult result = co_await std::move(fallback);
        co_return result;
      }
      // Marked before the start so that a connect superseding this one knows it must stop the
      // core.
      attempt->inCore = true;
      // The fallback starts from the document as it was before this start.
      auto start = deps_.core->startVPN(config, password);
      const CoreStartOutcome started = co_await std::move(start);
      if (started.result == CoreStartResult::overtaken) co_return _overtakenStart(alive, attempt);
      if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
      // A service core that did not come up is replaced by one in this process, without TUN. When
      // another user's core holds the service (and the TUN device), the start ran in process with
      // TUN asked for: it is started again without TUN, and the notice says why.
      if (started.result == CoreStartResult::ready && !started.serviceCoreOfAnotherUser) {
        // A TUN start counts as routed through TUN only when the core is hosted by the service.
        routesThroughTun_ = deps_.core->hostedByService();
        co_return ConnectResult::connected;
      }
      AppLogger::vpn(
          started.serviceCoreOfAnotherUser
              ? QStringLiteral("The service's core is another user's, fallback to system proxy mode")
              : QStringLiteral("TUN start failed, fallback to system proxy mode"),
          AppLogLevel::warn);
      auto fallback = _startWithProxyFallback(
          attempt, std::move(config), QStringLiteral("TUN start failed, switched to system proxy mode."));
      const ConnectResult result = co_await std::move(fallback);
      co_return result;
    }

    // The same marking as on the TUN path, for a start without TUN.
    attempt->inCore = true;
    auto start = deps_.core->startVPN(std::move(config), password);
    const CoreStartOutcome started = co_await std::move(start);
    if (started.result == CoreStartResult::overtaken) co_return _overtakenStart(alive, attempt);
    if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
    if (started.result == CoreStartResult::ready) {
      routesThroughTun_ = false;
      co_return ConnectResult::connected;
    }
    _failure(startFailureText(started), kToastShort);
    co_return ConnectResult::failed;
  } catch (...) {
    failure = describeException(std::current_exception());
    nodeRefused = atNodeConfig && isBackendRefusal(std::current_exception());
  }

  // A step that failed after a stop or a newer connect took over is theirs to report.
  if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
  AppLogger::vpnError(QStringLiteral("Failed to start VPN"), *failure);
  // An empty exception text is logged but not shown to the user.
  if (!failure->isEmpty()) _failure(*failure, kToastShort);
  try {
    auto stop = disconnect();
    co_await std::move(stop);
  } catch (...) {
    // The caller only learns that the connect failed; the stop's own failure is logged.
    if (*alive)
      AppLogger::vpnError(QStringLiteral("disconnect after a failed start failed"),
                          describeException(std::current_exception()));
  }
  // nodeRefused is true only when the backend refused the node-config request.
  co_return nodeRefused ? ConnectResult::nodeRefused : ConnectResult::failed;
}

QCoro::Task<void> VpnConnectionService::disconnect() {
  // Only an unfinished attempt with no mark yet is marked cancelled; a superseded one keeps its
  // mark.
  if (attempt_ && !attempt_->done && !attempt_->overtaken) {
    attempt_->overtaken = ConnectResult::cancelled;
    AppLogger::vpn(QStringLiteral("connect cancelled by a stop"));
  }
  // Cleared before the stop is awaited, so it is false even when the stop throws.
  routesThroughTun_ = false;
  auto stop = deps_.core->stopVPN();
  co_await std::move(stop);
}

QCoro::Task<void> VpnConnectionService::checkRunningCore() {
  const auto alive = alive_;
  try {
    auto check = deps_.core->checkRunningCore();
    co_await std::move(check);
  } catch (...) {
    if (*alive)
      AppLogger::vpnError(QStringLiteral("checking the running core failed"),
                          describeException(std::current_exception()));
  }
}

// The previous password is cleared first, in both places, so a document without the placeholder
// starts with no password.
QCoro::Task<core_config::Document> VpnConnectionService::_injectNodeAuthIfNeeded(AttemptPtr attempt,
                                                                                 core_config::Document config,
                                                                                 std::int64_t nodeId) {
  injectedPassword_.clear();
  deps_.core->setInjectedNodeAuthPassword(QString());
  if (!configContainsNodeAuthPlaceholder(config)) co_return config;
  const auto alive = alive_;
  auto obtain = _obtainNodeAuth(nodeId);
  const auto credential = co_await std::move(obtain);
  // An overtaken connect leaves the password to the one that took over.
  if (_overtaken(alive, attempt)) co_return config;
  if (credential) {
    AppLogger::vpn(QStringLiteral("node auth credential injected for node %1").arg(nodeId),
                   AppLogLevel::debug);
    injectedPassword_ = credential->password();
    deps_.core->setInjectedNodeAuthPassword(injectedPassword_);
    injectNodeAuthToken(config, *credential);
    co_return config;
  }
  // The placeholder is no password: starting with it would only look connected.
  AppLogger::vpn(
      QStringLiteral("node auth unavailable for node %1, not starting with the placeholder").arg(nodeId),
      AppLogLevel::warn);
  // Thrown instead of returning, so _connectSteps' catch logs and toasts kFailedToStart and stops
  // the core.
  throw ConnectFailure(kFailedToStart.toStdString());
}

// A cached credential still usable at the current time is reused; a fetched one is cached only
// when its password is non-empty.
QCoro::Task<std::optional<NodeAuthCredential>> VpnConnectionService::_obtainNodeAuth(std::int64_t nodeId) {
  if (nodeId < 1) co_return std::nullopt;
  if (auto cached = nodeAuth_.getUsable(nodeId, timers_->now())) co_return cached;
  const auto alive = alive_;
  try {
    Json body = Json::object();
    body["nodeId"] = nodeId;
    auto request = deps_.backend.getNodeAuth(std::move(body));
    const DecodedBody answer = co_await std::move(request);
    if (!*alive) co_return std::nullopt;
    const NodeAuthCredential credential =
        NodeAuthCredential::fromJson(answer.isJson() ? answer.json : Json());
    if (credential.password().isEmpty()) co_return std::nullopt;
    nodeAuth_.put(credential);
    co_return credential;
  } catch (...) {
    if (*alive) {
      AppLogger::vpnError(QStringLiteral("node auth fetch failed for node %1").arg(nodeId),
                          describeException(std::current_exception()));
    }
  }
  co_return std::nullopt;
}

// A document that is not JSON is logged and treated as having TUN off.
bool VpnConnectionService::_isTunEnabled(const core_config::Document& config) {
  if (config.form() == core_config::Document::Form::notJson) {
    AppLogger::vpnError(QStringLiteral("Failed to parse TUN config"),
                        QString::fromStdString(config.problem()));
    return false;
  }
  return tunRequested(config);
}

bool VpnConnectionService::_isTunEnabled(const QString& config) {
  return _isTunEnabled(core_config::Document::read(config.toStdString()));
}

// Only an available service permits TUN; any other status or an exception gives false.
QCoro::Task<bool> VpnConnectionService::_ensureTunPermission(bool tunRequested) {
  if (!tunRequested) co_return true;
  const auto alive = alive_;
  try {
    auto check = deps_.checkServiceAvailability();
    const WindowsServiceAvailability availability = co_await std::move(check);
    if (availability == WindowsServiceAvailability::available) co_return true;
    if (*alive) {
      AppLogger::vpn(
          QStringLiteral("Windows TUN unavailable (service status: %1), fallback to system proxy mode")
              .arg(toString(availability)),
          AppLogLevel::warn);
    }
  } catch (...) {
    if (*alive)
      AppLogger::vpnError(QStringLiteral("Windows service check failed"),
                          describeException(std::current_exception()));
  }
  co_return false;
}

// A document that is not JSON is returned unchanged after logging.
core_config::Document VpnConnectionService::_disableTunConfig(core_config::Document config) {
  if (config.form() == core_config::Document::Form::notJson) {
    AppLogger::vpnError(QStringLiteral("Failed to disable TUN in config"),
                        QString::fromStdString(config.problem()));
    return config;
  }
  if (disableTun(config)) {
    AppLogger::vpn(QStringLiteral("TUN disabled in config for fallback"), AppLogLevel::debug);
  }
  return config;
}

// Returns the original text when the document did not read as an object.
QString VpnConnectionService::_disableTunConfig(const QString& config) {
  core_config::Document document = _disableTunConfig(core_config::Document::read(config.toStdString()));
  return document.isObject() ? QString::fromStdString(document.text()) : config;
}

// Starts with TUN turned off, reusing the password injected for this connect.
QCoro::Task<ConnectResult> VpnConnectionService::_startWithProxyFallback(AttemptPtr attempt,
                                                                         core_config::Document config,
                                                                         QString notice) {
  const auto alive = alive_;
  attempt->inCore = true;
  auto start = deps_.core->startVPN(_disableTunConfig(std::move(config)), injectedPassword_);
  const CoreStartOutcome started = co_await std::move(start);
  if (started.result == CoreStartResult::overtaken) co_return _overtakenStart(alive, attempt);
  if (auto overtaken = _overtaken(alive, attempt)) co_return *overtaken;
  if (started.result == CoreStartResult::ready) {
    routesThroughTun_ = false;
    // A core held by another user's service gets its own text; otherwise the injected notice is
    // shown, and this function's notice only when that gives nothing.
    const std::optional<QString> localized =
        started.serviceCoreOfAnotherUser ? S::of().tunInUseByAnotherUser() : deps_.localizedTunNotice();
    _toast(localized ? *localized : notice, kToastLong);
    AppLogger::vpn(QStringLiteral("VPN started in fallback mode (system proxy)"), AppLogLevel::info);
    co_return ConnectResult::connected;
  }
  _failure(startFailureText(started), kToastShort);
  co_return ConnectResult::failed;
}

// ---- status relay and telemetry

void VpnConnectionService::_publish(ClashCoreStatus status) {
  // closed_ is checked again on delivery because onClose may run between queuing and delivery.
  if (closed_) return;
  // Listeners hear it in a later turn of the event loop, in the order published.
  QMetaObject::invokeMethod(
      this,
      [this, status] {
        if (!closed_) Q_EMIT statusChanged(status);
      },
      Qt::QueuedConnection);
}

void VpnConnectionService::_initStatusListener() {
  statusConnection_ = QObject::connect(deps_.core->statusSource(), &ClashCoreStatusStream::statusChanged,
                                       this, [this](ClashCoreStatus status) {
                                         // Telemetry sees the status before the flush, so a flush
                                         // on an end state includes that status.
                                         telemetryRecorder_.onStatusChanged(status);
                                         _maybeFlushTelemetry(status);
                                         _publish(status);
                                       });
}

QCoro::Task<> VpnConnectionService::_loadCurrentStatus() {
  const auto alive = alive_;
  try {
    auto read = deps_.core->currentState();
    // Published only while the service exists; a failed read is logged and publishes nothing.
    const ClashCoreStatus status = co_await std::move(read);
    if (*alive) _publish(status);
  } catch (...) {
    if (*alive)
      AppLogger::vpnError(QStringLiteral("reading the core status failed"),
                          describeException(std::current_exception()));
  }
}

// A failing version read is logged and telemetry goes on without it; an empty device uuid leaves
// deviceId unset.
void VpnConnectionService::_initTelemetryDimensions() {
  try {
    telemetry_.clientVersion = appVersion();
  } catch (...) {
    AppLogger::vpnError(QStringLiteral("telemetry: read client version failed"),
                        describeException(std::current_exception()));
  }
  const AppData& data = appData();
  if (data.userDevice.uuid && !data.userDevice.uuid->empty()) {
    telemetry_.deviceId = QString::fromStdString(*data.userDevice.uuid);
  }
  telemetry_.installDay = QString::fromStdString(data.installDay);
}

// Uploads only on connected, connectError and disconnected; intermediate states stay buffered.
void VpnConnectionService::_maybeFlushTelemetry(ClashCoreStatus status) {
  if (status == ClashCoreStatus::connected || status == ClashCoreStatus::connectError ||
      status == ClashCoreStatus::disconnected) {
    _flushTelemetry();
  }
}

void VpnConnectionService::_onCoreFault(const CoreObservabilityEvent& event) {
  telemetryRecorder_.recordCoreFault(event.code());
  _flushTelemetry();
}

// Nothing is sent without pending records. The backend and the payload are copied into the upload
// coroutine, so it does not depend on this object's lifetime.
void VpnConnectionService::_flushTelemetry() {
  if (!telemetry_.hasPending()) return;
  // On a first run the account controller learns the device id after this service started.
  const auto& uuid = appData().userDevice.uuid;
  if (uuid && !uuid->empty()) telemetry_.deviceId = QString::fromStdString(*uuid);
  auto upload = [](Backend backend, Json payload, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    try {
      auto send = backend.reportConnTelemetry(std::move(payload));
      co_await std::move(send);
    } catch (...) {
      // The batch has left the buffer; it is not sent again.
      if (*alive)
        AppLogger::vpnError(QStringLiteral("telemetry upload failed"),
                            describeException(std::current_exception()));
    }
  };
  auto task = upload(deps_.backend, telemetry_.buildUploadPayload(), alive_);
}

}  // namespace veltra
