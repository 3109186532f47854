#include "http_fixture.h"

#include "generated/l10n.h"
#include "http/app_api.h"
#include "http/sign_in_wait.h"

#include <QCoro/QCoroTimer>

using namespace veltra;
using namespace veltra::test;
using Action = RouteScript::Action;
using std::chrono::milliseconds;

namespace {

// An answer that keeps coming a byte at a time never lets the receive time-out run out; only the
// whole request's deadline ends it. Here the deadline lasts half a second (more under the
// sanitizer, where a loopback TLS handshake is slower) while the answer would take ten.
class RequestDeadlineTest : public BackendTest {
 protected:
  static milliseconds deadline() { return HttpClientConfig().wholeDeadline(); }
  static milliseconds shortDeadline() { return milliseconds(10000 / FastTimers::kTimeoutDivisor / 2); }

  void shortenDeadline() { timers_->lasting[deadline()] = shortDeadline(); }

  // A valid answer of the route, padded so that a byte every 5 ms takes 10 s.
  static RouteScript trickle(QByteArray answer) {
    RouteScript s;
    s.action = Action::Trickle;
    s.delayMs = 5;
    s.body = answer + QByteArray(2000 - answer.size(), ' ');
    return s;
  }
  static void useRealProbes() { ApiEndpointResolver::setProberForTesting(&ApiEndpointResolver::_httpProbe); }
};

struct Operation {
  const char* name;
  const char* method;
  const char* path;
  QByteArray trickled;  // what the trickling origin would send in the end
  std::function<QCoro::Task<>()> call;
};

std::vector<Operation> operations() {
  auto run = [](auto task) -> QCoro::Task<> { co_await std::move(task); };
  return {
      {"guest sign-in (not replayable)", "POST", "/v1/user/login",
       R"({"code":0,"data":{"token":"trickled-token"}})",
       [run] {
         return run(AppApi::login(AppApi::loginBody("guest", std::string("dev-trickle"), UserDevice{})));
       }},
      {"node configuration of a connect (replayable)", "POST", "/vpn/node/config/v5",
       R"({"code":0,"data":{"config":{"trickled":true}}})",
       [run] {
         return run(AppApi::getNodeConfig(Json{{"id", 101}, {"level", 0}}));
       }},
      {"account (GET)", "GET", "/v1/user", R"({"code":0,"data":{"id":1}})",
       [run] { return run(AppApi::getUserInfo()); }},
  };
}

// A trickled answer fails like one that never came: a receive time-out, after which the failover
// stage moves to the healthy origin and replays what may be sent twice there.
TEST_F(RequestDeadlineTest, TrickledAnswerFailsAtTheDeadlineAndFailoverRuns) {
  LocalBackend slow;
  const QString trickling = slow.addHttpsOrigin(tls_->cert, tls_->key).toString();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    backend_->clearJournal();
    slow.clearJournal();
    slow.clearScripts();
    slow.script(op.method, op.path, trickle(op.trickled));
    useCandidates({trickling, origin_});
    useRealProbes();
    shortenDeadline();
    // Only the trickled send has the short deadline; the replay has the whole one.
    QMetaObject::Connection restore = QObject::connect(&slow, &LocalBackend::requestJournaled,
                                                       [this, &op](const localbackend::JournalEntry& e) {
                                                         if (e.path == QLatin1String(op.path))
                                                           timers_->lasting.clear();
                                                       });

    const auto text = failureOf(op.call());
    QObject::disconnect(restore);
    EXPECT_EQ(slow.count(op.path), 1);
    EXPECT_EQ(ApiEndpointResolver::current(), origin_) << "the sweep adopts the healthy origin";
    if (QByteArray(op.path) == "/v1/user/login") {
      // It may have reached the server: neither replayed nor retried.
      EXPECT_EQ(text, S::of().requestTimedOut());
      EXPECT_EQ(backend_->count(op.path), 0);
    } else {
      EXPECT_EQ(text, std::nullopt);
      EXPECT_EQ(backend_->count(op.path), 1);
    }
  }
}

// With nowhere else to go, the retry stage sends what may be sent again three more times, each
// send ending at its deadline, and the caller gets the time-out.
TEST_F(RequestDeadlineTest, TrickledAnswerIsRetriedWhereItMayBeSentAgain) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    backend_->clearJournal();
    backend_->clearScripts();
    timers_->delays.clear();
    backend_->script(op.method, op.path, trickle(op.trickled));
    shortenDeadline();

    EXPECT_EQ(failureOf(op.call()), S::of().requestTimedOut());
    const bool once = QByteArray(op.path) == "/v1/user/login";
    EXPECT_EQ(backend_->count(op.path), once ? 1 : 4);
    const std::vector<milliseconds> waits = {milliseconds(1000), milliseconds(2000), milliseconds(3000)};
    EXPECT_EQ(timers_->delays, once ? std::vector<milliseconds>() : waits);
  }
}

// The guest sign-in of a first start against a backend whose answer trickles: the controller's
// next try gets the token, and the node list is asked for with it.
TEST_F(RequestDeadlineTest, GuestSignInGetsItsTokenAfterATrickledAnswer) {
  auto controller = std::make_shared<UserController>();
  ControllerRegistry::put<UserController>(controller);
  int nodeRefreshes = 0;
  UserController::UiHooks hooks;
  hooks.refreshNodes = [&nodeRefreshes] { ++nodeRefreshes; };
  controller->setHooksForTesting(hooks);
  std::vector<milliseconds> waits;
  controller->setDelayForTesting([&waits](milliseconds wait) -> QCoro::Task<> {
    waits.push_back(wait);
    co_await QCoro::sleepFor(milliseconds(1));
  });
  GlobalData::appDataForTesting().userDevice.uuid = "dev-first-start";
  RouteScript first = trickle(R"({"code":0,"data":{"token":"trickled-token"}})");
  first.times = 1;
  backend_->script("POST", "/v1/user/login", first);
  shortenDeadline();

  controller->loginGuest();
  ASSERT_TRUE(spinUntil([] { return GlobalData::appData().isSignedIn(); }, std::chrono::seconds(8)));
  EXPECT_NE(GlobalData::appData().token, std::optional<std::string>("trickled-token"));
  EXPECT_EQ(backend_->count("/v1/user/login"), 2);
  EXPECT_EQ(waits, std::vector<milliseconds>{UserController::kGuestRetryFirstWait});
  EXPECT_TRUE(spinUntil([&] { return nodeRefreshes == 1; }));
}

// What acts for the account waits for a running sign-in, but no longer than a request may take.
TEST_F(RequestDeadlineTest, WaitForARunningSignInEndsWithTheTimeOut) {
  GlobalData::appDataForTesting().userDevice.uuid = "dev-waiting";
  SignInWait::Hold endless = SignInWait::hold();
  shortenDeadline();
  auto run = [](auto task) -> QCoro::Task<> { co_await std::move(task); };
  const std::pair<const char*, std::function<QCoro::Task<>()>> rows[] = {
      {"/v1/user", [run] { return run(AppApi::getUserInfo()); }},
      {"/v2/vpn/node/list",
       [run] {
         return run(AppApi::getNodeList(Json{{"configVersion", 4}}));
       }},
      {"/vpn/node/config/v5",
       [run] {
         return run(AppApi::getNodeConfig(Json{{"id", 101}}));
       }},
  };
  for (const auto& [path, call] : rows) {
    SCOPED_TRACE(path);
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(failureOf(call()), S::of().requestTimedOut());
    EXPECT_GE(waited.elapsed(), shortDeadline().count() - 50);
    EXPECT_EQ(backend_->count(QString::fromLatin1(path)), 0) << "sent without the token it waited for";
  }
  EXPECT_TRUE(SignInWait::isHeld());
}

}  // namespace
