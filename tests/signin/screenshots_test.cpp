// What a person sees of the sign-in tab, in English and Arabic (right to left). The pictures go
// to the build's test output; they are looked at, and their layout direction is checked here.

#include "common/timer_source.h"
#include "controller/controller_registry.h"
#include "controller/password_recovery_controller.h"
#include "controller/qr_code_controller.h"
#include "ui/pages/login/forgot_page.h"
#include "ui/pages/login/login_actions.h"
#include "ui/pages/login/login_navigator.h"
#include "ui/pages/login/login_widgets.h"
#include "ui/pages/login/qrcode_page.h"
#include "ui/pages/login/sign_page.h"
#include "ui/style/design_scale.h"
#include "ui/widgets/toast_host.h"

#include "veltra/test/qt_async.h"
#include "veltra/test/ui_test_window.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace veltra;
using namespace std::chrono_literals;

namespace {

// A task that completes at once with `value`, for deps whose answers need no control from the
// test.
QCoro::Task<Json> answered(Json value) { co_return value; }

// Runs every screenshot once per language code passed as the parameter.
class LoginScreenshots : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    LoginActions a;
    // A no-op sign-in, so submitting a valid form changes nothing while the pictures are taken.
    a.loginUsername = [](const QString&, const QString&, const QString&, bool) {};
    LoginActions::set(a);
    test::useLanguage(GetParam());
  }
  void TearDown() override {
    ControllerRegistry::clear();
    LoginActions::reset();
    test::useLanguage("en");
  }
  void shoot(const QString& name) {
    const QString path = test::saveScreenshot(&window, name + "_" + GetParam());
    EXPECT_TRUE(QFileInfo::exists(path)) << name.toStdString();
  }
  // Only "ar" and "fa" of the four languages are laid out right to left.
  bool rtl() const { return QString(GetParam()) == "ar" || QString(GetParam()) == "fa"; }
  // The leading edge of a widget inside the window: left for en, right for ar.
  int leadingX(QWidget* w) const {
    const QPoint at = w->mapTo(&window, QPoint(0, 0));
    // Mirrors the x position for right to left: in an 800-pixel window a widget at x 700 that is
    // 60 wide has its leading edge 800 − 760 = 40 from the right.
    return rtl() ? window.width() - (at.x() + w->width()) : at.x();
  }

  test::UiTestWindow window;
  ManualTimerSource clock;
};

}  // namespace

TEST_P(LoginScreenshots, SignInTab) {
  auto* nav = new LoginNavigator;
  window.setContent(nav);
  shoot("login_page");
  auto* back = window.findChild<QWidget*>("backButton");
  EXPECT_EQ(back, nullptr);  // the root page has no back control

  nav->push("/login/sign", {{"type", "login"}});
  window.findChild<QLineEdit*>("emailField")->setText("me@veltra.example");
  window.findChild<QLineEdit*>("passwordField")->setText("short");
  // Return submits the form; the test expects the form's own checks to answer with exactly one
  // toast.
  QTest::keyClick(window.findChild<QLineEdit*>("passwordField"), Qt::Key_Return);
  EXPECT_EQ(window.toasts().visibleTexts().size(), 1);
  shoot("sign_in_form_error");
  window.toasts().dismissAllToasts();
  nav->pop();
  // The popped page is deleted only once deferred deletes run; until then `findChild` could still
  // find its fields instead of the new page's.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // its fields go with it

  nav->push("/login/sign", {{"type", "reg"}});
  window.findChild<QLineEdit*>("emailField")->setText("me@veltra.example");
  window.findChild<QLineEdit*>("passwordField")->setText("Password1");
  window.findChild<QLineEdit*>("confirmField")->setText("Password2");
  QTest::mouseClick(window.findChild<QPushButton*>("submitButton"), Qt::LeftButton);
  EXPECT_EQ(window.toasts().visibleTexts().size(), 1);
  shoot("sign_page_error");
  // Searched from the current page, because the window's first match could be another page's
  // control.
  back = nav->currentPage()->findChild<QWidget*>("backButton");
  ASSERT_NE(back, nullptr);
  EXPECT_LT(leadingX(back), 40);  // the back control sits at the leading edge
  window.toasts().dismissAllToasts();

  PasswordRecoveryController::Deps d;
  d.sendCode = [](Json) { return answered(Json::object()); };
  d.forgot = [](Json) { return answered(Json::object()); };
  d.timers = &clock;
  // The controller's answers complete at once, so pressing the code button starts the countdown
  // straight away.
  auto* forgot = new ForgotPage(nullptr, new PasswordRecoveryController(d));
  window.setContent(forgot);
  window.findChild<QLineEdit*>("emailField")->setText("me@veltra.example");
  QTest::mouseClick(window.findChild<QPushButton*>("codeButton"), Qt::LeftButton);
  test::spinFor(5ms);
  // After 13 s of the countdown the button shows the seconds left, 47, so the countdown starts
  // from 60.
  clock.advance(13s);
  EXPECT_EQ(window.findChild<QPushButton*>("codeButton")->text(), "47");
  shoot("forgot_page_countdown");
  auto* code = window.findChild<QLineEdit*>("codeField");
  auto* codeButton = window.findChild<QPushButton*>("codeButton");
  // The code field leads, its button trails, in either direction.
  EXPECT_LT(leadingX(code), leadingX(codeButton));

  // In the application the page view leaves a strip for the collapsed sidebar: the hints still fit.
  auto* mainRow = new QWidget;
  auto* rowLayout = new QHBoxLayout(mainRow);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(0);
  // Stands in for the collapsed sidebar's 200-unit strip, leaving the page narrower than the
  // window.
  rowLayout->addSpacing(DesignScale::wi(200));
  rowLayout->addWidget(new ForgotPage(nullptr, new PasswordRecoveryController(d)), 1);
  window.setContent(mainRow);
  shoot("forgot_page_in_main");
  for (const char* name : {"emailField", "codeField", "passwordField"}) {
    auto* field = window.findChild<QLineEdit*>(name);
    // Each field must be at least as wide as its placeholder hint needs, or the hint would be cut
    // off.
    EXPECT_LE(login::widthForHint(field), field->width())
        << name << " " << field->placeholderText().toStdString();
  }

  QrCodeController::Deps q;
  q.fetchCode = [] {
    return answered({{"checkToken", "9f8e7d"}, {"url", "https://veltra.example/qrlogin?checkToken=9f8e7d"}});
  };
  q.checkCode = [](Json) { return answered({{"isExpired", false}}); };
  q.timers = &clock;
  // The deps are captured by value, so any page made later still gets a controller with these
  // answers.
  ControllerRegistry::setMaker<QrCodeController>([q] { return std::make_shared<QrCodeController>(q); });
  window.setContent(new QrcodePage);
  // Lets the instant fetch finish, so the picture shows the code and not the veil.
  test::spinFor(5ms);
  shoot("qrcode_page");
}

INSTANTIATE_TEST_SUITE_P(Languages, LoginScreenshots, ::testing::Values("en", "de", "ar", "fa"));
