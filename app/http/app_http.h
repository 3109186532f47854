#pragma once

// The one client through which the application talks to its backend. Every request passes the
// authentication stage (bearer token, device header, HTTP 401), the failover stage and the retry
// stage, in that order. Answers are unwrapped from the backend's envelope; failures become one
// user-facing text.

#include "http/app_envelope.h"
#include "http/http_client.h"
#include "http/sign_in_wait.h"
#include "model/json_read.h"
#include "model/user_device.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace veltra {

// A failed backend call with the text to show: the envelope's message or the extracted one.
class ApiError : public std::runtime_error {
 public:
  explicit ApiError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
  const QString& text() const { return text_; }

 private:
  QString text_;
};

// The backend answered and refused: its envelope's code was not 0 (not a transport failure).
class ApiRefusal : public ApiError {
 public:
  using ApiError::ApiError;
};

class AuthInterceptor : public HttpStage {
 public:
  static constexpr const char* kSignInPath = "/v1/user/login";

  void onRequest(HttpRequestOptions& options) override;
  QCoro::Task<HttpOutcome> onError(HttpFailure failure) override;
  static void _handleUnauthorized(const HttpRequestOptions& request);

  // What a 401 for the token in use starts: the token's owner drops it and signs in as a guest
  // (wired by whoever makes the account controller). Unset, the 401 is only logged. A handler
  // that throws is logged.
  static void setOnUnauthorized(std::function<void()> handler);

 private:
  // The headers of the last request and what they were made from.
  std::optional<std::string> lastToken_;
  QByteArray lastAuthorization_;
  std::optional<UserDevice> lastDevice_;
  QByteArray lastDeviceHeader_;
};

class AppHttp {
 public:
  static AppHttp& getInstance();
  // Destroys the shared client (at the application's end, before the QApplication).
  static void release();

  // GET of a path; completes with the envelope's data as T (Json: the data as decoded, null
  // when absent). Fails with ApiError, the HttpFailure of a cancelled request, or JsonTypeError
  // for an answer of the wrong shape.
  template <typename T>
  QCoro::Task<T> get(QString path) {
    const Json answer = co_await _send("GET", std::move(path), std::nullopt, {});
    co_return unwrapEnvelope<T>(answer);
  }
  // POST of data (an empty object when absent).
  template <typename T>
  QCoro::Task<T> post(QString path, std::optional<Json> data = std::nullopt, bool replayable = false) {
    // Arguments are built before the co_await: GCC 12 destroys temporaries of a co_await
    // full-expression twice.
    std::optional<Json> body = data ? std::move(*data) : Json::object();
    const RequestExtra extra = _withReplayable(replayable);
    const Json answer = co_await _send("POST", std::move(path), std::move(body), extra);
    co_return unwrapEnvelope<T>(answer);
  }
  // POST whose decoded answer is returned as it is, whatever its shape and code.
  QCoro::Task<DecodedBody> postRaw(QString path, Json data, bool replayable = false);
  // GET of "/v1/geoIp" through the same stages; the whole response, failures unchanged.
  QCoro::Task<HttpResponse> rawGet();

  static QString _extractErrorMessage(const HttpFailure& failure);
  static RequestExtra _withReplayable(bool replayable);
  static std::unique_ptr<HttpClient> _buildClient(const QString& baseUrl);

  HttpClient& client() { return *client_; }
  // The sign-ins that requests for the account wait for; it ends with this client.
  SignInWait& signInWait() { return signInWait_; }

  // Tests: the next getInstance() builds a new client from the resolver's current address.
  static void resetForTesting();

 private:
  explicit AppHttp(const QString& baseUrl);  // _internal
  QCoro::Task<Json> _send(QByteArray method, QString path, std::optional<Json> body, RequestExtra extra);
  QCoro::Task<DecodedBody> _sendDecoded(QByteArray method, QString path, std::optional<Json> body,
                                        RequestExtra extra, QString logName);

  std::unique_ptr<HttpClient> client_;
  SignInWait signInWait_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltra
