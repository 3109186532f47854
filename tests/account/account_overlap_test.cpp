// Operations of the account controller that overlap: late answers, a second submit while a
// request runs, two update checks at once. The backend answers late where a test says so.
#include "account_fixture.h"

#include "controller/password_recovery_controller.h"

using namespace veltra;
using namespace veltra::test;

namespace {

constexpr int kLateMs = 400;

class AccountOverlapTest : public AccountTest {
 protected:
  // The next `times` requests of the route are answered `kLateMs` late.
  void answerLate(const QString& method, const QString& path, int times = 1) {
    RouteScript late;
    late.delayMs = kLateMs;
    late.times = times;
    backend_->script(method, path, late);
  }
  // Waits until every request under way has been answered (and a little more for its follow-ups).
  void waitPastLateAnswers() { spinFor(std::chrono::milliseconds(kLateMs + 250)); }

  std::string token() const { return GlobalData::appData().token.value_or(""); }
};

// A slow guest sign-in must not undo a sign-in the user made meanwhile.
TEST_F(AccountOverlapTest, AStaleGuestSignInDoesNotUndoTheUsersSignIn) {
  // A registered account and a QR code that the "phone" has confirmed.
  ASSERT_FALSE(
      failureOf(AppApi::login(AppApi::loginBody("regEmail", "mine@veltra.test", UserDevice{}, "secret1"))));
  struct Case {
    const char* what;
    std::function<void()> signIn;
    std::string email;
  };
  std::string checkToken;
  const Case cases[] = {
      {"e-mail",
       [&] { controller_->loginUsername("mine@veltra.test", "secret1", "", UserController::kModeSignIn); },
       "mine@veltra.test"},
      {"web", [&] { controller_->loginGoogleOrApple("google-id", "access", "web@veltra.test", true); },
       "web@veltra.test"},
      {"qr code", [&] { controller_->loginQrCode(QString::fromStdString(checkToken)); },
       "phone.user@veltra.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GlobalData::appDataForTesting().token.reset();
    GlobalData::appDataForTesting().userDevice.uuid = "MID-1";
    const Json qr = runTask(AppApi::getLoginQrCode());
    checkToken = qr["checkToken"].get<std::string>();
    for (int i = 0; i < 3; ++i) runTask(AppApi::checkLoginQrCode(Json{{"checkToken", checkToken}}));
    backend_->clearJournal();
    ui_ = UiRecord{};

    answerLate("POST", "/v1/user/login");
    controller_->loginGuest();
    ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/user/login") == 1; }));
    c.signIn();
    ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0 && controller_->userData().email == c.email; }));
    const std::string mine = token();
    ASSERT_FALSE(mine.empty());
    ASSERT_TRUE(spinUntil([&] { return !controller_->guestSignInRunning(); }));  // the guest answer came
    waitPastLateAnswers();
    EXPECT_EQ(token(), mine) << "the stale guest answer replaced the user's session";
    EXPECT_EQ(controller_->userData().email, c.email);
    EXPECT_EQ(GlobalData::appData().userData.role, std::optional<std::string>("member"));
    backend_->clearScripts();
  }
}

// Signing out while an account refresh runs: the refresh's late answer is for the token no
// longer in use and changes nothing, neither on screen nor in the saved state.
TEST_F(AccountOverlapTest, ARefreshForATokenNoLongerInUseIsStale) {
  signInAsGuest();
  ASSERT_FALSE(failureOf(
      AppApi::login(AppApi::loginBody("regEmail", "leaving@veltra.test", UserDevice{}, "secret1"))));
  controller_->loginUsername("leaving@veltra.test", "secret1", "", UserController::kModeSignIn);
  ASSERT_TRUE(spinUntil([&] {
    return controller_->userData().email == std::optional<std::string>("leaving@veltra.test") &&
           !controller_->sessionInFlight();
  }));
  settle();

  answerLate("GET", "/v1/user");
  answerLate("GET", "/v1/message");
  controller_->getData();  // the window came back to the front
  ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/user") > 0; }));
  backend_->clearJournal();
  controller_->logout();
  ASSERT_TRUE(spinUntil([&] { return controller_->userData().role == std::optional<std::string>("guest"); }));
  waitPastLateAnswers();
  EXPECT_EQ(controller_->userData().role, std::optional<std::string>("guest"))
      << "the signed-out account came back";
  EXPECT_EQ(GlobalData::appData().userData.role, std::optional<std::string>("guest")) << "and was saved";
  EXPECT_EQ(GlobalData::appData().userData.email, controller_->userData().email);
}

// Enter pressed again while the sign-in, registration or recovery request runs sends nothing.
TEST_F(AccountOverlapTest, AResubmitWhileTheRequestRunsSendsNothing) {
  signInAsGuest();
  struct Case {
    const char* what;
    const char* path;
    std::function<void()> submit;
  };
  PasswordRecoveryController recovery(PasswordRecoveryController::defaultDeps());
  const Case cases[] = {
      {"registration", "/v1/user/login",
       [&] {
         controller_->loginUsername("new@veltra.test", "secret1", "secret1", UserController::kModeRegister);
       }},
      {"sign-in", "/v1/user/login",
       [&] { controller_->loginUsername("new@veltra.test", "secret1", "", UserController::kModeSignIn); }},
      {"recovery", "/v1/user/forget_password",
       [&] { recovery.updatePwd("new@veltra.test", "secret22", "123456"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->clearJournal();
    ui_ = UiRecord{};
    answerLate("POST", c.path);
    c.submit();
    c.submit();  // Enter again, the loading indicator only blocks the mouse
    ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0; }));
    waitPastLateAnswers();
    EXPECT_EQ(backend_->count(c.path), 1);
    EXPECT_EQ(ui_.loadingShown, 1);
    for (const QString& toast : ui_.toasts) {
      EXPECT_NE(toast, QStringLiteral("This email is already registered"));
    }
    // Once the answer is in, the form submits again.
    backend_->clearJournal();
    c.submit();
    ASSERT_TRUE(spinUntil([&] { return backend_->count(c.path) == 1; }));
    settle();
  }
}

// Two update checks at once (the start-up one and "Check Update"): one request, one dialog;
// a later offer replaces the one shown, and a second press on Update while it runs is dropped.
TEST_F(AccountOverlapTest, OverlappingUpdateChecksLeaveOneDialogAndOneRun) {
  signInAsGuest();
  GlobalData::appDataForTesting().userDevice.appVersionName = "1.0.0";
  GlobalData::appDataForTesting().userDevice.appVersionCode = 100;
  backend_->clearJournal();

  answerLate("POST", "/v1/app/version");
  controller_->checkUpdate(false);
  controller_->checkUpdate(true);
  EXPECT_TRUE(controller_->updateCheckRunning());
  ASSERT_TRUE(spinUntil([&] { return ui_.updates.size() == 1; }));
  waitPastLateAnswers();
  EXPECT_EQ(backend_->count("/v1/app/version"), 1) << "single-flight: the second check joined the first";
  EXPECT_EQ(ui_.updates.size(), 1u);

  // A later check with a newer answer: the offer shown before is closed, not orphaned.
  controller_->checkUpdate(true);
  ASSERT_TRUE(spinUntil([&] { return ui_.updates.size() == 2; }));
  EXPECT_EQ(ui_.dismissed, 1);
  EXPECT_TRUE(ui_.toasts.empty()) << "a new version is no 'latest version' toast";

  // Update pressed twice while the first run is still under way: one hand-over to the updater.
  ui_.updateActions[1]();
  ui_.updateActions[1]();
  EXPECT_TRUE(controller_->updateRunning());
  ASSERT_TRUE(spinUntil([&] { return !controller_->updateRunning(); }));
  EXPECT_EQ(updater_->calls,
            (std::vector<QString>{QStringLiteral("setFeedUrl https://updates.veltra.test/windows/feed.json"),
                                  QStringLiteral("checkForUpdates")}));

  // A check the user asks for during the start-up check still answers the user.
  ui_ = UiRecord{};
  backend_->clearScripts();
  RouteScript current;
  current.delayMs = kLateMs;
  current.body = R"({"code":0,"data":{"hasNewVersion":false}})";
  backend_->script("POST", "/v1/app/version", current);
  controller_->checkUpdate(false);
  controller_->checkUpdate(true);
  ASSERT_TRUE(spinUntil([&] { return !ui_.toasts.empty(); }));
  EXPECT_EQ(ui_.toasts, std::vector<QString>{QStringLiteral("It is already the latest version")});
}

// A link the system cannot open (no browser, a refused address) says so.
TEST_F(AccountOverlapTest, ALinkThatCannotBeOpenedTellsTheUser) {
  signInAsGuest();
  const QString told = QStringLiteral("The link could not be opened.");
  struct Case {
    const char* what;
    const char* answer;  // the web-token answer; null: the backend's own
    bool systemOpens;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"no browser: recharge", nullptr, false, [&] { controller_->toRecharge(); }},
      {"no browser: support", nullptr, false, [&] { controller_->toSupport(); }},
      {"refused address", R"j({"code":0,"data":{"recharge":"javascript:alert(1)"}})j", true,
       [&] { controller_->toRecharge(); }},
      {"opened", nullptr, true, [&] { controller_->toSupport(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_ = UiRecord{};
    ui_.linksOpen = c.systemOpens;
    backend_->clearScripts();
    if (c.answer) script("POST", "/web/user/token", 200, c.answer);
    c.open();
    ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed == 1; }));
    const bool opened = c.systemOpens && c.answer == nullptr;
    EXPECT_EQ(ui_.toasts, opened ? std::vector<QString>{} : std::vector<QString>{told});
  }
  // A message's link too.
  ui_ = UiRecord{};
  ui_.linksOpen = false;
  MessageItem item;
  item.url = "https://news.example/a";
  controller_->openMessageLink(item);
  EXPECT_EQ(ui_.toasts, std::vector<QString>{told});
}

}  // namespace
