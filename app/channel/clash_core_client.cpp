#include "channel/clash_core_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/operation.h"
#include "common/runtime_paths.h"
#include "services/config_transformer_core.h"
#include "services/node_auth_credential.h"
#include "veltra/platform/env.h"
#include "veltra/platform/own_file.h"
#include "veltra/platform/owner_only_folder.h"
#include "veltra/platform/process_info.h"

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

namespace {

using Clock = std::chrono::steady_clock;

// 128 random bits from the system's generator, as hex.
QString freshControllerSecret() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

// Windows: the folder of config.json gets an access list of the user (and SYSTEM) alone, so the
// secret in it is not readable through an access list inherited from further up. A folder that
// cannot take one (a file system without access lists) keeps what it has; that is logged.
void restrictConfigFolder(const QString& folder) {
#ifdef _WIN32
  // The program's own folder keeps the list its installer gave it: rewriting it would reach
  // every file of the installation.
  if (QDir::cleanPath(QFileInfo(folder).absoluteFilePath())
          .compare(QDir::cleanPath(QString::fromStdString(platform::executableDir())), Qt::CaseInsensitive) ==
      0) {
    return;
  }
  std::string why;
  if (!platform::restrictFolderToUser(QDir::toNativeSeparators(folder).toStdString(), &why)) {
    AppLogger::coreError(QStringLiteral("cannot make the runtime folder owner-only"),
                         QString::fromStdString(why));
  }
#else
  Q_UNUSED(folder);  // the file itself is made 0600
#endif
}

struct FfiRunContext {
  int runNumber = 0;
  bool stopRequested = false;
};

// Runs coroutines one after another: each holds the turn until its guard goes.
class SerialTurns {
 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<Completion<bool>> mine) : mine_(std::move(mine)) {}
    Guard(Guard&& other) noexcept = default;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (mine_) mine_->complete(true);
    }

   private:
    std::shared_ptr<Completion<bool>> mine_;
  };

  QCoro::Task<Guard> acquire() {
    auto previous = tail_;
    auto mine = Completion<bool>::create();
    tail_ = mine;
    if (previous && !previous->isDone()) {
      co_await *previous;
    }
    co_return Guard(mine);
  }

 private:
  std::shared_ptr<Completion<bool>> tail_;
};

}  // namespace

class CoreClientImpl {
 public:
  explicit CoreClientImpl(CoreClientDeps deps)
      : deps_(std::move(deps)),
        observability_([this](const CoreObservabilityEvent& e) { dispatchObservabilityEvent(e); },
                       &CoreObservability::_defaultLogger) {
    if (!deps_.binder) {
      deps_.binder = [] { return VodedovavFfi::load(); };
    }
    if (!deps_.loadAsset) {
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

  struct ListenAddress {
    QHostAddress host;
    quint16 port = 0;
  };

  CoreClientDeps deps_;
  ClashCoreStatus status_ = ClashCoreStatus::disconnected;
  ClashCoreStatusStream stream_;
  CoreHealthMonitor health_;
  CoreObservability observability_;
  std::unique_ptr<ClashFfiRunner> runner_;
  std::optional<VodedovavFfi> mainThreadBinding_;
  std::shared_ptr<FfiRunContext> activeRunContext_;
  int inProcessRunCounter_ = 0;
  // The service refused this start's stop or start: its core belongs to another user.
  bool othersServiceCore_ = false;
  static constexpr const char* kDefaultControllerAddress = "127.0.0.1:9090";
  QString controllerAddress_ = QString::fromLatin1(kDefaultControllerAddress);
  QString controllerSecret_;
  // Where the latest configuration has the core listen; empty when it was no configuration.
  std::vector<ListenAddress> listens_;
  QString activeProtocol_;
  QString injectedNodeAuthPassword_;
  ClashCoreClient::FaultHandler faultHandler_;
  SerialTurns turns_;
  // A ticket per start; a newer start or any stop supersedes it.
  Generation starts_;
  // One client for every probe: a manager of its own per probe started a thread each time.
  std::unique_ptr<QNetworkAccessManager> probeNetwork_;
  // The core that came up runs in the service (no fallback); nothing tells its end but asking.
  bool hostedByService_ = false;
  // Raised by every start and stop, so a check that began before one decides nothing.
  std::uint64_t coreEpoch_ = 0;
  bool checkingCore_ = false;

  const CoreClientTimings& t() const { return deps_.timings; }
  CoreServiceApi& service() { return deps_.service; }

  void emitState(ClashCoreStatus status) {
    status_ = status;
    Q_EMIT stream_.statusChanged(status);
  }

  void emitDeadState() {
    if (status_ != ClashCoreStatus::disconnecting && status_ != ClashCoreStatus::disconnected) {
      emitState(ClashCoreStatus::connectError);
    }
  }

  CoreEventContext eventContext() const {
    CoreEventContext ctx = CoreEventContext::object();
    if (!activeProtocol_.isEmpty()) {
      ctx["protocol"] = activeProtocol_.toStdString();
    }
    return ctx;
  }

  void recordObservability(const std::optional<ClashStartResult>& startResult = std::nullopt,
                           std::optional<CoreHealthState> stateOverride = std::nullopt) {
    const CoreEventContext ctx = eventContext();
    if (startResult) {
      observability_.recordStartResult(*startResult, ctx);
    }
    observability_.recordHealthState(stateOverride.value_or(health_.state()), ctx, health_.lastError());
  }

  void dispatchObservabilityEvent(const CoreObservabilityEvent& event) {
    const QString& code = event.code();
    if ((code == QLatin1String("core.start.panic") || code == QLatin1String("core.start.failure") ||
         code == QLatin1String("core.died")) &&
        faultHandler_) {
      faultHandler_(event);
    }
  }

  QUrl controllerUri(const QString& path) const {
    QString address = controllerAddress_;
    if (!address.contains(QLatin1String("://"))) {
      address = QStringLiteral("http://") + address;
    }
    QUrl uri(address);
    uri.setPath(path);
    return uri;
  }

  QMap<QString, QString> controllerHeaders() const {
    QMap<QString, QString> headers;
    if (!controllerSecret_.isEmpty()) {
      headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + controllerSecret_);
    }
    return headers;
  }

  // The mixed proxy port the document asks the core to listen on, where its dialect names it:
  // a top-level port (on loopback, as the core binds it) or an inbound of the mixed type.
  static std::optional<ListenAddress> mixedListenOf(const core_config::Document& config) {
    using Json = core_config::Json;
    const Json& doc = config.json();
    const core_config::DialectTable& table = config.table();
    auto portOf = [](const Json& value) -> quint16 {
      return value.is_number_integer() && value.get<std::int64_t>() > 0 && value.get<std::int64_t>() <= 65535
                 ? static_cast<quint16>(value.get<std::int64_t>())
                 : 0;
    };
    if (table.localPort != nullptr) {
      if (const auto it = doc.find(table.localPort); it != doc.end()) {
        if (const quint16 port = portOf(*it))
          return ListenAddress{QHostAddress(QHostAddress::LocalHost), port};
      }
    }
    const Json* inbounds = table.inbounds != nullptr ? core_config::find(doc, table.inbounds) : nullptr;
    if (inbounds != nullptr && inbounds->is_array()) {
      const std::string mixed = table.localInboundTypes.front();
      for (const auto& inbound : *inbounds) {
        if (!inbound.is_object() || inbound.value("type", Json()) != mixed) continue;
        const auto port = inbound.find(table.inboundPort);
        if (port == inbound.end() || portOf(*port) == 0) continue;
        QHostAddress host(QHostAddress::LocalHost);
        const auto listen = inbound.find(table.inboundListen);
        if (listen != inbound.end() && listen->is_string()) {
          QHostAddress named(QString::fromStdString(listen->get<std::string>()));
          if (!named.isNull()) host = named;
        }
        return ListenAddress{host, portOf(*port)};
      }
    }
    return std::nullopt;
  }

  // The first port of this run's configuration that another program holds, once our own core
  // has let go of it: the operating system's answer, whatever words the core used.
  std::optional<quint16> portHeldElsewhere() const {
    for (const auto& address : listens_) {
      QTcpServer probe;
      if (!probe.listen(address.host, address.port) &&
          probe.serverError() == QAbstractSocket::AddressInUseError) {
        return address.port;
      }
    }
    return std::nullopt;
  }

  CoreStartOutcome noted(CoreStartOutcome outcome) const {
    outcome.serviceCoreOfAnotherUser = othersServiceCore_;
    return outcome;
  }

  CoreStartOutcome failedStart(const std::exception_ptr& failure) const {
    CoreStartOutcome outcome;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const ClashFfiLoadException&) {
        outcome.failure = CoreStartFailureKind::coreLibraryUnavailable;
        return outcome;
      } catch (...) {
      }
    }
    if (const auto port = portHeldElsewhere()) {
      AppLogger::core(QStringLiteral("Port ") + QString::number(*port) +
                          QStringLiteral(" of the configuration is held by another program"),
                      AppLogLevel::warn);
      outcome.failure = CoreStartFailureKind::portInUse;
      outcome.port = *port;
    }
    return outcome;
  }

  void updateControllerConfig(const core_config::Document& doc) {
    listens_.clear();
    if (doc.form() == core_config::Document::Form::notJson) {
      // The read's message names a position, never the configuration's text.
      AppLogger::coreError(QStringLiteral("Failed to parse controller config, using defaults"),
                           QString::fromStdString(doc.problem()));
      return;
    }
    if (!doc.isObject()) {
      return;
    }
    // Each configuration names its own controller; none from an earlier one is carried over.
    controllerAddress_ = QString::fromLatin1(kDefaultControllerAddress);
    const ControllerSettings named = controllerSettingsOf(doc);
    if (named.address) {
      const QString trimmed = QString::fromStdString(*named.address).trimmed();
      if (!trimmed.isEmpty()) controllerAddress_ = trimmed;
    }
    if (named.secret) controllerSecret_ = QString::fromStdString(*named.secret);
    if (auto mixed = mixedListenOf(doc)) listens_.push_back(*mixed);
    const QUrl controller = controllerUri(QString());
    if (controller.port() > 0) {
      const QHostAddress host(controller.host());
      listens_.push_back(ListenAddress{host.isNull() ? QHostAddress(QHostAddress::LocalHost) : host,
                                       static_cast<quint16>(controller.port())});
    }
  }

  // ---- readiness ----

  // Ready: /version answers 200 with this run's secret and refuses a wrong one, so neither a
  // program that answers everything nor one that knows another secret counts as the core.
  QCoro::Task<bool> probeCore() {
    const int right = co_await probeVersion(true);
    if (right != 200) co_return false;
    const int wrong = co_await probeVersion(false);
    if (wrong == 200) {
      AppLogger::core(QStringLiteral("Core probe: the controller accepted a wrong secret"),
                      AppLogLevel::warn);
    }
    co_return wrong == 401 || wrong == 403;
  }

  // The status of a GET of /version with the run's headers (or a wrong secret); 0 without an answer.
  QCoro::Task<int> probeVersion(bool rightSecret) {
    if (!probeNetwork_) {
      probeNetwork_ = std::make_unique<QNetworkAccessManager>();
      probeNetwork_->setProxy(QNetworkProxy::NoProxy);
    }
    QNetworkRequest request(controllerUri(QStringLiteral("/version")));
    // The connection ends with the answer (an aborted probe's ends with the abort), so no
    // connection outlives its probe.
    request.setRawHeader("connection", "close");
    auto headers = controllerHeaders();
    if (!rightSecret) {
      headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + freshControllerSecret());
    }
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    std::unique_ptr<QNetworkReply> reply(probeNetwork_->get(request));
    // One limit for connecting, then one for the answer once the request is out.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    QObject::connect(reply.get(), &QNetworkReply::requestSent, &limit,
                     [&limit, answer = t().probeAnswerLimit] { limit.start(answer); });
    limit.start(t().probeConnectTimeout);
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(-1));
    limit.stop();
    int status = 0;
    if (reply->error() == QNetworkReply::NoError ||
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
      reply->readAll();
      status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (rightSecret && status != 200 && reply->error() != QNetworkReply::NoError) {
        AppLogger::core(QStringLiteral("Core probe: ") + reply->errorString(), AppLogLevel::debug);
      }
    } else {
      AppLogger::core(QStringLiteral("Core probe: ") + reply->errorString(), AppLogLevel::debug);
    }
    reply.reset();
    co_return status;
  }

  QCoro::Task<bool> waitForCoreReady(Generation::Ticket ticket) {
    const auto started = Clock::now();
    const auto deadline = started + t().readinessLimit;
    int failed = 0;
    while (Clock::now() < deadline) {
      if (health_.state() == CoreHealthState::failed || health_.state() == CoreHealthState::died) {
        co_return false;
      }
      const bool answered = co_await probeCore();
      // The run may have ended while the probe was out; then whatever answered is not its core.
      if (health_.state() == CoreHealthState::failed || health_.state() == CoreHealthState::died) {
        co_return false;
      }
      if (answered) {
        co_return true;
      }
      if (!ticket.current()) {
        co_return false;
      }
      ++failed;
      if (Clock::now() - started > t().earlyGiveUpAfter && failed >= t().earlyGiveUpProbes) {
        co_return false;
      }
      // A core comes up within moments of its start: the first probes follow each other
      // closely (the wait doubling from firstProbeRetry) until they are probeSpacing apart.
      const std::chrono::milliseconds quick =
          t().firstProbeRetry * (std::int64_t{1} << std::min(failed - 1, 20));
      const std::chrono::milliseconds wait = std::min(t().probeSpacing, quick);
      co_await QCoro::sleepFor(wait);
      if (!ticket.current()) {
        co_return false;
      }
    }
    co_return false;
  }

  // ---- stopping ----

  // A core of another user in the service is not this user's to stop: the service refuses,
  // and that is no failure (nothing of this user's runs there).
  QCoro::Task<void> stopServiceCore(std::optional<std::chrono::milliseconds> limit) {
    bool others = false;
    try {
      co_await service().stopCore(limit);
    } catch (const HelperNotOwnerError&) {
      others = true;
    }
    if (others) {
      othersServiceCore_ = true;
      AppLogger::core(
          QStringLiteral("The service's core belongs to another user: nothing of ours to stop there"),
          AppLogLevel::warn);
    }
  }

  QCoro::Task<void> helperStopBestEffort() {
    std::exception_ptr failure;
    try {
      const bool available = co_await service().isAvailable();
      if (available) {
        co_await stopServiceCore(std::nullopt);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      AppLogger::coreError(QStringLiteral("Helper stopCore (best-effort) failed"),
                           describeException(failure));
    }
  }

  QCoro::Task<void> stopHelperCoreReliably() {
    std::exception_ptr failure;
    try {
      co_await stopServiceCore(t().reliableStopTimeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      AppLogger::coreError(QStringLiteral("Helper stopCore (reliable) failed"), describeException(failure));
    }
  }

  QCoro::Task<void> endInProcessRun() {
    if (!runner_->needsStop()) {
      co_return;
    }
    std::exception_ptr failure;
    try {
      co_await runner_->stop([this] { return mainThreadBinding_ ? mainThreadBinding_->shutdown() : 0; });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      AppLogger::coreError(QStringLiteral("Failed to stop core via FFI"), describeException(failure));
    }
  }

  QCoro::Task<void> terminateCore(bool publish) {
    if (publish) {
      emitState(ClashCoreStatus::disconnecting);
    }
    if (activeRunContext_) {
      activeRunContext_->stopRequested = true;
    }
    co_await helperStopBestEffort();
    co_await endInProcessRun();
    health_.onCoreExited(true);
    recordObservability();
    if (publish) {
      emitState(ClashCoreStatus::disconnected);
    }
  }

  QCoro::Task<void> stopViaHelper() {
    co_await stopServiceCore(std::nullopt);  // a failure fails stopVPN; nothing is published
    co_await endInProcessRun();
    health_.onCoreExited(true);
    recordObservability();
    emitState(ClashCoreStatus::disconnected);
  }

  // ---- starting ----

  void onCoreRunFinished(const std::shared_ptr<FfiRunContext>& context, const ClashRunOutcome& outcome) {
    const bool stale = context != activeRunContext_;
    if (outcome.error) {
      AppLogger::core(QStringLiteral("Clash core isolate failed: ") + *outcome.error, AppLogLevel::error);
    }
    // A superseded run says nothing about the health of the current one.
    if (stale) {
      AppLogger::core(QStringLiteral("Ignoring stale core-exit callback from run #") +
                          QString::number(context->runNumber),
                      AppLogLevel::debug);
      return;
    }
    if (outcome.error) {
      const auto result = ClashStartResult::fromFfiReturn(
          QStringLiteral("Error: clash core isolate failed: ") + *outcome.error);
      health_.onStartResult(result);
      recordObservability(result);
      if (!context->stopRequested) {
        emitDeadState();
      }
      return;
    }
    const auto result = ClashStartResult::fromFfiReturn(outcome.result);
    health_.onStartResult(result);
    recordObservability(result);
    if (result.kind == ClashStartResultKind::success) {
      AppLogger::core(QStringLiteral("Clash core exited normally"));
      health_.onCoreExited(context->stopRequested);
    } else {
      AppLogger::core(QStringLiteral("Clash core run failed: kind=") + toString(result.kind) +
                          QStringLiteral(" msg=") + result.message,
                      AppLogLevel::error);
    }
    recordObservability();
    if (!context->stopRequested) {
      emitDeadState();
    }
  }

  void startViaFfi(const core_config::Document& config, const QString& text,
                   const std::optional<QString>& password) {
    const QString runtime = ClashCoreConst::appSupportPath();
    const QString yaml = QDir(runtime).filePath(QStringLiteral("config.yaml"));
    if (QFileInfo::exists(yaml)) {
      QFile::remove(yaml);
    }
    const QString configPath = ClashCoreConst::configPath();
    QDir().mkpath(QFileInfo(configPath).absolutePath());
    restrictConfigFolder(QFileInfo(configPath).absolutePath());
    // Only a masked copy for the user to read: the core gets the text itself, so no disk sync
    // holds up the connect. Created owner-only, never through a link.
    const std::string masked = maskConfigForDisk(config, password).toStdString();
    std::string why;
    if (!platform::replaceOwnFile(QDir::toNativeSeparators(configPath).toStdString(), masked, false, &why)) {
      throw std::runtime_error("cannot write " + configPath.toStdString() + ": " + why);
    }
    QDir().mkpath(QDir(runtime).filePath(QStringLiteral("log")));
    if (!mainThreadBinding_) {
      mainThreadBinding_ = deps_.binder();
    }
    AppLogger::core(QStringLiteral("Core (FFI) working dir: ") + runtime, AppLogLevel::debug);
    AppLogger::core(QStringLiteral("Core (FFI) log: ") + ClashCoreConst::coreLogPath(), AppLogLevel::debug);
    ++inProcessRunCounter_;
    auto context = std::make_shared<FfiRunContext>();
    context->runNumber = inProcessRunCounter_;
    activeRunContext_ = context;
    auto run = runner_->start(text, runtime, ClashCoreConst::coreLogPath());
    std::weak_ptr<Completion<ClashRunOutcome>> weak = run;
    run->then([this, context, weak] {
      auto done = weak.lock();
      if (done && !done->hasError()) {
        onCoreRunFinished(context, done->value());
      }
    });
  }

  QCoro::Task<bool> tryStartViaHelper(const QString& config) {
    const bool available = co_await service().isAvailable();
    if (!available) {
      co_return false;
    }
    std::exception_ptr failure;
    try {
      co_await service().startCore(config);
      co_return true;
    } catch (const HelperNotOwnerError&) {
      othersServiceCore_ = true;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    AppLogger::coreError(QStringLiteral("特权 helper（TUN）启核失败，回落 FFI 系统代理模式"),
                         describeException(failure));
    co_await stopHelperCoreReliably();
    co_await terminateCore(false);
    co_return false;
  }

  QCoro::Task<bool> start(const core_config::Document& config, const QString& text,
                          const std::optional<QString>& password) {
    const bool viaService = co_await tryStartViaHelper(text);
    if (viaService) {
      co_return true;
    }
    startViaFfi(config, text, password);
    co_return false;
  }

  QCoro::Task<CoreStartOutcome> startVPN(core_config::Document config, std::optional<QString> password) {
    const Generation::Ticket ticket = starts_.next();
    hostedByService_ = false;
    ++coreEpoch_;
    auto turn = co_await turns_.acquire();
    if (!ticket.current()) {
      co_return CoreStartOutcome{CoreStartResult::overtaken};  // a newer start or stop owns the core
    }
    emitState(ClashCoreStatus::connecting);
    AppLogger::core(QStringLiteral("Starting VPN: preparing"));
    othersServiceCore_ = false;
    const auto availability = co_await service().checkAvailability();
    if (availability == WindowsServiceAvailability::available) {
      co_await stopServiceCore(std::nullopt);  // other failures are not caught: the caller handles them
      if (runner_->needsStop()) {
        co_await terminateCore(false);
      }
    } else {
      AppLogger::core(QStringLiteral("Windows service unavailable for stop (status: ") +
                          toString(availability) + QStringLiteral("), use FFI cleanup"),
                      AppLogLevel::warn);
      co_await terminateCore(false);
    }
    if (!ticket.current()) {
      co_return CoreStartOutcome{CoreStartResult::overtaken};
    }
    co_await QCoro::sleepFor(t().preStartPause);
    if (!ticket.current()) {
      co_return CoreStartOutcome{CoreStartResult::overtaken};
    }

    std::exception_ptr failure;
    bool ready = false;
    bool inService = false;
    try {
      // Each run gets a secret of its own, so no other local program knows it and a program
      // squatting on the controller port cannot pass the readiness probe.
      const QString secret = freshControllerSecret();
      const bool secured = setControllerSecret(config, secret.toStdString());
      updateControllerConfig(config);
      // A text that is not a configuration keeps no earlier run's secret either.
      controllerSecret_ = secured ? secret : QString();
      // The one text of this start, for the service or the core in this process.
      const QString text = QString::fromStdString(config.text());
      const bool viaService = co_await start(config, text, password);
      inService = viaService;
      if (!ticket.current()) {
        co_return CoreStartOutcome{CoreStartResult::overtaken};
      }
      ready = co_await waitForCoreReady(ticket);
      if (!ready && viaService && ticket.current()) {
        AppLogger::core(QStringLiteral("helper/TUN core 探活未过，回落 FFI 系统代理模式"), AppLogLevel::warn);
        inService = false;
        co_await terminateCore(false);
        startViaFfi(config, text, password);
        ready = co_await waitForCoreReady(ticket);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!ticket.current()) {
      co_return CoreStartOutcome{CoreStartResult::overtaken};  // a newer start or stop publishes from here on
    }
    if (failure) {
      AppLogger::coreError(QStringLiteral("VPN start error"), describeException(failure));
      emitState(ClashCoreStatus::connectError);
      co_await terminateCore(false);
      co_return noted(failedStart(failure));
    }
    if (ready) {
      AppLogger::core(QStringLiteral("VPN started successfully"));
      hostedByService_ = inService;
      recordObservability(std::nullopt, CoreHealthState::running);
      emitState(ClashCoreStatus::connected);
      co_return noted(CoreStartOutcome{CoreStartResult::ready});
    }
    // A worker that never ran says so: the probes alone cannot tell it from a core that does not listen.
    const QString reason = !health_.lastError().isEmpty() ? health_.lastError()
                           : runner_->workerPending()
                               ? QStringLiteral("the in-process core's worker thread did not start")
                               : QStringLiteral("core did not become ready");
    AppLogger::core(QStringLiteral("VPN start failed: ") + reason, AppLogLevel::error);
    emitState(ClashCoreStatus::connectError);
    co_await terminateCore(false);
    co_return noted(failedStart(nullptr));
  }

  QCoro::Task<void> stopVPN() {
    starts_.supersede();
    hostedByService_ = false;
    ++coreEpoch_;
    if (activeRunContext_) {
      activeRunContext_->stopRequested = true;
    }
    auto turn = co_await turns_.acquire();
    AppLogger::core(QStringLiteral("Stopping VPN"));
    if (activeRunContext_) {
      activeRunContext_->stopRequested = true;
    }
    const bool available = co_await service().isAvailable();
    if (available) {
      co_await stopViaHelper();
    } else {
      co_await terminateCore(true);
    }
  }

  QCoro::Task<void> checkRunningCore() {
    if (!hostedByService_ || status_ != ClashCoreStatus::connected || checkingCore_) {
      co_return;
    }
    checkingCore_ = true;
    const std::uint64_t epoch = coreEpoch_;
    QString ended;
    try {
      const bool available = co_await service().isAvailable();
      if (!available) {
        ended = QStringLiteral("the service does not answer");
      } else {
        // A service that was restarted (an update) answers without the core it hosted.
        const bool answers = co_await probeCore();
        if (!answers) ended = QStringLiteral("its controller does not answer");
      }
    } catch (...) {
      ended = describeException(std::current_exception());
    }
    checkingCore_ = false;
    if (ended.isEmpty() || epoch != coreEpoch_ || !hostedByService_ ||
        status_ != ClashCoreStatus::connected) {
      co_return;
    }
    hostedByService_ = false;
    AppLogger::core(QStringLiteral("The service's core ended without a stop: ") + ended, AppLogLevel::error);
    observability_.recordHealthState(CoreHealthState::died, eventContext(), ended);
    emitState(ClashCoreStatus::connectError);
  }

  // ---- start-up preparation ----

  std::optional<QString> findWintunOnDisk(const QString& arch) const {
    const QString tail = QStringLiteral("wintun/bin/") + arch + QStringLiteral("/wintun.dll");
    QStringList candidates;
    const QString assets = deps_.assetsDir.isEmpty() ? Paths::assets() : deps_.assetsDir;
    const QString program =
        deps_.programDir.isEmpty() ? QString::fromStdString(platform::executableDir()) : deps_.programDir;
    candidates << QDir(assets).filePath(tail)
               << QDir(program).filePath(QStringLiteral("data/engine_assets/assets/") + tail);
    QDir dir(deps_.currentDir.isEmpty() ? QDir::currentPath() : deps_.currentDir);
    for (int i = 0; i < 6; ++i) {
      candidates << dir.filePath(QStringLiteral("assets/") + tail);
      if (dir.isRoot() || !dir.cdUp()) break;
    }
    for (const QString& candidate : candidates) {
      if (QFileInfo(candidate).isFile()) {
        return candidate;
      }
    }
    return std::nullopt;
  }

  void ensureWintun() {
    const QString target = QDir(ClashCoreConst::appSupportPath()).filePath(QStringLiteral("wintun.dll"));
    if (QFileInfo::exists(target)) {
      return;
    }
    const QString arch = ClashCoreClient::_windowsArchFolder(deps_.env);
    std::optional<QByteArray> bytes;
    try {
      bytes = deps_.loadAsset(QStringLiteral("assets/wintun/bin/") + arch + QStringLiteral("/wintun.dll"));
    } catch (const std::exception&) {
      AppLogger::coreError(QStringLiteral("wintun.dll asset load failed"),
                           describeException(std::current_exception()));
      bytes.reset();
    }
    if (!bytes) {
      if (auto found = findWintunOnDisk(arch)) {
        QFile file(*found);
        if (!file.open(QIODevice::ReadOnly)) {
          throw std::runtime_error("cannot read " + found->toStdString() + ": " +
                                   file.errorString().toStdString());
        }
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) {
          throw std::runtime_error("cannot read " + found->toStdString() + ": " +
                                   file.errorString().toStdString());
        }
      }
    }
    if (!bytes || bytes->isEmpty()) {
      AppLogger::core(QStringLiteral("wintun.dll copy failed: asset not found for ") + arch,
                      AppLogLevel::warn);
      return;
    }
    // Written under a temporary name and renamed, so a crash mid-copy leaves no half library
    // that the existence check above would keep for ever.
    std::string why;
    if (!platform::replaceOwnFile(QDir::toNativeSeparators(target).toStdString(), bytes->toStdString(), true,
                                  &why)) {
      throw std::runtime_error("cannot write " + target.toStdString() + ": " + why);
    }
    AppLogger::core(QStringLiteral("wintun.dll copied (") + arch + QStringLiteral(") to ") + target,
                    AppLogLevel::debug);
  }

  QCoro::Task<bool> initBinary() {
    try {
      ensureWintun();
    } catch (const std::exception&) {
      AppLogger::coreError(QStringLiteral("Failed to initialize core resources"),
                           describeException(std::current_exception()));
      co_return false;
    }
    if (!mainThreadBinding_) {
      try {
        mainThreadBinding_ = deps_.binder();
      } catch (const ClashFfiLoadException&) {
        AppLogger::core(QStringLiteral("vodedovav FFI library not loaded at init: ") +
                            describeException(std::current_exception()),
                        AppLogLevel::warn);
      } catch (const std::exception&) {
        AppLogger::coreError(QStringLiteral("Failed to initialize core resources"),
                             describeException(std::current_exception()));
        co_return false;
      }
    }
    co_return true;
  }
};

namespace {

CoreClientImpl*& current() {
  static CoreClientImpl* impl = nullptr;
  return impl;
}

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
  if (current() != nullptr) retired->push_back(current());
  current() = new CoreClientImpl(std::move(deps));
}

QCoro::Task<CoreStartOutcome> ClashCoreClient::startVPN(QString config,
                                                        std::optional<QString> nodeAuthPassword) {
  return startVPN(core_config::Document::read(config.toStdString()), std::move(nodeAuthPassword));
}

QCoro::Task<CoreStartOutcome> ClashCoreClient::startVPN(core_config::Document config,
                                                        std::optional<QString> nodeAuthPassword) {
  auto& self = impl();
  std::optional<QString> password =
      nodeAuthPassword ? nodeAuthPassword : std::optional<QString>(self.injectedNodeAuthPassword_);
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

void ClashCoreClient::setActiveProtocol(const QString& protocol) { impl().activeProtocol_ = protocol; }
QString ClashCoreClient::activeProtocol() { return impl().activeProtocol_; }
void ClashCoreClient::setInjectedNodeAuthPassword(const QString& password) {
  impl().injectedNodeAuthPassword_ = password;
}
void ClashCoreClient::setCoreFaultHandler(FaultHandler handler) { impl().faultHandler_ = std::move(handler); }

const CoreHealthMonitor& ClashCoreClient::healthMonitor() { return impl().health_; }
int ClashCoreClient::inProcessRunCounter() { return impl().inProcessRunCounter_; }

QString ClashCoreClient::_windowsArchFolder(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  std::optional<std::string> value = env("PROCESSOR_ARCHITEW6432");
  if (!value) {
    value = env("PROCESSOR_ARCHITECTURE");
  }
  const QString arch = QString::fromStdString(value.value_or(std::string())).toLower();
  if (arch.contains(QLatin1String("arm64"))) return QStringLiteral("arm64");
  if (arch.contains(QLatin1String("arm"))) return QStringLiteral("arm");
  if (arch.contains(QLatin1String("amd64"))) return QStringLiteral("amd64");
  if (arch.contains(QLatin1String("x86_64"))) return QStringLiteral("amd64");
  if (arch.contains(QLatin1String("x86"))) return QStringLiteral("x86");
  return QStringLiteral("amd64");
}

std::optional<QString> ClashCoreClient::_findWintunOnDisk(const QString& arch) {
  return impl().findWintunOnDisk(arch);
}

}  // namespace veltra
