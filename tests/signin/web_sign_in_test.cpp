#include "fake_web_view.h"

#include "common/app_logger.h"
#include "ui/pages/login/web_sign_in.h"

#include "veltra/local_backend/local_backend.h"
#include "veltra/test/qt_async.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace veltra;
using veltra::localbackend::LocalBackend;
using veltra::localbackend::Reply;
using veltra::test::FakeWebViewPort;

namespace {

struct SignInCall {
  QString account, password, email;
  bool google;
};

class WebSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logDir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(logDir_.path());
    provider_ = backend_.addHttpOrigin();
    backend_.setHandler("POST", "/oauth2/v4/token", [this](const auto&) { return tokenReply_; });
    config_.googleAuthBase = "https://accounts.example";
    config_.googleTokenBase = provider_.toString();
    config_.googleClientId = "gid";
    config_.googleClientSecret = "SECRET-xyz";
    config_.appleAuthBase = "https://apple.example";
    config_.appleServicesId = "aid";
    config_.webSite = "https://site.example";

    WebSignIn::Deps deps;
    deps.port = [this] { return port_; };
    deps.signIn = [this](const QString& a, const QString& p, const QString& e, bool g) {
      calls_.push_back({a, p, e, g});
    };
    deps.config = [this] { return config_; };
    deps.dataFolder = [] { return QStringLiteral("/data/webview"); };
    deps.dismissLoading = [this] { ++dismissed_; };
    deps.tokenTimeout = std::chrono::milliseconds(2000);
    signIn_ = std::make_unique<WebSignIn>(deps);
  }
  void TearDown() override {
    signIn_.reset();
    AppLogger::resetForTesting();
  }
  QString state() const {
    return QUrlQuery(port_->last().opened.at(0)).queryItemValue("state", QUrl::FullyDecoded);
  }
  QString appLog() const {
    AppLogger::flush();
    QFile f(logDir_.filePath("app.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  void settle() { test::spinFor(std::chrono::milliseconds(20)); }

  const QString cb_ = "https://site.example/loginCallback";
  QTemporaryDir logDir_;
  LocalBackend backend_;
  QUrl provider_;
  Reply tokenReply_{200, R"({"id_token":"IDTOK","access_token":"ACCTOK"})"};
  oauth::OAuthConfig config_;
  std::shared_ptr<FakeWebViewPort> port_ = std::make_shared<FakeWebViewPort>();
  std::vector<SignInCall> calls_;
  int dismissed_ = 0;
  std::unique_ptr<WebSignIn> signIn_;
};

}  // namespace

TEST_F(WebSignInTest, GoogleCallbackInQueryOrFragmentRunsTheExchangeAndSignsIn) {
  for (const QString separator : {"?", "#"}) {
    calls_.clear();
    backend_.clearJournal();
    signIn_->signInWithGoogle();
    ASSERT_TRUE(signIn_->windowOpen());
    auto& window = port_->last();
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_TRUE(window.opened[0].toString().startsWith("https://accounts.example/o/oauth2/v2/auth?"));
    EXPECT_EQ(port_->configs.back().userDataFolder, "/data/webview");
    EXPECT_EQ(port_->configs.back().width, 1280);
    EXPECT_EQ(port_->configs.back().titleBarHeight, 40);

    EXPECT_TRUE(window.navigate("https://accounts.example/signin/consent?x=1"));
    EXPECT_FALSE(window.closed);
    EXPECT_FALSE(window.navigate(cb_ + separator + "code=CODE-123&state=" + state()));
    EXPECT_TRUE(window.closed);

    ASSERT_TRUE(test::spinUntil([&] { return !calls_.empty(); }));
    EXPECT_EQ(calls_[0].account, "IDTOK");
    EXPECT_EQ(calls_[0].password, "ACCTOK");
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
  for (const char* secret : {"CODE-123", "IDTOK", "ACCTOK", "SECRET-xyz"}) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(WebSignInTest, ARedirectWithoutTheRequestsStateClosesTheWindowAndSignsNobodyIn) {
  struct Case {
    bool google;
    QString tail;  // after the callback address; "@" stands for the kept state
  };
  const std::vector<Case> cases{{true, "?code=C"},          {true, "?code=C&state=forged"},
                                {true, "#code=C&state="},   {false, "#code=C&id_token=T"},
                                {false, "#code=C&state=x"}, {false, "#state=@x&code=C"}};
  for (const auto& c : cases) {
    c.google ? signIn_->signInWithGoogle() : signIn_->signInWithApple();
    auto& window = port_->last();
    QString tail = c.tail;
    tail.replace("@", state());
    EXPECT_FALSE(window.navigate(cb_ + tail)) << tail.toStdString();
    EXPECT_TRUE(window.closed);
    settle();
    EXPECT_FALSE(signIn_->windowOpen());
  }
  settle();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(backend_.count("/oauth2/v4/token"), 0);
}

TEST_F(WebSignInTest, AppleNeedsTheFragmentAndHandsCodeAndIdTokenOver) {
  signIn_->signInWithApple();
  auto& window = port_->last();
  const QUrl opened = window.opened.at(0);
  EXPECT_EQ(QUrlQuery(opened).queryItemValue("response_mode"), "fragment");
  EXPECT_EQ(port_->cleared.size(), 1);

  // Without "#" the service's page loads and nothing starts.
  EXPECT_TRUE(window.navigate(cb_ + "?code=C&state=" + state()));
  EXPECT_FALSE(window.closed);
  EXPECT_FALSE(window.navigate(cb_ + "#code=APPLECODE&id_token=APPLEID&state=" + state()));
  EXPECT_TRUE(window.closed);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].account, "APPLECODE");
  EXPECT_EQ(calls_[0].password, "APPLEID");
  EXPECT_FALSE(calls_[0].google);
  settle();
  EXPECT_EQ(port_->cleared.size(), 2);  // Apple's session is cleared as well

  // A redirect without code or ID token still goes to the backend with empty texts.
  signIn_->signInWithApple();
  EXPECT_FALSE(port_->last().navigate(cb_ + "#state=" + state()));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].account, "");
  EXPECT_EQ(calls_[1].password, "");
  EXPECT_EQ(backend_.count("/oauth2/v4/token"), 0);
}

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
  port_->available = false;
  signIn_->signInWithGoogle();
  signIn_->signInWithApple();
  EXPECT_TRUE(port_->windows.empty());
  EXPECT_EQ(dismissed_, 0);

  port_->available = true;
  port_->failCreate = true;
  signIn_->signInWithGoogle();
  EXPECT_FALSE(signIn_->windowOpen());
  EXPECT_EQ(dismissed_, 1);
  EXPECT_TRUE(appLog().contains("sign err2: no display"));

  port_->failCreate = false;
  port_->failClear = true;
  signIn_->signInWithApple();
  EXPECT_FALSE(signIn_->windowOpen());
  EXPECT_EQ(dismissed_, 2);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WebSignInTest, AFailedTokenExchangeOrARedirectWithoutACodeSignsNobodyIn) {
  QSignalSpy failed(signIn_.get(), &WebSignIn::tokenExchangeFailed);
  // A body that is not JSON ends the exchange without a sign-in.
  tokenReply_ = {200, "<html>not json</html>", "text/html"};
  signIn_->signInWithGoogle();
  port_->last().navigate(cb_ + "?code=C&state=" + state());
  ASSERT_TRUE(test::spinUntil([&] { return failed.count() == 1; }));
  EXPECT_TRUE(calls_.empty());

  // The user refused consent: the redirect has an error and no code, so nothing is exchanged.
  signIn_->signInWithGoogle();
  EXPECT_FALSE(port_->last().navigate(cb_ + "?error=access_denied&state=" + state()));
  EXPECT_TRUE(port_->last().closed);
  settle();
  EXPECT_EQ(backend_.count("/oauth2/v4/token"), 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(signIn_->windowOpen());

  // An OAuth error answer has no tokens: the empty texts go on to the backend, which refuses them.
  tokenReply_ = {400, R"({"error":"invalid_grant"})"};
  signIn_->signInWithGoogle();
  port_->last().navigate(cb_ + "#code=EXPIRED&state=" + state());
  ASSERT_TRUE(test::spinUntil([&] { return !calls_.empty(); }));
  EXPECT_EQ(calls_[0].account, "");
  EXPECT_EQ(calls_[0].password, "");
  EXPECT_EQ(failed.count(), 1);
  EXPECT_EQ(backend_.count("/oauth2/v4/token"), 2);
}

TEST_F(WebSignInTest, APageGoneDuringTheTokenExchangeIsNotTouched) {
  localbackend::RouteScript hang;
  hang.action = localbackend::RouteScript::Action::Hang;
  backend_.script("POST", "/oauth2/v4/token", hang);
  signIn_->signInWithGoogle();
  EXPECT_FALSE(port_->last().navigate(cb_ + "?code=C&state=" + state()));
  ASSERT_TRUE(test::spinUntil([&] { return backend_.count("/oauth2/v4/token") == 1; }));
  signIn_.reset();  // the sign-in page went while the provider was still answering
  backend_.clearScripts();
  test::spinFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(calls_.empty());
}
