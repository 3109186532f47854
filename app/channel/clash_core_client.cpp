// The statuses' texts, the core client's one instance, and ClashCoreClient's static face over it.
#include "channel/clash_core_client.h"

#include <QFile>

#include <stdexcept>
#include <vector>

#include "channel/clash_core_client_impl.h"
#include "veltra/platform/env.h"

namespace veltra {

QString toString(ClashCoreStatus status) {
  switch (status) {
    case ClashCoreStatus::disconnected:
      return QStringLiteral("ClashCoreStatus.disconnected");
    case ClashCoreStatus::connecting:
      return QStringLiteral("ClashCoreStatus.connecting");
    case ClashCoreStatus::connected:
      return QStringLiteral("ClashCoreStatus.connected");
    case ClashCoreStatus::disconnecting:
      return QStringLiteral("ClashCoreStatus.disconnecting");
    case ClashCoreStatus::connectError:
      return QStringLiteral("ClashCoreStatus.connectError");
    case ClashCoreStatus::none:
      return QStringLiteral("ClashCoreStatus.none");
  }
  return QStringLiteral("ClashCoreStatus.none");
}

QString toString(CoreStartFailureKind kind) {
  switch (kind) {
    case CoreStartFailureKind::unknown:
      return QStringLiteral("CoreStartFailureKind.unknown");
    case CoreStartFailureKind::coreLibraryUnavailable:
      return QStringLiteral("CoreStartFailureKind.coreLibraryUnavailable");
    case CoreStartFailureKind::portInUse:
      return QStringLiteral("CoreStartFailureKind.portInUse");
  }
  return QStringLiteral("CoreStartFailureKind.unknown");
}

QString toString(CoreStartResult result) {
  switch (result) {
    case CoreStartResult::ready:
      return QStringLiteral("CoreStartResult.ready");
    case CoreStartResult::failed:
      return QStringLiteral("CoreStartResult.failed");
    case CoreStartResult::overtaken:
      return QStringLiteral("CoreStartResult.overtaken");
  }
  return QStringLiteral("CoreStartResult.failed");
}

CoreServiceApi CoreServiceApi::windowsService() {
  CoreServiceApi api;
  api.checkAvailability = [] { return WindowsServiceClient::checkAvailability(); };
  api.isAvailable = [] { return WindowsServiceClient::isAvailable(); };
  api.startCore = [](QString config) { return WindowsServiceClient::startCore(std::move(config)); };
  api.stopCore = [](std::optional<std::chrono::milliseconds> limit) {
    return WindowsServiceClient::stopCore(limit);
  };
  return api;
}

// Empty dependencies are filled with defaults before the runner is built, because the runner is
// handed the binder and must get the real one. A missing asset makes the default loader throw a
// runtime_error naming the key; it does not return nullopt.
CoreClientImpl::CoreClientImpl(CoreClientDeps deps)
    : deps_(std::move(deps)),
      observability_([this](const CoreObservabilityEvent& e) { dispatchObservabilityEvent(e); },
                     &CoreObservability::_defaultLogger) {
  if (!deps_.binder) {
    deps_.binder = [] { return VodedovavFfi::load(); };
  }
  if (!deps_.loadAsset) {
    // The key is looked up as a Qt resource, so "assets/wintun/bin/amd64/wintun.dll" opens
    // ":/assets/wintun/bin/amd64/wintun.dll".
    deps_.loadAsset = [](const QString& key) -> std::optional<QByteArray> {
      QFile file(QStringLiteral(":/") + key);
      if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("asset not in the bundle: " + key.toStdString());
      }
      return file.readAll();
    };
  }
  if (!deps_.env) {
    deps_.env = [](const std::string& name) { return platform::getEnv(name); };
  }
  runner_ = std::make_unique<ClashFfiRunner>(deps_.binder, deps_.timings.ffiStopWait, deps_.spawner);
}

// The status is stored before the signal goes out, so a listener that calls currentStatus from its
// slot already sees the new value.
void CoreClientImpl::emitState(ClashCoreStatus status) {
  status_ = status;
  Q_EMIT stream_.statusChanged(status);
}

// An end during disconnecting or after disconnected is the expected end of a stop and publishes
// nothing. From connected, connecting or any other status, connectError is published.
void CoreClientImpl::emitDeadState() {
  if (status_ != ClashCoreStatus::disconnecting && status_ != ClashCoreStatus::disconnected) {
    emitState(ClashCoreStatus::connectError);
  }
}

// Events carry a protocol key only after setActiveProtocol gave a non-empty one; otherwise the
// context is an empty object.
CoreEventContext CoreClientImpl::eventContext() const {
  CoreEventContext ctx = CoreEventContext::object();
  if (!activeProtocol_.isEmpty()) {
    ctx["protocol"] = activeProtocol_.toStdString();
  }
  return ctx;
}

// A start result, when given, is recorded before the health state. The health state is the
// override if present, else the monitor's current state, always with the monitor's last error.
void CoreClientImpl::recordObservability(const std::optional<ClashStartResult>& startResult,
                                         std::optional<CoreHealthState> stateOverride) {
  const CoreEventContext ctx = eventContext();
  if (startResult) {
    observability_.recordStartResult(*startResult, ctx);
  }
  observability_.recordHealthState(stateOverride.value_or(health_.state()), ctx, health_.lastError());
}

// Only start panics, start failures and core deaths reach the fault handler, and only once one is
// set; every other code stops here.
void CoreClientImpl::dispatchObservabilityEvent(const CoreObservabilityEvent& event) {
  const QString& code = event.code();
  if ((code == QLatin1String("core.start.panic") || code == QLatin1String("core.start.failure") ||
       code == QLatin1String("core.died")) &&
      faultHandler_) {
    faultHandler_(event);
  }
}

namespace {

// Returns a reference to the one process-wide pointer, so impl() can create it lazily and
// resetForTesting can swap it.
CoreClientImpl*& current() {
  static CoreClientImpl* impl = nullptr;
  return impl;
}

// The first call creates a client with default dependencies; later calls return the same one until
// resetForTesting replaces it.
CoreClientImpl& impl() {
  if (current() == nullptr) {
    current() = new CoreClientImpl(CoreClientDeps());  // lives as long as the process
  }
  return *current();
}

}  // namespace

void ClashCoreClient::resetForTesting(CoreClientDeps deps) {
  // Retired, not destroyed: coroutines and run callbacks of the old client may still run. The
  // retired clients stay reachable for the rest of the process, so the leak check sees them held.
  static auto* retired = new std::vector<CoreClientImpl*>();
  // Only an existing client is retired; on the first call there is nothing to keep.
  if (current() != nullptr) retired->push_back(current());
  current() = new CoreClientImpl(std::move(deps));
}

QCoro::Task<CoreStartOutcome> ClashCoreClient::startVPN(QString config,
                                                        std::optional<QString> nodeAuthPassword) {
  // The text is parsed here, and the parsed document goes through the same path as a caller's
  // document.
  return startVPN(core_config::Document::read(config.toStdString()), std::move(nodeAuthPassword));
}

QCoro::Task<CoreStartOutcome> ClashCoreClient::startVPN(core_config::Document config,
                                                        std::optional<QString> nodeAuthPassword) {
  auto& self = impl();
  // A password passed with the call wins, even an empty one. Otherwise the injected one is copied
  // now, so a later setInjectedNodeAuthPassword cannot change this start.
  std::optional<QString> password =
      nodeAuthPassword ? nodeAuthPassword : std::optional<QString>(self.injectedNodeAuthPassword_);
  // An empty password counts as none. For example, no argument with an empty injected value sends
  // nullopt, and an explicit "" also becomes nullopt.
  if (password && password->isEmpty()) {
    password.reset();
  }
  return self.startVPN(std::move(config), std::move(password));
}

QCoro::Task<void> ClashCoreClient::stopVPN() { return impl().stopVPN(); }
QCoro::Task<void> ClashCoreClient::helperStopBestEffort() { return impl().helperStopBestEffort(); }
QCoro::Task<void> ClashCoreClient::stopHelperCoreReliably() { return impl().stopHelperCoreReliably(); }

QCoro::Task<ClashCoreStatus> ClashCoreClient::currentState() { co_return impl().status_; }
QCoro::Task<void> ClashCoreClient::checkRunningCore() { return impl().checkRunningCore(); }
bool ClashCoreClient::coreHostedByService() { return impl().hostedByService_; }
ClashCoreStatus ClashCoreClient::currentStatus() { return impl().status_; }
ClashCoreStatusStream* ClashCoreClient::onStateChanged() { return &impl().stream_; }
QCoro::Task<bool> ClashCoreClient::initBinary() { return impl().initBinary(); }

QUrl ClashCoreClient::controllerBaseUri() { return impl().controllerUri(QString()); }
QMap<QString, QString> ClashCoreClient::controllerHeaders() { return impl().controllerHeaders(); }
QString ClashCoreClient::controllerAddress() { return impl().controllerAddress_; }
QString ClashCoreClient::controllerSecret() { return impl().controllerSecret_; }

// Later observability events carry this protocol, since eventContext reads it each time it builds
// one.
void ClashCoreClient::setActiveProtocol(const QString& protocol) { impl().activeProtocol_ = protocol; }
QString ClashCoreClient::activeProtocol() { return impl().activeProtocol_; }
// The value is read only when startVPN runs without a password of its own; a start already under
// way keeps the copy it took.
void ClashCoreClient::setInjectedNodeAuthPassword(const QString& password) {
  impl().injectedNodeAuthPassword_ = password;
}
void ClashCoreClient::setCoreFaultHandler(FaultHandler handler) { impl().faultHandler_ = std::move(handler); }

const CoreHealthMonitor& ClashCoreClient::healthMonitor() { return impl().health_; }
int ClashCoreClient::inProcessRunCounter() { return impl().inProcessRunCounter_; }

std::optional<QString> ClashCoreClient::_findWintunOnDisk(const QString& arch) {
  return impl().findWintunOnDisk(arch);
}

}  // namespace veltra
