#include "http/http_client.h"

#include "http/extra_ca_trust.h"
#include "http/network_start_gate.h"
#include "http/http_connections.h"

#include "common/app_settings.h"
#include "http/http_timers.h"
#include "utils/error_text.h"
#include "veltra/bounded/bounded_json.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QElapsedTimer>
#include <QTimer>

#include <QMutex>
#include <QSet>
#include <QThread>

#include <cstring>
#include <stdexcept>

namespace veltra {

namespace {

// The network managers of the live clients.
struct LiveManagers {
  QMutex mutex;
  QSet<QNetworkAccessManager*> managers;
};
LiveManagers& liveManagers() {
  static auto* live = new LiveManagers;  // outlives every client, also at static destruction
  return *live;
}

void track(QNetworkAccessManager* manager) {
  {
    QMutexLocker lock(&liveManagers().mutex);
    liveManagers().managers.insert(manager);
  }
  QObject::connect(manager, &QObject::destroyed, [manager] {
    QMutexLocker lock(&liveManagers().mutex);
    liveManagers().managers.remove(manager);
  });
}

using json = nlohmann::ordered_json;

constexpr int kMaxJsonDepth = 64;

// A request body that can be read once. Qt's HTTP stack re-sends a request on its own when the
// connection closes before an answer, if it can read the body again; for a request that is not
// safe to send twice, that second read fails and the request fails instead of being sent again.
class OneShotBody : public QIODevice {
 public:
  explicit OneShotBody(QByteArray data, QObject* parent = nullptr)
      : QIODevice(parent), data_(std::move(data)) {
    open(QIODevice::ReadOnly);
  }
  bool isSequential() const override { return true; }
  qint64 size() const override { return data_.size(); }
  qint64 bytesAvailable() const override { return data_.size() - pos_ + QIODevice::bytesAvailable(); }
  bool atEnd() const override { return pos_ >= data_.size() && QIODevice::bytesAvailable() == 0; }
  // A body that has not been read yet may start over (a send that never began).
  bool reset() override { return pos_ == 0 && QIODevice::reset(); }

 protected:
  qint64 readData(char* out, qint64 max) override {
    const qint64 n = std::min<qint64>(max, data_.size() - pos_);
    if (n <= 0) return pos_ >= data_.size() ? -1 : 0;
    std::memcpy(out, data_.constData() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 pos_ = 0;
};

enum class Phase { connecting, sending, receiving };

struct TransferState {
  Phase phase = Phase::connecting;
  QElapsedTimer sinceActivity;  // receiving: time since the last bytes arrived
  std::optional<HttpFailureKind> timedOut;
  std::chrono::milliseconds timedOutAfter{0};
  std::chrono::milliseconds armedFor{0};
  bool tooLarge = false;
  QList<QSslError> sslErrors;
};

QString timeoutMessage(HttpFailureKind kind, std::chrono::milliseconds after) {
  const QString ms = QString::number(after.count());
  switch (kind) {
    case HttpFailureKind::connectionTimeout:
      return QStringLiteral("Connecting timed out after %1 ms").arg(ms);
    case HttpFailureKind::sendTimeout:
      return QStringLiteral("Sending the request timed out after %1 ms").arg(ms);
    default:
      return QStringLiteral("Receiving the response timed out after %1 ms").arg(ms);
  }
}

QCoro::Task<> nextLoopTurn() {
  QTimer turn;
  turn.setSingleShot(true);
  turn.start(0);
  co_await turn;
}

bool isTransportError(QNetworkReply::NetworkError error) {
  // Qt's network-layer (1-99) and proxy (101-199) errors: nothing usable came back.
  const int code = static_cast<int>(error);
  return (code >= 1 && code <= 99) || (code >= 101 && code <= 199);
}

}  // namespace

QCoro::Task<HttpOutcome> HttpStage::onError(HttpFailure failure) { co_return failure; }

HttpClient::HttpClient(HttpClientConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)), nam_(new QNetworkAccessManager(this)) {
  // A redirect is an answer like any other: following it would carry the request's headers
  // (the bearer token, the device) to wherever the answer points.
  nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  track(nam_);
}

HttpClient::~HttpClient() {
  const auto replies = inFlight_;
  for (QNetworkReply* reply : replies) reply->abort();
}

std::shared_ptr<HttpTimers> HttpClient::timers() const {
  return config_.timers ? config_.timers : HttpTimers::shared();
}

void HttpClient::addStage(std::shared_ptr<HttpStage> stage) { stages_.push_back(std::move(stage)); }

HttpRequestOptions HttpClient::newRequest(const QByteArray& method, const QString& path,
                                          std::optional<nlohmann::ordered_json> body,
                                          RequestExtra extra) const {
  HttpRequestOptions options;
  options.method = method;
  options.baseUrl = config_.baseUrl;
  options.path = path;
  options.body = std::move(body);
  options.extra = extra;
  return options;
}

void HttpClient::closeForcibly() {
  const auto replies = inFlight_;
  for (QNetworkReply* reply : replies) reply->abort();
  inFlight_.clear();
  if (nam_ != nullptr) {
    // Deleting the manager closes its pooled connections.
    delete nam_;
    nam_ = new QNetworkAccessManager(this);
    nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    track(nam_);
  }
}

std::optional<DecodedBody> HttpClient::decode(const QByteArray& bytes, const QString& contentType) {
  if (!contentType.contains(QLatin1String("json"), Qt::CaseInsensitive) || bytes.trimmed().isEmpty()) {
    return DecodedBody::fromText(QString::fromUtf8(bytes));
  }
  auto parsed = veltra::bounded::parseJson<json>(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), nullptr, {kMaxJsonDepth});
  if (!parsed) return std::nullopt;
  return DecodedBody::fromJson(std::move(*parsed));
}

QCoro::Task<HttpResponse> HttpClient::fetch(HttpRequestOptions options) {
  if (NetworkStartGate::isHeld()) {
    // Before the stages: the headers are those of the moment the request really leaves.
    QPointer<HttpClient> self(this);
    auto passed = NetworkStartGate::passed();
    co_await std::move(passed);
    if (!self) {
      throw HttpFailure(HttpFailureKind::cancelled, options, QStringLiteral("The request was cancelled"));
    }
  }
  const auto stages = stages_;
  std::optional<HttpOutcome> outcome;
  try {
    for (const auto& stage : stages) stage->onRequest(options);
  } catch (const std::exception&) {
    HttpFailure failure(HttpFailureKind::unknown, options, describeException(std::current_exception()));
    failure.cause = FailureCause::programming;
    failure.causeText = failure.message.value_or(QString());
    outcome = std::move(failure);
  }
  if (!outcome) outcome = co_await transport(options);

  for (const auto& stage : stages) {
    if (std::holds_alternative<HttpResponse>(*outcome)) break;
    outcome = co_await stage->onError(std::get<HttpFailure>(std::move(*outcome)));
  }
  if (auto* response = std::get_if<HttpResponse>(&*outcome)) co_return std::move(*response);
  throw std::get<HttpFailure>(std::move(*outcome));
}

QCoro::Task<HttpOutcome> HttpClient::transport(HttpRequestOptions options) {
  const auto clock = timers();
  QNetworkRequest request(options.fullUrl());
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  for (const auto& [name, value] : options.headers) request.setRawHeader(name, value);
  const auto& extraCas = AppSettings::current().extraCaCertificates;
  if (!extraCas.isEmpty()) {
    // Building a configuration copies the system's CA list; do it once per set of extra CAs.
    const bool same =
        sslConfigCas_.constData() == extraCas.constData() && sslConfigCas_.size() == extraCas.size();
    if (!sslConfig_ || (!same && sslConfigCas_ != extraCas)) {
      QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
      ssl.addCaCertificates(extraCas);
      sslConfig_ = ssl;
      sslConfigCas_ = extraCas;
    }
    request.setSslConfiguration(*sslConfig_);
  }

  const QByteArray method = options.method.toUpper();
  const QByteArray payload = options.body ? QByteArray::fromStdString(options.body->dump()) : QByteArray();
  QNetworkReply* reply = nullptr;
  if (method == "GET" && !options.body) {
    reply = nam_->get(request);
  } else if (!options.hasSafeMethod() && !options.extra.replayable) {
    auto* body = new OneShotBody(payload);
    request.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    reply = method == "POST" ? nam_->post(request, body) : nam_->sendCustomRequest(request, method, body);
    body->setParent(reply);
  } else {
    reply =
        method == "POST" ? nam_->post(request, payload) : nam_->sendCustomRequest(request, method, payload);
  }
  inFlight_.insert(reply);
  QPointer<QNetworkReply> guard(reply);

  auto state = std::make_shared<TransferState>();
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  const auto arm = [timer, clock, state](std::chrono::milliseconds d) {
    state->armedFor = d;
    timer->start(clock->timeoutDuration(d));
  };
  const auto config = config_;
  connect(timer, &QTimer::timeout, reply, [state, reply, timer, clock] {
    if (state->phase == Phase::receiving) {
      // Bytes that arrived meanwhile moved the receive deadline; wait for the rest of it.
      const auto real = clock->timeoutDuration(state->armedFor);
      const auto idle = std::chrono::milliseconds(state->sinceActivity.elapsed());
      if (idle < real) {
        timer->start(real - idle);
        return;
      }
    }
    state->timedOut = state->phase == Phase::connecting ? HttpFailureKind::connectionTimeout
                      : state->phase == Phase::sending  ? HttpFailureKind::sendTimeout
                                                        : HttpFailureKind::receiveTimeout;
    state->timedOutAfter = state->armedFor;
    reply->abort();
  });
  const auto toSending = [state, arm, config] {
    if (state->phase != Phase::connecting) return;
    state->phase = Phase::sending;
    arm(config.sendTimeout);
  };
  // Restarting a timer for every chunk costs more than the request itself; the receive timer
  // is armed once and checks the time since the last activity when it fires.
  const auto toReceiving = [state, arm, config](bool) {
    state->sinceActivity.start();
    if (state->phase == Phase::receiving) return;
    state->phase = Phase::receiving;
    arm(config.receiveTimeout);
  };
  connect(reply, &QNetworkReply::encrypted, reply, toSending);
  connect(reply, &QNetworkReply::uploadProgress, reply, [toSending](qint64 sent, qint64) {
    if (sent > 0) toSending();
  });
  connect(reply, &QNetworkReply::requestSent, reply, [toReceiving] { toReceiving(false); });
  connect(reply, &QNetworkReply::metaDataChanged, reply, [toReceiving] { toReceiving(true); });
  connect(reply, &QNetworkReply::downloadProgress, reply,
          [state, reply, toReceiving, config](qint64 received, qint64) {
            toReceiving(true);
            if (received > config.maxResponseBytes) {
              state->tooLarge = true;
              reply->abort();
            }
          });
  connect(reply, &QNetworkReply::sslErrors, reply, [state, reply](const QList<QSslError>& errors) {
    const auto& extraCas = AppSettings::current().extraCaCertificates;
    if (extraCaVouchesFor(reply->sslConfiguration().peerCertificateChain(), errors, extraCas,
                          reply->url().host())) {
      reply->ignoreSslErrors(errors);
      return;
    }
    state->sslErrors = errors;
  });
  arm(config.connectTimeout);

  co_await reply;
  // The reply's finished signal may come from inside its abort() (a time-out, closeForcibly),
  // which goes on using the reply after it; what follows may destroy the reply and its manager
  // (a probe's client ends), so it runs from the event loop instead.
  co_await nextLoopTurn();

  if (guard.isNull()) {
    co_return HttpFailure(HttpFailureKind::cancelled, options, QStringLiteral("The request was cancelled"));
  }
  inFlight_.remove(reply);
  timer->stop();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QNetworkReply::NetworkError error = reply->error();
  const QString errorString = reply->errorString();
  const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
  const QByteArray bytes = state->tooLarge || !reply->isOpen() ? QByteArray() : reply->readAll();
  reply->deleteLater();
  const bool sent = state->phase != Phase::connecting;

  if (state->timedOut) {
    HttpFailure failure(*state->timedOut, options, timeoutMessage(*state->timedOut, state->timedOutAfter));
    failure.requestSent = *state->timedOut != HttpFailureKind::connectionTimeout;
    co_return failure;
  }
  if (state->tooLarge) {
    HttpFailure failure(HttpFailureKind::unknown, options,
                        QStringLiteral("The response is larger than %1 bytes").arg(config.maxResponseBytes));
    failure.cause = FailureCause::runtime;
    failure.causeText = *failure.message;
    failure.requestSent = true;
    co_return failure;
  }
  if (error == QNetworkReply::OperationCanceledError) {
    HttpFailure failure(HttpFailureKind::cancelled, options, QStringLiteral("The request was cancelled"));
    failure.requestSent = sent;
    co_return failure;
  }
  if (!state->sslErrors.isEmpty()) {
    HttpFailure failure(HttpFailureKind::badCertificate, options,
                        QStringLiteral("Bad certificate: ") + state->sslErrors.first().errorString());
    failure.cause = FailureCause::runtime;
    failure.causeText = *failure.message;
    co_return failure;
  }
  if (status == 0) {
    if (error == QNetworkReply::ContentReSendError) {
      // The connection closed after the request went out, and it must not be sent again silently.
      HttpFailure failure(
          HttpFailureKind::connectionError, options,
          QStringLiteral("Connection error: the connection closed after the request was sent"));
      failure.cause = FailureCause::runtime;
      failure.causeText = *failure.message;
      failure.requestSent = true;
      co_return failure;
    }
    HttpFailure failure(isTransportError(error) ? HttpFailureKind::connectionError : HttpFailureKind::unknown,
                        options, QStringLiteral("Connection error: ") + errorString);
    failure.cause = FailureCause::runtime;
    failure.causeText = errorString;
    failure.requestSent =
        sent && error != QNetworkReply::ConnectionRefusedError && error != QNetworkReply::HostNotFoundError;
    co_return failure;
  }

  const bool success = (status >= 200 && status <= 299) || config.acceptEveryStatus;
  std::optional<DecodedBody> body = decode(bytes, contentType);
  if (success) {
    if (!body) {
      HttpFailure failure(HttpFailureKind::unknown, options,
                          QStringLiteral("The response is not valid JSON"));
      failure.cause = FailureCause::format;
      failure.causeText = *failure.message;
      failure.requestSent = true;
      co_return failure;
    }
    co_return HttpResponse{status, std::move(*body)};
  }
  HttpFailure failure(HttpFailureKind::badStatus, options,
                      QStringLiteral("The server answered with status %1").arg(status));
  failure.response =
      HttpResponse{status, body ? std::move(*body) : DecodedBody::fromText(QString::fromUtf8(bytes))};
  failure.requestSent = true;
  co_return failure;
}

void closeAllHttpConnections() {
  QMutexLocker lock(&liveManagers().mutex);
  // Also ends each manager's network thread, with the pooled connections it holds.
  for (QNetworkAccessManager* manager : std::as_const(liveManagers().managers)) {
    if (manager->thread() == QThread::currentThread()) manager->clearConnectionCache();
  }
}

}  // namespace veltra
