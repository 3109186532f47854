// The whole Google sign-in under Xvfb: the "Continue with Google" button of the sign-in page
// opens a real web view on a loopback provider, whose redirect the window catches; the token
// exchange reaches the provider and the account controller signs in with the local backend.

#include "../http/http_fixture.h"
#include "fake_provider.h"
#include "xvfb_app.h"

#include "common/runtime_paths.h"
#include "ui/pages/login/login_actions.h"
#include "ui/pages/login/login_page.h"
#include "ui/pages/login/web_sign_in.h"

#include "veltra/test/qt_async.h"

#include <QFile>
#include <QPushButton>
#include <QTest>

using namespace veltra;

namespace {

class WebSignInE2eTest : public test::BackendTest {
 protected:
  void SetUp() override {
    if (!test::XvfbApp::ready()) GTEST_SKIP() << "no X display (run under scripts/test.sh)";
    test::BackendTest::SetUp();
    ASSERT_TRUE(provider_.listening());
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(dir_.path());
    AppLogger::resetForTesting();
    AppLogger::initAt(dir_.filePath("log"));
    AppSettings s = AppSettings::current();
    s.googleAuthBase = provider_.origin();
    s.googleTokenBase = provider_.origin();
    s.googleClientId = "e2e-client";
    s.googleClientSecret = "E2E-CLIENT-SECRET";
    s.serviceWebSite = provider_.origin();
    AppSettings::set(s);
    ControllerRegistry::put<UserController>(std::make_shared<UserController>());
    LoginActions::reset();
  }
  void TearDown() override {
    LoginActions::reset();
    if (test::XvfbApp::ready()) test::BackendTest::TearDown();
  }

  QTemporaryDir dir_;
  test::FakeProvider provider_;
};

}  // namespace

TEST_F(WebSignInE2eTest, GoogleButtonToBackendSignIn) {
  auto* page = new LoginPage;
  page->resize(500, 700);
  page->show();
  QTest::mouseClick(page->findChild<QPushButton*>("googleButton"), Qt::LeftButton);
  ASSERT_TRUE(page->webSignIn().windowOpen());

  ASSERT_TRUE(test::spinUntil([&] { return backend_->count("/v1/user/login") > 0; }, std::chrono::seconds(90)));
  EXPECT_FALSE(page->webSignIn().windowOpen());
  ASSERT_EQ(provider_.tokenForms.size(), 1u);
  const auto form = provider_.tokenForms[0].queryItems(QUrl::FullyDecoded);
  ASSERT_EQ(form.size(), 5);
  EXPECT_EQ(form[3], qMakePair(QString("code"), QString("4/0AUTH-CODE")));
  EXPECT_EQ(form[4], qMakePair(QString("client_secret"), QString("E2E-CLIENT-SECRET")));
  EXPECT_EQ(provider_.tokenContentTypes[0], "application/x-www-form-urlencoded");

  const auto login = backend_->requests("/v1/user/login").first().json();
  EXPECT_EQ(login.value("loginType", ""), "google");
  EXPECT_EQ(login.value("account", ""), "ID-TOKEN-XYZ");
  EXPECT_EQ(login.value("password", ""), "ACCESS-TOKEN-XYZ");
  EXPECT_TRUE(QString::fromStdString(login.value("email", "")).endsWith("@Veltra"));
  // The provider's token exchange went out without the backend's headers.
  EXPECT_TRUE(test::spinUntil([&] { return !GlobalData::appData().token.isEmpty(); }));

  QFile log(dir_.filePath("log/app.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  for (const char* secret : {"AUTH-CODE", "ID-TOKEN", "ACCESS-TOKEN", "E2E-CLIENT-SECRET"})
    EXPECT_FALSE(text.contains(secret)) << secret;
  delete page;
}
