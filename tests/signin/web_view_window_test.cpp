// The real QtWebEngine window under Xvfb: it loads a loopback provider, the provider's 302 to
// the callback reaches the URL-request callback, and the sign-in goes on without the window.

#include "fake_provider.h"
#include "xvfb_app.h"

#include "common/app_logger.h"
#include "ui/pages/login/web_sign_in.h"
#include "ui/ports/web_view_window_qt.h"

#include "veltra/test/qt_async.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

using namespace veltra;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::XvfbApp);

struct Call {
  QString account, password, email;
  bool google;
};

class WebViewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.listening());
    AppLogger::resetForTesting();
    AppLogger::initAt(dir_.filePath("log"));
    AppLogger::install();  // Qt's and the web engine's own messages go to app.log too, as in the application
    config_.googleAuthBase = provider_.origin();
    config_.googleTokenBase = provider_.origin();
    config_.googleClientId = "client-id-1";
    config_.googleClientSecret = "CLIENT-SECRET-XYZ";
    config_.webSite = provider_.origin();
    port_ = std::make_shared<QtWebViewPort>();
  }
  void TearDown() override { AppLogger::resetForTesting(); }

  std::unique_ptr<WebSignIn> makeSignIn() {
    WebSignIn::Deps deps;
    deps.port = [this] { return std::static_pointer_cast<WebViewPort>(port_); };
    deps.signIn = [this](const QString& a, const QString& p, const QString& e, bool g) {
      calls_.push_back({a, p, e, g});
    };
    deps.config = [this] { return config_; };
    deps.dataFolder = [this] { return dir_.filePath("webview"); };
    return std::make_unique<WebSignIn>(deps);
  }
  static int visibleSignInWindows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "webSignInWindow" && w->isVisible()) ++n;
    return n;
  }

  QTemporaryDir dir_;
  test::FakeProvider provider_;
  oauth::OAuthConfig config_;
  std::shared_ptr<QtWebViewPort> port_;
  std::vector<Call> calls_;
};

}  // namespace

TEST_F(WebViewWindowTest, TheProvidersRedirectIsCaughtInTheWindowAndTheWindowCloses) {
  EXPECT_FALSE(QtWebViewPort::libraryLoaded());  // nothing loads the engine before a sign-in
  auto signIn = makeSignIn();
  signIn->signInWithGoogle();
  ASSERT_TRUE(QtWebViewPort::libraryLoaded());
  ASSERT_TRUE(signIn->windowOpen());
  EXPECT_EQ(visibleSignInWindows(), 1);
  signIn->signInWithGoogle();  // a second tap: still one window
  EXPECT_EQ(visibleSignInWindows(), 1);

  ASSERT_TRUE(test::spinUntil([&] { return !calls_.empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(provider_.authQueries.size(), 1u);
  EXPECT_EQ(provider_.authQueries[0].queryItemValue("client_id"), "client-id-1");
  ASSERT_EQ(provider_.tokenForms.size(), 1u);
  const QList<QPair<QString, QString>> expected{{"client_id", "client-id-1"},
                                                {"redirect_uri", provider_.origin() + "/loginCallback"},
                                                {"grant_type", "authorization_code"},
                                                {"code", "4/0AUTH-CODE"},
                                                {"client_secret", "CLIENT-SECRET-XYZ"}};
  EXPECT_EQ(provider_.tokenForms[0].queryItems(QUrl::FullyDecoded), expected);
  EXPECT_EQ(calls_[0].account, "ID-TOKEN-XYZ");
  EXPECT_EQ(calls_[0].password, "ACCESS-TOKEN-XYZ");
  EXPECT_TRUE(calls_[0].google);

  ASSERT_TRUE(test::spinUntil([&] { return !signIn->windowOpen() && visibleSignInWindows() == 0; }));
  // The profile's folder is inside the given data folder and goes after the sign-in.
  EXPECT_TRUE(test::spinUntil([&] { return !QDir(dir_.filePath("webview")).exists(); }, std::chrono::seconds(10)));
  AppLogger::flush();
  QFile log(dir_.filePath("log/app.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  for (const char* secret : {"AUTH-CODE", "ID-TOKEN", "ACCESS-TOKEN", "CLIENT-SECRET"})
    EXPECT_FALSE(text.contains(secret)) << secret;
}

TEST_F(WebViewWindowTest, AForgedStateClosesTheWindowWithoutAnExchange) {
  provider_.stateOverride = "forged";
  auto signIn = makeSignIn();
  signIn->signInWithGoogle();
  ASSERT_TRUE(signIn->windowOpen());
  ASSERT_TRUE(test::spinUntil([&] { return !signIn->windowOpen(); }, std::chrono::seconds(60)));
  test::spinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(provider_.authQueries.size(), 1u);
  EXPECT_TRUE(provider_.tokenForms.empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(visibleSignInWindows(), 0);
}
