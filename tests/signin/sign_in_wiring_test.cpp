// The sign-in pages with the application's own actions: the account controller registered in
// the controller registry signs in against the local backend, and the account state follows.

#include "account_fixture.h"

#include "common/runtime_paths.h"
#include "common/timer_source.h"
#include "controller/common_controller.h"
#include "controller/qr_code_controller.h"
#include "controller/controller_registry.h"
#include "ui/app_controllers.h"
#include "ui/pages/login/login_actions.h"
#include "ui/pages/login/qrcode_page.h"
#include "ui/pages/login/sign_page.h"
#include "ui/pages/main_page.h"
#include "ui/pages/page_table.h"
#include "ui/widgets/toast_host.h"

#include "veltra/test/ui_test_window.h"

#include <QLineEdit>
#include <QStackedWidget>
#include <QPushButton>
#include <QTest>

using namespace veltra;
using namespace std::chrono_literals;

namespace {

// `test::AccountTest` supplies `backend_` (the local backend), `controller_` (the account
// controller) and `ui_`, which records toasts, pages shown and loading calls.
class SignInWiringTest : public test::AccountTest {
 protected:
  void SetUp() override {
    test::AccountTest::SetUp();
    test::useLanguage("en");
    // The device fields are set before any sign-in request is built from them.
    GlobalData::appDataForTesting().userDevice.uuid = "MID-1";
    GlobalData::appDataForTesting().userDevice.osType = "Windows";
    // Resetting leaves `LoginActions` with the application's own actions, so forms call the real
    // account controller.
    LoginActions::reset();  // the application's actions
  }
  void TearDown() override {
    // Swapping the content and flushing deferred deletes removes the pages before the fixture's
    // controller and backend go.
    window_.setContent(new QWidget);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LoginActions::reset();
    test::AccountTest::TearDown();
  }

  SignPage* showForm(bool loginMode) {
    auto* page = new SignPage({{"type", loginMode ? "login" : "reg"}});
    window_.setContent(page);
    return page;
  }
  QLineEdit* field(const char* name) { return window_.findChild<QLineEdit*>(name); }
  void fill(const QString& email, const QString& password, const QString& confirm = {}) {
    field("emailField")->setText(email);
    field("passwordField")->setText(password);
    // Also sets the confirm field, which only the registration form uses; an empty `confirm`
    // leaves it blank.
    field("confirmField")->setText(confirm);
  }
  // Counts requests the local backend received on the login route, whatever their login type.
  int logins() const { return backend_->count("/v1/user/login"); }
  std::string lastLoginType() const {
    // The login type of the most recent login request, or "" when it has none.
    return backend_->requests("/v1/user/login").last().json().value("loginType", "");
  }
  // Empty while no account email is known, so a wait on a given address fails until that account
  // is signed in.
  QString signedInEmail() const { return QString::fromStdString(controller_->userData().email.value_or("")); }

  test::UiTestWindow window_;
};

}  // namespace

TEST_F(SignInWiringTest, RegistrationThenSignInFromTheFormChangeTheAccount) {
  showForm(false);
  fill("me@veltra.example", "Password1", "Password1");
  QTest::keyClick(field("confirmField"), Qt::Key_Return);
  ASSERT_TRUE(test::spinUntil([&] { return signedInEmail() == "me@veltra.example"; }));
  EXPECT_EQ(lastLoginType(), "regEmail");
  EXPECT_TRUE(controller_->isLogin());
  EXPECT_TRUE(GlobalData::appData().isSignedIn());
  // The accepted form is emptied and the application goes to the home page.
  EXPECT_TRUE(field("emailField")->text().isEmpty() && field("passwordField")->text().isEmpty() &&
              field("confirmField")->text().isEmpty());
  // Exactly one page change, to "home", after the registration.
  EXPECT_EQ(ui_.pages, std::vector<QString>{"home"});
  const auto firstToken = GlobalData::appData().token;

  // A wrong password: the backend's refusal as a toast, the form and the account unchanged.
  showForm(true);
  fill("me@veltra.example", "Password2");
  const int before = logins();
  QTest::mouseClick(window_.findChild<QPushButton*>("submitButton"), Qt::LeftButton);
  ASSERT_TRUE(test::spinUntil([&] { return !ui_.toasts.empty(); }));
  EXPECT_EQ(ui_.toasts.back(), "Incorrect email or password");
  EXPECT_EQ(logins(), before + 1);
  EXPECT_EQ(lastLoginType(), "email");
  EXPECT_EQ(field("passwordField")->text(), "Password2");
  EXPECT_EQ(GlobalData::appData().token, firstToken);
  // Every loading indicator shown was closed again, even after a refusal.
  EXPECT_EQ(ui_.loadingShown, ui_.loadingClosed);

  // The right one signs in again with a fresh session.
  field("passwordField")->setText("Password1");
  QTest::keyClick(field("passwordField"), Qt::Key_Return);
  ASSERT_TRUE(test::spinUntil([&] { return field("passwordField")->text().isEmpty(); }));
  EXPECT_NE(GlobalData::appData().token, firstToken);
  // The second successful sign-in adds a second page change.
  EXPECT_EQ(ui_.pages.size(), 2u);
}

// Enter again while the registration runs (the loading indicator blocks only the mouse): one
// request, and no "This email is already registered" after the registration succeeded.
TEST_F(SignInWiringTest, EnterAgainWhileTheRegistrationRunsSendsNothing) {
  showForm(false);
  fill("twice@veltra.example", "Password1", "Password1");
  localbackend::RouteScript late;
  late.delayMs = 400;
  late.times = 1;
  // Only the first login request is held back, by 400 ms, so the second Return arrives while it is
  // still open.
  backend_->script("POST", "/v1/user/login", late);
  QTest::keyClick(field("confirmField"), Qt::Key_Return);
  test::spinFor(100ms);
  QTest::keyClick(field("confirmField"), Qt::Key_Return);
  ASSERT_TRUE(test::spinUntil([&] { return signedInEmail() == "twice@veltra.example"; }));
  // Waits well past the delay, so a second request or a late "already registered" toast would have
  // shown up.
  test::spinFor(600ms);
  EXPECT_EQ(logins(), 1);
  EXPECT_TRUE(ui_.toasts.empty()) << ui_.toasts.front().toStdString();
  EXPECT_EQ(ui_.pages, std::vector<QString>{"home"});
}

TEST_F(SignInWiringTest, OversizedOrControlCharacterInputIsRefusedWithoutASignIn) {
  struct Case {
    bool loginMode;
    QString email, password;
  };
  // Registration would take each of these as typed (the local backend accepts any e-mail with
  // an "@"); none may reach it.
  const std::vector<Case> cases{
      {false, QString(10000, QChar('x')) + "@veltra.example", "Password1"},
      {false, "me@veltra.example", QString(10000, QChar('p'))},
      {false, QStringLiteral("\x01\x7f\n") + "me@veltra.example", "Password1"},
      {false, "me@veltra.example", QStringLiteral("Pass\x1b[2Jword")},
      {true, QStringLiteral("\x01") + QString(10000, QChar('x')), QString(10000, QChar('p'))},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so each count below measures only that case's toast.
    window_.toasts().dismissAllToasts();
    showForm(c.loginMode);
    fill(c.email, c.password, c.password);
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    test::spinFor(50ms);
    // Each case must be refused by the form itself with one toast, which is not recorded in
    // `ui_.toasts`.
    EXPECT_EQ(window_.toasts().visibleTexts().size(), 1) << c.email.left(12).toStdString();
  }
  // None of the cases reached the backend, and nothing about the account or pages changed.
  EXPECT_EQ(logins(), 0);
  EXPECT_TRUE(ui_.toasts.empty());
  EXPECT_FALSE(controller_->isLogin());
  EXPECT_FALSE(GlobalData::appData().isSignedIn());
  EXPECT_TRUE(ui_.pages.empty());
}

TEST_F(SignInWiringTest, ScannedQrCodeSignsInAsThePhonesAccountOnce) {
  ManualTimerSource clock;
  // The application's real QR deps talk to the local backend; only the timers are replaced with
  // the manual clock.
  auto deps = AppControllers::qrCodeDeps();
  deps.timers = &clock;
  ControllerRegistry::setMaker<QrCodeController>([deps] { return std::make_shared<QrCodeController>(deps); });
  auto* page = new QrcodePage;
  window_.setContent(page);
  // Waits until the fetched code's url, in the app's own scheme, is on the controller.
  ASSERT_TRUE(test::spinUntil([&] { return page->controller().url().startsWith("veltra://"); }));
  // The local backend lets the phone confirm at the second check.
  for (int i = 1; i <= 2; ++i) {
    clock.advance(QrCodeController::kPollInterval);
    // Each interval must produce one more check before the next is advanced, so two intervals give
    // exactly two checks.
    ASSERT_TRUE(test::spinUntil([&] { return backend_->count("/v1/checkLoginQrCode") >= i; })) << i;
  }
  ASSERT_TRUE(test::spinUntil([&] { return signedInEmail() == "phone.user@veltra.test"; }));
  EXPECT_EQ(lastLoginType(), "qrcode");
  // A QR sign-in sends the code's check token as the account.
  EXPECT_EQ(backend_->requests("/v1/user/login").last().json().value("account", ""),
            page->controller().checkToken().toStdString());
  EXPECT_TRUE(controller_->isLogin());
  EXPECT_EQ(ui_.pages, std::vector<QString>{"home"});
  // Three more intervals after the sign-in must send no further login, since polling has stopped.
  clock.advance(QrCodeController::kPollInterval * 3);
  test::spinFor(100ms);
  EXPECT_EQ(logins(), 1);
}

TEST_F(SignInWiringTest, SigningUpInTheMainPagesSignInTabShowsTheAccountAndTheHomePage) {
  auto common = std::make_shared<CommonController>();
  ControllerRegistry::put(common);
  // The application's way to the home page: through the common controller to the main page.
  controller_->setHooksForTesting(test::registeredControllerHooks());
  // A guest session first, so the main page's second entry is the sign-in tab.
  controller_->loginGuest();
  ASSERT_TRUE(test::spinUntil([&] { return GlobalData::appData().isSignedIn(); }));

  MainPage::Deps deps;
  deps.createPage = [](const QString& key, QWidget* parent) {
    // Only the login tab is a real page; every other key gets an empty placeholder.
    return key == "login" ? createTopPage(key, parent) : new QWidget(parent);
  };
  deps.leave = [] {};
  auto* main = new MainPage(deps);
  window_.setContent(main);
  EXPECT_EQ(main->keyForEntry(1), "login");  // a guest: My Account is the sign-in tab
  common->toPage(main->keyForEntry(1));
  ASSERT_EQ(main->pageView()->currentWidget(), main->page("login"));

  QTest::mouseClick(main->page("login")->findChild<QPushButton*>("signUpButton"), Qt::LeftButton);
  fill("new.member@veltra.example", "Password1", "Password1");
  QTest::keyClick(field("confirmField"), Qt::Key_Return);
  // Signing up turns the second entry into the account page, which this wait detects.
  ASSERT_TRUE(test::spinUntil([&] { return main->keyForEntry(1) == "account"; }));
  EXPECT_EQ(signedInEmail(), "new.member@veltra.example");
  EXPECT_EQ(main->pageView()->currentWidget(), main->page("home"));
  EXPECT_TRUE(ui_.toasts.empty());
}

TEST_F(SignInWiringTest, WebSignInsReachTheBackendWithTheirLoginTypeAndARefusalSignsNobodyIn) {
  const auto& actions = LoginActions::current();
  // The answer of a provider without tokens: empty texts, which the backend refuses.
  actions.loginGoogleOrApple("", "", "abcdefghij@Veltra", true);
  ASSERT_TRUE(test::spinUntil([&] { return !ui_.toasts.empty(); }));
  EXPECT_EQ(ui_.toasts.back(), "Sign-in failed");
  EXPECT_EQ(lastLoginType(), "google");
  EXPECT_FALSE(GlobalData::appData().isSignedIn());
  EXPECT_TRUE(ui_.pages.empty());

  actions.loginGoogleOrApple("APPLE-ID-TOKEN", "APPLE-CODE", "klmnopqrst@Veltra", false);
  ASSERT_TRUE(test::spinUntil([&] { return controller_->isLogin(); }));
  const auto sent = backend_->requests("/v1/user/login").last().json();
  EXPECT_EQ(sent.value("loginType", ""), "mac");
  // The identity token is sent as the account and the authorization code as the password.
  EXPECT_EQ(sent.value("account", ""), "APPLE-ID-TOKEN");
  EXPECT_EQ(sent.value("password", ""), "APPLE-CODE");
  EXPECT_EQ(signedInEmail(), "klmnopqrst@Veltra");
  EXPECT_EQ(ui_.pages, std::vector<QString>{"home"});
  EXPECT_EQ(ui_.loadingShown, ui_.loadingClosed);
}
