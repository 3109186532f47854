/*
 * Exercises the sign-in pages (choice page, sign form, recovery form and QR code page) inside a
 * test window, mostly through a LoginNavigator that swaps pages by route. The fixture installs
 * LoginActions hooks that record each username, web and QR sign-in request instead of sending it,
 * plus a fake web-view port, and then creates the pages' controllers; TearDown clears the
 * controller registry and resets the hooks. Recovery tests build a PasswordRecoveryController
 * whose send-code and recovery requests are coroutines held open by Gate objects until the test
 * opens them, with the countdown driven by a manual clock. Tests drive widgets with QTest clicks
 * and keys and check routes, recorded calls and the visible toast texts.
 */
#include "fake_web_view.h"

#include "common/runtime_paths.h"
#include "common/timer_source.h"
#include "controller/controller_registry.h"
#include "controller/password_recovery_controller.h"
#include "controller/qr_code_controller.h"
#include "ui/app_controllers.h"
#include "ui/pages/login/forgot_page.h"
#include "ui/pages/login/login_actions.h"
#include "ui/pages/login/login_navigator.h"
#include "ui/pages/login/login_page.h"
#include "ui/pages/login/qrcode_page.h"
#include "ui/pages/login/sign_page.h"
#include "ui/pages/login/web_sign_in.h"
#include "ui/pages/page_table.h"
#include "ui/widgets/toast_host.h"

#include "veltra/test/qt_async.h"
#include "veltra/test/ui_test_window.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace veltra;
using namespace std::chrono_literals;

namespace {

// One recorded loginUsername call, kept with the four arguments exactly as the form passed them so
// a case can compare each against the text it typed.
struct UsernameCall {
  QString email, password, confirm;
  bool loginMode;
};

// A backend answer the test hands out when it wants to.
class Gate : public QObject {
  Q_OBJECT
 public:
  // Lets through() skip waiting when the gate was opened before the coroutine reached its
  // co_await; it would otherwise wait for an opened() signal that has already been emitted.
  bool done = false;
  bool fail = false;
  // The outcome is stored before the signal, so a through() resumed by opened() reads the fail
  // value meant for this answer.
  void open(bool failing = false) {
    fail = failing;
    done = true;
    Q_EMIT opened();
  }
 Q_SIGNALS:
  void opened();
};

// Waits for the gate unless it is already open, then either throws the fixed backend text or
// returns an empty JSON object. Tests expect "Code is wrong" as the toast for a refused request.
// The shared_ptr keeps the gate alive for the whole wait, even if the fixture's vector grows.
QCoro::Task<Json> through(std::shared_ptr<Gate> g) {
  if (!g->done) co_await qCoro(g.get(), &Gate::opened);
  if (g->fail) throw std::runtime_error("Code is wrong");
  co_return Json::object();
}

class LoginPagesTest : public ::testing::Test {
 protected:
  // Language and app support path are set before any page exists, so page texts start in English
  // and the web-view folder resolves under the temporary dataDir. The actions are installed before
  // the controllers are created.
  void SetUp() override {
    test::useLanguage("en");
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(dataDir.path());
    LoginActions a;
    // Records instead of signing in, so a test sees whether the form passed its own checks and
    // with which values.
    a.loginUsername = [this](const QString& e, const QString& p, const QString& c, bool m) {
      usernameCalls.push_back({e, p, c, m});
    };
    // The form-clear hook fires when the test renames clearSignal. Because the connection uses the
    // page as its context, Qt drops it once that page is deleted.
    a.onFormCleared = [this](QObject* context, std::function<void()> cb) {
      QObject::connect(this->clearSignal.get(), &QObject::objectNameChanged, context, [cb] { cb(); });
    };
    a.loginGoogleOrApple = [this](const QString& acc, const QString&, const QString&, bool g) {
      webCalls.push_back(acc + (g ? "/google" : "/apple"));
    };
    a.loginQrCode = [this](const QString& t) { qrCalls.push_back(t); };
    // Every call returns the same fake port, so a test can flip available or inspect windows and
    // configs between clicks.
    a.webViewPort = [this] { return std::static_pointer_cast<WebViewPort>(port); };
    LoginActions::set(a);
    // The pages' own controllers as the application makes them.
    AppControllers::createForPages();
  }
  // Language is reset here as well, because a test that fails before its own reset would otherwise
  // leave German or Arabic for the next test.
  void TearDown() override {
    ControllerRegistry::clear();
    LoginActions::reset();
    test::useLanguage("en");
  }
  template <typename T>
  T* find(const char* name) {
    T* w = window.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // The window takes the navigator as its content, replacing whatever page an earlier step showed.
  LoginNavigator* showNavigator() {
    auto* nav = new LoginNavigator;
    window.setContent(nav);
    return nav;
  }
  QStringList toasts() const { return window.toasts().visibleTexts(); }
  // Runs the event loop for 5 ms so coroutines resumed by a gate, and the signals they queue,
  // finish before the next assertion.
  static void settle() { test::spinFor(5ms); }

  // Each call returns a new controller that the page given it holds. Every sendCode or forgot call
  // records its body and appends a fresh gate, so gates[i] answers the i-th request of either
  // kind, counted in call order. Countdown timers come from clock, which only moves when a test
  // advances it.
  PasswordRecoveryController* recovery() {
    PasswordRecoveryController::Deps d;
    d.sendCode = [this](Json body) {
      sendBodies.push_back(body);
      gates.push_back(std::make_shared<Gate>());
      return through(gates.back());
    };
    d.forgot = [this](Json body) {
      forgotBodies.push_back(body);
      gates.push_back(std::make_shared<Gate>());
      return through(gates.back());
    };
    d.timers = &clock;
    return new PasswordRecoveryController(d);
  }

  QTemporaryDir dataDir;
  test::UiTestWindow window;
  // Renaming this plain object stands for the backend reporting a completed sign-in that should
  // clear the form.
  std::unique_ptr<QObject> clearSignal = std::make_unique<QObject>();
  std::shared_ptr<test::FakeWebViewPort> port = std::make_shared<test::FakeWebViewPort>();
  std::vector<UsernameCall> usernameCalls;
  std::vector<QString> webCalls;
  std::vector<QString> qrCalls;
  ManualTimerSource clock;
  // Shared by both request kinds in call order; tests index it by how many requests have been made
  // so far.
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<Json> sendBodies, forgotBodies;
};

}  // namespace

// The navigator starts at "/" with the choice page. The cases show that only the exact type "reg"
// opens registration: a missing type or "REG" gives the sign-in mode.
TEST_F(LoginPagesTest, RouteTableBuildsEachPageAndRefusesOtherNames) {
  auto* nav = showNavigator();
  EXPECT_EQ(nav->currentRoute(), "/");
  EXPECT_NE(qobject_cast<LoginPage*>(nav->currentPage()), nullptr);
  struct Case {
    QString route;
    QVariantMap args;
    const char* className;
    int loginMode;  // -1: not a sign page
  };
  const std::vector<Case> cases{{"/login/sign", {{"type", "login"}}, "veltra::SignPage", 1},
                                {"/login/sign", {{"type", "reg"}}, "veltra::SignPage", 0},
                                {"/login/sign", {}, "veltra::SignPage", 1},
                                {"/login/sign", {{"type", "REG"}}, "veltra::SignPage", 1},
                                {"/forgot", {}, "veltra::ForgotPage", -1},
                                {"/login/qrcode", {}, "veltra::QrcodePage", -1}};
  // Each case is popped after its check, so every push starts again from the root page and the
  // depth returns to 1.
  for (const auto& c : cases) {
    nav->push(c.route, c.args);
    EXPECT_STREQ(nav->currentPage()->metaObject()->className(), c.className) << c.route.toStdString();
    if (c.loginMode >= 0) {
      EXPECT_EQ(static_cast<SignPage*>(nav->currentPage())->loginMode(), c.loginMode == 1);
    }
    nav->pop();
  }
  // Refused names differ from real routes by a missing leading slash, a shorter path, letter case,
  // or emptiness. Each throws std::invalid_argument naming the route and pushes nothing, which the
  // depth check afterwards confirms.
  for (const QString bad : {"/login", "login/sign", "/Forgot", ""}) {
    try {
      nav->push(bad);
      ADD_FAILURE() << "pushed " << bad.toStdString();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid route: " + bad.toStdString());
    }
  }
  EXPECT_EQ(nav->depth(), 1);
  // The main page's table hands out the sign-in navigator for "login".
  std::unique_ptr<QWidget> top(createTopPage("login", nullptr));
  EXPECT_NE(qobject_cast<LoginNavigator*>(top.get()), nullptr);
}

// Covers the choice page's buttons: sign-in and sign-up open the same route in the two modes, and
// the QR link opens its own page.
TEST_F(LoginPagesTest, ChoicePageControlsPushTheirRoutesAndStartTheWebSignIns) {
  auto* nav = showNavigator();
  QTest::mouseClick(find<QPushButton>("signInButton"), Qt::LeftButton);
  ASSERT_EQ(nav->currentRoute(), "/login/sign");
  EXPECT_TRUE(static_cast<SignPage*>(nav->currentPage())->loginMode());
  nav->pop();
  QTest::mouseClick(find<QPushButton>("signUpButton"), Qt::LeftButton);
  EXPECT_FALSE(static_cast<SignPage*>(nav->currentPage())->loginMode());
  // Esc on a pushed page goes back.
  QTest::keyClick(nav->currentPage()->findChild<QLineEdit*>("emailField"), Qt::Key_Escape);
  EXPECT_EQ(nav->currentRoute(), "/");
  QTest::mouseClick(find<QPushButton>("qrCodeLink"), Qt::LeftButton);
  EXPECT_EQ(nav->currentRoute(), "/login/qrcode");
  nav->pop();

  // No web view: the provider buttons do nothing.
  port->available = false;
  // While the port reports no web view, neither provider button creates a window.
  QTest::mouseClick(find<QPushButton>("googleButton"), Qt::LeftButton);
  QTest::mouseClick(find<QPushButton>("appleButton"), Qt::LeftButton);
  EXPECT_TRUE(port->windows.empty());
  port->available = true;
  QTest::mouseClick(find<QPushButton>("appleButton"), Qt::LeftButton);
  ASSERT_EQ(port->windows.size(), 1u);
  // The Apple button opens a window on an address containing the authorize path.
  EXPECT_TRUE(port->last().opened.at(0).toString().contains("/auth/authorize"));
  // The window's data folder is "webview" under the app support path that SetUp pointed at
  // dataDir.
  EXPECT_EQ(port->configs.back().userDataFolder, dataDir.filePath("webview"));
  // A second provider click while a window is open raises the existing window instead of creating
  // another, so raised counts 1 and there is still one window.
  QTest::mouseClick(find<QPushButton>("googleButton"), Qt::LeftButton);  // brings the open one forward
  EXPECT_EQ(port->windows.size(), 1u);
  EXPECT_EQ(port->last().raised, 1);
}

// Table of sign-form submissions. Each case either reaches loginUsername with its fields
// unchanged, or shows exactly one toast and sends nothing.
TEST_F(LoginPagesTest, SignFormSubmitTable) {
  struct Case {
    bool loginMode;
    QString email, password, confirm;
    QString toast;  // empty: the form goes to the account controller
  };
  const QString mismatch = "Password and confirmation password do not match";
  const QString tooShort = "Password must be at least 8 characters";
  const QString emailLong = "Email address is too long", passwordLong = "Password is too long";
  const QString emailControl = "Email address contains characters that cannot be used";
  const QString passwordControl = "Password contains characters that cannot be used";
  // Used for both e-mail and password to check that very long input is refused, not truncated.
  const QString long10k = QString(10000, 'p');
  // 250 letters plus "@b.c" is 254 characters, which is accepted; appending "x" makes 255, which
  // gives emailLong. For passwords, 128 characters pass and 129 give passwordLong.
  const QString email254 = QString(250, 'e') + "@b.c";
  // Order of checks seen in the cases: in registration the mismatch comes before length
  // ("short"/"shor" toasts only the mismatch), the length check comes before the control-character
  // check ("short\x01" gives tooShort), and sign-in never compares the confirmation. Accented and
  // CJK letters and the smiley are not controls.
  const std::vector<Case> cases{
      {true, "a@b.c", "1234567", "", tooShort},
      {true, "a@b.c", "12345678", "", ""},
      {true, "", "12345678", "", ""},                 // the controller refuses an empty e-mail
      {true, "a@b.c", "1234567", "other", tooShort},  // no confirm check when signing in
      {false, "a@b.c", "Password1", "password1", mismatch},
      {false, "a@b.c", "Password1", "Password1 ", mismatch},
      {false, "a@b.c", "short", "shor", mismatch},  // both wrong: only the mismatch
      {false, "a@b.c", "short", "short", tooShort},
      {false, "a@b.c", "Password1", "Password1", ""},
      // Over-long or control-character input is refused, never cut short or sent.
      {true, email254, QString(128, 'p'), "", ""},
      {true, email254 + "x", "12345678", "", emailLong},
      {true, QString(10000, 'e') + "@b.c", long10k, "", emailLong},
      {false, "a@b.c", long10k, long10k, passwordLong},
      {true, "a@b.c", QString(129, 'p'), "", passwordLong},
      {true, "a\x01@b.c", "12345678", "", emailControl},
      {false, "a@b.c\n", "Password1", "Password1", emailControl},
      {true, "a@b.c", "Password1\x7f", "", passwordControl},
      {false, "a@b.c", QStringLiteral("Pass\u0085word1"), QStringLiteral("Pass\u0085word1"), passwordControl},
      {true, QStringLiteral("\u00e9l\u00e8ve@\u4f8b.c"), QStringLiteral("P\u00e4sswort \u263a"), "",
       ""},                                                  // not controls
      {false, "a@b.c", "short\x01", "short\x01", tooShort},  // the form's own checks come first
  };
  // A fresh page replaces the previous one for each case, and toasts and recorded calls are
  // cleared so only this case's outcome is checked.
  for (const auto& c : cases) {
    window.toasts().dismissAllToasts();
    usernameCalls.clear();
    auto* page = new SignPage({{"type", c.loginMode ? "login" : "reg"}});
    window.setContent(page);
    find<QLineEdit>("emailField")->setText(c.email);
    find<QLineEdit>("passwordField")->setText(c.password);
    find<QLineEdit>("confirmField")->setText(c.confirm);
    QTest::mouseClick(find<QPushButton>("submitButton"), Qt::LeftButton);
    // The label keeps the first 20 characters of each field so the 10,000-character cases still
    // give readable failure messages.
    const std::string label = (c.loginMode ? "login " : "reg ") + c.email.left(20).toStdString() + " " +
                              c.password.left(20).toStdString() + "/" + c.confirm.left(20).toStdString();
    // An empty expected toast means the form handed the values on unchanged.
    if (c.toast.isEmpty()) {
      ASSERT_EQ(usernameCalls.size(), 1u) << label;
      EXPECT_EQ(usernameCalls[0].email, c.email);
      EXPECT_EQ(usernameCalls[0].password, c.password);
      EXPECT_EQ(usernameCalls[0].confirm, c.confirm);
      EXPECT_EQ(usernameCalls[0].loginMode, c.loginMode);
      EXPECT_TRUE(toasts().isEmpty()) << label;
    } else {
      EXPECT_TRUE(usernameCalls.empty()) << label;
      EXPECT_EQ(toasts(), QStringList{c.toast}) << label;
    }
  }

  // The form's own refusals answer in the interface's language.
  test::useLanguage("de");
  window.toasts().dismissAllToasts();
  // Repeats a length refusal after switching to German, checking that the form's own toast texts
  // follow the interface language.
  auto* page = new SignPage({{"type", "login"}});
  window.setContent(page);
  find<QLineEdit>("emailField")->setText(QString(300, 'e') + "@b.c");
  find<QLineEdit>("passwordField")->setText("12345678");
  QTest::mouseClick(find<QPushButton>("submitButton"), Qt::LeftButton);
  EXPECT_EQ(toasts(), QStringList{"Die E-Mail-Adresse ist zu lang"});
  test::useLanguage("en");
}

// Keyboard path: typing and Tab walk e-mail, password, confirm and the submit button in that
// order.
TEST_F(LoginPagesTest, SignFormWorksFromTheKeyboardAndKeepsTextAcrossModes) {
  auto* page = new SignPage({{"type", "reg"}});
  window.setContent(page);
  window.activateWindow();
  auto* email = find<QLineEdit>("emailField");
  auto* password = find<QLineEdit>("passwordField");
  auto* confirm = find<QLineEdit>("confirmField");
  email->setFocus();
  QTest::keyClicks(email, "me@veltra.example");
  QTest::keyClick(email, Qt::Key_Tab);
  EXPECT_EQ(page->focusWidget(), password);
  QTest::keyClicks(password, "Password1");
  QTest::keyClick(password, Qt::Key_Tab);
  EXPECT_EQ(page->focusWidget(), confirm);
  QTest::keyClicks(confirm, "Password1");
  QTest::keyClick(confirm, Qt::Key_Tab);
  EXPECT_EQ(page->focusWidget(), find<QPushButton>("submitButton"));
  // Return in a field submits the form, even while focus sits on the button.
  QTest::keyClick(confirm, Qt::Key_Return);
  ASSERT_EQ(usernameCalls.size(), 1u);
  EXPECT_FALSE(usernameCalls[0].loginMode);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);

  // The mode link flips the form in place; the hidden confirm field keeps its text.
  for (int i = 0; i < 3; ++i) QTest::mouseClick(find<QPushButton>("modeLink"), Qt::LeftButton);
  // Three clicks from registration go to login, back to registration, then to login again.
  EXPECT_TRUE(page->loginMode());
  EXPECT_FALSE(confirm->isVisible());
  EXPECT_TRUE(find<QPushButton>("forgotLink")->isVisible());
  EXPECT_EQ(find<QPushButton>("submitButton")->text(), "Sign In");
  EXPECT_EQ(email->text(), "me@veltra.example");
  EXPECT_EQ(confirm->text(), "Password1");
  // The keypad Enter key submits as well, now in sign-in mode.
  QTest::keyClick(password, Qt::Key_Enter);
  ASSERT_EQ(usernameCalls.size(), 2u);
  EXPECT_TRUE(usernameCalls[1].loginMode);

  // A sign-in the backend accepted empties the three fields.
  clearSignal->setObjectName("cleared");
  // The rename fires the onFormCleared hook from SetUp; all three fields are emptied, including
  // the hidden confirm field.
  EXPECT_TRUE(email->text().isEmpty() && password->text().isEmpty() && confirm->text().isEmpty());

  // A pasted 10,000-character password is kept whole (and then refused), not cut short.
  email->setText("me@veltra.example");
  password->setText(QString(10000, 'p'));
  EXPECT_EQ(password->text().size(), 10000);
  // The form keeps all 10,000 characters and refuses them, so no third call is recorded.
  QTest::keyClick(password, Qt::Key_Return);
  EXPECT_EQ(usernameCalls.size(), 2u);
  EXPECT_EQ(toasts(), QStringList{"Password is too long"});
}

// Each form must receive keyboard focus on its first field when shown, which is only meaningful
// once the window is really active.
TEST_F(LoginPagesTest, EachFormOpensWithTheCursorInItsFirstFieldAndEscGoesBack) {
  auto* nav = showNavigator();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::mouseClick(find<QPushButton>("signInButton"), Qt::LeftButton);
  ASSERT_EQ(nav->currentRoute(), "/login/sign");
  EXPECT_EQ(QApplication::focusWidget(), nav->currentPage()->findChild<QLineEdit*>("emailField"));
  QTest::mouseClick(nav->currentPage()->findChild<QPushButton*>("forgotLink"), Qt::LeftButton);
  ASSERT_EQ(nav->currentRoute(), "/forgot");
  QWidget* forgotEmail = nav->currentPage()->findChild<QLineEdit*>("emailField");
  EXPECT_EQ(QApplication::focusWidget(), forgotEmail);
  // Tab follows the recovery form.
  const std::vector<const char*> order{"codeField", "codeButton", "passwordField", "submitButton"};
  // Tab on the recovery form moves from e-mail to code, the code button, the new password and then
  // submit.
  for (const char* name : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), name);
  }
  // The first Esc returns from recovery to the sign form and the second to the root, each sent to
  // whatever widget holds focus.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(nav->currentRoute(), "/login/sign");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(nav->currentRoute(), "/");
  QTest::mouseClick(find<QPushButton>("qrCodeLink"), Qt::LeftButton);
  ASSERT_EQ(nav->currentRoute(), "/login/qrcode");
  // The QR page is popped by Esc sent to the page itself, since it has no text field.
  QTest::keyClick(nav->currentPage(), Qt::Key_Escape);
  EXPECT_EQ(nav->currentRoute(), "/");
  // Esc on the root page of the tab pops nothing.
  QTest::keyClick(nav->currentPage(), Qt::Key_Escape);
  EXPECT_EQ(nav->depth(), 1);
}

// Countdown trace: the answered request shows "60"; after 1 s it shows "59", after 59 s "1", and
// after 60 s "0". One more second restores the localized label, stops the countdown and leaves no
// active timer, so the whole run takes 61 seconds.
TEST_F(LoginPagesTest, ForgotCountdownRunsOnceAndSurvivesALanguageChange) {
  auto* page = new ForgotPage(nullptr, recovery());
  window.setContent(page);
  auto* button = find<QPushButton>("codeButton");
  EXPECT_EQ(button->text(), "Send Code");

  QTest::mouseClick(button, Qt::LeftButton);
  // An empty e-mail is refused on the page with a toast, and no request is made.
  EXPECT_EQ(toasts(), QStringList{"Please enter your email address"});
  EXPECT_TRUE(sendBodies.empty());

  find<QLineEdit>("emailField")->setText("me@veltra.example");
  QTest::mouseClick(button, Qt::LeftButton);
  // A second click while the first request is unanswered does not send again.
  QTest::mouseClick(button, Qt::LeftButton);  // unanswered yet: no second request
  ASSERT_EQ(sendBodies.size(), 1u);
  EXPECT_EQ(sendBodies[0], Json({{"email", "me@veltra.example"}}));
  EXPECT_EQ(button->text(), "Send Code");  // the label waits for the answer
  gates[0]->open();
  settle();
  // The countdown starts only after the backend answers, not at the click.
  EXPECT_EQ(button->text(), "60");
  QTest::mouseClick(button, Qt::LeftButton);  // during the countdown: nothing
  EXPECT_EQ(sendBodies.size(), 1u);
  clock.advance(1s);
  EXPECT_EQ(button->text(), "59");

  // Changing language mid-countdown leaves the number as it is.
  test::useLanguage("de");
  EXPECT_EQ(button->text(), "59");
  clock.advance(58s);
  EXPECT_EQ(button->text(), "1");
  clock.advance(1s);
  EXPECT_EQ(button->text(), "0");
  // Empty e-mail during the countdown still gets its toast.
  window.toasts().dismissAllToasts();
  find<QLineEdit>("emailField")->clear();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(toasts().size(), 1);
  find<QLineEdit>("emailField")->setText("me@veltra.example");
  clock.advance(1s);
  // The restored label is read from the controller because, after the switch, it is the German
  // text rather than a fixed English string.
  const QString german = page->controller().codeButtonText();
  EXPECT_NE(german, "0");
  EXPECT_EQ(button->text(), german);
  EXPECT_FALSE(page->controller().countdownRunning());
  EXPECT_EQ(clock.activeCount(), 0);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(sendBodies.size(), 2u);

  // A refused request toasts the backend's text and leaves the label.
  window.toasts().dismissAllToasts();
  // The second request is refused: its backend text is toasted and the button keeps its label,
  // with no countdown started.
  gates[1]->open(true);
  settle();
  EXPECT_EQ(toasts(), QStringList{"Code is wrong"});
  EXPECT_EQ(button->text(), german);
}

// Recovery submit sends whatever the fields hold, even empty ones, and shows a loading indicator
// until the answer comes.
TEST_F(LoginPagesTest, RecoverySubmitSendsTheFieldsAsTheyStandAndGoesBackOnSuccess) {
  auto* nav = showNavigator();
  nav->push("/login/sign", {{"type", "login"}});
  QTest::mouseClick(nav->currentPage()->findChild<QPushButton*>("forgotLink"), Qt::LeftButton);
  ASSERT_EQ(nav->currentRoute(), "/forgot");
  // The pushed page brings its own controller; swap in a fake one through a fresh page.
  nav->pop();
  auto* page = new ForgotPage(nullptr, recovery());
  window.setContent(page);

  QTest::mouseClick(find<QPushButton>("submitButton"), Qt::LeftButton);
  ASSERT_EQ(forgotBodies.size(), 1u);
  // All three keys are sent as empty strings; the page does not refuse empty fields before
  // sending.
  EXPECT_EQ(forgotBodies[0], Json({{"email", ""}, {"password", ""}, {"code", ""}}));
  EXPECT_EQ(window.toasts().loadingCount(), 1);
  gates[0]->open(true);
  settle();
  EXPECT_EQ(window.toasts().loadingCount(), 0);
  EXPECT_EQ(toasts(), QStringList{"Code is wrong"});

  find<QLineEdit>("emailField")->setText("a@b.c");
  find<QLineEdit>("codeField")->setText("123456");
  find<QLineEdit>("passwordField")->setText("NewPassword1");
  QTest::keyClick(find<QLineEdit>("passwordField"), Qt::Key_Return);
  ASSERT_EQ(forgotBodies.size(), 2u);
  EXPECT_EQ(forgotBodies[1], Json({{"email", "a@b.c"}, {"password", "NewPassword1"}, {"code", "123456"}}));
  // The spy is attached before the gate opens so it catches the recovered signal when the answer
  // arrives.
  QSignalSpy recovered(&page->controller(), &PasswordRecoveryController::recovered);
  gates[1]->open();
  settle();
  EXPECT_EQ(recovered.count(), 1);
  EXPECT_TRUE(toasts().contains("Password recovery successful"));

  // A new password the backend could not take as typed is refused here, with nothing sent.
  window.toasts().dismissAllToasts();
  // Each invalid new password is refused on the page with its own toast; nothing is sent and no
  // loading indicator appears.
  for (const QString& password : {QString(10000, 'p'), QString("NewPass\tword1")}) {
    find<QLineEdit>("passwordField")->setText(password);
    QTest::mouseClick(find<QPushButton>("submitButton"), Qt::LeftButton);
  }
  EXPECT_EQ(forgotBodies.size(), 2u);
  EXPECT_EQ(window.toasts().loadingCount(), 0);
  EXPECT_EQ(toasts(),
            (QStringList{"Password is too long", "Password contains characters that cannot be used"}));

  // A page closed while its request runs is not touched when the answer comes, and the
  // loading indicator still goes.
  auto* closing = new ForgotPage(nullptr, recovery());
  window.setContent(closing);
  QTest::mouseClick(find<QPushButton>("submitButton"), Qt::LeftButton);
  EXPECT_EQ(window.toasts().loadingCount(), 1);
  // Replacing the content while the request is pending deletes the page, yet opening the gate
  // afterwards still brings the loading count back to 0.
  window.setContent(new QWidget);  // deletes the page and its controller
  gates[2]->open();
  settle();
  EXPECT_EQ(window.toasts().loadingCount(), 0);
}

#include "login_pages_test.moc"

// After "Password recovery successful" the sign-in form holds the recovered address and no
// password: the old, wrong one must not be sent again with the next Enter.
TEST_F(LoginPagesTest, ARecoveryLeavesTheSignInFormWithTheAddressAndNoPassword) {
  // Runs once in English and once in Arabic so the saved screenshots cover a left-to-right and a
  // right-to-left layout.
  for (const char* lang : {"en", "ar"}) {
    SCOPED_TRACE(lang);
    test::useLanguage(lang);
    auto* nav = showNavigator();
    nav->push(QStringLiteral("/login/sign"), {{"type", "login"}});
    QWidget* sign = nav->currentPage();
    auto* email = sign->findChild<QLineEdit*>("emailField");
    auto* password = sign->findChild<QLineEdit*>("passwordField");
    ASSERT_TRUE(email != nullptr && password != nullptr);
    QTest::keyClicks(email, "old@veltra.example");
    QTest::keyClicks(password, "WrongPassword1");
    QTest::mouseClick(sign->findChild<QPushButton*>("forgotLink"), Qt::LeftButton);
    ASSERT_EQ(nav->currentRoute(), "/forgot");
    auto* forgot = qobject_cast<ForgotPage*>(nav->currentPage());
    ASSERT_NE(forgot, nullptr);
    // The spaces around the address are trimmed before it is copied back to the sign form.
    forgot->findChild<QLineEdit*>("emailField")->setText(QStringLiteral(" me@veltra.example "));
    // The backend accepted the new password.
    Q_EMIT forgot->controller().recovered();
    ASSERT_EQ(nav->currentRoute(), "/login/sign");
    EXPECT_EQ(email->text(), "me@veltra.example");
    EXPECT_TRUE(password->text().isEmpty()) << password->text().toStdString();
    EXPECT_FALSE(test::saveScreenshot(&window, QString("sign_in_after_recovery_") + lang).isEmpty());
  }
  test::useLanguage("en");
}
