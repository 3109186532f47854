/*
 * Exchanges an OAuth authorization code for tokens by POSTing a form-encoded body through a
 * private QNetworkAccessManager and parsing the JSON answer. exchange builds the request, adds the
 * configured extra CA certificates for https, and caps the download size while the answer arrives.
 * After the reply finishes, it sorts each failure into a TokenExchangeError. parseAnswer is the
 * last step and can also be called on its own.
 */
#include "utils/google_token_exchange.h"

#include "common/app_settings.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

#include <QCoro/QCoroNetworkReply>

#include <nlohmann/json.hpp>

#include "veltra/bounded/bounded_json.h"

#include <memory>

namespace veltra::oauth {

GoogleTokenExchange::GoogleTokenExchange(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), timeout_(timeout), nam_(new QNetworkAccessManager(this)) {}

GoogleTokenExchange::~GoogleTokenExchange() = default;

GoogleTokens GoogleTokenExchange::parseAnswer(const QByteArray& body) {
  const auto parsed =
      veltra::bounded::parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!parsed || !parsed->is_object()) throw TokenExchangeError("the token answer is not a JSON object");
  const nlohmann::json& doc = *parsed;
  const auto text = [&doc](const char* key) {
    const auto it = doc.find(key);
    // A missing key or a non-string value yields an empty QString instead of throwing.
    return it != doc.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
  };
  return GoogleTokens{text("id_token"), text("access_token")};
}

QCoro::Task<GoogleTokens> GoogleTokenExchange::exchange(OAuthConfig config, QString code,
                                                        QString codeVerifier) {
  QNetworkRequest request(googleTokenUrl(config));
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QByteArrayLiteral("application/x-www-form-urlencoded"));
  request.setTransferTimeout(static_cast<int>(timeout_.count()));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  const auto& extraCas = AppSettings::current().extraCaCertificates;
  if (!extraCas.isEmpty() && request.url().scheme() == QLatin1String("https")) {
    // The extra CAs are added to the default configuration's list rather than replacing it.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(extraCas);
    request.setSslConfiguration(ssl);
  }
  QNetworkReply* reply = nam_->post(request, encodeForm(googleTokenForm(config, code, codeVerifier)));
  // The QPointer becomes null if the reply is destroyed during the await; that is checked before
  // reply is touched again.
  QPointer<QNetworkReply> guard(reply);
  auto tooLarge = std::make_shared<bool>(false);
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64) {
    // Aborting on the first progress report beyond 256 KiB stops the download early. The shared
    // flag lets the code after the await tell this abort apart from other cancellations.
    if (received > kMaxAnswerBytes) {
      *tooLarge = true;
      reply->abort();
    }
  });

  co_await reply;

  if (guard.isNull()) throw TokenExchangeError("the token request was cancelled");
  // deleteLater frees the reply only after control returns to the event loop, and the rest of this
  // coroutine reads from it without suspending again.
  reply->deleteLater();
  if (*tooLarge) throw TokenExchangeError("the token answer is too large");
  const QNetworkReply::NetworkError error = reply->error();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // An HTTP error status still carries the provider's JSON answer; only transport failures end here.
  if (status == 0) {
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
      throw TokenExchangeError("the token request timed out or was cancelled");
    throw TokenExchangeError("the token request failed: " + reply->errorString().toStdString());
  }
  // Not followed, and not the provider's answer: a redirect's body is whatever its sender chose.
  if (status >= 300 && status <= 399) throw TokenExchangeError("the token request was redirected");
  const QByteArray body = reply->readAll();
  // The limit is checked again on the complete body, whether or not the progress handler fired.
  if (body.size() > kMaxAnswerBytes) throw TokenExchangeError("the token answer is too large");
  co_return parseAnswer(body);
}

}  // namespace veltra::oauth
