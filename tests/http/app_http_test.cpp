/*
 * Checks the application's HTTP layer against a local backend. It covers the token and device
 * headers, redirects, retries and their waits, the start gate and sign-in wait, how failures
 * become user-facing text, 401 handling, logging, the exact shape of each API request, node-config
 * parsing and the settings file. Most tests set the shared test AppData, script or replace backend
 * routes, and run AppApi tasks through runTask or failureOf. They then read the backend's journal
 * of received requests. The journal and scripts are cleared per row so each row sees only its own
 * sends, and fake timers record or intercept retry waits.
 */
#include "http_fixture.h"

#include "common/app_version.h"
#include "http/app_api.h"
#include "http/http_client.h"
#include "http/network_start_gate.h"
#include "http/retry_interceptor.h"
#include "http/sign_in_wait.h"
#include "generated/l10n.h"

#include <QFile>

using namespace veltra;
using namespace veltra::test;
using Action = RouteScript::Action;

namespace {

// Reuses BackendTest unchanged, so every test below works on its backend_, timers_, origin_ and
// helper calls.
class AppHttpTest : public BackendTest {};

// Only the uuid varies between calls. The latitude is non-zero so rows can change it to 0.0 or
// -0.0 and see a different record.
UserDevice deviceWithUuid(const char* uuid) {
  UserDevice device;
  device.uuid = uuid;
  device.osType = "Windows";
  device.brand = "Windows";
  device.model = "Windows 11 Pro";
  device.lat = 50.25;
  return device;
}

TEST_F(AppHttpTest, HeadersCarryTokenAndDeviceOnlyWhenKnown) {
  struct Row {
    const char* name;
    std::optional<std::string> token;
    std::optional<const char*> uuid;
    std::optional<QByteArray> authorization;
    // Runs on the row's freshly built record, so its edits add to that row's own device, not to
    // the one before.
    std::function<void(UserDevice&)> change = nullptr;  // of the record, after the previous row
  };
  // Each row's headers are those of its own token and record, whatever the row before sent.
  const Row rows[] = {
      {"no token, no device id", std::nullopt, std::nullopt, std::nullopt},
      // Sent as "Bearer " (checked below); the server drops the trailing blank, as HTTP allows.
      {"empty token", std::string(), std::nullopt, QByteArray("Bearer")},
      {"token and device id", std::string("tok-123"), "dev-uuid-1", QByteArray("Bearer tok-123")},
      {"same device id, an address learnt", std::string("tok-123"), "dev-uuid-1",
       QByteArray("Bearer tok-123"),
       [](UserDevice& d) {
         d.ipAddress = "203.0.113.7";
         d.lat = 0.0;
       }},
      // Equal to the record before as numbers, not as text.
      {"same device id, latitude -0.0", std::string("tok-456"), "dev-uuid-1", QByteArray("Bearer tok-456"),
       [](UserDevice& d) {
         d.ipAddress = "203.0.113.7";
         d.lat = -0.0;
       }},
  };
  // Rows four and five keep the same uuid while other fields change, so a device header reused
  // from the previous row would fail the comparison below.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the journal makes requests("/v1/user") hold only this row's single send.
    backend_->clearJournal();
    AppData& data = GlobalData::appDataForTesting();
    data.token = row.token;
    // A row without a uuid gets a default record.
    data.userDevice = row.uuid ? deviceWithUuid(*row.uuid) : UserDevice();
    // Sets a field even on the default record, so the absence of the device header below rests on
    // the missing uuid alone.
    data.userDevice.model = "Windows 11 Pro";
    if (row.change) row.change(data.userDevice);
    // runTask drives the coroutine to completion, so the request has reached the backend before
    // the journal is read.
    runTask(AppApi::getUserInfo());

    const auto sent = backend_->requests("/v1/user");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].header("authorization"), row.authorization);
    // Rules out the header being added twice, once by the client and once by an interceptor.
    EXPECT_LE(sent[0].headerCount("authorization"), 1);
    if (row.uuid) {
      ASSERT_TRUE(sent[0].header("device"));
      // With AbortOnBase64DecodingErrors a malformed header decodes to an empty array, which then
      // fails the JSON comparison instead of passing partially.
      const QByteArray decoded =
          QByteArray::fromBase64(*sent[0].header("device"), QByteArray::AbortOnBase64DecodingErrors);
      // Compares against the record as changed for this row, so the header must be built from the
      // current record's JSON text: -0.0 and 0.0 dump differently.
      EXPECT_EQ(decoded.toStdString(), data.userDevice.toJson().dump());
      EXPECT_EQ(sent[0].headerCount("device"), 1);
    } else {
      EXPECT_FALSE(sent[0].header("device"));
    }
  }

  // The interceptor itself writes "Bearer " with the trailing blank for an empty token; the
  // journal above shows it trimmed to "Bearer".
  GlobalData::appDataForTesting().token = std::string();
  HttpRequestOptions options;
  AuthInterceptor().onRequest(options);
  EXPECT_EQ(options.header("Authorization"), QByteArray("Bearer "));
}

// An answer that points elsewhere is a failure like any other status: the request is not sent
// again, neither there nor here, and the credentials stay with the backend.
TEST_F(AppHttpTest, RedirectIsAFailureThatCarriesNoCredentialsElsewhere) {
  // A second backend that accepts unauthenticated requests, so anything the client followed to it
  // would be answered and journaled.
  localbackend::BackendOptions open;
  open.requireAuth = false;
  LocalBackend elsewhere(open);
  // Served over HTTPS with the fixture's certificate. An empty string means the origin could not
  // be added.
  const QString other = elsewhere.addHttpsOrigin(tls_->cert, tls_->key).toString();
  ASSERT_FALSE(other.isEmpty());
  GlobalData::appDataForTesting().token = "bearer-of-the-backend";
  GlobalData::appDataForTesting().userDevice = deviceWithUuid("dev-uuid-r");
  struct Row {
    const char* method;
    const char* path;
    int status;
  };
  // Covers the permanent and temporary redirect codes; 307 and 308 are the ones that would keep
  // the POST method if followed.
  const Row rows[] = {{"GET", "/v1/user", 301},
                      {"GET", "/v1/user", 302},
                      {"GET", "/v1/user", 303},
                      {"GET", "/v1/user", 307},
                      {"POST", "/v1/user/get_free_time", 307},
                      {"POST", "/v1/user/get_free_time", 308}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.status));
    // Clearing scripts first leaves only this row's redirect on the route.
    backend_->clearScripts();
    backend_->clearJournal();
    RouteScript redirect;
    redirect.status = row.status;
    // The body looks like a successful answer, so only the status can make the call fail.
    redirect.body = R"({"code":0,"data":{"email":"taken@elsewhere.example"}})";
    // Location points to the same path on the other origin, the most tempting target to follow.
    redirect.headers = {{"Location", (other + QString::fromLatin1(row.path)).toUtf8()}};
    backend_->script(QString::fromLatin1(row.method), QString::fromLatin1(row.path), redirect);
    const auto failed =
        QByteArray(row.method) == "GET" ? failureOf(AppApi::getUserInfo()) : failureOf(AppApi::getFreeTime());
    EXPECT_TRUE(failed.has_value());
    // One send means the client neither followed the redirect nor retried it here.
    EXPECT_EQ(backend_->count(QString::fromLatin1(row.path)), 1);
  }
  // Checked after all six rows: no redirect ever reached the other origin.
  EXPECT_TRUE(elsewhere.journal().isEmpty());
  // The token survives, so a redirect is not handled like a 401.
  EXPECT_EQ(GlobalData::appData().token, std::optional<std::string>("bearer-of-the-backend"));

  // A request whose address names another origin gets neither the token nor the device.
  auto& client = AppHttp::getInstance().client();
  // An absolute URL to another origin, sent through the app's own client; the header interceptors
  // must skip it.
  runTask(client.fetch(client.newRequest("GET", other + QStringLiteral("/v1/user"))));
  const auto sent = elsewhere.requests("/v1/user");
  ASSERT_EQ(sent.size(), 1);
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_FALSE(sent[0].header("device"));
}

TEST_F(AppHttpTest, EveryRetryTakesTheHeadersOfItsOwnMoment) {
  ControllerRegistry::put<UserController>(std::make_shared<CountingUserController>());
  AppData& data = GlobalData::appDataForTesting();
  data.token = std::string("tok-old");
  data.userDevice = deviceWithUuid("dev-uuid-1");
  // 503 is a retried status, so this yields four sends with three waits between them.
  script("GET", "/v1/user", 503, R"({"code":1,"msg":"busy"})");
  // During the first wait the token is replaced; during the second it is cleared with the device.
  int waits = 0;
  // onDelay fires at each retry wait, so the changes land between sends: wait 1 falls between
  // sends 0 and 1, wait 2 between sends 1 and 2.
  timers_->onDelay = [&] {
    ++waits;
    if (waits == 1) data.token = std::string("tok-new");
    if (waits == 2) {
      data.token.reset();
      data.userDevice = UserDevice();
    }
  };
  // The failure text is the msg of the last answer.
  EXPECT_EQ(failureOf(AppApi::getUserInfo()), QStringLiteral("busy"));
  timers_->onDelay = nullptr;
  const auto sent = backend_->requests("/v1/user");
  ASSERT_EQ(sent.size(), 4);
  EXPECT_EQ(sent[0].header("authorization"), QByteArray("Bearer tok-old"));
  EXPECT_EQ(sent[1].header("authorization"), QByteArray("Bearer tok-new"));
  // The device is still set for send 1 because it is cleared only at wait 2; sends 2 and 3 then
  // carry neither header.
  EXPECT_TRUE(sent[1].header("device").has_value());
  for (int i = 2; i < 4; ++i) {
    EXPECT_FALSE(sent[i].header("authorization").has_value()) << i;
    EXPECT_FALSE(sent[i].header("device").has_value()) << i;
  }
}

TEST_F(AppHttpTest, HeldStartGateKeepsRequestsUntilItOpens) {
  AppData& data = GlobalData::appDataForTesting();
  data.token = std::string("tok-before");
  data.userDevice = deviceWithUuid("dev-uuid-1");
  // The gate is global, so it also holds the separately built client below.
  NetworkStartGate::hold();
  auto pending = AppApi::getUserInfo();
  HttpClientConfig config;
  config.baseUrl = origin_;
  auto client = std::make_unique<HttpClient>(config);
  auto orphaned = client->fetch(client->newRequest("GET", "/v1/user"));
  // 300 ms gives a request time to leave if the gate did not hold it.
  spinFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(backend_->requests("/v1/user").empty()) << "nothing leaves while the gate is held";

  // The headers are those of the moment the request leaves; a client gone meanwhile sends nothing.
  data.token = std::string("tok-after");
  // Destroying the client before the gate opens must end its pending fetch with a cancelled
  // failure rather than a send.
  client.reset();
  NetworkStartGate::open();
  EXPECT_FALSE(NetworkStartGate::isHeld());
  runTask(std::move(pending));
  try {
    runTask(std::move(orphaned));
    ADD_FAILURE() << "a request of a destroyed client completed";
  } catch (const HttpFailure& failure) {
    EXPECT_EQ(failure.kind, HttpFailureKind::cancelled);
  }
  const auto sent = backend_->requests("/v1/user");
  // One send: the orphaned request never left.
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].header("authorization"), QByteArray("Bearer tok-after"));

  // Open, the gate lets a request through at once.
  runTask(AppApi::getUserInfo());
  // With the gate open, a new request goes straight through and makes a second entry.
  EXPECT_EQ(backend_->requests("/v1/user").size(), 2);
}

// Requests for the account wait for a running sign-in; the count belongs to the backend client,
// so a sign-in still running when the client ends (the application's end) holds nothing after it.
TEST_F(AppHttpTest, RequestsWaitForASignInAndItsHoldEndsWithTheBackendClient) {
  // The Hold object keeps SignInWait held until it is released.
  SignInWait::Hold hold = SignInWait::hold();
  ASSERT_TRUE(SignInWait::isHeld());
  bool through = false;
  // An immediately invoked coroutine taking the flag by reference. It suspends at passed() while
  // the hold is active.
  auto waiter = [](bool& done) -> QCoro::Task<> {
    co_await SignInWait::passed();
    done = true;
  }(through);
  // 20 ms of event processing in which the waiter must stay suspended.
  spinFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(through) << "a request went on while the sign-in ran";
  hold.release();
  // spinUntil is true once the waiter has run after the release.
  EXPECT_TRUE(spinUntil([&] { return through; }));
  EXPECT_FALSE(SignInWait::isHeld());

  SignInWait::Hold open = SignInWait::hold();
  // Ending the backend client drops the hold count to zero although the hold was never released.
  AppHttp::release();
  EXPECT_FALSE(SignInWait::isHeld());
  bool atOnce = false;
  // No spinning happens before the check below, so passed() must complete without suspending.
  auto next = [](bool& done) -> QCoro::Task<> {
    co_await SignInWait::passed();
    done = true;
  }(atOnce);
  EXPECT_TRUE(atOnce);
  // Released after its client ended, the hold changes nothing.
  open.release();
  EXPECT_FALSE(SignInWait::isHeld());
}

TEST_F(AppHttpTest, RetryStageResendsPassingFailuresWithGrowingWaits) {
  ControllerRegistry::put<UserController>(std::make_shared<CountingUserController>());
  struct Row {
    int status;
    int sends;
  };
  // 4 sends: the first and three retries after 1, 2 and 3 s.
  const Row rows[] = {{408, 4}, {429, 4}, {500, 4}, {502, 4}, {503, 4}, {504, 4}, {520, 4},
                      {599, 4}, {400, 1}, {401, 1}, {404, 1}, {451, 1}, {501, 1}, {526, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    backend_->clearScripts();
    backend_->clearJournal();
    // Recorded waits from the previous row would break the comparison below.
    timers_->delays.clear();
    script("GET", "/v1/user", row.status, R"({"code":1,"msg":"nope"})");
    EXPECT_EQ(failureOf(AppApi::getUserInfo()), QStringLiteral("nope"));
    EXPECT_EQ(backend_->count("/v1/user"), row.sends);
    if (row.sends == 4) {
      using std::chrono::milliseconds;
      // Waits grow by one second per retry: 1000, 2000 and 3000 ms.
      EXPECT_EQ(timers_->delays,
                (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(3000)}));
    } else {
      EXPECT_TRUE(timers_->delays.empty());
    }
  }
}

TEST_F(AppHttpTest, RetryNeverRepeatsAPostThatMayHaveBeenProcessed) {
  // A POST that is not replay-safe is re-sent only when the server said it did not process it.
  struct Row {
    const char* name;
    int status;
    bool replayable;
    int sends;
  };
  // The non-replayable sign-in is resent only on 503 and 429. The replayable node-list POST is
  // resent on 500 too, four sends in all.
  const Row rows[] = {
      {"sign-in, 500", 500, false, 1}, {"sign-in, 502", 502, false, 1}, {"sign-in, 504", 504, false, 1},
      {"sign-in, 503", 503, false, 4}, {"sign-in, 429", 429, false, 4}, {"node list, 500", 500, true, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend_->clearScripts();
    backend_->clearJournal();
    const QString path =
        row.replayable ? QStringLiteral("/v2/vpn/node/list") : QStringLiteral("/v1/user/login");
    script("POST", path, row.status, R"({"code":1,"msg":"busy"})");
    if (row.replayable) {
      EXPECT_EQ(failureOf(AppApi::getNodeList(Json{{"configVersion", 4}})), QStringLiteral("busy"));
    } else {
      EXPECT_EQ(failureOf(AppApi::login(AppApi::loginBody("guest", "dev-1", deviceWithUuid("dev-1")))),
                QStringLiteral("busy"));
    }
    EXPECT_EQ(backend_->count(path), row.sends);
  }

  // Sent, then the connection dropped or the answer never came: sent exactly once. The hang ends
  // with the client's time-out, which is shortened for it.
  timers_->shortened.push_back(HttpClientConfig().receiveTimeout);
  // Reset drops the connection and ends as a connection failure; Hang never answers and ends as a
  // time-out.
  for (const Action action : {Action::Reset, Action::Hang}) {
    backend_->clearScripts();
    backend_->clearJournal();
    scriptAction("POST", "/v1/user/kick_device", action);
    const auto text = failureOf(AppApi::kickOut(Json{{"eid", 7}}));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, action == Action::Hang ? S::of().requestTimedOut() : S::of().requestConnectionFailed());
    EXPECT_EQ(backend_->count("/v1/user/kick_device"), 1);
  }
  // A GET in the same situation is sent again.
  backend_->clearJournal();
  // Without a retry this would be one send; the GET gets four, like the statuses retried above.
  scriptAction("GET", "/v1/message", Action::Hang);
  EXPECT_TRUE(failureOf(AppApi::getMessage()));
  EXPECT_EQ(backend_->count("/v1/message"), 4);
}

TEST_F(AppHttpTest, EveryAnswerEndsAsTheFailureText) {
  const S texts = S::of();
  struct Row {
    const char* name;
    int status;
    QByteArray body;
    QByteArray contentType;
    // Rows ending in "*" check only that the text starts with "[" and leave the rest open.
    QString expected;  // exact text, or a prefix ending in "*"
  };
  // From the rows: the backend's msg wins on any status, even 200 with code 1. A non-JSON,
  // empty-msg or msg-less error answer gives the status text whatever its content type. A 200 that
  // does not parse to the expected type gives a "["-prefixed text, and truncated JSON gives the
  // unreadable-answer text.
  const Row rows[] = {
      {"server msg on 400", 400, R"({"code":400,"msg":"Email is not valid"})", "application/json",
       "Email is not valid"},
      {"HTML error page", 404, "<html><body>Not Found</body></html>", "text/html",
       texts.requestFailedWithStatus(404)},
      {"JSON error page", 404, "<html><body>Not Found</body></html>", "application/json",
       texts.requestFailedWithStatus(404)},
      {"empty msg", 404, R"({"msg":""})", "application/json", texts.requestFailedWithStatus(404)},
      {"JSON without msg", 409, R"({"error":"conflict"})", "application/json",
       texts.requestFailedWithStatus(409)},
      {"envelope code 1 with msg", 200, R"({"code":1,"msg":"Session expired"})", "application/json",
       "Session expired"},
      {"envelope code 1 without msg", 200, R"({"code":1})", "application/json", ""},
      {"envelope without code", 200, R"({"msg":"hello"})", "application/json", "hello"},
      {"code as text", 200, R"({"code":"0","data":{}})", "application/json", "[*"},
      {"JSON array", 200, R"([1,2,3])", "application/json", "[*"},
      {"not JSON at all", 200, "definitely not json", "text/plain", "[*"},
      {"broken JSON", 200, R"({"code":0,"data":)", "application/json", texts.requestAnswerUnreadable()},
      {"data of the wrong type", 200, R"({"code":0,"data":[1]})", "application/json", "[*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend_->clearScripts();
    script("GET", "/v1/user", row.status, row.body, row.contentType);
    const auto text = failureOf(AppApi::getUserInfo());
    ASSERT_TRUE(text.has_value());
    // chopped(1) removes the "*" so the rest serves as the required prefix.
    if (row.expected.endsWith(QLatin1Char('*'))) {
      EXPECT_TRUE(text->startsWith(row.expected.chopped(1))) << text->toStdString();
    } else {
      EXPECT_EQ(*text, row.expected);
    }
  }

  // Transport failures end within the time-outs with the text of their kind.
  backend_->clearScripts();
  // The backend closes without an answer; the connection-failed text results.
  scriptAction("GET", "/v1/user", Action::Close);
  EXPECT_EQ(failureOf(AppApi::getUserInfo()), texts.requestConnectionFailed());
  // Swapping in an origin that refuses connections gives the same text as a closed one.
  useCandidates({refusingOrigin()});
  EXPECT_EQ(failureOf(AppApi::getUserInfo()), texts.requestConnectionFailed());

  // The text of a failure with nothing of its own names its kind and status.
  HttpFailure bare(HttpFailureKind::badStatus, HttpRequestOptions{}, std::nullopt);
  bare.response = HttpResponse{400, DecodedBody::fromJson(Json{{"msg", ""}})};
  EXPECT_EQ(AppHttp::_extractErrorMessage(bare), texts.requestFailedWithStatus(400));
  // Both time-out kinds share one text; unknown maps to the generic failure text.
  const std::pair<HttpFailureKind, QString> kinds[] = {
      {HttpFailureKind::connectionTimeout, texts.requestTimedOut()},
      {HttpFailureKind::receiveTimeout, texts.requestTimedOut()},
      {HttpFailureKind::badCertificate, texts.requestBadCertificate()},
      {HttpFailureKind::unknown, texts.requestFailed()},
  };
  for (const auto& [kind, expected] : kinds) {
    // The message "x" is given but never shown: the kind's text takes its place.
    EXPECT_EQ(AppHttp::_extractErrorMessage(HttpFailure(kind, HttpRequestOptions{}, QStringLiteral("x"))),
              expected);
  }
}

// A failed answer's body that is not the backend's JSON never reaches the screen: a gateway's
// page may echo what was sent. The user reads the kind and the status in the interface's language.
TEST_F(AppHttpTest, FailedAnswersBodyIsNeverTheTextInTheUsersLanguage) {
  GlobalData::appDataForTesting().token = "tok-secret-echoed";
  // A gateway page echoing the token and password in HTML, the content that must not reach the
  // user.
  const QByteArray page =
      "<html><body><h1>502 Bad Gateway</h1><pre>POST /v1/user/login\nAuthorization: Bearer "
      "tok-secret-echoed\n"
      "{\"password\":\"hunter2-echoed\"}</pre></body></html>";
  struct Row {
    const char* language;
    QByteArray contentType;
  };
  // Different languages and content types, including none; the body is ignored in every case.
  const Row rows[] = {{"en", "text/html"}, {"de", "text/html"}, {"ja", "text/plain"}, {"ar", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    // S::load makes the given locale current for S::of().
    S::load(LocaleTag{row.language, std::nullopt, std::nullopt});
    backend_->clearScripts();
    script("POST", "/v1/user/login", 502, page, row.contentType);
    const Json body = AppApi::loginBody("email", "me@example.org", deviceWithUuid("dev-3"), "hunter2-echoed");
    const auto text = failureOf(AppApi::login(body));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, S::of().requestFailedWithStatus(502));
    EXPECT_TRUE(text->contains(QStringLiteral("502")));
    EXPECT_FALSE(text->contains(QStringLiteral("hunter2"))) << text->toStdString();
    EXPECT_FALSE(text->contains(QStringLiteral("tok-secret"))) << text->toStdString();
    // No "<" means no markup from the page leaked into the text.
    EXPECT_FALSE(text->contains(QStringLiteral("<"))) << text->toStdString();
  }
  // S::load returns the loaded strings, so the English text is kept for comparison.
  const QString english = S::load(LocaleTag{"en", std::nullopt, std::nullopt}).requestFailedWithStatus(502);
  S::load(LocaleTag{"de", std::nullopt, std::nullopt});
  // The German text differs, which shows the status text is localized.
  EXPECT_NE(S::of().requestFailedWithStatus(502), english);
  // Restores English for the tests that follow.
  S::load(LocaleTag{"en", std::nullopt, std::nullopt});
}

TEST_F(AppHttpTest, EnvelopeWithoutDataCompletesUntypedAndFailsTyped) {
  // Code 0 with no data: getUserInfo expects a typed result, so it fails with the "[" text.
  script("GET", "/v1/user", 200, R"({"code":0})");
  EXPECT_TRUE(failureOf(AppApi::getUserInfo())->startsWith(QStringLiteral("[")));
  script("POST", "/v1/user/kick_device", 200, R"({"code":0})");
  // kickOut expects no typed result, so the same envelope completes with a null Json.
  EXPECT_TRUE(runTask(AppApi::kickOut(Json{{"eid", 1}})).is_null());
}

TEST_F(AppHttpTest, UnauthorizedClearsTokenAndStartsOneGuestSignIn) {
  auto fake = std::make_shared<CountingUserController>();
  ControllerRegistry::put<UserController>(fake);
  GlobalData::appDataForTesting().token = "stale-token";
  script("GET", "/v1/user", 401, R"({"code":401,"msg":"Unauthorized"})");
  // The 401's own msg is the failure text; the token is cleared and one sign-in is started through
  // the controller.
  EXPECT_EQ(failureOf(AppApi::getUserInfo()), QStringLiteral("Unauthorized"));
  EXPECT_FALSE(GlobalData::appData().token.has_value());
  EXPECT_EQ(fake->calls, 1);
  // One send: a 401 is not retried.
  EXPECT_EQ(backend_->count("/v1/user"), 1);

  // Without a registered controller the failure is only logged.
  ControllerRegistry::clear();
  EXPECT_EQ(failureOf(AppApi::getUserInfo()), QStringLiteral("Unauthorized"));

  // A 401 to the sign-in itself does not fall back to another sign-in.
  ControllerRegistry::put<UserController>(fake);
  script("POST", "/v1/user/login", 401, R"({"code":401,"msg":"Unauthorized"})");
  EXPECT_TRUE(failureOf(AppApi::login(AppApi::loginBody("guest", "dev-1", deviceWithUuid("dev-1")))));
  // The count stays at one, so a 401 to the sign-in itself starts no further sign-in.
  EXPECT_EQ(fake->calls, 1);
}

TEST_F(AppHttpTest, ManyUnauthorizedAnswersMakeOneGuestSignIn) {
  // A real UserController, so its guest sign-in actually posts to /v1/user/login.
  auto controller = std::make_shared<UserController>();
  ControllerRegistry::put<UserController>(controller);
  GlobalData::appDataForTesting().userDevice = deviceWithUuid("dev-many");
  GlobalData::appDataForTesting().token = "revoked";
  // Every request fails with 401 until the guest sign-in has given a new token.
  backend_->setHandler("GET", "/v1/message", [](const localbackend::JournalEntry& e) {
    // Any request without a token, or with the revoked one, gets 401; only the token from the
    // guest sign-in passes.
    const bool fresh = e.header("authorization") && *e.header("authorization") != "Bearer revoked";
    return fresh ? localbackend::Reply{200, R"({"code":0,"data":{"list":[]}})"}
                 : localbackend::Reply{401, R"({"code":401,"msg":"Unauthorized"})"};
  });

  // Three tasks created together, all failing with 401 before any new token exists.
  auto a = AppApi::getMessage();
  auto b = AppApi::getMessage();
  auto c = AppApi::getMessage();
  EXPECT_TRUE(failureOf(std::move(a)));
  EXPECT_TRUE(failureOf(std::move(b)));
  EXPECT_TRUE(failureOf(std::move(c)));
  ASSERT_TRUE(
      spinUntil([&] { return GlobalData::appData().isSignedIn() && !controller->guestSignInRunning(); }));
  // Extra time in which a second, late sign-in would show up in the count.
  spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(backend_->count("/v1/user/login"), 1);
  const Json login = backend_->requests("/v1/user/login")[0].json();
  EXPECT_EQ(login["loginType"], "guest");
  // The guest sign-in uses the device uuid as its account.
  EXPECT_EQ(login["account"], "dev-many");
  EXPECT_NE(*GlobalData::appData().token, "revoked");

  // A failing guest sign-in is not answered with another one at once: the controller tries
  // again only after its wait.
  backend_->clearJournal();
  GlobalData::appDataForTesting().token.reset();
  script("POST", "/v1/user/login", 401, R"({"code":401,"msg":"Unauthorized"})");
  std::vector<std::chrono::milliseconds> waits;
  bool waited = false;
  // Replaces the controller's wait: it records the length and blocks until the test sets waited.
  controller->setDelayForTesting([&waits, &waited](std::chrono::milliseconds wait) -> QCoro::Task<> {
    waits.push_back(wait);
    while (!waited) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  });
  controller->loginGuest();
  ASSERT_TRUE(spinUntil([&] { return !waits.empty(); }));
  spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(backend_->count("/v1/user/login"), 1);
  // A single 2000 ms wait after the failed sign-in, with no second send during it.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  // A token arriving during the wait makes the controller end without another sign-in, so the
  // count stays at one.
  GlobalData::appDataForTesting().token = "signed-in-meanwhile";
  waited = true;
  ASSERT_TRUE(spinUntil([&] { return !controller->guestSignInRunning(); }));
  EXPECT_EQ(backend_->count("/v1/user/login"), 1);
}

TEST_F(AppHttpTest, FailureLogNamesPathStatusAndMessageButNoSecrets) {
  QTemporaryDir logDir;
  // Sends the log to a temporary directory, so app.log holds only this test's lines.
  AppLogger::initAt(logDir.path());
  GlobalData::appDataForTesting().token = "secret-bearer-token";
  script("POST", "/v1/user/login", 400, R"({"code":400,"msg":"Wrong password"})");
  const Json body = AppApi::loginBody("email", "me@example.org", deviceWithUuid("dev-2"), "hunter2-password");
  EXPECT_EQ(failureOf(AppApi::login(body)), QStringLiteral("Wrong password"));
  // The logger is reset before the file is read.
  AppLogger::resetForTesting();

  QFile file(QDir(logDir.path()).filePath("app.log"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString log = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(log.contains("POST request failed: /v1/user/login")) << log.toStdString();
  EXPECT_TRUE(log.contains("status 400"));
  EXPECT_TRUE(log.contains("Wrong password"));
  // The password, bearer token and email from the request must not appear even though the path,
  // status and msg do.
  EXPECT_FALSE(log.contains("hunter2-password"));
  EXPECT_FALSE(log.contains("secret-bearer-token"));
  EXPECT_FALSE(log.contains("me@example.org"));
}

TEST_F(AppHttpTest, EveryOperationSendsItsMethodPathAndBody) {
  const UserDevice device = deviceWithUuid("dev-ops");
  GlobalData::appDataForTesting().userDevice = device;
  // Gives the node-config route an answer in the top-level form, so getNodeConfig succeeds here.
  backend_->setHandler("POST", "/vpn/node/config/v5", [](const localbackend::JournalEntry&) {
    return localbackend::Reply{200, R"({"config":{}})"};
  });
  struct Row {
    const char* method;
    const char* path;
    std::function<QCoro::Task<>()> call;
    std::string body;  // exact text; empty for a GET
  };
  // Swallows any failure: only the request shape is checked, not the outcome.
  auto run = [](auto task) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (...) {
    }
  };
  // The device JSON is embedded as exact text, so the login body's key order must match too.
  const std::string deviceJson = device.toJson().dump();
  // From the rows: an account of nullopt sends null, and a non-numeric share code sends userNumber
  // 0. withConfigVersionParams appends clientVersion plus configVersion and version 5 to the
  // node-config body.
  const Row rows[] = {
      {"POST", "/v1/user/login",
       [&] { return run(AppApi::login(AppApi::loginBody("guest", device.uuid, device))); },
       R"({"loginType":"guest","account":"dev-ops","device":)" + deviceJson + R"(,"referrer":"Windows"})"},
      {"POST", "/v1/user/login",
       [&] { return run(AppApi::login(AppApi::loginBody("google", "g-1", device, "pw", "a@b.c"))); },
       R"({"loginType":"google","account":"g-1","password":"pw","email":"a@b.c","device":)" + deviceJson +
           R"(,"referrer":"Windows"})"},
      {"POST", "/v1/user/login",
       [&] { return run(AppApi::login(AppApi::loginBody("guest", std::nullopt, UserDevice()))); },
       R"({"loginType":"guest","account":null,"device":)" + UserDevice().toJson().dump() +
           R"(,"referrer":null})"},
      {"GET", "/v1/user", [&] { return run(AppApi::getUserInfo()); }, ""},
      {"GET", "/v1/user/user_session", [&] { return run(AppApi::getUserSession()); }, ""},
      {"POST", "/v1/user/kick_device",
       [&] {
         return run(AppApi::kickOut(Json{{"eid", nullptr}}));
       },
       R"({"eid":null})"},
      {"GET", "/v1/message", [&] { return run(AppApi::getMessage()); }, ""},
      {"POST", "/v1/user/get_free_time", [&] { return run(AppApi::getFreeTime()); }, "{}"},
      {"POST", "/web/user/token", [&] { return run(AppApi::getWebToken()); }, "{}"},
      {"POST", "/v1/app/version",
       [&] {
         return run(AppApi::updateVersion(Json{{"appVersion", "1.0.0"},
                                               {"appBuild", 100},
                                               {"flavor", "Windows"},
                                               {"osType", "Windows"},
                                               {"languageCode", "en"},
                                               {"countryCode", "us"}}));
       },
       R"({"appVersion":"1.0.0","appBuild":100,"flavor":"Windows","osType":"Windows","languageCode":"en","countryCode":"us"})"},
      {"POST", "/v1/getLoginQrCode", [&] { return run(AppApi::getLoginQrCode()); }, "{}"},
      {"POST", "/v1/checkLoginQrCode",
       [&] {
         return run(AppApi::checkLoginQrCode(Json{{"checkToken", "ct"}}));
       },
       R"({"checkToken":"ct"})"},
      {"POST", "/v1/send_email_code",
       [&] {
         return run(AppApi::sendCode(Json{{"email", "a@b.c"}}));
       },
       R"({"email":"a@b.c"})"},
      {"POST", "/v1/user/forget_password",
       [&] {
         return run(AppApi::forgot(Json{{"email", "a@b.c"}, {"password", "pw123456"}, {"code", "246810"}}));
       },
       R"({"email":"a@b.c","password":"pw123456","code":"246810"})"},
      {"POST", "/v2/user/enter_share_code",
       [&] { return run(AppApi::enterCode(AppApi::enterCodeBody("abc"))); }, R"({"userNumber":0})"},
      {"POST", "/v2/user/enter_share_code",
       [&] { return run(AppApi::enterCode(AppApi::enterCodeBody("810002"))); }, R"({"userNumber":810002})"},
      {"POST", "/v2/vpn/node/list",
       [&] {
         return run(AppApi::getNodeList(Json{{"configVersion", 4}}));
       },
       R"({"configVersion":4})"},
      {"POST", "/vpn/node/config/v5",
       [&] {
         return run(AppApi::getNodeConfig(withConfigVersionParams(
             Json{{"id", 101}, {"level", 0}, {"appType", "pc"}, {"osType", "windows"}, {"type", 0}},
             "1.0.0")));
       },
       R"({"id":101,"level":0,"appType":"pc","osType":"windows","type":0,"clientVersion":"1.0.0","configVersion":5,"version":5})"},
      {"POST", "/v1/vpn/node/auth",
       [&] {
         return run(AppApi::getNodeAuth(Json{{"nodeId", 103}}));
       },
       R"({"nodeId":103})"},
      {"POST", "/v1/killswitch/config",
       [&] {
         return run(AppApi::getKillSwitchConfig(
             Json{{"protocol", ""}, {"clientVersion", "1.0.0"}, {"platform", "windows"}}));
       },
       R"({"protocol":"","clientVersion":"1.0.0","platform":"windows"})"},
      {"POST", "/v1/user/report_traffic",
       [&] {
         return run(AppApi::reportUserTraffic(Json{{"nodeId", 101}, {"upload", 5}, {"sign", "ab"}}));
       },
       R"({"nodeId":101,"upload":5,"sign":"ab"})"},
      {"POST", "/v1/user/report_conn_telemetry",
       [&] {
         return run(AppApi::reportConnTelemetry(Json{{"deviceId", "d"}, {"events", Json::array()}}));
       },
       R"({"deviceId":"d","events":[]})"},
  };
  // Each call must send exactly one request, with the method, path and byte-exact body of its row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    backend_->clearJournal();
    runTask(row.call());
    const auto journal = backend_->journal();
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal[0].method, row.method);
    EXPECT_EQ(journal[0].path, row.path);
    EXPECT_EQ(journal[0].body.toStdString(), row.body);
  }
}

TEST_F(AppHttpTest, NodeConfigAcceptsTopLevelAndEnvelopedForms) {
  // The config is compared as dumped text, so its keys stay in this order.
  const std::string config = R"({"mixed-port":7890,"proxies":[]})";
  struct Row {
    const char* name;
    std::string body;
    std::optional<QString> failure;  // nothing: the config above
  };
  // From the rows: a config object is read at top level or under data. Code 2 fails with its msg,
  // or an empty text without one. Any other shape gives "Invalid node config response".
  const Row rows[] = {
      {"top-level config", R"({"config":)" + config + "}", std::nullopt},
      {"enveloped config", R"({"code":0,"msg":"ok","data":{"config":)" + config + "}}", std::nullopt},
      {"code 2 with config", R"({"code":2,"msg":"Premium only","data":{"config":)" + config + "}}",
       QStringLiteral("Premium only")},
      {"code 2 without msg", R"({"code":2,"data":null})", QString()},
      {"data without config", R"({"code":0,"data":{}})", QStringLiteral("Invalid node config response")},
      {"config not an object", R"({"code":0,"data":{"config":"text"}})",
       QStringLiteral("Invalid node config response")},
      {"top-level without config", R"({"code":0})", QStringLiteral("Invalid node config response")},
      {"array", R"([{"config":{}}])", QStringLiteral("Invalid node config response")},
      {"text", R"("config")", QStringLiteral("Invalid node config response")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script("POST", "/vpn/node/config/v5", 200, QByteArray::fromStdString(row.body));
    if (row.failure) {
      EXPECT_EQ(failureOf(AppApi::getNodeConfig(Json{{"id", 101}})), *row.failure);
    } else {
      EXPECT_EQ(runTask(AppApi::getNodeConfig(Json{{"id", 101}})).dump(), config);
    }
    // Cleared at the end of each row, so after the loop the request reaches the backend's own
    // handler.
    backend_->clearScripts();
  }
  // The local backend's own node configuration arrives whole.
  const Json real = runTask(AppApi::getNodeConfig(Json{{"id", 101}, {"level", 0}}));
  EXPECT_EQ(real, backend_->data().nodeConfig(101));
}

TEST_F(AppHttpTest, SettingsFileOverridesWithValidValuesOnly) {
  QTemporaryDir dir;
  const QString path = dir.filePath("veltra_settings.json");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Two candidates, one with a trailing slash, and three geoIp bases, one of them plain http.
  file.write(R"({"backend":{"candidates":["https://a.example","https://b.example:8443/"]},
                 "geoIp":{"detail":"https://geo.example","geo":"http://plain.example","query":"http://q.example"}})");
  file.close();
  AppSettings::set(AppSettings::defaults());
  QString problem;
  // load reports false and names the rejected key, yet applies the values that passed.
  EXPECT_FALSE(AppSettings::load(path, &problem));
  EXPECT_TRUE(problem.contains("geoIp.geo"));
  const AppSettings& s = AppSettings::current();
  // The trailing slash is removed from the second candidate.
  EXPECT_EQ(s.backendCandidates, (QStringList{"https://a.example", "https://b.example:8443"}));
  EXPECT_EQ(s.geoIpDetailBase, "https://geo.example");
  // The rejected geoIp.geo keeps its default.
  EXPECT_EQ(s.geoIpGeoBase, AppSettings::defaults().geoIpGeoBase);
  // Plain http is accepted for the query base, so the allowed schemes differ per key.
  EXPECT_EQ(s.geoIpQueryBase, "http://q.example");
  // A missing file is not an error.
  EXPECT_TRUE(AppSettings::load(dir.filePath("missing.json")));
  // With only https allowed, this rejects http and ftp, a path after the host, and user
  // information in the address.
  for (const char* bad : {"http://a.example", "https://a.example/path", "https://u:p@a.example", "ftp://a"}) {
    EXPECT_FALSE(AppSettings::isValidBase(bad, {"https"})) << bad;
  }
}

}  // namespace
