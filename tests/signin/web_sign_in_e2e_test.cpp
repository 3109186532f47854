// The whole Google sign-in under Xvfb: the "Continue with Google" button of the sign-in page
// opens a real web view on a loopback provider, whose redirect the window catches; the token
// exchange reaches the provider and the registered account controller signs in with the local
// backend, all through the application's own sign-in actions.

#include "http_fixture.h"
#include "fake_provider.h"
#include "xvfb_app.h"

#include "common/runtime_paths.h"
#include "ui/pages/login/login_actions.h"
#include "ui/pages/login/login_page.h"
#include "ui/pages/login/web_sign_in.h"

#include "veltra/test/qt_async.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace veltra;

namespace {

class WebSignInE2eTest : public test::BackendTest {
 protected:
  void SetUp() override {
    test::BackendTest::SetUp();
    ASSERT_TRUE(provider_.listening());
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(dir_.path());
    AppLogger::resetForTesting();
    AppLogger::initAt(dir_.filePath("log"));
    AppLogger::install();  // Qt's and the web engine's own messages go to app.log too, as in the application
    AppSettings s = AppSettings::current();
    s.googleAuthBase = provider_.origin();
    s.googleTokenBase = provider_.origin();
    s.googleClientId = "e2e-client";
    s.googleClientSecret = "E2E-CLIENT-SECRET";
    s.serviceWebSite = provider_.origin();
    AppSettings::set(s);
    GlobalData::appDataForTesting().userDevice.uuid = "MID-E2E";
    user_ = std::make_shared<UserController>();
    ControllerRegistry::put<UserController>(user_);
    LoginActions::reset();  // the application's actions: the registry's controller, the real web view
  }
  void TearDown() override {
    page_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LoginActions::reset();
    user_.reset();
    test::BackendTest::TearDown();
  }

  QTemporaryDir dir_;
  test::FakeProvider provider_;
  std::shared_ptr<UserController> user_;
  std::unique_ptr<LoginPage> page_;
};

}  // namespace

TEST_F(WebSignInE2eTest, GoogleButtonToBackendSignIn) {
  page_ = std::make_unique<LoginPage>();
  page_->resize(500, 700);
  page_->show();
  QTest::mouseClick(page_->findChild<QPushButton*>("googleButton"), Qt::LeftButton);
  ASSERT_TRUE(page_->webSignIn().windowOpen());

  ASSERT_TRUE(
      test::spinUntil([&] { return backend_->count("/v1/user/login") > 0; }, std::chrono::seconds(90)));
  EXPECT_TRUE(test::spinUntil([&] { return !page_->webSignIn().windowOpen(); }));
  ASSERT_EQ(provider_.authQueries.size(), 1u);
  ASSERT_EQ(provider_.tokenForms.size(), 1u);
  const QList<QPair<QString, QString>> expected{{"client_id", "e2e-client"},
                                                {"redirect_uri", provider_.origin() + "/loginCallback"},
                                                {"grant_type", "authorization_code"},
                                                {"code", "4/0AUTH-CODE"},
                                                {"client_secret", "E2E-CLIENT-SECRET"},
                                                {"code_verifier", test::verifierOf(provider_.tokenForms[0])}};
  EXPECT_EQ(provider_.tokenForms[0].queryItems(QUrl::FullyDecoded), expected);
  EXPECT_EQ(provider_.tokenContentTypes[0], "application/x-www-form-urlencoded");

  const auto login = backend_->requests("/v1/user/login").first().json();
  EXPECT_EQ(login.value("loginType", ""), "google");
  EXPECT_EQ(QString::fromStdString(login.value("account", "")), provider_.idToken);
  EXPECT_EQ(login.value("password", ""), "ACCESS-TOKEN-XYZ");
  const QString placeholder = QString::fromStdString(login.value("email", ""));
  EXPECT_TRUE(placeholder.endsWith("@Veltra")) << placeholder.toStdString();

  // The account controller took the session and the account: the application is signed in.
  ASSERT_TRUE(test::spinUntil([&] { return user_->isLogin(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(GlobalData::appData().isSignedIn());
  EXPECT_EQ(QString::fromStdString(user_->userData().email.value_or("")), placeholder);

  // The web profile went with the window.
  EXPECT_TRUE(
      test::spinUntil([&] { return !QDir(dir_.filePath("webview")).exists(); }, std::chrono::seconds(10)));
  AppLogger::flush();
  QFile log(dir_.filePath("log/app.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  EXPECT_FALSE(text.isEmpty());
  for (const char* secret : {"AUTH-CODE", "ACCESS-TOKEN", "E2E-CLIENT-SECRET"})
    EXPECT_FALSE(text.contains(secret)) << secret;
  EXPECT_FALSE(text.contains(provider_.idToken.toLatin1()));
  const std::string session = GlobalData::appData().token.value_or("");
  ASSERT_FALSE(session.empty());
  EXPECT_FALSE(text.contains(QByteArray::fromStdString(session)));
}
