#include "http/http_client.h"

#include "http/extra_ca_trust.h"
#include "http/network_start_gate.h"
#include "http/http_connections.h"

#include "common/app_settings.h"
#include "common/error_text.h"
#include "http/http_timers.h"
#include "veltra/bounded/bounded_json.h"

#include <QCoro/QCoroTimer>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QTimerEvent>

#include <QMutex>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <climits>
#include <coroutine>
#include <cstring>
#include <stdexcept>
#include <utility>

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

// Requests resumed from a reply's finished signal and still running on its stack. While one
// runs, a manager (with its replies) is deleted from the event loop, not at once: the reply that
// is emitting, and the manager's own slot that called ours, go on using themselves after it.
int g_resumedFromFinished = 0;

}  // namespace

// One request under way. It lives in its coroutine's frame; the client holds it while the reply
// runs. Times are milliseconds on the client's clock, already as long as the timers make them.
struct HttpClient::Transfer {
  QNetworkReply* reply = nullptr;
  std::coroutine_handle<> waiting;
  bool finished = false;
  bool tracked = false;
  // This client aborted the reply: its finished signal came from inside abort(), which goes on
  // using the reply, so the request goes on from the event loop.
  bool abortedHere = false;
  Phase phase = Phase::connecting;
  qint64 sendMs = 0;
  qint64 receiveMs = 0;
  qint64 phaseDue = 0;      // connecting, sending: when that phase times out
  qint64 lastActivity = 0;  // receiving: when bytes last arrived
  qint64 wholeDue = 0;      // the deadline of the whole request
  std::chrono::milliseconds armedFor{0};
  std::chrono::milliseconds deadline{0};
  qint64 maxResponseBytes = 0;
  std::optional<HttpFailureKind> timedOut;
  std::chrono::milliseconds timedOutAfter{0};
  bool pastDeadline = false;
  bool tooLarge = false;
  QList<QSslError> sslErrors;

  qint64 due() const {
    return std::min(wholeDue, phase == Phase::receiving ? lastActivity + receiveMs : phaseDue);
  }

  struct Finished {
    Transfer& transfer;
    bool await_ready() const noexcept { return transfer.finished; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { transfer.waiting = handle; }
    void await_resume() const noexcept {}
  };
};

QCoro::Task<HttpOutcome> HttpStage::onError(HttpFailure failure) { co_return failure; }

HttpClient::HttpClient(HttpClientConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
  clock_.start();
  nam_ = makeManager();
}

HttpClient::~HttpClient() {
  abortAll();
  dropManager();
}

QNetworkAccessManager* HttpClient::makeManager() {
  auto* manager = new QNetworkAccessManager(this);
  // A redirect is an answer like any other: following it would carry the request's headers
  // (the bearer token, the device) to wherever the answer points.
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // The manager passes on every reply's finished, encrypted and sslErrors: connected once here,
  // not for every request.
  connect(manager, &QNetworkAccessManager::finished, this, &HttpClient::onFinished);
  connect(manager, &QNetworkAccessManager::encrypted, this, [this](QNetworkReply* reply) {
    if (Transfer* transfer = find(reply)) toSending(*transfer);
  });
  connect(manager, &QNetworkAccessManager::sslErrors, this,
          [this](QNetworkReply* reply, const QList<QSslError>& errors) {
            const auto& extraCas = AppSettings::current().extraCaCertificates;
            if (extraCaVouchesFor(reply->sslConfiguration().peerCertificateChain(), errors, extraCas,
                                  reply->url().host())) {
              reply->ignoreSslErrors(errors);
              return;
            }
            if (Transfer* transfer = find(reply)) transfer->sslErrors = errors;
          });
  track(manager);
  return manager;
}

void HttpClient::dropManager() {
  if (nam_ == nullptr) return;
  QNetworkAccessManager* manager = std::exchange(nam_, nullptr);
  if (g_resumedFromFinished > 0) {
    manager->disconnect(this);
    manager->setParent(nullptr);
    manager->deleteLater();
    return;
  }
  // Deleting the manager closes its pooled connections.
  delete manager;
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
  abortAll();
  dropManager();
  nam_ = makeManager();
}

std::optional<DecodedBody> HttpClient::decode(const QByteArray& bytes, const QString& contentType) {
  // Blank: only the characters trimmed() drops, looked at without copying the answer.
  const bool blank =
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (!contentType.contains(QLatin1String("json"), Qt::CaseInsensitive) || blank) {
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

HttpClient::Transfer* HttpClient::find(QNetworkReply* reply) const {
  for (Transfer* transfer : transfers_) {
    if (transfer->reply == reply) return transfer;
  }
  return nullptr;
}

void HttpClient::untrack(Transfer* transfer) {
  if (!transfer->tracked) return;
  transfer->tracked = false;
  const auto it = std::find(transfers_.begin(), transfers_.end(), transfer);
  if (it != transfers_.end()) transfers_.erase(it);
}

void HttpClient::onFinished(QNetworkReply* reply) {
  if (Transfer* transfer = find(reply)) finish(transfer);
}

void HttpClient::finish(Transfer* transfer) {
  untrack(transfer);
  transfer->finished = true;
  const std::coroutine_handle<> waiting = std::exchange(transfer->waiting, {});
  if (!waiting) return;
  // Goes on at once, without a turn of the event loop; see g_resumedFromFinished.
  ++g_resumedFromFinished;
  waiting.resume();
  --g_resumedFromFinished;
}

void HttpClient::abortTransfer(Transfer& transfer) {
  transfer.abortedHere = true;
  transfer.reply->abort();
}

void HttpClient::abortAll() {
  // Each abort finishes its request, which leaves the list.
  while (!transfers_.empty()) {
    Transfer* transfer = transfers_.front();
    abortTransfer(*transfer);
    // The abort() of a reply that has finished says nothing.
    if (transfer->tracked) finish(transfer);
  }
  timer_.stop();
}

void HttpClient::wakeBy(qint64 due) {
  if (timer_.isActive() && timerDue_ <= due) return;
  timerDue_ = due;
  timer_.start(static_cast<int>(std::clamp<qint64>(due - clock_.elapsed(), 0, INT_MAX)), this);
}

void HttpClient::toSending(Transfer& transfer) {
  if (transfer.phase != Phase::connecting) return;
  transfer.phase = Phase::sending;
  transfer.phaseDue = clock_.elapsed() + transfer.sendMs;
  transfer.armedFor = config_.sendTimeout;
  wakeBy(transfer.due());
}

void HttpClient::toReceiving(Transfer& transfer) {
  // Restarting a timer for every chunk costs more than the request itself: bytes only move the
  // time of the last activity, which the timer reads when it fires.
  transfer.lastActivity = clock_.elapsed();
  if (transfer.phase == Phase::receiving) return;
  transfer.phase = Phase::receiving;
  transfer.armedFor = config_.receiveTimeout;
  wakeBy(transfer.due());
}

void HttpClient::expire(Transfer& transfer, qint64 now) {
  const qint64 phaseDue =
      transfer.phase == Phase::receiving ? transfer.lastActivity + transfer.receiveMs : transfer.phaseDue;
  transfer.timedOut = transfer.phase == Phase::connecting ? HttpFailureKind::connectionTimeout
                      : transfer.phase == Phase::sending  ? HttpFailureKind::sendTimeout
                                                          : HttpFailureKind::receiveTimeout;
  transfer.pastDeadline = phaseDue > now;
  transfer.timedOutAfter = transfer.pastDeadline ? transfer.deadline : transfer.armedFor;
  abortTransfer(transfer);
}

void HttpClient::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId()) {
    QObject::timerEvent(event);
    return;
  }
  timer_.stop();
  const qint64 now = clock_.elapsed();
  std::vector<Transfer*> expired;
  for (Transfer* transfer : transfers_) {
    if (transfer->due() <= now) expired.push_back(transfer);
  }
  for (Transfer* transfer : expired) {
    // An abort before it may have ended this one already.
    if (std::find(transfers_.begin(), transfers_.end(), transfer) == transfers_.end()) continue;
    expire(*transfer, now);
    if (transfer->tracked) finish(transfer);
  }
  if (transfers_.empty()) return;
  qint64 next = transfers_.front()->due();
  for (Transfer* transfer : transfers_) next = std::min(next, transfer->due());
  wakeBy(next);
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
  const bool hasBody = options.body.has_value();
  const QByteArray payload = hasBody ? QByteArray::fromStdString(options.body->dump()) : QByteArray();
  QNetworkReply* reply = nullptr;
  if (method == "GET" && !hasBody) {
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
  Transfer transfer;
  transfer.reply = reply;
  transfer.sendMs = clock->timeoutDuration(config_.sendTimeout).count();
  transfer.receiveMs = clock->timeoutDuration(config_.receiveTimeout).count();
  transfer.deadline = config_.wholeDeadline();
  transfer.maxResponseBytes = config_.maxResponseBytes;
  transfer.armedFor = config_.connectTimeout;
  const qint64 now = clock_.elapsed();
  transfer.phaseDue = now + clock->timeoutDuration(config_.connectTimeout).count();
  transfer.wholeDue = now + clock->timeoutDuration(transfer.deadline).count();
  const bool acceptEveryStatus = config_.acceptEveryStatus;
  const qint64 maxResponseBytes = config_.maxResponseBytes;
  if (reply->isFinished()) {
    transfer.finished = true;
  } else {
    transfer.tracked = true;
    transfers_.push_back(&transfer);
    // The request is looked up by its reply: nothing points into a frame that has ended.
    connect(reply, &QNetworkReply::requestSent, this, [this, reply] {
      if (Transfer* t = find(reply)) toReceiving(*t);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
      if (Transfer* t = find(reply)) toReceiving(*t);
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64) {
      Transfer* t = find(reply);
      if (t == nullptr) return;
      toReceiving(*t);
      if (received > t->maxResponseBytes && !t->tooLarge) {
        t->tooLarge = true;
        abortTransfer(*t);
      }
    });
    if (hasBody) {
      connect(reply, &QNetworkReply::uploadProgress, this, [this, reply](qint64 sent, qint64) {
        if (Transfer* t = find(reply); t != nullptr && sent > 0) toSending(*t);
      });
    }
    wakeBy(transfer.due());
  }

  // Goes on from the reply's finished signal: what follows uses no member of this client, which
  // the caller may destroy from there.
  co_await Transfer::Finished{transfer};
  if (transfer.abortedHere) {
    // The reply's abort() is still on the stack: what follows may destroy the reply and its
    // manager (a probe's client ends), so it runs from the event loop.
    QPointer<QNetworkReply> guard(reply);
    co_await nextLoopTurn();
    if (guard.isNull()) {
      co_return HttpFailure(HttpFailureKind::cancelled, options, QStringLiteral("The request was cancelled"));
    }
  }
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QNetworkReply::NetworkError error = reply->error();
  const QString errorString = reply->errorString();
  const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
  const QByteArray bytes = transfer.tooLarge || !reply->isOpen() ? QByteArray() : reply->readAll();
  reply->deleteLater();
  const bool sent = transfer.phase != Phase::connecting;

  if (transfer.timedOut) {
    HttpFailure failure(
        *transfer.timedOut, options,
        transfer.pastDeadline
            ? QStringLiteral("The request did not complete within %1 ms").arg(transfer.timedOutAfter.count())
            : timeoutMessage(*transfer.timedOut, transfer.timedOutAfter));
    failure.requestSent = *transfer.timedOut != HttpFailureKind::connectionTimeout;
    co_return failure;
  }
  if (transfer.tooLarge) {
    HttpFailure failure(HttpFailureKind::unknown, options,
                        QStringLiteral("The response is larger than %1 bytes").arg(maxResponseBytes));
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
  if (!transfer.sslErrors.isEmpty()) {
    HttpFailure failure(HttpFailureKind::badCertificate, options,
                        QStringLiteral("Bad certificate: ") + transfer.sslErrors.first().errorString());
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

  const bool success = (status >= 200 && status <= 299) || acceptEveryStatus;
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
