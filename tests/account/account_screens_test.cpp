// The account tab, the device and password pages and the reward dialog, driven like a user
// would, against the local backend; screenshots in English and Persian.
#include "account_fixture.h"

#include "controller/setting_controller.h"
#include "ui/dialog/dialog_host.h"
#include "ui/dialog/reward_dialog.h"
#include "ui/pages/account/account_navigator.h"
#include "ui/pages/account/account_page.h"
#include "ui/pages/account/change_pwd_page.h"
#include "ui/pages/account/device_page.h"
#include "ui/pages/setting/setting_navigator.h"
#include "ui/style/colors.h"
#include "ui/widgets/toast_host.h"
#include "veltra/test/ui_test_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <QImage>

#include <algorithm>
#include <limits>

using namespace veltra;
using namespace veltra::test;

namespace {

// Gives the tests the controller's setters.
class ScreenController : public UserController {
 public:
  using UserController::setUserData;
  using UserController::setUserSession;
};

UserSessionItem session(std::optional<std::int64_t> eid, std::optional<std::string> os, const char* name) {
  UserSessionItem item;
  item.createTime = 1786712700000;
  SessionDevice device;
  device.eid = eid;
  device.osType = std::move(os);
  device.deviceName = name;
  item.device = device;
  return item;
}

// Looks the label up by object name anywhere under root; a missing label yields "<missing name>"
// instead of a crash, so a failed comparison prints which label was absent.
QString labelText(QWidget* root, const char* name) {
  auto* l = root->findChild<QLabel*>(QString::fromLatin1(name));
  return l ? l->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

// Where a label's text is drawn: the first and last column with ink, in the label's own pixels.
std::pair<int, int> inkColumns(QLabel* label) {
  // Renders the label as the user would see it, then scans every pixel of that image; the columns
  // are in the label's coordinates, not the page's.
  const QImage image = label->grab().toImage();
  // first starts past the right edge and last before the left edge, so a label with no ink comes
  // back with last < 0.
  int first = image.width(), last = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Only pixels darker than gray level 160 count as ink, so a light background and pale
      // anti-aliased fringes are ignored.
      if (qGray(image.pixel(x, y)) < 160) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  }
  return {first, last};
}

// True when the label's text starts at the page's leading edge (the right one when rtl).
bool onLeadingEdge(QLabel* label, bool rtl) {
  const auto [first, last] = inkColumns(label);
  // An empty or blank label has no ink and is never counted as being on the leading edge.
  if (last < 0) return false;
  const int width = label->grab().toImage().width();
  // The ink must begin within the first quarter of the width from the leading side; for a
  // 200-pixel label, ltr passes with first = 10 (10 < 50) and rtl passes with last = 190 (200 - 1
  // - 190 = 9 < 50).
  return rtl ? width - 1 - last < width / 4 : first < width / 4;
}

class AccountScreensTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Every test starts in English, whatever language an earlier test left behind.
    useLanguage(QStringLiteral("en"));
    // The reward and update offers of the fixture's own sign-ins are recorded, not shown.
    screen_ = putScreenController<ScreenController>({}, /*realOffers=*/false);
    window_ = std::make_unique<UiTestWindow>();
  }
  void TearDown() override {
    // Takes down what SetUp built in reverse order: the window and its pages first, then the
    // language reset, then the controller, and the base fixture last.
    window_.reset();
    useLanguage(QStringLiteral("en"));
    screen_.reset();
    AccountTest::TearDown();
  }

  // Answers the alert that is open now: "alertOk", "alertCancel" or "outside".
  void answerAlert(const char* how) {
    // The alert being answered is the top dialog route; the helper stops with a failure if none is
    // open.
    DialogRoute* route = window_->dialogs().topRoute();
    ASSERT_NE(route, nullptr);
    if (std::string(how) == "outside") {
      // A click near the route's top-left corner, away from the alert box, stands for a tap
      // outside it.
      QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
    } else {
      auto* button = route->findChild<QPushButton*>(QString::fromLatin1(how));
      ASSERT_NE(button, nullptr);
      QTest::mouseClick(button, Qt::LeftButton);
    }
    // Waits until no dialog is open at all, so the caller's next press opens a fresh alert rather
    // than finding the old one.
    ASSERT_TRUE(spinUntil([&] { return window_->dialogs().openCount() == 0; }));
  }

  std::shared_ptr<ScreenController> screen_;
  std::unique_ptr<UiTestWindow> window_;
};

}  // namespace

// Each case is pushed through the controller's setters only, and the already shown page must show
// it at once.
TEST_F(AccountScreensTest, AccountPageShowsTheAccountTable) {
  auto* page = new AccountPage;
  window_->setContent(page);
  struct Case {
    const char* what;
    std::int64_t level;
    std::optional<std::int64_t> number;
    std::optional<std::string> email;
    std::size_t sessions;
    const char *kind, *id, *mail, *devices;
    bool expired;
  };
  // Absent number and email read as "ID: 0" and "Email: ", a negative level reads as free, and the
  // largest int64 expiry must not upset a premium row.
  const Case cases[] = {
      {"free, nothing known", 0, std::nullopt, std::nullopt, 0, "Free Account", "ID: 0",
       "Email: ", "Total Device: 0", true},
      {"premium", 1, 800123, "p@veltra.test", 2, "Premium Account", "ID: 800123", "Email: p@veltra.test",
       "Total Device: 2", false},
      {"level below zero", -3, 5, "x@y.z", 1, "Free Account", "ID: 5", "Email: x@y.z", "Total Device: 1",
       true},
      {"absurd expiry", 2, 1, "", 0, "Premium Account", "ID: 1", "Email: ", "Total Device: 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserData user;
    user.role = "member";
    user.level = c.level;
    user.userNumber = c.number;
    user.email = c.email;
    // Only "absurd expiry" gets the int64 maximum; every other case shares the same fixed expiry
    // time.
    user.expireTime =
        std::string(c.what) == "absurd expiry" ? std::numeric_limits<std::int64_t>::max() : 1786712700000;
    screen_->setUserData(user);
    UserSession sessions;
    for (std::size_t i = 0; i < c.sessions; ++i)
      sessions.list.push_back(session(static_cast<std::int64_t>(i), "Windows", "PC"));
    screen_->setUserSession(sessions);
    EXPECT_EQ(labelText(page, "accountKind"), QString::fromLatin1(c.kind));
    EXPECT_EQ(labelText(page, "accountNumber"), QString::fromLatin1(c.id));
    EXPECT_EQ(labelText(page, "accountEmail"), QString::fromLatin1(c.mail));
    EXPECT_EQ(labelText(page, "accountDeviceCount"), QString::fromLatin1(c.devices));
    const QString expiry = labelText(page, "accountExpiry");
    EXPECT_TRUE(expiry.startsWith(QStringLiteral("Expire Time: "))) << expiry.toStdString();
    // The cases expect "Expired" exactly when the level is 0 or below, whatever the expiry time
    // is.
    EXPECT_EQ(expiry == QStringLiteral("Expire Time: Expired"), c.expired) << expiry.toStdString();
    const QColor kindColor = page->findChild<QLabel*>("accountKind")->palette().color(QPalette::WindowText);
    // The kind label is drawn in the theme's green only for levels above zero.
    EXPECT_EQ(kindColor == Colors::qcolor(Colors::green), c.level > 0);
  }
}

// Buttons on the account page push sub-routes, and the back button returns to "/".
TEST_F(AccountScreensTest, RoutesAndTheirRefusal) {
  auto* nav = new AccountNavigator;
  window_->setContent(nav);
  EXPECT_EQ(nav->currentRoute(), QStringLiteral("/"));
  QTest::mouseClick(nav->findChild<QPushButton*>("accountDeviceManage"), Qt::LeftButton);
  EXPECT_EQ(nav->currentRoute(), QStringLiteral("/deviceManage"));
  QTest::mouseClick(nav->currentPage()->findChild<QPushButton*>("appBarBack"), Qt::LeftButton);
  EXPECT_EQ(nav->currentRoute(), QStringLiteral("/"));
  QTest::mouseClick(nav->findChild<QPushButton*>("accountChangePassword"), Qt::LeftButton);
  EXPECT_EQ(nav->currentRoute(), QStringLiteral("/changePwd"));
  // An unknown route must throw std::invalid_argument with this exact message; getting past the
  // push counts as a failure.
  try {
    nav->push(QStringLiteral("/nowhere"));
    ADD_FAILURE() << "no error for an unknown route";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid route: /nowhere");
  }
  // A depth of 2 is the root plus "/changePwd": the refused push left the stack as it was.
  EXPECT_EQ(nav->depth(), 2);
}

TEST_F(AccountScreensTest, DeleteAndExitOnlyAfterOk) {
  signInAsGuest();
  auto* page = new AccountPage;
  window_->setContent(page);
  // Kept so the end of the test can show that signing out replaced the token.
  const auto token = GlobalData::appData().token;
  // Cancel and a tap outside are each tried on both buttons, four rounds in all; the journal is
  // cleared each round, so the count covers that round alone.
  for (const char* how : {"alertCancel", "outside"}) {
    for (const char* button : {"accountDelete", "accountExitLogin"}) {
      backend_->clearJournal();
      QTest::mouseClick(page->findChild<QPushButton*>(button), Qt::LeftButton);
      answerAlert(how);
      settle();
      // Deleting and signing out both go to /v1/user/login, so any call here means a dismissal
      // went ahead anyway.
      EXPECT_EQ(backend_->count("/v1/user/login"), 0) << how << " " << button;
    }
  }
  // The sign-out alert has its question as the title and no message.
  QTest::mouseClick(page->findChild<QPushButton*>("accountExitLogin"), Qt::LeftButton);
  DialogRoute* route = window_->dialogs().topRoute();
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->findChild<QLabel*>("alertTitle")->text(),
            QStringLiteral("Are you sure you want to Exit out?"));
  EXPECT_EQ(route->findChild<QPushButton*>("alertOk")->text(), QStringLiteral("OK"));
  answerAlert("alertOk");
  // Waits for both the logout request and a recorded page change, since the page change follows
  // the backend's reply.
  ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/user/login") == 1 && !ui_.pages.empty(); }));
  EXPECT_EQ(backend_->requests("/v1/user/login")[0].json()["loginType"], "logout");
  EXPECT_EQ(ui_.pages, std::vector<QString>{QStringLiteral("home")});
  // A new token after sign-out shows that the session was replaced, not merely hidden.
  EXPECT_NE(GlobalData::appData().token, token);
  // The loading indicator shown during sign-out must be gone once it ends.
  EXPECT_EQ(ToastHost::instance()->loadingCount(), 0);
}

TEST_F(AccountScreensTest, DevicePageEmptyLocalAndOtherSessions) {
  signInAsGuest();
  // Marks eid 7 as this device; the badge checks below depend on it.
  GlobalData::appDataForTesting().userData.eid = 7;
  // The list is emptied before the page is built, so the page opens in its empty state.
  screen_->setUserSession(UserSession{});
  auto* page = new DevicePage;
  window_->setContent(page);
  // Empty: the image, the text and Refresh; two presses within 5 s fetch once.
  auto* refresh = page->findChild<QPushButton*>("deviceRefresh");
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(labelText(page, "deviceEmptyText"), QStringLiteral("No device, please refresh and try again"));
  backend_->clearJournal();
  // Moves the clock 30 s ahead, so the first press falls outside the 5 s window of any earlier
  // session fetch.
  advance(std::chrono::seconds(30));
  screen_->setUserSession(UserSession{});  // the press below must find the empty state again
  QTest::mouseClick(page->findChild<QPushButton*>("deviceRefresh"), Qt::LeftButton);
  // Waits until the fetch has ended and exactly one session request reached the backend.
  ASSERT_TRUE(spinUntil(
      [&] { return !screen_->sessionInFlight() && backend_->count("/v1/user/user_session") == 1; }));
  settle();
  // The fetch may have filled the list; emptying it again brings Refresh back for the second
  // press.
  screen_->setUserSession(UserSession{});
  // No time passes between the two presses, so this press is within 5 s of the first and must not
  // fetch.
  QTest::mouseClick(page->findChild<QPushButton*>("deviceRefresh"), Qt::LeftButton);
  settle();
  EXPECT_EQ(backend_->count("/v1/user/user_session"), 1);

  // Only this device: the badge and no Kick Out.
  UserSession mine;
  mine.list.push_back(session(7, "Windows", "DESK-7"));
  screen_->setUserSession(mine);
  // The only session has eid 7, which matches this device: one badge, and nothing to kick out.
  EXPECT_EQ(page->findChildren<QLabel*>("deviceLocalBadge").size(), 1);
  EXPECT_TRUE(page->findChildren<QPushButton*>("deviceKickOut").isEmpty());

  // Icons by exact osType; sessions without an eid or device get no Kick Out; absent eids are
  // never this device.
  GlobalData::appDataForTesting().userData.eid.reset();
  UserSession many;
  // Lower-case "windows" tests that icons are chosen by exact osType.
  many.list.push_back(session(8, "windows", "lower-case os"));
  many.list.push_back(session(std::nullopt, "Android", "no eid"));
  many.list.push_back(session(9, std::nullopt, "no os"));
  // A default item has neither eid nor device and must still get a row.
  many.list.push_back(UserSessionItem{});
  many.list.push_back(session(10, "iOS", "phone"));
  // The smallest int64 creation time must not stop the row from being built.
  many.list.back().createTime = std::numeric_limits<std::int64_t>::min();
  screen_->setUserSession(many);
  // Rows are counted only after queued events have run.
  QCoreApplication::processEvents();
  const auto icons = page->findChildren<QLabel*>("deviceOsIcon");
  ASSERT_EQ(icons.size(), 5);
  // In row order: lower-case os, no eid, no os, the empty item, iOS; rows 1, 3 and 4 get no icon
  // name.
  const QStringList expected{"", "android.svg", "", "", "apple-filled.svg"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(icons[i]->property("iconName").toString(), expected[i]) << i;
  EXPECT_TRUE(page->findChildren<QLabel*>("deviceLocalBadge").isEmpty());
  // Only the sessions with eids 8, 9 and 10 can be kicked; the one without an eid and the empty
  // item cannot.
  EXPECT_EQ(page->findChildren<QPushButton*>("deviceKickOut").size(), 3);
}

TEST_F(AccountScreensTest, KickOutAfterConfirmationOnly) {
  signInAsGuest();
  // The guest token is kept, because the second sign-in below may replace it.
  const std::string token = *GlobalData::appData().token;
  GlobalData::appDataForTesting().userDevice.deviceName = "PHONE";
  // A second sign-in for the same guest under device name "PHONE" adds the other session.
  runTask(AppApi::login(AppApi::loginBody("guest", "MID-1", GlobalData::appData().userDevice)));
  // Restoring the first token keeps the app on its original session, so "PHONE" is the remote one.
  GlobalData::appDataForTesting().token = token;
  // The saved account is taken from the controller, so the local badge can match by eid.
  GlobalData::appDataForTesting().userData = screen_->userData();
  screen_->getUserInfo();
  ASSERT_TRUE(
      spinUntil([&] { return screen_->userSession().list.size() == 2 && !screen_->sessionInFlight(); }));
  auto* page = new DevicePage;
  window_->setContent(page);
  ASSERT_EQ(page->findChildren<QLabel*>("deviceLocalBadge").size(), 1);
  // Looked up again on each use, because the rows may be rebuilt between presses.
  auto kick = [&] { return page->findChild<QPushButton*>("deviceKickOut"); };
  ASSERT_NE(kick(), nullptr);
  backend_->clearJournal();
  for (const char* how : {"alertCancel", "outside"}) {
    QTest::mouseClick(kick(), Qt::LeftButton);
    answerAlert(how);
  }
  settle();
  EXPECT_EQ(backend_->count("/v1/user/kick_device"), 0);
  QTest::mouseClick(kick(), Qt::LeftButton);
  // The kick alert puts its question in the message, unlike the sign-out alert, which uses the
  // title.
  EXPECT_EQ(window_->dialogs().topRoute()->findChild<QLabel*>("alertMessage")->text(),
            QStringLiteral("Are you sure you want to Kick out this device?"));
  answerAlert("alertOk");
  // After the kick only the local session remains, so no Kick Out button is left.
  ASSERT_TRUE(
      spinUntil([&] { return screen_->userSession().list.size() == 1 && !screen_->sessionInFlight(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(backend_->count("/v1/user/kick_device"), 1);
  EXPECT_TRUE(page->findChildren<QPushButton*>("deviceKickOut").isEmpty());
}

TEST_F(AccountScreensTest, ChangePasswordStartsEmptyMasksAndClaimsNoSuccess) {
  auto* nav = new AccountNavigator;
  window_->setContent(nav);
  // Two rounds: text typed in the first must be gone after a pop and push, and every field must
  // still be masked.
  for (int round = 0; round < 2; ++round) {
    nav->push(QStringLiteral("/changePwd"));
    QWidget* page = nav->currentPage();
    const auto fields = page->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 3);
    for (QLineEdit* f : fields) {
      EXPECT_TRUE(f->text().isEmpty());
      EXPECT_EQ(f->echoMode(), QLineEdit::Password);
      f->setText(QStringLiteral("typed"));
    }
    nav->pop();
    // Lets the events queued by the pop run before the next push.
    QCoreApplication::processEvents();
  }
  // The checks speak the page's language; the missing operation is said in fixed English.
  struct Case {
    const char *oldPassword, *newPassword, *again;
    const char *en, *fa;
  };
  // An empty old or new field asks to fill in, a mismatch says so, and a valid form gets the fixed
  // kNotAvailable text in both languages.
  const Case cases[] = {
      {"", "new", "new", "Please fill in the information", "لطفاً اطلاعات را تکمیل کنید"},
      {"old", "", "", "Please fill in the information", "لطفاً اطلاعات را تکمیل کنید"},
      {"old", "new1", "new2", "Password and confirmation password do not match",
       "رمز عبور و تکرار آن مطابقت ندارند"},
      {"old", "new", "new", ChangePwdPage::kNotAvailable, ChangePwdPage::kNotAvailable},
  };
  for (const char* language : {"en", "fa"}) {
    // The language is set before the push, so the page is built with that language's texts.
    useLanguage(QString::fromLatin1(language));
    nav->push(QStringLiteral("/changePwd"));
    QWidget* page = nav->currentPage();
    for (const Case& c : cases) {
      // Clearing old toasts leaves only this press's toast to compare.
      window_->toasts().dismissAllToasts();
      page->findChild<QLineEdit*>("changePwdOld")->setText(QString::fromUtf8(c.oldPassword));
      page->findChild<QLineEdit*>("changePwdNew")->setText(QString::fromUtf8(c.newPassword));
      page->findChild<QLineEdit*>("changePwdAgain")->setText(QString::fromUtf8(c.again));
      QTest::mouseClick(page->findChild<QPushButton*>("changePwdConfirm"), Qt::LeftButton);
      const char* expected = std::string(language) == "fa" ? c.fa : c.en;
      // Exactly one toast is expected, in the page's language.
      EXPECT_EQ(window_->toasts().visibleTexts(), QStringList{QString::fromUtf8(expected)}) << language;
    }
    nav->pop();
  }
}

TEST_F(AccountScreensTest, RewardDialogButtons) {
  signInAsGuest();
  // Each way of closing the dialog is tried in turn, and each round opens a new dialog.
  const auto kinds = {"rewardClose", "rewardCloseIcon", "rewardGoPremium", "outside"};
  for (const char* how : kinds) {
    ui_.opened.clear();
    // open must return the dialog; with this argument its time label is expected to read "1 Day".
    ASSERT_NE(RewardDialog::open(90000000), nullptr);
    DialogRoute* route = window_->dialogs().topRoute();
    EXPECT_EQ(labelText(route, "rewardTime"), QStringLiteral("1 Day"));
    if (std::string(how) == "outside") {
      QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
    } else {
      QTest::mouseClick(route->findChild<QPushButton*>(QString::fromLatin1(how)), Qt::LeftButton);
    }
    ASSERT_TRUE(spinUntil([&] { return window_->dialogs().openCount() == 0; })) << how;
    const bool premium = std::string(how) == "rewardGoPremium";
    // Only Go Premium opens a link, and it does so after the dialog has closed, so the test waits
    // for it.
    if (premium) {
      ASSERT_TRUE(spinUntil([&] { return !ui_.opened.empty(); }));
    }
    settle();
    // The settle before this check lets any late link show up, so the other three buttons are
    // proven to open nothing.
    EXPECT_EQ(ui_.opened.size(), premium ? 1u : 0u) << how;
  }
}

// The settings list's two account actions: "Get Support" opens the backend's help link, and
// "Check Update" is a check the user asked for, answered with a toast when nothing is newer.
TEST_F(AccountScreensTest, SettingsListOpensSupportAndChecksForAnUpdateWhenAsked) {
  signInAsGuest();
  SettingController::Dependencies deps;
  // The availability check answers false at once.
  deps.isAvailable = []() -> QCoro::Task<bool> { co_return false; };
  deps.port = SettingController::nodePort({});
  // Registered before the navigator is built, so the settings pages find this controller.
  ControllerRegistry::put<SettingController>(std::make_shared<SettingController>(std::move(deps)));
  window_->setContent(new SettingNavigator);
  backend_->clearJournal();
  // The record is reset after sign-in, so only the links and toasts of this test are counted.
  ui_ = UiRecord{};
  // The scripted version reply says nothing newer exists, which leads to the "latest version"
  // toast.
  script("POST", "/v1/app/version", 200, R"({"code":0,"data":{"hasNewVersion":false}})");

  auto* update = window_->findChild<QPushButton*>(QStringLiteral("checkUpdateButton"));
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->text(), "Check Update");
  QTest::mouseClick(update, Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/app/version") == 1; }));
  EXPECT_TRUE(spinUntil([&] {
    return window_->toasts().visibleTexts().contains(QStringLiteral("It is already the latest version"));
  }));

  auto* support = window_->findChild<QWidget*>(QStringLiteral("getSupportItem"));
  ASSERT_NE(support, nullptr);
  QTest::mouseClick(support, Qt::LeftButton, {}, QPoint(5, 5));
  // The support link is opened once, and one /web/user/token request goes with it.
  ASSERT_TRUE(spinUntil([&] { return ui_.opened.size() == 1; }));
  EXPECT_EQ(ui_.opened[0], QUrl(QStringLiteral("https://www.veltra.test/help")));
  EXPECT_EQ(backend_->count("/web/user/token"), 1);
}

// "Upgrade VIP" when the system cannot open the purchase page: a toast says so, in the user's
// language, and the loading indicator goes.
TEST_F(AccountScreensTest, ALinkThatCannotBeOpenedSaysSoInTheUsersLanguage) {
  signInAsGuest();
  // Every recorded attempt to open a link now reports failure.
  ui_.linksOpen = false;
  const std::pair<const char*, const char*> cases[] = {{"en", "The link could not be opened."},
                                                       {"ar", "تعذّر فتح الرابط."}};
  for (const auto& [language, text] : cases) {
    SCOPED_TRACE(language);
    useLanguage(QString::fromLatin1(language));
    // Toasts from the previous language are removed before the next press.
    window_->toasts().dismissAllToasts();
    // A new navigator for each language, so its texts are built in that language.
    auto* nav = new AccountNavigator;
    window_->setContent(nav);
    auto* upgrade = nav->findChild<QPushButton*>(QStringLiteral("accountUpgrade"));
    ASSERT_NE(upgrade, nullptr);
    ui_.opened.clear();
    QTest::mouseClick(upgrade, Qt::LeftButton);
    // Waits until the attempt is recorded and the loading indicator is gone.
    ASSERT_TRUE(spinUntil([&] { return !ui_.opened.empty() && window_->toasts().loadingCount() == 0; }));
    EXPECT_EQ(window_->toasts().visibleTexts(), QStringList{QString::fromUtf8(text)});
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("link_not_opened_") + language).isEmpty());
  }
}

TEST_F(AccountScreensTest, ScreenshotsInEnglishAndPersian) {
  signInAsGuest();
  // An e-mail account with a second device.
  controller_->loginUsername("reader@veltra.test", "secret12", "secret12", UserController::kModeRegister);
  // Waits for registration to finish, signalled by its loading indicator closing.
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0; }));
  // A second sign-in as this Android device gives the account a second session.
  GlobalData::appDataForTesting().userDevice.deviceName = "Pixel 8";
  GlobalData::appDataForTesting().userDevice.osType = "Android";
  const std::string token = *GlobalData::appData().token;
  runTask(AppApi::login(
      AppApi::loginBody("email", "reader@veltra.test", GlobalData::appData().userDevice, "secret12")));
  // Restores the app's token and its Windows osType, so the app remains the Windows session.
  GlobalData::appDataForTesting().token = token;
  GlobalData::appDataForTesting().userDevice.osType = "Windows";
  screen_->getUserInfo();
  ASSERT_TRUE(
      spinUntil([&] { return screen_->userSession().list.size() == 2 && !screen_->sessionInFlight(); }));
  // The saved account is refreshed after the fetch, so the local badge can match this device by
  // eid.
  GlobalData::appDataForTesting().userData = screen_->userData();

  for (const char* language : {"en", "fa"}) {
    useLanguage(QString::fromLatin1(language));
    auto* nav = new AccountNavigator;
    window_->setContent(nav);
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("account_page_") + language).isEmpty());
    // Texts in Latin letters keep to the page's leading edge too.
    const bool rtl = std::string(language) == "fa";
    // These labels may hold Latin letters, yet in Persian they must still start at the right-hand
    // edge.
    for (const char* name : {"accountNumber", "accountEmail", "accountTitle"}) {
      EXPECT_TRUE(onLeadingEdge(nav->findChild<QLabel*>(QString::fromLatin1(name)), rtl))
          << name << " " << language;
    }
    nav->push(QStringLiteral("/deviceManage"));
    EXPECT_EQ(nav->currentPage()->findChildren<QLabel*>("deviceLocalBadge").size(), 1);
    // Each device name row must also start at the page's leading edge.
    for (QLabel* l : nav->currentPage()->findChildren<QLabel*>("deviceName")) {
      EXPECT_TRUE(onLeadingEdge(l, rtl)) << l->text().toStdString() << " " << language;
    }
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("account_devices_") + language).isEmpty());
    nav->pop();
    nav->push(QStringLiteral("/changePwd"));
    EXPECT_FALSE(
        saveScreenshot(window_.get(), QStringLiteral("account_change_password_") + language).isEmpty());
    // Confirm with two different new passwords: the check's toast.
    nav->currentPage()->findChild<QLineEdit*>("changePwdOld")->setText(QStringLiteral("old-secret"));
    nav->currentPage()->findChild<QLineEdit*>("changePwdNew")->setText(QStringLiteral("new-secret1"));
    nav->currentPage()->findChild<QLineEdit*>("changePwdAgain")->setText(QStringLiteral("new-secret2"));
    QTest::mouseClick(nav->currentPage()->findChild<QPushButton*>("changePwdConfirm"), Qt::LeftButton);
    EXPECT_FALSE(
        saveScreenshot(window_.get(), QStringLiteral("account_change_password_toast_") + language).isEmpty());
    // The mismatch toast is cleared so it does not show in the reward screenshot.
    window_->toasts().dismissAllToasts();
    nav->pop();
    // Opened for its screenshot only, and closed again before the next language.
    RewardDialog::open(7200000);
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("account_reward_") + language).isEmpty());
    window_->dialogs().closeTop();
    if (std::string(language) == "fa") {
      // Only Persian is checked for a right-to-left layout.
      EXPECT_EQ(nav->layoutDirection(), Qt::RightToLeft);
    }
  }
}
