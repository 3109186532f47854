#include "http/app_http.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/retry_interceptor.h"
#include "services/api_endpoint_resolver.h"

#include <cmath>

namespace veltra {

namespace {

std::unique_ptr<AppHttp>& instanceSlot() {
  static std::unique_ptr<AppHttp> instance;
  return instance;
}

std::function<void()>& unauthorizedHandler() {
  static std::function<void()> handler;
  return handler;
}

int defaultPort(const QUrl& url) { return url.scheme() == QLatin1String("https") ? 443 : 80; }

QByteArray bearer(const std::string& token) {
  return QByteArrayLiteral("Bearer ") + QByteArray::fromStdString(token);
}

// Equal fields, and the same text when dumped (0.0 and -0.0 compare equal).
bool sameRecord(const UserDevice& a, const UserDevice& b) {
  return a == b && std::signbit(a.lat) == std::signbit(b.lat) && std::signbit(a.lon) == std::signbit(b.lon);
}

}  // namespace

// --- authentication stage ---

void AuthInterceptor::onRequest(HttpRequestOptions& options) {
  // A retry or replay carries the headers of its earlier send: each send takes them from the
  // state at that moment and drops the ones that no longer apply (a token cleared by a 401).
  const AppData& data = GlobalData::appData();
  // The credentials are the backend's: a request for another origin (an absolute address) gets
  // none. A path joined to the base address stays on the base's origin.
  if (!options.isRelative()) {
    const QUrl target = options.fullUrl();
    const QUrl base(options.baseUrl);
    if (target.scheme() != base.scheme() || target.host() != base.host() ||
        target.port(defaultPort(target)) != base.port(defaultPort(base))) {
      options.removeHeader("Authorization");
      options.removeHeader("device");
      return;
    }
  }
  if (data.token) {
    // Encoding the headers cost more than the rest of a request's stages: they are made again
    // only when the token or the device record differ from the last request's.
    if (!lastToken_ || *lastToken_ != *data.token) {
      lastToken_ = data.token;
      lastAuthorization_ = bearer(*data.token);
    }
    options.setHeader("Authorization", lastAuthorization_);
  } else {
    options.removeHeader("Authorization");
  }
  if (data.userDevice.uuid) {
    if (!lastDevice_ || !sameRecord(*lastDevice_, data.userDevice)) {
      lastDevice_ = data.userDevice;
      lastDeviceHeader_ = QByteArray::fromStdString(data.userDevice.toJson().dump()).toBase64();
    }
    options.setHeader("device", lastDeviceHeader_);
  } else {
    options.removeHeader("device");
  }
}

QCoro::Task<HttpOutcome> AuthInterceptor::onError(HttpFailure failure) {
  if (failure.status() == 401) _handleUnauthorized(failure.request);
  co_return failure;
}

void AuthInterceptor::_handleUnauthorized(const HttpRequestOptions& request) {
  // The sign-in itself was refused: its credentials, not the saved token. Falling back to a
  // guest sign-in here would answer a failed guest sign-in with another one, without end.
  if (request.fullUrl().path() == QLatin1String(kSignInPath)) {
    AppLogger::http(QStringLiteral("Received 401 Unauthorized on the sign-in, no guest fallback"),
                    AppLogLevel::warn);
    return;
  }
  const AppData& data = GlobalData::appData();
  // A 401 for a token that has been replaced since (a guest sign-in already finished) says
  // nothing about the token in use now.
  const auto sent = request.header("Authorization");
  const auto inUse = data.token ? std::optional<QByteArray>(bearer(*data.token)) : std::nullopt;
  if (sent != inUse) {
    AppLogger::http(QStringLiteral("Received 401 Unauthorized for a token no longer in use"),
                    AppLogLevel::warn);
    return;
  }
  AppLogger::http(QStringLiteral("Received 401 Unauthorized, clearing token"), AppLogLevel::warn);
  const std::function<void()> handler = unauthorizedHandler();
  if (!handler) {
    AppLogger::http(QStringLiteral("No guest fallback wired for the 401"), AppLogLevel::warn);
    return;
  }
  try {
    handler();
  } catch (const std::exception&) {
    AppLogger::httpError(QStringLiteral("Failed to fallback to guest login"),
                         describeException(std::current_exception()));
  }
}

void AuthInterceptor::setOnUnauthorized(std::function<void()> handler) {
  unauthorizedHandler() = std::move(handler);
}

// --- the client ---

AppHttp& AppHttp::getInstance() {
  auto& slot = instanceSlot();
  if (!slot) slot.reset(new AppHttp(ApiEndpointResolver::current()));
  return *slot;
}

void AppHttp::release() { instanceSlot().reset(); }

void AppHttp::resetForTesting() { instanceSlot().reset(); }

AppHttp::AppHttp(const QString& baseUrl) : client_(_buildClient(baseUrl)) {
  std::weak_ptr<bool> alive = alive_;
  HttpClient* client = client_.get();
  ApiEndpointResolver::addListener([alive, client](const QString& address) {
    if (alive.expired()) return;
    client->setBaseUrl(address);
    AppLogger::http(QStringLiteral("default HTTP client now targets ") + address);
  });
}

std::unique_ptr<HttpClient> AppHttp::_buildClient(const QString& baseUrl) {
  HttpClientConfig config;
  config.baseUrl = baseUrl;
  auto client = std::make_unique<HttpClient>(config);
  client->addStage(std::make_shared<AuthInterceptor>());
  client->addStage(std::make_shared<ApiFailoverInterceptor>(client.get()));
  client->addStage(std::make_shared<RetryInterceptor>(client.get()));
  return client;
}

RequestExtra AppHttp::_withReplayable(bool replayable) {
  RequestExtra extra;
  extra.replayable = replayable;
  return extra;
}

QString AppHttp::_extractErrorMessage(const HttpFailure& failure) {
  // The backend's own message is meant for the user. Any other body is not shown: an error page
  // of a proxy or gateway may echo the request, password and token included.
  if (const auto msg = failure.serverMessage()) return *msg;
  const S texts = S::of();
  switch (failure.kind) {
    case HttpFailureKind::badStatus:
      return texts.requestFailedWithStatus(failure.status().value_or(0));
    case HttpFailureKind::connectionTimeout:
    case HttpFailureKind::sendTimeout:
    case HttpFailureKind::receiveTimeout:
      return texts.requestTimedOut();
    case HttpFailureKind::badCertificate:
      return texts.requestBadCertificate();
    case HttpFailureKind::connectionError:
      return texts.requestConnectionFailed();
    case HttpFailureKind::unknown:
      if (failure.cause == FailureCause::format) return texts.requestAnswerUnreadable();
      return texts.requestFailed();
    case HttpFailureKind::cancelled:
      break;
  }
  return texts.requestFailed();
}

QCoro::Task<DecodedBody> AppHttp::_sendDecoded(QByteArray method, QString path, std::optional<Json> body,
                                               RequestExtra extra, QString logName) {
  HttpRequestOptions options = client_->newRequest(method, path, std::move(body), extra);
  try {
    HttpResponse response = co_await client_->fetch(std::move(options));
    co_return std::move(response.body);
  } catch (const HttpFailure& failure) {
    if (failure.kind == HttpFailureKind::cancelled) {
      AppLogger::http(logName + QStringLiteral(" request cancelled: ") + failure.message.value_or(QString()),
                      AppLogLevel::warn);
      throw;
    }
    // The failure's description names path, status and the server's message, never the body.
    AppLogger::httpError(logName + QStringLiteral(" request failed: ") + path, failure.describe());
    throw ApiError(_extractErrorMessage(failure));
  }
}

QCoro::Task<Json> AppHttp::_send(QByteArray method, QString path, std::optional<Json> body,
                                 RequestExtra extra) {
  const QString logName = QString::fromLatin1(method);
  DecodedBody answer = co_await _sendDecoded(method, std::move(path), std::move(body), extra, logName);
  if (!answer.isJsonObject()) throw JsonTypeError("the answer is not a JSON object");
  co_return std::move(answer.json);
}

QCoro::Task<DecodedBody> AppHttp::postRaw(QString path, Json data, bool replayable) {
  std::optional<Json> body = std::move(data);
  const RequestExtra extra = _withReplayable(replayable);
  const QString logName = QStringLiteral("POST raw");
  co_return co_await _sendDecoded("POST", std::move(path), std::move(body), extra, logName);
}

QCoro::Task<HttpResponse> AppHttp::rawGet() {
  HttpRequestOptions options = client_->newRequest("GET", QStringLiteral("/v1/geoIp"));
  co_return co_await client_->fetch(std::move(options));
}

}  // namespace veltra
