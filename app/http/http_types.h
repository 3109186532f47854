#pragma once

// Requests, responses and failures of the HTTP clients (backend, endpoint probes, geo-IP).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace veltra {

// A decoded answer: JSON when the server said it sent JSON, text otherwise.
struct DecodedBody {
  enum class Kind { text, json };
  Kind kind = Kind::text;
  nlohmann::ordered_json json;  // when kind is json
  QString text;                 // when kind is text

  bool isJson() const { return kind == Kind::json; }
  bool isJsonObject() const { return isJson() && json.is_object(); }
  static DecodedBody fromJson(nlohmann::ordered_json value);
  static DecodedBody fromText(QString value);
};

struct HttpResponse {
  int status = 0;
  DecodedBody body;
};

// Flags that travel with a request through every stage, replay and retry.
struct RequestExtra {
  bool replayable = false;  // "api_failover_replayable": the caller declares a second send safe
  bool replayed = false;    // "api_failover_replayed": this is the failover stage's one replay
  int attempt = 0;          // the retry stage's attempt count
};

struct HttpRequestOptions {
  QByteArray method = "GET";
  QString baseUrl;
  QString path;
  std::optional<nlohmann::ordered_json> body;    // sent as a JSON object
  QList<QPair<QByteArray, QByteArray>> headers;  // set by the request stages, rebuilt on every send
  RequestExtra extra;

  // The base address joined with the path (a path that is a whole address stands alone).
  QUrl fullUrl() const;
  // The path is joined to the base address (it is not a whole address of its own).
  bool isRelative() const;
  void setHeader(const QByteArray& name, const QByteArray& value);
  std::optional<QByteArray> header(const QByteArray& name) const;
  void removeHeader(const QByteArray& name);
  // GET, HEAD and OPTIONS, whatever the case.
  bool hasSafeMethod() const;
};

enum class HttpFailureKind {
  connectionTimeout,
  sendTimeout,
  receiveTimeout,
  badCertificate,
  badStatus,
  cancelled,
  connectionError,
  unknown,
};

// What lies under a failure: nothing, a run-time failure (socket, TLS, size), a format (parse)
// failure, or a programming error.
enum class FailureCause { none, runtime, format, programming };

QString toString(HttpFailureKind kind);

class HttpFailure : public std::exception {
 public:
  HttpFailureKind kind = HttpFailureKind::unknown;
  HttpRequestOptions request;
  std::optional<HttpResponse> response;
  FailureCause cause = FailureCause::none;
  QString causeText;
  std::optional<QString> message;
  // Whether any byte of the request may have reached the server.
  bool requestSent = false;

  HttpFailure() = default;
  HttpFailure(HttpFailureKind kind, HttpRequestOptions request, std::optional<QString> message);

  std::optional<int> status() const { return response ? std::optional<int>(response->status) : std::nullopt; }
  // The server's "msg" when the body is a JSON object holding a non-empty text there.
  std::optional<QString> serverMessage() const;
  // For logs: kind, method, path, status and the server's message; never the body or headers.
  QString describe() const;
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

}  // namespace veltra
