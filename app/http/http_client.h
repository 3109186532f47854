#pragma once

// An HTTP client over QNetworkAccessManager with stages of our own: each request passes the
// request hooks of every stage, then the transport, and on failure the error hooks in the same
// order, each of which either resolves the request with a response or passes a failure on.
//
// The transport tells a connect time-out (nothing was sent) from a send or receive time-out (the
// request may have reached the server), and keeps the network stack from re-sending on its own a
// request that is not safe to send twice. Besides those idle time-outs, a whole deadline bounds
// each send: an answer that keeps trickling in fails as one that never came.

#include "http/http_types.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace veltra {

class HttpTimers;

using HttpOutcome = std::variant<HttpResponse, HttpFailure>;

class HttpStage {
 public:
  virtual ~HttpStage() = default;
  // Runs before every send, replays and retries included.
  virtual void onRequest(HttpRequestOptions& options) { (void)options; }
  // Resolves the request (a response) or passes a failure on (the same or another one).
  virtual QCoro::Task<HttpOutcome> onError(HttpFailure failure);
};

struct HttpClientConfig {
  QString baseUrl;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds sendTimeout{10000};
  std::chrono::milliseconds receiveTimeout{10000};
  // From the send to the answer's last byte; the three time-outs together when unset.
  std::optional<std::chrono::milliseconds> deadline;
  bool acceptEveryStatus = false;             // otherwise a status outside 200-299 is a failure
  qint64 maxResponseBytes = 8 * 1024 * 1024;  // larger answers fail
  std::shared_ptr<HttpTimers> timers;         // the shared timers when empty

  std::chrono::milliseconds wholeDeadline() const {
    return deadline ? *deadline : connectTimeout + sendTimeout + receiveTimeout;
  }
};

class HttpClient : public QObject {
  Q_OBJECT

 public:
  explicit HttpClient(HttpClientConfig config, QObject* parent = nullptr);
  ~HttpClient() override;

  void addStage(std::shared_ptr<HttpStage> stage);
  void setBaseUrl(const QString& baseUrl) { config_.baseUrl = baseUrl; }
  QString baseUrl() const { return config_.baseUrl; }
  const HttpClientConfig& config() const { return config_; }

  // Options for a request at the current base address.
  HttpRequestOptions newRequest(const QByteArray& method, const QString& path,
                                std::optional<nlohmann::ordered_json> body = std::nullopt,
                                RequestExtra extra = {}) const;

  // Sends through every stage. Completes with the response or throws the HttpFailure that the
  // last stage passed on.
  QCoro::Task<HttpResponse> fetch(HttpRequestOptions options);

  // Drops every open connection; requests under way fail as cancelled.
  void closeForcibly();

  // Decodes an answer the way the transport does ("json" in the content type: JSON, else text).
  // Returns nothing for JSON that does not parse or nests too deeply.
  static std::optional<DecodedBody> decode(const QByteArray& bytes, const QString& contentType);

  // The client's timers (the shared ones unless the configuration names others).
  std::shared_ptr<HttpTimers> timers() const;

  struct Transfer;

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  QCoro::Task<HttpOutcome> transport(HttpRequestOptions options);
  QNetworkAccessManager* makeManager();
  void dropManager();
  Transfer* find(QNetworkReply* reply) const;
  void untrack(Transfer* transfer);
  void onFinished(QNetworkReply* reply);
  void finish(Transfer* transfer);
  void abortTransfer(Transfer& transfer);
  void abortAll();
  void toSending(Transfer& transfer);
  void toReceiving(Transfer& transfer);
  void expire(Transfer& transfer, qint64 now);
  // Makes the timer fire no later than `due` (milliseconds on clock_).
  void wakeBy(qint64 due);

  HttpClientConfig config_;
  std::vector<std::shared_ptr<HttpStage>> stages_;
  QNetworkAccessManager* nam_;
  // The requests under way. One timer serves all of them: it fires at the earliest time-out or
  // deadline and looks again; a request that changes phase or gets bytes moves only its own times.
  std::vector<Transfer*> transfers_;
  QBasicTimer timer_;
  qint64 timerDue_ = 0;
  QElapsedTimer clock_;
  std::optional<QSslConfiguration> sslConfig_;
  QList<QSslCertificate> sslConfigCas_;
};

}  // namespace veltra
