// The core's controller: where the document names it (and the ports the core will hold), the
// readiness probe, and whether a core the service hosts still answers.
#include "channel/clash_core_client_impl.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>

#include "common/app_logger.h"
#include "common/error_text.h"
#include "services/config_transformer_core.h"

namespace veltra {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

QString CoreClientImpl::freshControllerSecret() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

QUrl CoreClientImpl::controllerUri(const QString& path) const {
  QString address = controllerAddress_;
  if (!address.contains(QLatin1String("://"))) {
    address = QStringLiteral("http://") + address;
  }
  QUrl uri(address);
  uri.setPath(path);
  return uri;
}

QMap<QString, QString> CoreClientImpl::controllerHeaders() const {
  QMap<QString, QString> headers;
  if (!controllerSecret_.isEmpty()) {
    headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + controllerSecret_);
  }
  return headers;
}

// The mixed proxy port the document asks the core to listen on, where its dialect names it:
// a top-level port (on loopback, as the core binds it) or an inbound of the mixed type.
std::optional<CoreClientImpl::ListenAddress> CoreClientImpl::mixedListenOf(
    const core_config::Document& config) {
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
      if (const quint16 port = portOf(*it)) return ListenAddress{QHostAddress(QHostAddress::LocalHost), port};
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

void CoreClientImpl::updateControllerConfig(const core_config::Document& doc) {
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

// Ready: /version answers 200 with this run's secret and refuses a wrong one, so neither a
// program that answers everything nor one that knows another secret counts as the core.
QCoro::Task<bool> CoreClientImpl::probeCore() {
  const int right = co_await probeVersion(true);
  if (right != 200) co_return false;
  const int wrong = co_await probeVersion(false);
  if (wrong == 200) {
    AppLogger::core(QStringLiteral("Core probe: the controller accepted a wrong secret"), AppLogLevel::warn);
  }
  co_return wrong == 401 || wrong == 403;
}

// The status of a GET of /version with the run's headers (or a wrong secret); 0 without an answer.
QCoro::Task<int> CoreClientImpl::probeVersion(bool rightSecret) {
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

QCoro::Task<bool> CoreClientImpl::waitForCoreReady(Generation::Ticket ticket) {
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

QCoro::Task<void> CoreClientImpl::checkRunningCore() {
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
  if (ended.isEmpty() || epoch != coreEpoch_ || !hostedByService_ || status_ != ClashCoreStatus::connected) {
    co_return;
  }
  hostedByService_ = false;
  AppLogger::core(QStringLiteral("The service's core ended without a stop: ") + ended, AppLogLevel::error);
  observability_.recordHealthState(CoreHealthState::died, eventContext(), ended);
  emitState(ClashCoreStatus::connectError);
}

}  // namespace veltra
