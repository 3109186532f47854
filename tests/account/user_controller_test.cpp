// The account controller over real HTTPS against the local backend.
#include "account_fixture.h"

#include "bean/events.h"
#include "common/token_seal.h"
#include "generated/l10n.h"
#include "veltra/local_backend/backend_data.h"

using namespace veltra;
using namespace veltra::test;

namespace {

// A sealer whose sealed form is the plain text behind a "fake:" prefix; built with opens set to
// false it refuses every open, so a token it sealed earlier reads back as one that cannot be
// opened.
class FakeSealer : public TokenSealer {
 public:
  explicit FakeSealer(bool opens) : opens_(opens) {}
  bool available() const override { return true; }
  std::optional<std::string> seal(const std::string& plain) const override { return "fake:" + plain; }
  std::optional<std::string> open(const std::string& sealed) const override {
    // rfind with position 0 only matches the prefix at the start, so any text without it yields
    // nullopt, as does every call when opens_ is false; substr(5) drops the five prefix
    // characters, so "fake:abc" opens to "abc".
    if (!opens_ || sealed.rfind("fake:", 0) != 0) return std::nullopt;
    return sealed.substr(5);
  }

 private:
  bool opens_;
};

// Collects the keys in the object's own iteration order; the tests compare the result with exact
// vectors, so both the set of keys and their order are checked.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

// Starts a new controller from three stored states and checks the device record, whether a guest
// login is sent, which token ends up in use and how many node-list refreshes follow.
TEST_F(AccountTest, StartUpFromFreshSavedAndUnopenableState) {
  FakeSealer sealing(true);
  FakeSealer refusing(false);
  struct Case {
    const char* what;
    bool savedToken;  // false: a fresh state document
    bool opens;
    bool expectGuestLogin;
  };
  // Fields in order: what, savedToken, opens, expectGuestLogin; only the saved token that can be
  // opened avoids a guest login.
  const Case cases[] = {
      {"fresh state", false, true, true},
      {"saved token", true, true, false},
      {"sealed token that cannot be opened", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass begins from the sealing sealer and a reset state; only the saved-token cases swap
    // in the case's sealer, and only after saveAppData has sealed the token, so init() has to open
    // what was written with the "fake:" prefix.
    GlobalData::setTokenSealerForTesting(&sealing);
    GlobalData::resetForTesting();
    std::optional<std::string> saved;
    if (c.savedToken) {
      // A real backend session, so the refreshes succeed.
      const Json login =
          runTask(AppApi::login(AppApi::loginBody("guest", "other-device", UserDevice{}))).toJson();
      saved = login["token"].get<std::string>();
      // The backend's real token is written into the app data before saving, so when it opens, the
      // refreshes after start() succeed without a new login.
      GlobalData::appDataForTesting().token = saved;
      GlobalData::saveAppData(true);
      GlobalData::setTokenSealerForTesting(c.opens ? &sealing : &refusing);
      GlobalData::init();
    }
    // Clearing the journal here means the login and account counts below only see requests made by
    // start().
    backend_->clearJournal();
    auto controller = std::make_shared<UserController>();
    UserController::UiHooks hooks;
    // Counts node-list refresh requests into the shared UI record, which is reset at the end of
    // every pass.
    hooks.refreshNodes = [this] { ++ui_.nodeRefreshes; };
    controller->setHooksForTesting(hooks);
    // The device, package and locale readers are fixed so every device field checked below has a
    // known value.
    controller->setDeviceReaderForTesting([this] { return deviceInfo_; });
    controller->setPackageReaderForTesting([] { return platform::PackageInfo{"2.5.1+317", "veltra.exe"}; });
    controller->setSystemLocaleForTesting([] { return QLocale(QStringLiteral("pt_BR")); });
    controller->start();
    // Start-up is over for this check once the message list has been fetched and the account has
    // an id.
    ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/message") > 0 && controller->userData().id; }));

    const UserDevice& device = GlobalData::appData().userDevice;
    EXPECT_EQ(device.brand, "Windows");
    EXPECT_EQ(device.osType, "Windows");
    EXPECT_EQ(device.flavor, "Windows");
    EXPECT_EQ(device.deviceName, "DESK-7");
    EXPECT_EQ(device.model, "Windows 11 Pro");
    EXPECT_EQ(device.osVersion, "23H2");
    EXPECT_EQ(device.uuid, "MID-1");
    // A pt_BR system locale gives the language "pt_BR" and the country "BR".
    EXPECT_EQ(device.language, "pt_BR");
    EXPECT_EQ(device.deviceCountryCode, "BR");
    // The package version "2.5.1+317" is split at the plus sign into the name "2.5.1" and the code
    // 317.
    EXPECT_EQ(device.appVersionName, "2.5.1");
    EXPECT_EQ(device.appVersionCode, 317);
    EXPECT_EQ(device.packageName, "veltra.exe");

    const auto logins = backend_->requests("/v1/user/login");
    if (c.expectGuestLogin) {
      ASSERT_EQ(logins.size(), 1);
      const Json body = logins[0].json();
      // The guest login body carries exactly these four keys, in this order.
      EXPECT_EQ(keysOf(body), (std::vector<std::string>{"loginType", "account", "device", "referrer"}));
      EXPECT_EQ(body["loginType"], "guest");
      // The guest account is the machine id read from the device ("MID-1"), and the referrer is
      // the platform name.
      EXPECT_EQ(body["account"], "MID-1");
      EXPECT_EQ(body["referrer"], "Windows");
      EXPECT_TRUE(GlobalData::appData().isSignedIn());
      // For the fresh state saved is nullopt and for the unopenable state it is the old token;
      // either way the login has to install a new one.
      EXPECT_NE(GlobalData::appData().token, saved);
    } else {
      // A saved token that opens is reused as is: no login is sent and the token stays the same.
      EXPECT_TRUE(logins.isEmpty());
      EXPECT_EQ(GlobalData::appData().token, saved);
    }
    EXPECT_GE(backend_->count("/v1/user"), 1);
    // The geo-IP lookup completes and asks the node list to refresh; a guest sign-in asks too.
    const int refreshes = c.expectGuestLogin ? 2 : 1;
    // Waits for both the looked-up address and the exact refresh count, because the two can arrive
    // in either order.
    ASSERT_TRUE(spinUntil([&] {
      return GlobalData::appData().userDevice.ipAddress == std::optional<std::string>("203.0.113.45") &&
             ui_.nodeRefreshes == refreshes;
    }));
    // Settling and then checking the count again catches a refresh that arrives late, beyond the
    // expected one or two.
    settle();
    EXPECT_EQ(ui_.nodeRefreshes, refreshes);
    ui_.nodeRefreshes = 0;
  }
  // Removes the testing sealer so later tests do not open tokens through a sealer that lives on
  // this test's stack.
  GlobalData::setTokenSealerForTesting(nullptr);
}

TEST_F(AccountTest, AGuestSignInAsksForTheNodeListAgain) {
  // A fresh start: the node list asked for before the sign-in had no token.
  signInAsGuest();
  // The guest sign-in leads to exactly one node-list refresh.
  EXPECT_EQ(ui_.nodeRefreshes, 1);

  // A saved token the backend no longer knows: its 401 signs in again, and the list follows.
  ui_ = UiRecord{};
  GlobalData::appDataForTesting().token = "stale-token";
  // A single scripted 401 for the account fetch; any request after it gets the backend's usual
  // answer.
  script("GET", "/v1/user", 401, R"({"code":401,"msg":"Unauthorized"})", "application/json", 1);
  controller_->getUserInfo();
  ASSERT_TRUE(spinUntil([&] { return ui_.nodeRefreshes == 1; }));
  EXPECT_TRUE(GlobalData::appData().isSignedIn());
  // The stale token is replaced by the one from the new guest sign-in.
  EXPECT_NE(GlobalData::appData().token, std::optional<std::string>("stale-token"));
}

TEST_F(AccountTest, AFailedGuestSignInIsTriedAgainWithAGrowingWaitUntilItSucceeds) {
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> onWait;
  // Records every wait and runs onWait, then yields once through a zero-length single-shot timer
  // instead of sleeping, so the retry loop resumes from the event loop without real delays.
  controller_->setDelayForTesting([&waits, &onWait](std::chrono::milliseconds wait) -> QCoro::Task<> {
    waits.push_back(wait);
    if (onWait) onWait();
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
  });
  // Four refusals in a row (answers the client does not send again itself) and an answer
  // without a token, then the backend answers as usual.
  script("POST", "/v1/user/login", 200, R"({"code":1,"msg":"busy"})", "application/json", 4);
  // A code-0 answer whose data has no token is treated as a failed sign-in, so it is retried like
  // the refusals.
  script("POST", "/v1/user/login", 200, R"({"code":0,"data":{"role":"guest"}})", "application/json", 1);
  controller_->start();
  ASSERT_TRUE(spinUntil([&] { return GlobalData::appData().isSignedIn(); }));
  // Six login requests: four refusals, the answer without a token, then the one that succeeds.
  EXPECT_EQ(backend_->count("/v1/user/login"), 6);
  using std::chrono::milliseconds;
  // One wait follows each of the five failures, doubling from 2000 ms: 2000, 4000, 8000, 16000,
  // 32000.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                              milliseconds(16000), milliseconds(32000)}));
  // The account and the nodes follow the sign-in that succeeded.
  ASSERT_TRUE(spinUntil([&] { return controller_->userData().id.has_value() && ui_.nodeRefreshes >= 1; }));

  // The wait stops growing at a minute, and a token that arrives during a wait ends the retries.
  waits.clear();
  backend_->clearJournal();
  // Dropping the token signs the client out, so loginGuest() below starts a new retry loop.
  GlobalData::appDataForTesting().token.reset();
  onWait = [&] {
    // The token appears while the seventh wait is running, so the loop finds itself signed in as
    // soon as that wait ends.
    if (waits.size() == 7) GlobalData::appDataForTesting().token = "signed-in-elsewhere";
  };
  // Twenty scripted refusals, more than the loop will use before it stops.
  script("POST", "/v1/user/login", 200, R"({"code":1,"msg":"busy"})", "application/json", 20);
  controller_->loginGuest();
  ASSERT_TRUE(spinUntil([&] { return !controller_->guestSignInRunning(); }));
  // After 32000 ms, doubling would give 64000, so the wait is capped at 60000 ms; the sixth and
  // seventh waits are both a minute.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                              milliseconds(16000), milliseconds(32000), milliseconds(60000),
                                              milliseconds(60000)}));
  // Seven requests, each followed by one wait; the token found after the seventh wait stops an
  // eighth request.
  EXPECT_EQ(backend_->count("/v1/user/login"), 7);
  // The retry loop keeps the token that arrived during its wait and does not overwrite it.
  EXPECT_EQ(GlobalData::appData().token, std::optional<std::string>("signed-in-elsewhere"));
}

TEST_F(AccountTest, RequestsForTheAccountWaitForTheFirstGuestSignInInsteadOfBeing401d) {
  // A backend that refuses a request for the account without a token, as the real one does.
  localbackend::BackendOptions options;
  LocalBackend strict(options);
  // A second backend on its own HTTPS origin with the fixture's certificate; useCandidates sends
  // all client traffic to it.
  const QString strictOrigin = strict.addHttpsOrigin(tls_->cert, tls_->key).toString();
  useCandidates({strictOrigin});
  // Logging goes to a temporary directory so the log written during start-up can be read back
  // below.
  QTemporaryDir logDir;
  AppLogger::initAt(logDir.path());

  // A first start: the node list is asked for while the guest sign-in runs.
  controller_->start();
  // Right after start() the guest sign-in is still running, so the node-list request below is made
  // while no token exists yet.
  ASSERT_TRUE(controller_->guestSignInRunning());
  // runTask only returns once the node list has arrived; by then the sign-in has completed and
  // installed a token.
  const VpnNodeList nodes = runTask(AppApi::getNodeList(Json{{"configVersion", 4}}));
  EXPECT_TRUE(nodes.list.has_value());
  ASSERT_TRUE(GlobalData::appData().isSignedIn());
  const auto asked = strict.requests("/v2/vpn/node/list");
  ASSERT_EQ(asked.size(), 1);
  // The single node-list request carries the new token as a bearer, so it was sent only after the
  // sign-in, not refused and sent again.
  EXPECT_EQ(asked[0].header("authorization"),
            std::optional<QByteArray>("Bearer " + QByteArray::fromStdString(*GlobalData::appData().token)));
  ASSERT_TRUE(spinUntil([&] { return controller_->userData().id.has_value(); }));
  settle();

  // The start logged no failure and no refusal.
  QFile log(AppLogger::currentFilePath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  // Any " ERROR " or "401" in the log fails the test, and the whole log is printed to help find
  // the cause.
  EXPECT_FALSE(text.contains(QStringLiteral(" ERROR "))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("401"))) << text.toStdString();
}

TEST_F(AccountTest, AMachineWithoutIdentifierKeepsOneGeneratedId) {
  // With no machine id the controller has to make up a device uuid itself.
  deviceInfo_.machineId.clear();
  controller_->start();
  ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/user/login") == 1; }));
  const std::string first = GlobalData::appData().userDevice.uuid.value_or("");
  // 36 characters is the length of a uuid in its usual text form: 32 hex digits and four hyphens.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(backend_->requests("/v1/user/login")[0].json()["account"], first);
  settle();

  // The next run reads the saved state and keeps the same identity.
  GlobalData::saveAppData(true);
  GlobalData::resetForTesting();
  GlobalData::init();
  auto again = std::make_shared<UserController>();
  again->setDeviceReaderForTesting([this] { return deviceInfo_; });
  // An empty token counts as signed out, as the free-time test also relies on, so start() signs in
  // again and the login count reaches 2.
  GlobalData::appDataForTesting().token = std::string();
  again->start();
  ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/user/login") == 2; }));
  // The second run reuses the saved uuid instead of generating another one.
  EXPECT_EQ(GlobalData::appData().userDevice.uuid, first);
  settle();
}

TEST_F(AccountTest, LoginBodiesKeysAndFollowUps) {
  signInAsGuest();
  // An e-mail account and a QR code that the "phone" has confirmed.
  ASSERT_FALSE(
      failureOf(AppApi::login(AppApi::loginBody("regEmail", "a@veltra.test", UserDevice{}, "secret1"))));
  const Json qr = runTask(AppApi::getLoginQrCode());
  const std::string checkToken = qr["checkToken"].get<std::string>();
  // Three checks on the code before the controller's QR sign-in sends it as the account.
  for (int i = 0; i < 3; ++i) runTask(AppApi::checkLoginQrCode(Json{{"checkToken", checkToken}}));

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string loginType, account;
    std::vector<std::string> keys;
    const char* page;  // shown after the request; null: none
  };
  // The three key orders a login body can have: without a password, with one, and with a password
  // and an e-mail.
  const std::vector<std::string> plain{"loginType", "account", "device", "referrer"};
  const std::vector<std::string> withPassword{"loginType", "account", "password", "device", "referrer"};
  const std::vector<std::string> all{"loginType", "account", "password", "email", "device", "referrer"};
  // The cases run in this order, each on top of the sign-in left by the one before; account
  // deletion comes last.
  const std::vector<Case> cases = {
      {"e-mail sign-in",
       [&] { controller_->loginUsername("a@veltra.test", "secret1", "", UserController::kModeSignIn); },
       "email", "a@veltra.test", withPassword, "home"},
      {"registration",
       [&] {
         controller_->loginUsername("b@veltra.test", "secret2", "secret2", UserController::kModeRegister);
       },
       "regEmail", "b@veltra.test", withPassword, "home"},
      {"google", [&] { controller_->loginGoogleOrApple("id-token", "access", "g@x.test", true); }, "google",
       "id-token", all, "home"},
      {"apple", [&] { controller_->loginGoogleOrApple("code", "id-token", "p@x.test", false); }, "mac",
       "code", all, "home"},
      {"qr code", [&] { controller_->loginQrCode(QString::fromStdString(checkToken)); }, "qrcode", checkToken,
       plain, "home"},
      {"sign-out", [&] { controller_->logout(); }, "logout", "MID-1", plain, "home"},
      {"account deletion", [&] { controller_->loginDelete(); }, "delete", "MID-1", plain, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->clearJournal();
    ui_ = UiRecord{};
    const auto before = GlobalData::appData().token;
    c.call();
    // Every case is finished once the loading indicator has closed.
    ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0; }));
    const auto logins = backend_->requests("/v1/user/login");
    ASSERT_EQ(logins.size(), 1);
    const Json body = logins[0].json();
    EXPECT_EQ(keysOf(body), c.keys);
    EXPECT_EQ(body["loginType"], c.loginType);
    EXPECT_EQ(body["account"], c.account);
    EXPECT_EQ(body["referrer"], "Windows");
    EXPECT_EQ(body["device"]["uuid"], "MID-1");
    // The streamed message is only built when the check fails, so front() is only read from a
    // non-empty list.
    EXPECT_TRUE(ui_.toasts.empty()) << ui_.toasts.front().toStdString();
    EXPECT_EQ(ui_.loadingShown, 1);
    // Every case, sign-out and deletion included, ends with a different token than before.
    EXPECT_NE(GlobalData::appData().token, before);
    if (c.page) {
      EXPECT_EQ(ui_.pages, std::vector<QString>{QString::fromLatin1(c.page)});
    } else {
      EXPECT_TRUE(ui_.pages.empty());
      // Deletion shows no page; it restarts the main page once instead.
      EXPECT_EQ(ui_.mainPageRestarts, 1);
    }
    // Every login refreshes the account, the messages and the free time.
    ASSERT_TRUE(spinUntil([&] {
      return backend_->count("/v1/user") >= 1 && backend_->count("/v1/message") >= 1 &&
             backend_->count("/v1/user/get_free_time") >= 1;
    }));
    // Settling lets the follow-up requests finish before the next case clears the journal.
    settle();
  }
}

TEST_F(AccountTest, QrSignInAsksBeforeSwitchingFromAnotherSignedInAccount) {
  signInAsGuest();
  // The local backend's "phone" confirms every code as phone.user@veltra.test.
  const auto confirmedCode = [&] {
    const Json qr = runTask(AppApi::getLoginQrCode());
    const std::string checkToken = qr["checkToken"].get<std::string>();
    for (int i = 0; i < 3; ++i) runTask(AppApi::checkLoginQrCode(Json{{"checkToken", checkToken}}));
    return QString::fromStdString(checkToken);
  };
  // Waits until the controller's account shows the given e-mail; an account without an e-mail
  // never matches.
  const auto signedInAs = [&](const char* email) {
    return spinUntil([&] { return controller_->userData().email.value_or("") == email; });
  };
  // Resets the UI record, sets the answer the confirmation dialog will give, then runs one QR
  // sign-in to the end.
  const auto qrSignIn = [&](bool answer) {
    ui_ = UiRecord{};
    ui_.confirmAnswer = answer;
    controller_->loginQrCode(confirmedCode());
    EXPECT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0; }));
    settle();
  };

  // From a guest: no question.
  qrSignIn(true);
  // Switching from a guest account asks no question.
  EXPECT_TRUE(ui_.questions.empty());
  ASSERT_TRUE(signedInAs("phone.user@veltra.test"));
  // The same account again: no question either.
  qrSignIn(true);
  EXPECT_TRUE(ui_.questions.empty());
  EXPECT_EQ(ui_.pages, std::vector<QString>{"home"});

  // Signed in with an e-mail account, a code confirmed by another account asks first.
  ASSERT_FALSE(
      failureOf(AppApi::login(AppApi::loginBody("regEmail", "own@veltra.test", UserDevice{}, "secret1"))));
  controller_->loginUsername("own@veltra.test", "secret1", "", UserController::kModeSignIn);
  ASSERT_TRUE(signedInAs("own@veltra.test"));
  const auto ownToken = GlobalData::appData().token;
  qrSignIn(false);
  // The question wraps the e-mail in Unicode directional isolate marks so the address keeps its
  // own direction inside the sentence.
  EXPECT_EQ(ui_.questions,
            std::vector<QString>{QStringLiteral("Sign in as \u2068phone.user@veltra.test\u2069?")});
  // After a declined question the token is unchanged, no page is shown, and no toast appears.
  EXPECT_EQ(GlobalData::appData().token, ownToken);  // declined: nothing switched
  EXPECT_TRUE(ui_.pages.empty());
  EXPECT_TRUE(ui_.toasts.empty());
  EXPECT_TRUE(signedInAs("own@veltra.test"));

  qrSignIn(true);
  EXPECT_EQ(ui_.questions,
            std::vector<QString>{QStringLiteral("Sign in as \u2068phone.user@veltra.test\u2069?")});
  EXPECT_NE(GlobalData::appData().token, ownToken);
  EXPECT_EQ(ui_.pages, std::vector<QString>{"home"});
  EXPECT_TRUE(signedInAs("phone.user@veltra.test"));
}

TEST_F(AccountTest, SignInGuardsAndFailuresToast) {
  signInAsGuest();
  backend_->clearJournal();
  struct Case {
    QString email, password;
    const char* toast;
  };
  // The username is checked first, so an empty username is reported even when a password is given.
  const Case guards[] = {{"", "", "Username can not empty"},
                         {"", "pw", "Username can not empty"},
                         {"a@b.c", "", "Password can not empty"}};
  for (const Case& c : guards) {
    ui_ = UiRecord{};
    controller_->loginUsername(c.email, c.password, "", UserController::kModeSignIn);
    EXPECT_EQ(ui_.toasts, std::vector<QString>{QString::fromUtf8(c.toast)});
    // Guards fail before any request is made, so no loading indicator is shown.
    EXPECT_EQ(ui_.loadingShown, 0);
  }
  // In the interface's language.
  S::load(LocaleTag{"de", std::nullopt, std::nullopt});
  ui_ = UiRecord{};
  controller_->loginUsername("", "", "", UserController::kModeSignIn);
  EXPECT_EQ(ui_.toasts, std::vector<QString>{QStringLiteral("Der Benutzername darf nicht leer sein")});
  S::load(LocaleTag{"en", std::nullopt, std::nullopt});
  settle();
  // None of the guarded calls reached the backend.
  EXPECT_EQ(backend_->count("/v1/user/login"), 0);

  // The backend's refusal is shown as it stands; the fields are not cleared, no page changes.
  ui_ = UiRecord{};
  int cleared = 0;
  // Counts loginFormCleared emissions; a refused sign-in must not clear the form.
  QObject::connect(controller_.get(), &UserController::loginFormCleared, [&] { ++cleared; });
  const auto token = GlobalData::appData().token;
  controller_->loginUsername("nobody@veltra.test", "wrong-pw", "", UserController::kModeSignIn);
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0; }));
  // The backend's refusal text is shown word for word.
  EXPECT_EQ(ui_.toasts, std::vector<QString>{QStringLiteral("Incorrect email or password")});
  EXPECT_TRUE(ui_.pages.empty());
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(GlobalData::appData().token, token);

  // An answer without a token is a failure, not a sign-in.
  ui_ = UiRecord{};
  // A code-0 answer whose token is an empty string is a failure, not a sign-in; clearScripts() in
  // the loop below removes this answer before the next one is scripted.
  script("POST", "/v1/user/login", 200, R"({"code":0,"data":{"id":5,"role":"member","token":""}})");
  controller_->loginQrCode("whatever");
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0; }));
  EXPECT_EQ(ui_.toasts, std::vector<QString>{
                            QStringLiteral("Sign-in failed: the server sent no session. Please try again.")});
  EXPECT_TRUE(ui_.pages.empty());
  EXPECT_EQ(GlobalData::appData().token, token);

  // Failed sign-out and deletion: a toast, the state kept; sign-out still shows home.
  for (bool deletion : {false, true}) {
    ui_ = UiRecord{};
    backend_->clearScripts();
    script("POST", "/v1/user/login", 200, R"({"code":7,"msg":"Service busy"})");
    deletion ? controller_->loginDelete() : controller_->logout();
    ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0; }));
    EXPECT_EQ(ui_.toasts, std::vector<QString>{QStringLiteral("Service busy")});
    EXPECT_EQ(GlobalData::appData().token, token);
    EXPECT_EQ(ui_.pages, deletion ? std::vector<QString>{} : std::vector<QString>{QStringLiteral("home")});
    EXPECT_EQ(ui_.mainPageRestarts, 0);
  }

  // A backend that hangs: the request times out, the loading indicator closes, a toast says so.
  ui_ = UiRecord{};
  backend_->clearScripts();
  // The login route never answers, so only the client's receive timeout can end the request.
  scriptAction("POST", "/v1/user/login", RouteScript::Action::Hang);
  // Adds the client's receive timeout to the fixture's shortened timers, so the hang ends within
  // the 30-second wait below.
  timers_->shortened.push_back(HttpClientConfig().receiveTimeout);
  controller_->loginGoogleOrApple("a", "b", "c", true);
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed > 0; }, std::chrono::seconds(30)));
  // The timeout ends in exactly one toast, and the token is kept.
  EXPECT_EQ(ui_.toasts.size(), 1u);
  EXPECT_EQ(GlobalData::appData().token, token);
}

TEST_F(AccountTest, OddAccountAnswersKeepTheAccountOrReadAsEmpty) {
  signInAsGuest();
  // The first sign-in's free-time grant refreshes the account once more.
  ASSERT_TRUE(spinUntil([&] { return !ui_.rewards.empty(); }));
  settle();
  // A copy of the account as the sign-in left it, to compare against after each answer that cannot
  // be read.
  const UserData before = controller_->userData();
  ASSERT_TRUE(before.id.has_value());
  struct Case {
    const char* what;
    int status;
    QByteArray body;
    std::optional<std::int64_t> takenId;  // the answer becomes the account; none: it stays as it was
    bool registered;
  };
  // The answers that cannot be read come first: each must leave the account of the sign-in.
  const Case cases[] = {
      {"wrong-typed role", 200, R"({"code":0,"data":{"id":1,"role":5}})", std::nullopt, false},
      {"expiry beyond any integer", 200, R"({"code":0,"data":{"id":1,"expireTime":1e300}})", std::nullopt,
       false},
      {"data is a list", 200, R"({"code":0,"data":[1,2]})", std::nullopt, false},
      {"not JSON", 200, "<html>busy</html>", std::nullopt, false},
      {"server error", 500, R"({"code":500,"msg":"boom"})", std::nullopt, false},
      // The level is read leniently: a level that is no number is a free account.
      {"wrong-typed level", 200, R"({"code":0,"data":{"id":3,"role":"member","level":"premium"}})", 3, true},
      {"null fields", 200, R"({"code":0,"data":{"id":2,"role":null,"level":null,"email":null,"eid":null}})",
       2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->clearScripts();
    backend_->clearJournal();
    script("GET", "/v1/user", c.status, c.body, "application/json", 1);
    controller_->getUserInfo();
    ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/user") == 1; }));
    settle();
    // A taken answer sets level 0, and isLogin follows the role: "member" counts as registered and
    // a null role does not.
    if (c.takenId) {
      EXPECT_EQ(controller_->userData().id, c.takenId);
      EXPECT_EQ(controller_->userData().level, 0);
      EXPECT_EQ(controller_->isLogin(), c.registered);
      EXPECT_EQ(GlobalData::appData().userData, controller_->userData());
    } else {
      // Comparing the JSON dumps checks every field of the account, both in the controller and in
      // the stored app data.
      EXPECT_EQ(controller_->userData().toJson().dump(), before.toJson().dump());
      EXPECT_EQ(GlobalData::appData().userData.toJson().dump(), before.toJson().dump());
      EXPECT_EQ(backend_->count("/v1/user/user_session"), 0) << "no session fetch after a failed refresh";
    }
    // No answer here signs the client out.
    EXPECT_TRUE(GlobalData::appData().isSignedIn());
  }
}

TEST(AccountDevice, LanguageAndCountryOfTheSystemLocale) {
  // Each case gives the locale name, the expected language and the expected country; a script part
  // such as "Latn" stays in the language, and the country is the last part of the name.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"pt_BR", "pt_BR", "BR"}, {"de_DE", "de_DE", "DE"},           {"en_US", "en_US", "US"},
      {"de_AT", "de_AT", "AT"}, {"sr_Latn_RS", "sr_Latn_RS", "RS"}, {"sr_RS", "sr_RS", "RS"},
  };
  for (const auto& [name, language, country] : cases) {
    const UserController::DeviceLocale locale =
        UserController::deviceLocale(QLocale(QString::fromLatin1(name)));
    EXPECT_EQ(locale.language, language) << name;
    EXPECT_EQ(locale.countryCode, std::optional<std::string>(country)) << name;
  }
}

TEST_F(AccountTest, IsLoginByRole) {
  // Only the exact roles "guest" and "anonymous" and a missing role count as not logged in; the
  // match is case-sensitive ("Guest" counts), and an empty role counts too.
  const std::pair<std::optional<std::string>, bool> cases[] = {{"guest", false},      {"anonymous", false},
                                                               {std::nullopt, false}, {"", true},
                                                               {"member", true},      {"Guest", true}};
  for (const auto& [role, expected] : cases) {
    GlobalData::appDataForTesting().userData.role = role;
    // A new controller for each role reads the role from the stored app data.
    UserController c;
    EXPECT_EQ(c.isLogin(), expected) << role.value_or("<none>");
  }
}

TEST_F(AccountTest, SessionRequestsAreSpacedByTheMonotonicClock) {
  signInAsGuest();
  backend_->clearJournal();
  // Moving the monotonic clock 10 s puts the session requests from the sign-in outside the 5 s
  // spacing.
  advance(std::chrono::seconds(10));
  controller_->getUserSession();
  // A second call while the first is still running sends nothing.
  controller_->getUserSession();  // in flight
  ASSERT_TRUE(spinUntil([&] { return !controller_->sessionInFlight(); }));
  advance(std::chrono::milliseconds(4999));
  controller_->getUserSession();  // within 5 s of the start
  settle();
  // The in-flight call and the call 4999 ms after the start together left only the one request.
  EXPECT_EQ(backend_->count("/v1/user/user_session"), 1);
  // At exactly 5000 ms after the last start a request is allowed again, so the spacing is measured
  // from when the previous request started.
  advance(std::chrono::milliseconds(1));
  controller_->getUserSession();
  ASSERT_TRUE(spinUntil([&] { return !controller_->sessionInFlight(); }));
  EXPECT_EQ(backend_->count("/v1/user/user_session"), 2);
  EXPECT_FALSE(controller_->userSession().list.empty());
  EXPECT_EQ(GlobalData::appData().userSession, controller_->userSession());

  // A failed request ends the in-flight state; the list stays.
  const UserSession before = controller_->userSession();
  advance(std::chrono::seconds(6));
  // A list that is not an array fails the fetch.
  script("GET", "/v1/user/user_session", 200, R"({"code":0,"data":{"list":"not a list"}})",
         "application/json", 1);
  controller_->getUserSession();
  ASSERT_TRUE(spinUntil(
      [&] { return backend_->count("/v1/user/user_session") == 3 && !controller_->sessionInFlight(); }));
  // After the failed fetch the in-flight state is cleared and the list from before is kept
  // unchanged.
  EXPECT_EQ(controller_->userSession(), before);
}

TEST_F(AccountTest, KickOutNeedsAnEidAndRefreshesInsideTheSpacing) {
  signInAsGuest();
  // A second session of the same account, from another device.
  const std::string token = *GlobalData::appData().token;
  GlobalData::appDataForTesting().userDevice.deviceName = "PHONE";
  runTask(AppApi::login(AppApi::loginBody("guest", "MID-1", GlobalData::appData().userDevice)));
  GlobalData::appDataForTesting().token = token;
  advance(std::chrono::seconds(10));
  controller_->getUserSession();
  ASSERT_TRUE(spinUntil(
      [&] { return controller_->userSession().list.size() == 2 && !controller_->sessionInFlight(); }));

  const UserData& me = controller_->userData();
  // A copy: the refresh after the kick replaces the list it came from.
  std::optional<UserSessionItem> other;
  for (const auto& s : controller_->userSession().list) {
    // isLocalSession matches on the eids, so the session whose eid differs from the account's is
    // the other device.
    if (!UserController::isLocalSession(s, me)) other = s;
  }
  ASSERT_TRUE(other.has_value());
  backend_->clearJournal();

  // No eid: nothing is sent.
  UserSessionItem noEid = *other;
  // Without an eid, or with no device at all, kickOut sends nothing.
  noEid.device->eid.reset();
  controller_->kickOut(noEid);
  UserSessionItem noDevice;
  controller_->kickOut(noDevice);
  settle();
  EXPECT_EQ(backend_->count("/v1/user/kick_device"), 0);

  // Inside the 5 s spacing the list is refreshed all the same.
  controller_->kickOut(*other);
  ASSERT_TRUE(spinUntil(
      [&] { return controller_->userSession().list.size() == 1 && !controller_->sessionInFlight(); }));
  // The kick body holds only the eid of the session being kicked.
  EXPECT_EQ(backend_->requests("/v1/user/kick_device")[0].json(), (Json{{"eid", *other->device->eid}}));

  // A refused kick shows the backend's text; the list is not fetched.
  backend_->clearJournal();
  script("POST", "/v1/user/kick_device", 200, R"({"code":3,"msg":"Device not found"})");
  UserSessionItem gone = controller_->userSession().list[0];
  controller_->kickOut(gone);
  ASSERT_TRUE(spinUntil([&] { return !ui_.toasts.empty(); }));
  EXPECT_EQ(ui_.toasts.back(), QStringLiteral("Device not found"));
  // After a refused kick the list is not fetched again.
  EXPECT_EQ(backend_->count("/v1/user/user_session"), 0);
}

TEST_F(AccountTest, LocalDeviceNeedsBothEids) {
  UserData account;
  UserSessionItem session;
  session.device = SessionDevice{};
  // isLocalSession is true only when both eids are present and equal; two missing eids do not
  // match.
  EXPECT_FALSE(UserController::isLocalSession(session, account));  // both absent
  account.eid = 4;
  EXPECT_FALSE(UserController::isLocalSession(session, account));
  session.device->eid = 5;
  EXPECT_FALSE(UserController::isLocalSession(session, account));
  session.device->eid = 4;
  EXPECT_TRUE(UserController::isLocalSession(session, account));
  account.eid.reset();
  EXPECT_FALSE(UserController::isLocalSession(session, account));
}

TEST_F(AccountTest, MessagesTheUnreadMarkAndReading) {
  signInAsGuest();
  ASSERT_EQ(controller_->messageList().size(), 3u);  // ids 3001..3003, all unread
  EXPECT_TRUE(controller_->hasNewMsg());

  // Presets the read ids so that reading 3002 again has to leave the list without a duplicate.
  GlobalData::appDataForTesting().readMsgIds = {3001, 3002};
  controller_->read(3002);  // already there: kept once
  // Index 1 of the list is message 3002.
  ASSERT_TRUE(spinUntil([&] { return controller_->messageList()[1].isRead == true; }));
  EXPECT_EQ(GlobalData::appData().readMsgIds, (std::vector<std::int64_t>{3001, 3002}));
  // 3003 is still unread, so the new-message mark stays until it is read.
  EXPECT_TRUE(controller_->hasNewMsg());
  controller_->read(3003);
  ASSERT_TRUE(spinUntil([&] { return !controller_->hasNewMsg(); }));
  EXPECT_EQ(GlobalData::appData().readMsgIds, (std::vector<std::int64_t>{3001, 3002, 3003}));

  // Id 0 saves and fetches nothing.
  backend_->clearJournal();
  // Reading id 0 neither saves nor fetches the messages.
  controller_->read(0);
  settle();
  EXPECT_EQ(backend_->count("/v1/message"), 0);

  // An answer without a list changes nothing; wrong-typed fields fail the fetch, also nothing.
  for (const char* body : {R"({"code":0,"data":{}})", R"({"code":0,"data":{"list":[{"id":"x"}]}})",
                           R"({"code":0,"data":{"list":7}})"}) {
    script("GET", "/v1/message", 200, body, "application/json", 1);
    controller_->getMessage();
    ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/message") > 0; }));
    settle();
    // The list and its read marks stay as they were, so the mark for new messages stays off.
    EXPECT_EQ(controller_->messageList().size(), 3u) << body;
    EXPECT_FALSE(controller_->hasNewMsg()) << body;
    backend_->clearJournal();
  }

  // Messages without an id show as read once opened; the mark survives the next fetch.
  std::string many = R"({"code":0,"data":{"list":[{"title":"no id","content":"c"})";
  for (int i = 0; i < 5000; ++i) many += R"(,{"id":)" + std::to_string(10000 + i) + R"(,"title":"m"})";
  many += "]}}";
  script("GET", "/v1/message", 200, QByteArray::fromStdString(many));
  controller_->getMessage();
  ASSERT_TRUE(spinUntil([&] { return controller_->messageList().size() == 5001; }));
  EXPECT_TRUE(controller_->hasNewMsg());
  const MessageItem idless = controller_->messageList()[0];
  EXPECT_EQ(idless.isRead, false);
  // readWithoutId marks the message straight away; the check right after it runs without waiting.
  controller_->readWithoutId(idless);
  EXPECT_EQ(controller_->messageList()[0].isRead, true);
  // The read mark for the message without an id survives a fresh fetch of the list.
  controller_->getMessage();
  settle();
  EXPECT_EQ(controller_->messageList()[0].isRead, true);
}

TEST_F(AccountTest, FreeTimeOpensTheRewardOnlyForQuantityOne) {
  signInAsGuest();  // the backend grants once, right at the first sign-in
  ASSERT_TRUE(spinUntil([&] { return !ui_.rewards.empty(); }));
  // The grant made at the first sign-in is reported in milliseconds, exactly as the backend's
  // constant.
  ASSERT_EQ(ui_.rewards, std::vector<std::int64_t>{localbackend::BackendData::kFreeTimeMs});
  // The grant is in milliseconds: the dialog reads one hour, not an empty time line.
  EXPECT_EQ(UserController::getFreeTime1(ui_.rewards[0]), "1");
  EXPECT_EQ(UserController::getFreeTime2(ui_.rewards[0]), "Hour");

  // Only quantity 1 opens the reward, and only then is the account fetched once more; 0 and 2 do
  // neither.
  for (const char* quantity : {"0", "2", "1"}) {
    ui_ = UiRecord{};
    backend_->clearJournal();
    backend_->clearScripts();
    script("POST", "/v1/user/get_free_time", 200,
           QByteArray(R"({"code":0,"data":{"quantity":)") + quantity + R"(,"time":90000}})");
    controller_->getFreeTime();
    ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/user/get_free_time") == 1; }));
    settle();
    const bool grant = std::string(quantity) == "1";
    EXPECT_EQ(ui_.rewards, grant ? std::vector<std::int64_t>{90000} : std::vector<std::int64_t>{})
        << quantity;
    EXPECT_EQ(backend_->count("/v1/user"), grant ? 1 : 0) << quantity;
    // The free-time request is sent with an empty JSON object as its body.
    EXPECT_EQ(backend_->requests("/v1/user/get_free_time")[0].json(), Json::object());
  }

  // Not signed in: nothing is asked.
  backend_->clearJournal();
  // With an empty token the controller does not ask for free time at all.
  GlobalData::appDataForTesting().token = std::string();
  controller_->getFreeTime();
  settle();
  EXPECT_EQ(backend_->count("/v1/user/get_free_time"), 0);
}

TEST(RewardTimeLine, NumberAndUnitOfTheLargestUnit) {
  // Worked cases: zero and negative times read "0 Minutes"; 30000 ms, under a minute, reads empty;
  // 90000 ms (1.5 min) truncates to "1 Minute"; 90000000 ms (25 h) and 104400000 ms (29 h) read "1
  // Day"; the singular unit appears only for 1.
  const std::tuple<std::int64_t, const char*, const char*> cases[] = {
      {0, "0", "Minutes"},      {-5, "0", "Minutes"},     {30000, "", ""},         {90000, "1", "Minute"},
      {150000, "2", "Minutes"}, {3600000, "1", "Hour"},   {7200000, "2", "Hours"}, {86400000, "1", "Day"},
      {90000000, "1", "Day"},   {172800000, "2", "Days"}, {104400000, "1", "Day"},
  };
  for (const auto& [ms, number, unit] : cases) {
    EXPECT_EQ(UserController::getFreeTime1(ms), QString::fromLatin1(number)) << ms;
    EXPECT_EQ(UserController::getFreeTime2(ms), QString::fromLatin1(unit)) << ms;
  }
}

// "&mylang=" and the locale are appended to the backend's link as it stands, so a route in the
// fragment keeps its language.
TEST(AccountLinks, RechargeLinkEndsWithTheLanguageAppended) {
  // An empty locale still appends "&mylang="; spaces around the address are trimmed first, and a
  // route in the fragment gets the parameter at the end of the fragment.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://pay.test/r?token=abc", "de", "https://pay.test/r?token=abc&mylang=de"},
      {"https://pay.test/r?token=abc", "", "https://pay.test/r?token=abc&mylang="},
      {"https://pay.test/#/buy?token=abc", "de", "https://pay.test/#/buy?token=abc&mylang=de"},
      {" https://pay.test/r?a=1 ", "en", "https://pay.test/r?a=1&mylang=en"},
  };
  for (const auto& [url, locale, expected] : cases) {
    EXPECT_EQ(UserController::rechargeLink(url, locale).toString(), QString::fromLatin1(expected)) << url;
  }
}

TEST(AccountLinks, MessageLinksCarryTheTokenOnlyToTheServiceSite) {
  const QUrl site(QStringLiteral("https://www.veltra.test"));
  // The token is added only to https links whose host equals the site's, in any letter case, on
  // the default port (443 given or not) and without user info; an existing token is replaced and
  // moved to the end, and the host comes out in lower case.
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.veltra.test/p?token=old&a=1", "https://www.veltra.test/p?a=1&token=T"},
      {"https://WWW.veltra.test/p#top", "https://www.veltra.test/p?token=T#top"},
      {"https://www.veltra.test:443/p", "https://www.veltra.test:443/p?token=T"},
      {"https://www.veltra.test:8443/p", "https://www.veltra.test:8443/p"},
      {"http://www.veltra.test/p", "http://www.veltra.test/p"},
      {"https://www.veltra.test.evil.test/p", "https://www.veltra.test.evil.test/p"},
      {"https://evil.test/p?token=x", "https://evil.test/p?token=x"},
      {"https://user@www.veltra.test/p", "https://user@www.veltra.test/p"},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(UserController::messageLink(url, "T", site).toString(), QString::fromLatin1(expected)) << url;
  }
  // An http site gets no token either, so https is required even when the site itself uses http.
  EXPECT_EQ(
      UserController::messageLink("http://www.veltra.test/p", "T", QUrl("http://www.veltra.test")).toString(),
      QStringLiteral("http://www.veltra.test/p"));
  // With an empty site URL no link gets the token.
  EXPECT_EQ(UserController::messageLink("https://www.veltra.test/p", "T", QUrl()).toString(),
            QStringLiteral("https://www.veltra.test/p"));

  for (const char* bad :
       {"javascript:alert(1)", "file:///etc/passwd", "", "ftp://host/x", "https://", "mailto:a@b"}) {
    EXPECT_FALSE(UserController::isOpenableLink(QUrl(QString::fromLatin1(bad)))) << bad;
  }
  // The scheme check ignores letter case.
  EXPECT_TRUE(UserController::isOpenableLink(QUrl(QStringLiteral("HTTPS://host/x"))));
}

TEST_F(AccountTest, WebLinksOpenThroughTheOpenerWithLoadingAndErrors) {
  signInAsGuest();
  // With the locale "fa" the recharge link has to end with "&mylang=fa".
  GlobalData::appDataForTesting().currentLocale = "fa";
  ui_ = UiRecord{};
  controller_->toRecharge();
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed == 1; }));
  ASSERT_EQ(ui_.opened.size(), 1u);
  // The default recharge link from the backend carries a token query, and the language is appended
  // after it.
  EXPECT_TRUE(ui_.opened[0].toString().startsWith(QStringLiteral("https://www.veltra.test/recharge?token=")));
  EXPECT_TRUE(ui_.opened[0].toString().endsWith(QStringLiteral("&mylang=fa")));
  EXPECT_EQ(ui_.loadingShown, 1);

  ui_ = UiRecord{};
  controller_->toSupport();
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed == 1; }));
  // The help link opens unchanged, with no language added.
  EXPECT_EQ(ui_.opened, std::vector<QUrl>{QUrl(QStringLiteral("https://www.veltra.test/help"))});

  // Addresses a browser takes as they are: a space, "|" or braces, a route in the fragment.
  ui_ = UiRecord{};
  script(
      "POST", "/web/user/token", 200,
      R"j({"code":0,"data":{"recharge":"https://pay.test/#/buy?token=a b","help":"https://help.test/faq?q={a|b} c"}})j");
  controller_->toRecharge();
  controller_->toSupport();
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed == 2; }));
  ASSERT_EQ(ui_.opened.size(), 2u);
  // The space is percent-encoded, and "&mylang=fa" is added after the route in the fragment.
  EXPECT_EQ(ui_.opened[0].toEncoded(), "https://pay.test/#/buy?token=a%20b&mylang=fa");
  EXPECT_EQ(ui_.opened[1].host(), "help.test");
  // Decoding the query gives back the braces, the pipe and the space as they were sent.
  EXPECT_EQ(QUrl::fromPercentEncoding(ui_.opened[1].query(QUrl::FullyEncoded).toLatin1()), "q={a|b} c");
  backend_->clearScripts();

  // Other schemes never open; a failure is a toast.
  ui_ = UiRecord{};
  script("POST", "/web/user/token", 200,
         R"j({"code":0,"data":{"recharge":"javascript:alert(1)","help":"file:///c"}})j");
  controller_->toRecharge();
  controller_->toSupport();
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed == 2; }));
  // Neither link opens, but the loading indicator still closes for both calls.
  EXPECT_TRUE(ui_.opened.empty());
  ui_ = UiRecord{};
  backend_->clearScripts();
  script("POST", "/web/user/token", 200, R"({"code":9,"msg":"Try later"})");
  controller_->toRecharge();
  ASSERT_TRUE(spinUntil([&] { return ui_.loadingClosed == 1; }));
  // A refused token request shows the backend's text and opens nothing.
  EXPECT_EQ(ui_.toasts, std::vector<QString>{QStringLiteral("Try later")});
  EXPECT_TRUE(ui_.opened.empty());
}

TEST(AccountUpdate, BodyKeysAndLocaleCodes) {
  UserDevice device;
  device.appVersionName = "1.0.0";
  device.appVersionCode = 100;
  device.flavor = "Windows";
  device.osType = "Windows";
  // Each case gives the stored locale, the expected language and the expected country; a missing
  // country becomes "us", the legacy codes "iw" and "in" come out as "he" and "id", a script part
  // is dropped, and the old territory code ZR is sent as CD.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "en", "us"},   {"de", "de", "us"},         {"pt_BR", "pt", "BR"}, {"iw", "he", "us"},
      {"in", "id", "us"}, {"zh_Hant_TW", "zh", "TW"}, {"en_ZR", "en", "CD"},
  };
  for (const auto& [locale, language, country] : cases) {
    const Json body = UserController::updateBody(device, QString::fromLatin1(locale));
    // The update body carries exactly these six keys, in this order.
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"appVersion", "appBuild", "flavor", "osType",
                                                      "languageCode", "countryCode"}));
    EXPECT_EQ(body["appVersion"], "1.0.0");
    EXPECT_EQ(body["appBuild"], 100);
    EXPECT_EQ(body["languageCode"], language) << locale;
    EXPECT_EQ(body["countryCode"], country) << locale;
  }
}

TEST_F(AccountTest, UpdateCheckDialogAndTheUpdatersCallsInOrder) {
  signInAsGuest();
  GlobalData::appDataForTesting().userDevice.appVersionName = "1.0.0";
  GlobalData::appDataForTesting().userDevice.appVersionCode = 100;  // below the backend's 120

  controller_->checkUpdate(false);
  ASSERT_TRUE(spinUntil([&] { return ui_.updates.size() == 1; }));
  EXPECT_EQ(ui_.updates[0].title, QStringLiteral("New version available v1.2.0"));
  EXPECT_FALSE(ui_.updates[0].force);
  // The check sends the installed build, 100, as appBuild.
  EXPECT_EQ(backend_->requests("/v1/app/version").back().json()["appBuild"], 100);
  // Runs the first action of the update dialog.
  ui_.updateActions[0]();
  ASSERT_TRUE(spinUntil([&] { return updater_->calls.size() == 2; }));
  // The updater gets its feed address first and only then the check for updates.
  EXPECT_EQ(updater_->calls,
            (std::vector<QString>{QStringLiteral("setFeedUrl https://updates.veltra.test/windows/feed.json"),
                                  QStringLiteral("checkForUpdates")}));
  EXPECT_EQ(ui_.dismissed, 1);  // isForce false: the dialog closes first

  // isForce absent or true: the dialog stays.
  for (const char* force : {"", R"("isForce":true,)"}) {
    ui_ = UiRecord{};
    updater_->calls.clear();
    backend_->clearScripts();
    script("POST", "/v1/app/version", 200,
           QByteArray(R"({"code":0,"data":{)") + force +
               R"("hasNewVersion":true,"newAppVersion":"9","appUrl":"https://u.test/f"}})");
    controller_->checkUpdate(false);
    ASSERT_TRUE(spinUntil([&] { return ui_.updates.size() == 1; }));
    const int dismissedBefore = ui_.dismissed;  // the offer shown before this one went
    ui_.updateActions[0]();
    ASSERT_TRUE(spinUntil([&] { return updater_->calls.size() == 2; }));
    EXPECT_EQ(ui_.dismissed, dismissedBefore) << force;
  }

  // No new version: a toast only when the user asked; a failure shows nothing.
  struct Case {
    const char* body;
    bool userAsked;
    bool toast;
  };
  // A missing hasNewVersion counts as no new version and gets the toast; a wrong-typed one or a
  // refusal is a failure and shows nothing; without a user request there is never a toast.
  const Case cases[] = {{R"({"code":0,"data":{"hasNewVersion":false}})", false, false},
                        {R"({"code":0,"data":{"hasNewVersion":false}})", true, true},
                        {R"({"code":0,"data":{}})", true, true},
                        {R"({"code":5,"msg":"down"})", true, false},
                        {R"({"code":0,"data":{"hasNewVersion":"yes"}})", true, false}};
  for (const Case& c : cases) {
    ui_ = UiRecord{};
    backend_->clearJournal();
    backend_->clearScripts();
    script("POST", "/v1/app/version", 200, c.body);
    controller_->checkUpdate(c.userAsked);
    ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/app/version") == 1; }));
    settle();
    EXPECT_TRUE(ui_.updates.empty()) << c.body;
    EXPECT_EQ(ui_.toasts.size(), c.toast ? 1u : 0u) << c.body;
    if (c.toast) {
      EXPECT_EQ(ui_.toasts[0], QStringLiteral("It is already the latest version"));
    }
  }
}

TEST_F(AccountTest, WindowBackInFrontRefreshesTheAccount) {
  signInAsGuest();
  // A second start() after the sign-in is settled and the journal cleared, so only the requests
  // caused by the event are counted.
  controller_->start();
  settle();
  backend_->clearJournal();
  // A UserUpdate event on the bus leads to one account fetch and one message fetch.
  GlobalData::eventBus().fire(UserUpdate{});
  ASSERT_TRUE(
      spinUntil([&] { return backend_->count("/v1/user") == 1 && backend_->count("/v1/message") == 1; }));
}
