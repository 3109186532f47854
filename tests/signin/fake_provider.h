#pragma once

// A loopback OAuth provider: the authorization page answers 302 to the callback address with a
// code and the request's state; the token endpoint answers JSON and keeps the forms it got.

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QUrl>
#include <QUrlQuery>

#include <vector>

namespace veltra::test {

class FakeProvider {
 public:
  FakeProvider() {
    server_.route("/o/oauth2/v2/auth", [this](const QHttpServerRequest& request) {
      const QUrlQuery query(request.url());
      authQueries.push_back(query);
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
      tokenForms.push_back(QUrlQuery(QString::fromLatin1(request.body())));
      tokenContentTypes.push_back(request.value("content-type"));
      return QHttpServerResponse("application/json", tokenAnswer);
    });
    server_.route("/loginCallback", [](const QHttpServerRequest&) {
      return QHttpServerResponse("text/html", QByteArray("<html>service page</html>"));
    });
    port_ = server_.listen(QHostAddress::LocalHost, 0);
  }

  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  bool listening() const { return port_ != 0; }

  QString code = QStringLiteral("4/0AUTH-CODE");
  QString stateOverride;  // a forged state when set
  QByteArray tokenAnswer = R"({"id_token":"ID-TOKEN-XYZ","access_token":"ACCESS-TOKEN-XYZ"})";
  std::vector<QUrlQuery> authQueries;
  std::vector<QUrlQuery> tokenForms;
  std::vector<QByteArray> tokenContentTypes;

 private:
  QHttpServer server_;
  quint16 port_ = 0;
};

}  // namespace veltra::test
