/*
 * Drives the Google authorization-code exchange against a local HTTP backend that stands in for
 * the token endpoint. Each test scripts how the backend answers POST /oauth2/v4/token, then runs
 * one exchange to its end with a fixed code and verifier. It then checks the tokens returned, the
 * TokenExchangeError thrown, or the request the backend recorded. Together the tests cover the
 * form and its field order, the headers left out, JSON read whatever the status, redirects
 * refused, and transport failures whose message carries no secret.
 */
#include "utils/google_token_exchange.h"

#include "veltra/local_backend/local_backend.h"
#include "veltra/test/qt_async.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace veltra;
using namespace veltra::oauth;
using veltra::localbackend::LocalBackend;
using veltra::localbackend::Reply;
using veltra::localbackend::RouteScript;

namespace {

class TokenExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config's token base is this origin, so each exchange posts to the local backend and
    // never reaches a real provider.
    origin_ = backend_.addHttpOrigin();
    config_.googleTokenBase = origin_.toString();
    config_.googleClientId = "gid";
    config_.googleClientSecret = "the-secret";
    config_.webSite = "https://site.example";
  }
  // The lambda captures status, body and type by value, so the reply is still valid when the
  // backend calls it after answer() returns.
  void answer(int status, QByteArray body, QByteArray type = "application/json") {
    backend_.setHandler("POST", "/oauth2/v4/token", [=](const auto&) { return Reply{status, body, type}; });
  }
  // Each call builds a fresh exchange with the given time-out and waits for the task through
  // test::runTask, so a failed exchange reaches the caller as a thrown TokenExchangeError.
  GoogleTokens run(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    GoogleTokenExchange exchange(timeout);
    return test::runTask(exchange.exchange(config_, "auth-code/1", "verifier/1"));
  }

  LocalBackend backend_;
  QUrl origin_;
  OAuthConfig config_;
};

}  // namespace

TEST_F(TokenExchangeTest, PostsTheFormInOrderWithoutBackendHeaders) {
  answer(200, R"({"id_token":"ID.TOKEN","access_token":"ACCESS","expires_in":3599})");
  const GoogleTokens tokens = run();
  EXPECT_EQ(tokens.idToken, "ID.TOKEN");
  EXPECT_EQ(tokens.accessToken, "ACCESS");

  // Exactly one request: the exchange posts once and does not retry.
  ASSERT_EQ(backend_.count("/oauth2/v4/token"), 1);
  const auto request = backend_.requests("/oauth2/v4/token").first();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("content-type").value_or(""), "application/x-www-form-urlencoded");
  // Neither an authorization nor a device header may go with the form.
  EXPECT_FALSE(request.header("authorization").has_value());
  EXPECT_FALSE(request.header("device").has_value());
  // queryItems keeps the order of the body, so the comparison below checks the field order as well
  // as the values.
  const auto fields = QUrlQuery(QString::fromLatin1(request.body)).queryItems(QUrl::FullyDecoded);
  const QList<QPair<QString, QString>> expected{{"client_id", "gid"},
                                                {"redirect_uri", "https://site.example/loginCallback"},
                                                {"grant_type", "authorization_code"},
                                                {"code", "auth-code/1"},
                                                {"client_secret", "the-secret"},
                                                {"code_verifier", "verifier/1"}};
  EXPECT_EQ(fields, expected);
}

// The HTTP status is not checked. A JSON object gives its text fields and empty strings for
// missing or non-text ones. Anything that is not a JSON object throws.
TEST_F(TokenExchangeTest, AnswersAreReadAsJsonWhateverTheStatus) {
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    QByteArray type;
    bool throws;
    QString id, access;
  };
  const std::vector<Case> cases{
      {"oauth error answer", 400, R"({"error":"invalid_grant"})", "application/json", false, "", ""},
      {"only an access token", 200, R"({"access_token":"A"})", "application/json", false, "", "A"},
      {"tokens that are not texts", 200, R"({"id_token":5,"access_token":null})", "application/json", false,
       "", ""},
      {"json sent as text", 200, R"({"id_token":"I"})", "text/plain", false, "I", ""},
      {"not json", 200, "<html>oops</html>", "text/html", true, "", ""},
      {"json array", 200, "[1,2]", "application/json", true, "", ""},
      {"empty body", 502, "", "text/plain", true, "", ""},
  };
  for (const auto& c : cases) {
    // Each case sets its own answer before it runs, so no case sees the reply of the one before.
    answer(c.status, c.body, c.type);
    if (c.throws) {
      EXPECT_THROW(run(), TokenExchangeError) << c.name;
    } else {
      const GoogleTokens t = run();
      EXPECT_EQ(t.idToken, c.id) << c.name;
      EXPECT_EQ(t.accessToken, c.access) << c.name;
    }
  }
}

// The form holds the code and the client secret: a redirect is neither followed nor taken as the
// provider's answer, whatever its body says.
TEST_F(TokenExchangeTest, RedirectIsNeitherFollowedNorTakenAsTheAnswer) {
  LocalBackend elsewhere;
  const QUrl other = elsewhere.addHttpOrigin();
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Each status gets its own script; clearing first keeps an earlier status's script from
    // answering.
    backend_.clearScripts();
    RouteScript redirect;
    redirect.status = status;
    redirect.body = R"({"id_token":"forged-id","access_token":"forged-access"})";
    // The Location header points at a second backend, and that backend's journal must stay empty
    // below, which shows the redirect was not followed.
    redirect.headers = {{"Location", other.toString().toUtf8() + "/oauth2/v4/token"}};
    backend_.script("POST", "/oauth2/v4/token", redirect);
    EXPECT_THROW(run(), TokenExchangeError);
  }
  EXPECT_TRUE(elsewhere.journal().isEmpty());
}

TEST_F(TokenExchangeTest, TransportFailuresEndTheExchangeWithAnErrorThatHoldsNoSecret) {
  // A provider that never answers is cut off by the time-out.
  RouteScript hang;
  // A hanging route never replies, so only the 300 ms time-out passed to run() can end the
  // exchange.
  hang.action = RouteScript::Action::Hang;
  backend_.script("POST", "/oauth2/v4/token", hang);
  try {
    run(std::chrono::milliseconds(300));
    ADD_FAILURE() << "a hang must fail";
  } catch (const TokenExchangeError& e) {
    // The error text may hold neither the client secret nor the authorization code.
    EXPECT_EQ(std::string(e.what()).find("the-secret"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("auth-code"), std::string::npos);
  }
  // The hang script is removed so that the oversized answer below is served.
  backend_.clearScripts();

  // An answer larger than the bound.
  answer(200, "{\"id_token\":\"" + QByteArray(GoogleTokenExchange::kMaxAnswerBytes + 10, 'x') + "\"}");
  EXPECT_THROW(run(), TokenExchangeError);

  // Nobody listening.
  backend_.closeOrigin(static_cast<quint16>(origin_.port()));
  EXPECT_THROW(run(), TokenExchangeError);
}
