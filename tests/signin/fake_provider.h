#pragma once

// A loopback OAuth provider: the authorization page answers 302 to the callback address with a
// code and the request's state (or shows authPage when one is set); the token endpoint checks the
// PKCE verifier against the request's challenge, as Google does, answers JSON with an ID token
// that carries the request's nonce, and keeps the forms it got. "/seen/<name>" answers a small page and keeps
// the name, so a test sees what the browser reached.

#include <QCryptographicHash>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QUrl>
#include <QUrlQuery>

#include <QStringList>

#include <vector>

namespace veltra::test {

// The PKCE verifier a token form carried.
inline QString verifierOf(const QUrlQuery& form) {
  return form.queryItemValue("code_verifier", QUrl::FullyDecoded);
}

class FakeProvider {
 public:
  FakeProvider() {
    server_.route("/o/oauth2/v2/auth", [this](const QHttpServerRequest& request) {
      const QUrlQuery query(request.url());
      authQueries.push_back(query);
      if (!authPage.isEmpty()) return QHttpServerResponse("text/html", authPage);
      QUrl target(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
      QUrlQuery back;
      back.addQueryItem("code", code);
      back.addQueryItem("state", stateOverride.isNull() ? query.queryItemValue("state", QUrl::FullyDecoded)
                                                        : stateOverride);
      target.setQuery(back);
      QHttpServerResponse response(QHttpServerResponse::StatusCode::Found);
      response.setHeader("Location", target.toEncoded());
      return response;
    });
    server_.route("/oauth2/v4/token", [this](const QHttpServerRequest& request) {
      const QUrlQuery form(QString::fromLatin1(request.body()));
      tokenForms.push_back(form);
      tokenContentTypes.push_back(request.value("content-type"));
      const QUrlQuery asked = authQueries.empty() ? QUrlQuery() : authQueries.back();
      const QByteArray verifier = form.queryItemValue("code_verifier", QUrl::FullyDecoded).toLatin1();
      const QByteArray challenge =
          QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
      if (verifier.isEmpty() || asked.queryItemValue("code_challenge").toLatin1() != challenge) {
        return QHttpServerResponse("application/json", QByteArray(R"({"error":"invalid_grant"})"),
                                   QHttpServerResponse::StatusCode::BadRequest);
      }
      idToken = idTokenFor(asked.queryItemValue("nonce", QUrl::FullyDecoded));
      return QHttpServerResponse("application/json", "{\"id_token\":\"" + idToken.toLatin1() +
                                                         "\",\"access_token\":\"ACCESS-TOKEN-XYZ\"}");
    });
    server_.route("/loginCallback", [](const QHttpServerRequest&) {
      return QHttpServerResponse("text/html", QByteArray("<html>service page</html>"));
    });
    server_.route("/seen/<arg>", [this](const QString& name) {
      seen << name;
      return QHttpServerResponse("text/html", QByteArray("<html>seen</html>"));
    });
    server_.route("/download", [] {
      QHttpServerResponse response("application/octet-stream", QByteArray(4096, 'x'));
      response.setHeader("Content-Disposition", "attachment; filename=\"veltra-download-test.bin\"");
      return response;
    });
    port_ = server_.listen(QHostAddress::LocalHost, 0);
  }

  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

  // A JWT of the provider's form whose claims carry the nonce.
  static QString idTokenFor(const QString& nonce) {
    const auto b64 = [](const QByteArray& b) {
      return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    return QString::fromLatin1(b64(R"({"alg":"RS256"})") + '.' +
                               b64(R"({"sub":"ID-TOKEN-XYZ","nonce":")" + nonce.toLatin1() + R"("})") + '.' +
                               b64("signature"));
  }
  bool listening() const { return port_ != 0; }

  QString code = QStringLiteral("4/0AUTH-CODE");
  QString stateOverride;  // a forged state when set
  QByteArray authPage;    // shown instead of the redirect when set
  QStringList seen;
  QString idToken;  // the ID token of the last token answer
  std::vector<QUrlQuery> authQueries;
  std::vector<QUrlQuery> tokenForms;
  std::vector<QByteArray> tokenContentTypes;

 private:
  QHttpServer server_;
  quint16 port_ = 0;
};

}  // namespace veltra::test
