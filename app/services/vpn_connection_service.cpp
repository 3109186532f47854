#include "services/vpn_connection_service.h"

#include <QMetaObject>

#include "channel/core_health.h"
#include "common/app_logger.h"
#include "common/app_version.h"
#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/app_api.h"
#include "services/config_transformer_service.h"
#include "services/node_auth_credential.h"
#include "veltra/bounded/bounded_json.h"

namespace veltra {

namespace {

const QString kFailedToStart = QStringLiteral("Failed to start VPN.");
const QString kServiceUnavailable =
    QStringLiteral("Service temporarily unavailable. Please try again later.");

// A failure that stops a connect with the text the user should see.
class ConnectFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

QString currentFailureText() { return describeFailure(std::current_exception()); }

// Clears the connect-in-progress mark on every way out, unless the service is gone.
class ConnectingMark {
 public:
  ConnectingMark(bool& flag, std::shared_ptr<bool> alive) : flag_(flag), alive_(std::move(alive)) {
    flag_ = true;
  }
  ~ConnectingMark() {
    if (*alive_) flag_ = false;
  }

 private:
  bool& flag_;
  std::shared_ptr<bool> alive_;
};

}  // namespace

VpnConnectionService::Backend VpnConnectionService::Backend::appApi() {
  return Backend{&AppApi::getKillSwitchConfig, &AppApi::getNodeConfig, &AppApi::getNodeAuth,
                 &AppApi::reportConnTelemetry};
}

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

void VpnConnectionService::_toast(const QString& text, std::chrono::milliseconds duration) {
  if (deps_.toast) deps_.toast(text, duration);
}

QString VpnConnectionService::wireProtocol(const std::optional<std::string>& protocolName) {
  const QString name = protocolName ? QString::fromStdString(*protocolName).trimmed().toLower() : QString();
  return name.isEmpty() ? QStringLiteral("auto") : name;
}

// ---- lifecycle

void VpnConnectionService::onInit() {
  _initStatusListener();
  auto current = _loadCurrentStatus();
  _initTelemetryDimensions();
  _initKillSwitch();
  deps_.core->setCoreFaultHandler([this, alive = alive_](const CoreObservabilityEvent& event) {
    if (*alive) _onCoreFault(event);
  });
}

void VpnConnectionService::onClose() {
  deps_.core->setCoreFaultHandler({});
  pollTimer_->stop();
  QObject::disconnect(statusConnection_);
  closed_ = true;
}

// ---- kill switch

QCoro::Task<> VpnConnectionService::_refreshKillSwitch(QString protocol) {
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
                        currentFailureText());
    decision_ = KillSwitchDecision();
  }
}

void VpnConnectionService::_scheduleKillSwitchPoll() {
  pollTimer_->stop();
  pollTimer_->start(decision_.pollInterval());
}

void VpnConnectionService::_initKillSwitch() {
  auto first = [](VpnConnectionService* self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    co_await self->_refreshKillSwitch();
    if (*alive && !self->closed_) self->_scheduleKillSwitchPoll();
  };
  auto task = first(this, alive_);
}

// ---- connect

QCoro::Task<bool> VpnConnectionService::connect(VpnNode node, Json protocolChoice) {
  if (connecting_) {
    AppLogger::vpn(QStringLiteral("connect ignored: another connect is under way"), AppLogLevel::warn);
    co_return false;
  }
  ConnectingMark mark(connecting_, alive_);
  auto steps = _connectSteps(std::move(node), std::move(protocolChoice));
  co_return co_await std::move(steps);
}

QCoro::Task<bool> VpnConnectionService::_connectSteps(VpnNode node, Json protocolChoice) {
  const auto alive = alive_;
  const QString protocol = wireProtocol(node.protocolType);
  const std::int64_t nodeId = node.id.value_or(0);

  co_await _refreshKillSwitch(protocol);
  if (!*alive) co_return false;
  _scheduleKillSwitchPoll();
  if (decision_.useLegacyCore()) {
    AppLogger::vpn(QStringLiteral("connect blocked by kill-switch: ") + decision_.reason(),
                   AppLogLevel::warn);
    _toast(decision_.notice().isEmpty() ? kServiceUnavailable : decision_.notice(), kToastLong);
    co_return false;
  }

  _publish(ClashCoreStatus::connecting);
  telemetryRecorder_.beginConnect(nodeId, protocol);
  deps_.core->setActiveProtocol(protocol);

  std::optional<QString> failure;
  try {
    const QString version = appVersion();
    Json body = Json::object();
    body["id"] = node.id ? Json(*node.id) : Json(nullptr);
    body["level"] = node.level;
    body["appType"] = "pc";
    body["osType"] = "windows";
    const auto type = protocolChoice.is_object() ? protocolChoice.find("type") : protocolChoice.end();
    body["type"] = protocolChoice.is_object() && type != protocolChoice.end() ? *type : Json(nullptr);
    body = withConfigVersionParams(body, version.toStdString());

    auto fetch = deps_.backend.getNodeConfig(std::move(body));
    const Json nodeConfig = co_await std::move(fetch);
    if (!*alive) co_return false;
    auto inject = _injectNodeAuthIfNeeded(QString::fromStdString(nodeConfig.dump()), nodeId);
    const QString withAuth = co_await std::move(inject);
    if (!*alive) co_return false;
    const QString config = transformer_->transformConfig(withAuth);
    AppLogger::vpn(QStringLiteral("VPN config prepared"), AppLogLevel::debug);
    const QString password = injectedPassword_;

    if (_isTunEnabled(config)) {
      auto permission = _ensureTunPermission(config);
      const bool permitted = co_await std::move(permission);
      if (!*alive) co_return false;
      if (!permitted) {
        AppLogger::vpn(QStringLiteral("TUN permission denied, fallback to system proxy mode"),
                       AppLogLevel::warn);
        auto fallback = _startWithProxyFallback(
            config, QStringLiteral("TUN unavailable, switched to system proxy mode."));
        co_return co_await std::move(fallback);
      }
      auto start = deps_.core->startVPN(config, password);
      const bool started = co_await std::move(start);
      if (!*alive) co_return false;
      if (started) co_return true;
      AppLogger::vpn(QStringLiteral("TUN start failed, fallback to system proxy mode"), AppLogLevel::warn);
      auto fallback =
          _startWithProxyFallback(config, QStringLiteral("TUN start failed, switched to system proxy mode."));
      co_return co_await std::move(fallback);
    }

    auto start = deps_.core->startVPN(config, password);
    const bool started = co_await std::move(start);
    if (!*alive) co_return false;
    if (started) co_return true;
    _toast(kFailedToStart, kToastShort);
    co_return false;
  } catch (...) {
    failure = currentFailureText();
  }

  if (!*alive) co_return false;
  AppLogger::vpnError(QStringLiteral("Failed to start VPN"), *failure);
  if (!failure->isEmpty()) _toast(*failure, kToastShort);
  try {
    auto stop = disconnect();
    co_await std::move(stop);
  } catch (...) {
    // The caller only learns that the connect failed; the stop's own failure is logged.
    if (*alive)
      AppLogger::vpnError(QStringLiteral("disconnect after a failed start failed"), currentFailureText());
  }
  co_return false;
}

QCoro::Task<void> VpnConnectionService::disconnect() {
  auto stop = deps_.core->stopVPN();
  co_await std::move(stop);
}

QCoro::Task<QString> VpnConnectionService::_injectNodeAuthIfNeeded(QString config, std::int64_t nodeId) {
  injectedPassword_.clear();
  deps_.core->setInjectedNodeAuthPassword(QString());
  if (!configContainsNodeAuthPlaceholder(config)) co_return config;
  const auto alive = alive_;
  auto obtain = _obtainNodeAuth(nodeId);
  const auto credential = co_await std::move(obtain);
  if (!*alive) co_return config;
  if (credential) {
    AppLogger::vpn(QStringLiteral("node auth credential injected for node %1").arg(nodeId),
                   AppLogLevel::debug);
    injectedPassword_ = credential->password();
    deps_.core->setInjectedNodeAuthPassword(injectedPassword_);
    co_return injectNodeAuthToken(config, *credential);
  }
  // The placeholder is no password: starting with it would only look connected.
  AppLogger::vpn(
      QStringLiteral("node auth unavailable for node %1, not starting with the placeholder").arg(nodeId),
      AppLogLevel::warn);
  throw ConnectFailure(kFailedToStart.toStdString());
}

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
                          currentFailureText());
    }
  }
  co_return std::nullopt;
}

bool VpnConnectionService::_isTunEnabled(const QString& config) {
  try {
    const Json doc = veltra::bounded::parseJsonOrThrow<Json>(config.toStdString(), {static_cast<int>(kMaxConfigDepth)});
    if (!doc.is_object()) return false;
    const auto tun = doc.find("tun");
    if (tun == doc.end() || !tun->is_object()) return false;
    const auto enable = tun->find("enable");
    return enable != tun->end() && enable->is_boolean() && enable->get<bool>();
  } catch (const std::exception& e) {
    AppLogger::vpnError(QStringLiteral("Failed to parse TUN config"), QString::fromUtf8(e.what()));
    return false;
  }
}

QCoro::Task<bool> VpnConnectionService::_ensureTunPermission(QString config) {
  if (!_isTunEnabled(config)) co_return true;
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
    if (*alive) AppLogger::vpnError(QStringLiteral("Windows service check failed"), currentFailureText());
  }
  co_return false;
}

QString VpnConnectionService::_disableTunConfig(const QString& config) {
  try {
    Json doc = veltra::bounded::parseJsonOrThrow<Json>(config.toStdString(), {static_cast<int>(kMaxConfigDepth)});
    if (!doc.is_object()) return config;
    const auto tun = doc.find("tun");
    if (tun != doc.end() && tun->is_object()) {
      (*tun)["enable"] = false;
      AppLogger::vpn(QStringLiteral("TUN disabled in config for fallback"), AppLogLevel::debug);
    }
    return QString::fromStdString(doc.dump(2));
  } catch (const std::exception& e) {
    AppLogger::vpnError(QStringLiteral("Failed to disable TUN in config"), QString::fromUtf8(e.what()));
    return config;
  }
}

QCoro::Task<bool> VpnConnectionService::_startWithProxyFallback(QString config, QString notice) {
  const auto alive = alive_;
  auto start = deps_.core->startVPN(_disableTunConfig(config), injectedPassword_);
  const bool started = co_await std::move(start);
  if (!*alive) co_return started;
  if (started) {
    const std::optional<QString> localized = deps_.localizedTunNotice();
    _toast(localized ? *localized : notice, kToastLong);
    AppLogger::vpn(QStringLiteral("VPN started in fallback mode (system proxy)"), AppLogLevel::info);
    co_return true;
  }
  _toast(kFailedToStart, kToastShort);
  co_return false;
}

// ---- status relay and telemetry

void VpnConnectionService::_publish(ClashCoreStatus status) {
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
                                         telemetryRecorder_.onStatusChanged(status);
                                         _maybeFlushTelemetry(status);
                                         _publish(status);
                                       });
}

QCoro::Task<> VpnConnectionService::_loadCurrentStatus() {
  const auto alive = alive_;
  try {
    auto read = deps_.core->currentState();
    const ClashCoreStatus status = co_await std::move(read);
    if (*alive) _publish(status);
  } catch (...) {
    if (*alive) AppLogger::vpnError(QStringLiteral("reading the core status failed"), currentFailureText());
  }
}

void VpnConnectionService::_initTelemetryDimensions() {
  try {
    telemetry_.clientVersion = appVersion();
  } catch (...) {
    AppLogger::vpnError(QStringLiteral("telemetry: read client version failed"), currentFailureText());
  }
  const AppData& data = appData();
  if (data.userDevice.uuid && !data.userDevice.uuid->empty()) {
    telemetry_.deviceId = QString::fromStdString(*data.userDevice.uuid);
  }
  telemetry_.installDay = QString::fromStdString(data.installDay);
}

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

void VpnConnectionService::_flushTelemetry() {
  if (!telemetry_.hasPending()) return;
  auto upload = [](Backend backend, Json payload, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    try {
      auto send = backend.reportConnTelemetry(std::move(payload));
      co_await std::move(send);
    } catch (...) {
      // The batch has left the buffer; it is not sent again.
      if (*alive) AppLogger::vpnError(QStringLiteral("telemetry upload failed"), currentFailureText());
    }
  };
  auto task = upload(deps_.backend, telemetry_.buildUploadPayload(), alive_);
}

}  // namespace veltra
