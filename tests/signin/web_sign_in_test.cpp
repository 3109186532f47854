/*
 * Tests WebSignIn through a fake web-view port and a local backend that serves the Google token
 * route. The fixture injects every dependency: the fake port, a recorder for sign-in calls, the
 * OAuth config, a data folder, a counter for dismissLoading, and a token time-out. A test opens a
 * window with signInWithGoogle or signInWithApple. It reads the state and nonce from the first URL
 * that window opened, then drives the window's navigate(). The return value of navigate() says
 * whether the window may load the URL, and a callback URL closes the window and goes on with the
 * sign-in. Unless a test sets tokenReply_, the backend's token answer echoes the current window's
 * nonce in an ID token.
 */
#include "fake_web_view.h"

#include "common/app_logger.h"
#include "ui/pages/login/web_sign_in.h"

#include "veltra/local_backend/local_backend.h"
#include "veltra/test/qt_async.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace veltra;
using veltra::localbackend::LocalBackend;
using veltra::localbackend::Reply;
using veltra::test::FakeWebViewPort;

namespace {

// Holds the four arguments WebSignIn passes to deps.signIn, in the same order.
struct SignInCall {
  QString account, password, email;
  bool google;
};

// Encodes base64url without '=' padding, the form each segment of an ID token takes.
QByteArray base64Url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// An ID token as the providers shape it: header, claims and signature, each base64url. The
// signature is the backend's to check; the client reads the nonce claim only.
QString idToken(const QJsonObject& claims) {
  // The header is fixed; only the claims segment changes between tokens.
  const QByteArray header = base64Url(R"({"alg":"RS256","typ":"JWT"})");
  const QByteArray payload = base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
  return QString::fromLatin1(header + '.' + payload + '.' + base64Url("signature"));
}
// iss and sub are fixed, so two calls with the same nonce give the same token text, which lets
// tests compare sign-in arguments with a rebuilt token.
QString idTokenWithNonce(const QString& nonce) {
  return idToken({{"iss", "https://accounts.example"}, {"sub", "1234"}, {"nonce", nonce}});
}

// FullyDecoded turns percent-escapes back into characters, so the values compare equal to the raw
// strings the tests build.
QString queryValue(const QUrl& url, const char* name) {
  return QUrlQuery(url).queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

class WebSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logDir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(logDir_.path());
    // A fresh backend origin; it becomes the token base below, so every token exchange lands here.
    provider_ = backend_.addHttpOrigin();
    // The token answer carries an ID token with the nonce of the window's request, as Google's
    // does, unless a test sets the answer itself.
    backend_.setHandler("POST", "/oauth2/v4/token", [this](const auto&) {
      // A token reply set by the test wins over the default answer.
      if (tokenReply_) return *tokenReply_;
      // The default answer reads the nonce from the most recent fake window, so it assumes a
      // window has opened before the exchange starts.
      const QString nonce = queryValue(port_->last().opened.at(0), "nonce");
      const QJsonObject answer{{"id_token", idTokenWithNonce(nonce)}, {"access_token", "ACCTOK"}};
      return Reply{200, QJsonDocument(answer).toJson(QJsonDocument::Compact)};
    });
    // Nothing serves this base. The fake window only records URLs, so only the token base is ever
    // requested over HTTP.
    config_.googleAuthBase = "https://accounts.example";
    config_.googleTokenBase = provider_.toString();
    config_.googleClientId = "gid";
    config_.googleClientSecret = "SECRET-xyz";
    config_.appleAuthBase = "https://apple.example";
    config_.appleServicesId = "aid";
    config_.webSite = "https://site.example";

    WebSignIn::Deps deps;
    deps.port = [this] { return port_; };
    // Records each sign-in instead of signing an account in; tests read calls_ to see what
    // WebSignIn handed over.
    deps.signIn = [this](const QString& a, const QString& p, const QString& e, bool g) {
      calls_.push_back({a, p, e, g});
    };
    deps.config = [this] { return config_; };
    // A fixed folder that the first test expects to reach the port's window config unchanged.
    deps.dataFolder = [] { return QStringLiteral("/data/webview"); };
    // Counts calls so the set-up failure test can tell a failed window from one never tried.
    deps.dismissLoading = [this] { ++dismissed_; };
    // A short time-out keeps failing exchanges from slowing the tests.
    deps.tokenTimeout = std::chrono::milliseconds(2000);
    signIn_ = std::make_unique<WebSignIn>(deps);
  }
  void TearDown() override {
    signIn_.reset();
    AppLogger::resetForTesting();
  }
  // Both readers use the authorization URL of the latest window, so call them only after a sign-in
  // has opened one.
  QString state() const { return queryValue(port_->last().opened.at(0), "state"); }
  QString nonce() const { return queryValue(port_->last().opened.at(0), "nonce"); }
  QString appLog() const {
    // The logger is flushed first so buffered lines are in the file. An unreadable file gives an
    // empty string.
    AppLogger::flush();
    QFile f(logDir_.filePath("app.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Runs the event loop for 20 ms so that queued closes and deletions happen before the next
  // check.
  void settle() { test::spinFor(std::chrono::milliseconds(20)); }

  // The callback is the configured web site plus "/loginCallback", the same redirect_uri the token
  // form carries.
  const QString cb_ = "https://site.example/loginCallback";
  QTemporaryDir logDir_;
  LocalBackend backend_;
  QUrl provider_;
  std::optional<Reply> tokenReply_;
  oauth::OAuthConfig config_;
  std::shared_ptr<FakeWebViewPort> port_ = std::make_shared<FakeWebViewPort>();
  std::vector<SignInCall> calls_;
  int dismissed_ = 0;
  // Declared last, so it is destroyed before the port, the backend and the recorded calls it
  // points at.
  std::unique_ptr<WebSignIn> signIn_;
};

}  // namespace

TEST_F(WebSignInTest, GoogleCallbackInQueryOrFragmentRunsTheExchangeAndSignsIn) {
  // Google's callback must be caught whether its parameters come after "?" or after "#".
  for (const QString separator : {"?", "#"}) {
    calls_.clear();
    // Clearing the journal makes at(0) below this iteration's token request.
    backend_.clearJournal();
    signIn_->signInWithGoogle();
    ASSERT_TRUE(signIn_->windowOpen());
    auto& window = port_->last();
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_TRUE(window.opened[0].toString().startsWith("https://accounts.example/o/oauth2/v2/auth?"));
    EXPECT_EQ(port_->configs.back().userDataFolder, "/data/webview");
    EXPECT_EQ(port_->configs.back().width, 1280);
    EXPECT_EQ(port_->configs.back().titleBarHeight, 40);

    // A provider page is allowed: navigate returns true and the window stays open.
    EXPECT_TRUE(window.navigate("https://accounts.example/signin/consent?x=1"));
    EXPECT_FALSE(window.closed);
    // The callback with the right state is refused as a page load (false). The window closes and
    // the code exchange starts.
    EXPECT_FALSE(window.navigate(cb_ + separator + "code=CODE-123&state=" + state()));
    EXPECT_TRUE(window.closed);

    // The sign-in comes only after the asynchronous token exchange, so the test has to wait for
    // it.
    ASSERT_TRUE(test::spinUntil([&] { return !calls_.empty(); }));
    EXPECT_EQ(calls_[0].account, idTokenWithNonce(nonce()));
    EXPECT_EQ(calls_[0].password, "ACCTOK");
    // The suffix "@Veltra" is 7 characters, so 17 in all leaves a 10-character generated local
    // part.
    EXPECT_EQ(calls_[0].email.size(), 17);
    EXPECT_TRUE(calls_[0].email.endsWith("@Veltra"));
    EXPECT_TRUE(calls_[0].google);
    const auto form = QUrlQuery(QString::fromLatin1(backend_.requests("/oauth2/v4/token").at(0).body));
    EXPECT_EQ(form.queryItemValue("code", QUrl::FullyDecoded), "CODE-123");
    settle();
    EXPECT_FALSE(signIn_->windowOpen());
  }
  // Cleared before each window and after each sign-in.
  EXPECT_EQ(port_->cleared.size(), 4);
  // Neither the code, the tokens nor the secret reach the application log.
  const QString log = appLog();
  for (const QString& secret : {QStringLiteral("CODE-123"), idTokenWithNonce(nonce()),
                                QStringLiteral("ACCTOK"), QStringLiteral("SECRET-xyz"), nonce()})
    EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
}

// Every case lacks the exact state: Google with no state, a forged one or an empty one; Apple with
// none, a wrong one, or the kept state with an extra "x".
TEST_F(WebSignInTest, ARedirectWithoutTheRequestsStateClosesTheWindowAndSignsNobodyIn) {
  struct Case {
    bool google;
    QString tail;  // after the callback address; "@" stands for the kept state
  };
  const std::vector<Case> cases{{true, "?code=C"},          {true, "?code=C&state=forged"},
                                {true, "#code=C&state="},   {false, "#code=C&id_token=T"},
                                {false, "#code=C&state=x"}, {false, "#state=@x&code=C"}};
  for (const auto& c : cases) {
    // The window of the previous case has closed, so each case opens a new one.
    c.google ? signIn_->signInWithGoogle() : signIn_->signInWithApple();
    auto& window = port_->last();
    QString tail = c.tail;
    // "@" becomes the real state, so "@x" tests a state that only starts with the right value.
    tail.replace("@", state());
    EXPECT_FALSE(window.navigate(cb_ + tail)) << tail.toStdString();
    EXPECT_TRUE(window.closed);
    settle();
    EXPECT_FALSE(signIn_->windowOpen());
  }
  settle();
  EXPECT_TRUE(calls_.empty());
  // No case gets as far as a token request.
  EXPECT_EQ(backend_.count("/oauth2/v4/token"), 0);
}

// Apple's code is not exchanged here. The fragment's code becomes the account and its id_token the
// password, so calls_ is checked right after navigate without waiting.
TEST_F(WebSignInTest, AppleNeedsTheFragmentAndHandsCodeAndIdTokenOver) {
  signIn_->signInWithApple();
  auto& window = port_->last();
  const QUrl opened = window.opened.at(0);
  EXPECT_EQ(QUrlQuery(opened).queryItemValue("response_mode"), "fragment");
  // The session is cleared once before the window opens.
  EXPECT_EQ(port_->cleared.size(), 1);

  // Without "#" the service's page loads and nothing starts.
  EXPECT_TRUE(window.navigate(cb_ + "?code=C&state=" + state()));
  EXPECT_FALSE(window.closed);
  const QString appleId = idTokenWithNonce(nonce());
  EXPECT_FALSE(window.navigate(cb_ + "#code=APPLECODE&id_token=" + appleId + "&state=" + state()));
  EXPECT_TRUE(window.closed);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].account, "APPLECODE");
  EXPECT_EQ(calls_[0].password, appleId);
  EXPECT_FALSE(calls_[0].google);
  settle();
  EXPECT_EQ(port_->cleared.size(), 2);  // Apple's session is cleared as well

  // A redirect without an ID token (the user cancelled) has no nonce to check: nobody signs in.
  signIn_->signInWithApple();
  // The error redirect is still caught as the callback, so the window closes, but nothing is
  // handed over.
  EXPECT_FALSE(port_->last().navigate(cb_ + "#error=user_cancelled_authorize&state=" + state()));
  EXPECT_TRUE(port_->last().closed);
  settle();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(backend_.count("/oauth2/v4/token"), 0);
}

// While a window is open, any later tap, Google or Apple, raises it instead of opening another, so
// two extra taps give raised == 2.
TEST_F(WebSignInTest, OneWindowAtATimeASecondTapBringsItForward) {
  signIn_->signInWithGoogle();
  signIn_->signInWithGoogle();
  signIn_->signInWithApple();
  ASSERT_EQ(port_->windows.size(), 1u);
  EXPECT_EQ(port_->last().raised, 2);

  // Closed by hand: the attempt ends with nothing else, and the next tap opens a new window.
  port_->last().close();
  settle();
  EXPECT_FALSE(signIn_->windowOpen());
  EXPECT_TRUE(calls_.empty());
  signIn_->signInWithApple();
  EXPECT_EQ(port_->windows.size(), 2u);
}

TEST_F(WebSignInTest, NoWebViewOrAFailedSetUpDoesNothingVisible) {
  // With no web view available, both taps return before creating anything, and dismissLoading is
  // not called.
  port_->available = false;
  signIn_->signInWithGoogle();
  signIn_->signInWithApple();
  EXPECT_TRUE(port_->windows.empty());
  EXPECT_EQ(dismissed_, 0);

  port_->available = true;
  // A failed window creation ends the attempt, calls dismissLoading once, and writes the logged
  // line checked below.
  port_->failCreate = true;
  signIn_->signInWithGoogle();
  EXPECT_FALSE(signIn_->windowOpen());
  EXPECT_EQ(dismissed_, 1);
  EXPECT_TRUE(appLog().contains("sign err2: no display"));

  port_->failCreate = false;
  // A failed session clear also ends the attempt before any sign-in, and dismissLoading is called
  // a second time.
  port_->failClear = true;
  signIn_->signInWithApple();
  EXPECT_FALSE(signIn_->windowOpen());
  EXPECT_EQ(dismissed_, 2);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WebSignInTest, AFailedTokenExchangeOrARedirectWithoutACodeSignsNobodyIn) {
  // Each failed exchange emits tokenExchangeFailed once; the waits below count on that.
  QSignalSpy failed(signIn_.get(), &WebSignIn::tokenExchangeFailed);
  // A body that is not JSON ends the exchange without a sign-in.
  tokenReply_ = Reply{200, "<html>not json</html>", "text/html"};
  signIn_->signInWithGoogle();
  port_->last().navigate(cb_ + "?code=C&state=" + state());
  ASSERT_TRUE(test::spinUntil([&] { return failed.count() == 1; }));
  EXPECT_TRUE(calls_.empty());

  // The user refused consent: the redirect has an error and no code, so nothing is exchanged.
  signIn_->signInWithGoogle();
  EXPECT_FALSE(port_->last().navigate(cb_ + "?error=access_denied&state=" + state()));
  EXPECT_TRUE(port_->last().closed);
  settle();
  // Still 1: the consent refusal below adds no token request to the first one.
  EXPECT_EQ(backend_.count("/oauth2/v4/token"), 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(signIn_->windowOpen());

  // An OAuth error answer has no ID token, so no nonce to check: nobody signs in.
  tokenReply_ = Reply{400, R"({"error":"invalid_grant"})"};
  signIn_->signInWithGoogle();
  port_->last().navigate(cb_ + "#code=EXPIRED&state=" + state());
  ASSERT_TRUE(test::spinUntil([&] { return failed.count() == 2; }));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(backend_.count("/oauth2/v4/token"), 2);
}

// The token route hangs, so the exchange is still waiting when WebSignIn is destroyed.
TEST_F(WebSignInTest, APageGoneDuringTheTokenExchangeIsNotTouched) {
  localbackend::RouteScript hang;
  hang.action = localbackend::RouteScript::Action::Hang;
  backend_.script("POST", "/oauth2/v4/token", hang);
  signIn_->signInWithGoogle();
  EXPECT_FALSE(port_->last().navigate(cb_ + "?code=C&state=" + state()));
  ASSERT_TRUE(test::spinUntil([&] { return backend_.count("/oauth2/v4/token") == 1; }));
  // calls_ lives on in the fixture, so a late sign-in would still show up in it.
  signIn_.reset();  // the sign-in page went while the provider was still answering
  // The hang script is removed and the event loop runs for 100 ms, so anything the pending
  // exchange would still do happens before the check.
  backend_.clearScripts();
  test::spinFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(calls_.empty());
}

// Scheme and host compare without case, as the uppercase row shows. A different port, a longer
// host, a provider URL inside a query, or the callback over http are each refused. about:blank is
// allowed in both windows.
TEST_F(WebSignInTest, TheWindowGoesOnlyToTheProvidersHttpsPagesAndTheCallback) {
  struct Case {
    QString url;
    bool google;  // allowed in Google's window
    bool apple;   // allowed in Apple's window
  };
  const std::vector<Case> cases{
      {"https://accounts.example/signin/v2/identifier?flow=x", true, false},
      {"HTTPS://Accounts.Example/o/oauth2/v2/auth", true, false},
      {"https://accounts.google.com/signin/oauth/consent", true, false},
      {"https://accounts.youtube.com/accounts/SetSID", true, false},
      {"https://apple.example/auth/authorize", false, true},
      {"https://idmsa.apple.com/appleauth/auth/authorize/signin", false, true},
      {"https://appleid.apple.com/auth/authorize", false, true},
      {"about:blank", true, true},
      {"http://accounts.example/signin", false, false},        // not https
      {"https://accounts.example:8443/signin", false, false},  // another port
      {"https://accounts.example.evil.test/signin", false, false},
      {"https://evil.test/?next=https://accounts.example/", false, false},
      {"https://site.example/", false, false},  // the web site, not the callback
      {"http://site.example/loginCallback?code=C", false, false},
      {"veltra-made-up://open?x=1", false, false},
      {"mailto:someone@example.com", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,<b>hi</b>", false, false},
      {"ftp://accounts.example/", false, false},
      {"ms-settings:network", false, false},
      {"", false, false},
  };
  // The same table runs against a Google window, then an Apple window.
  for (const bool google : {true, false}) {
    google ? signIn_->signInWithGoogle() : signIn_->signInWithApple();
    auto& window = port_->last();
    for (const Case& c : cases) {
      EXPECT_EQ(window.navigate(c.url), google ? c.google : c.apple)
          << (google ? "google: " : "apple: ") << c.url.toStdString();
    }
    // No row was the callback, so the window stays open; closing it by hand ends the attempt
    // without a sign-in.
    EXPECT_FALSE(window.closed);
    window.close();
    settle();
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WebSignInTest, GooglePkceS256TheTokenRequestCarriesTheVerifierOfTheChallenge) {
  QStringList verifiers;
  for (int attempt = 0; attempt < 2; ++attempt) {
    signIn_->signInWithGoogle();
    const QUrl opened = port_->last().opened.at(0);
    EXPECT_EQ(queryValue(opened, "code_challenge_method"), "S256");
    const QString challenge = queryValue(opened, "code_challenge");
    // A SHA-256 digest is 32 bytes, and base64url without padding turns 32 bytes into 43
    // characters.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(challenge).hasMatch())
        << challenge.toStdString();
    EXPECT_FALSE(port_->last().navigate(cb_ + "?code=C&state=" + state()));
    ASSERT_TRUE(test::spinUntil([&] { return backend_.count("/oauth2/v4/token") == attempt + 1; }));
    const auto form = QUrlQuery(QString::fromLatin1(backend_.requests("/oauth2/v4/token").at(attempt).body));
    const QString verifier = form.queryItemValue("code_verifier", QUrl::FullyDecoded);
    // RFC 7636: 43 to 128 unreserved characters; the challenge is its SHA-256, base64url.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9._~-]{43,128}$").match(verifier).hasMatch())
        << verifier.toStdString();
    // The challenge must equal base64url(SHA-256(verifier)), recomputed here from the verifier the
    // token form carried.
    EXPECT_EQ(QString::fromLatin1(
                  base64Url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256))),
              challenge);
    EXPECT_NE(verifier, challenge);
    verifiers << verifier;
    ASSERT_TRUE(test::spinUntil([&] { return calls_.size() == static_cast<std::size_t>(attempt + 1); }));
    settle();
  }
  // Each attempt makes its own verifier.
  EXPECT_NE(verifiers[0], verifiers[1]);
  // Apple's request has no PKCE (its code goes to the backend), but both carry a fresh nonce.
  signIn_->signInWithApple();
  // Apple's authorization URL carries no PKCE challenge.
  EXPECT_TRUE(queryValue(port_->last().opened.at(0), "code_challenge").isEmpty());
  const QString appleNonce = nonce();
  // The nonce has the same shape as the challenge: 43 base64url characters.
  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(appleNonce).hasMatch())
      << appleNonce.toStdString();
  // State and nonce are separate values.
  EXPECT_NE(appleNonce, state());
  const QString log = appLog();
  for (const QString& v : verifiers) EXPECT_FALSE(log.contains(v));
}

// The nonce claim must equal the request's nonce exactly. A mismatch, a missing or non-text claim,
// or a token that does not decode into a JSON payload stops the sign-in, for Google and for Apple
// alike.
TEST_F(WebSignInTest, AnIdTokenWithoutTheRequestsNonceSignsNobodyIn) {
  struct Case {
    const char* name;
    std::function<QString(const QString& nonce)> token;
    bool signsIn;
  };
  const std::vector<Case> cases{
      {"the request's nonce", [](const QString& n) { return idTokenWithNonce(n); }, true},
      {"another nonce", [](const QString&) { return idTokenWithNonce("replayed-nonce"); }, false},
      {"no nonce claim",
       [](const QString&) {
         return idToken({{"sub", "1"}});
       },
       false},
      {"nonce not a text",
       [](const QString&) {
         return idToken({{"nonce", 5}});
       },
       false},
      {"nonce with a tail", [](const QString& n) { return idTokenWithNonce(n + "x"); }, false},
      {"not a token", [](const QString&) { return QStringLiteral("IDTOK"); }, false},
      {"claims not base64url", [](const QString&) { return QStringLiteral("e30.@@@.sig"); }, false},
      {"claims not JSON",
       [](const QString&) { return QString::fromLatin1("e30." + base64Url("nonce") + ".s"); }, false},
      {"empty", [](const QString&) { return QString(); }, false},
  };
  for (const bool google : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(google ? "google: " : "apple: ") + c.name);
      calls_.clear();
      google ? signIn_->signInWithGoogle() : signIn_->signInWithApple();
      // Each token is built from the nonce of the window just opened.
      const QString token = c.token(nonce());
      if (google) {
        const QJsonObject answer{{"id_token", token}, {"access_token", "ACCTOK"}};
        // The test's reply replaces the default answer, so the exchange returns this exact token.
        tokenReply_ = Reply{200, QJsonDocument(answer).toJson(QJsonDocument::Compact)};
        QSignalSpy failed(signIn_.get(), &WebSignIn::tokenExchangeFailed);
        EXPECT_FALSE(port_->last().navigate(cb_ + "?code=C&state=" + state()));
        // Either a sign-in or a failure signal ends the Google case.
        ASSERT_TRUE(test::spinUntil([&] { return !calls_.empty() || failed.count() > 0; }));
      } else {
        const QString tail =
            "#code=AC&id_token=" + QString::fromLatin1(QUrl::toPercentEncoding(token)) + "&state=";
        EXPECT_FALSE(port_->last().navigate(cb_ + tail + state()));
      }
      settle();
      ASSERT_EQ(calls_.size(), c.signsIn ? 1u : 0u);
      if (c.signsIn) {
        // Google hands the ID token over as the account, while Apple hands it over as the
        // password.
        EXPECT_EQ(google ? calls_[0].account : calls_[0].password, token);
      }
      EXPECT_FALSE(signIn_->windowOpen());
    }
  }
}
