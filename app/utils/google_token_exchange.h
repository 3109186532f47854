#pragma once

// Google's authorization-code exchange, on a network manager of its own: no bearer token, no
// device header, no endpoint failover. The form holds the client secret and the code, so
// neither the body nor the answer is ever logged.

#include "utils/oauth_sign_in.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <stdexcept>

class QNetworkAccessManager;

namespace veltra::oauth {

struct GoogleTokens {
  QString idToken;      // "id_token", empty when absent
  QString accessToken;  // "access_token", empty when absent
};

// A failed exchange; the text names the failure, never the form or the answer.
class TokenExchangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GoogleTokenExchange : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kMaxAnswerBytes = 256 * 1024;

  explicit GoogleTokenExchange(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                               QObject* parent = nullptr);
  ~GoogleTokenExchange() override;

  // POSTs the token form and reads the answer's body as JSON whatever the HTTP status. Throws
  // TokenExchangeError on a transport failure, a time-out, an oversized answer or a body that
  // is not a JSON object.
  QCoro::Task<GoogleTokens> exchange(OAuthConfig config, QString code, QString codeVerifier);

  // Reads the two tokens from an answer body; throws TokenExchangeError when it is not a JSON object.
  static GoogleTokens parseAnswer(const QByteArray& body);

 private:
  std::chrono::milliseconds timeout_;
  QNetworkAccessManager* nam_;
};

}  // namespace veltra::oauth
