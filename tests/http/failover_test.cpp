/*
 * Drives the API calls against a local HTTPS backend given several candidate origins, some
 * refusing, stalling, hanging or blocking, and checks which origin the endpoint resolver adopts
 * and stores and which failed requests are replayed there. Each test sets its candidates with
 * `useCandidates`, which rebuilds the client and resolver and installs a prober that reports every
 * origin unhealthy. `useRealProbes` must come after it to let sweeps find the healthy origin.
 * Time-outs a test waits out are named in `timers_->shortened` so that they end early.
 */
#include "http_fixture.h"

#include "generated/l10n.h"
#include "http/app_api.h"
#include "http/network_start_gate.h"

#include <QCoro/QCoroTimer>

using namespace veltra;
using namespace veltra::test;
using Action = RouteScript::Action;

namespace {

class FailoverTest : public BackendTest {
 protected:
  // Must follow `useCandidates`, which puts back the always-unhealthy prober.
  void useRealProbes() { ApiEndpointResolver::setProberForTesting(&ApiEndpointResolver::_httpProbe); }
  static std::optional<QString> storedEndpoint() {
    // Empty when nothing is stored or the stored value is not a string.
    const auto v = PreferenceStore::shared().value(PreferenceStore::kApiEndpointLastGood);
    return v && v->is_string() ? std::optional<QString>(QString::fromStdString(v->get<std::string>()))
                               : std::nullopt;
  }
  int probesOn(const QString& origin) const {
    int n = 0;
    // All origins listen on loopback, so the port alone tells which origin a probe reached.
    for (const auto& e : backend_->requests("/v1/geoIp")) n += QUrl(origin).port() == e.port ? 1 : 0;
    return n;
  }
};

TEST_F(FailoverTest, GetIsReplayedOnceOnTheHealthyOriginWhichIsAdoptedAndStored) {
  const QString refusing = refusingOrigin();
  // The refusing origin comes first, so the request fails there before any sweep has run.
  useCandidates({refusing, origin_});
  useRealProbes();
  QStringList announced;
  ApiEndpointResolver::addListener([&](const QString& address) { announced.append(address); });

  const UserData user = runTask(AppApi::getUserInfo());
  EXPECT_TRUE(user.id.has_value());
  // One request on the healthy origin means the failed GET was replayed exactly once.
  EXPECT_EQ(backend_->count("/v1/user"), 1);
  EXPECT_EQ(ApiEndpointResolver::current(), origin_);
  EXPECT_EQ(storedEndpoint(), origin_);
  EXPECT_EQ(announced, QStringList{origin_});
  EXPECT_EQ(AppHttp::getInstance().client().baseUrl(), origin_);
  // The probe itself carries neither token nor device.
  ASSERT_EQ(probesOn(origin_), 1);
  EXPECT_FALSE(backend_->requests("/v1/geoIp")[0].header("authorization"));

  // Later requests go straight to the adopted origin.
  backend_->clearJournal();
  runTask(AppApi::getUserInfo());
  // A single journal entry shows neither a probe nor a second attempt happened.
  EXPECT_EQ(backend_->journal().size(), 1);
}

TEST_F(FailoverTest, PostTimedOutAfterSendingIsNotReplayedButTheSweepStillAdopts) {
  LocalBackend first;
  const QString slow = first.addHttpsOrigin(tls_->cert, tls_->key).toString();
  RouteScript hang;
  hang.action = Action::Hang;
  first.script("POST", "/v1/user/kick_device", hang);
  RouteScript unhealthy;
  unhealthy.status = 503;
  first.script("GET", "/v1/geoIp", unhealthy);
  useCandidates({slow, origin_});
  useRealProbes();
  // Lets the hanging POST end at a fraction of the receive time-out instead of the full one.
  timers_->shortened.push_back(HttpClientConfig().receiveTimeout);

  // The POST reached the first origin and then timed out waiting, so it may not be replayed; that
  // origin's 503 probe still lets the sweep settle on `origin_`.
  const auto text = failureOf(AppApi::kickOut(Json{{"eid", 9}}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, S::of().requestTimedOut());
  EXPECT_EQ(first.count("/v1/user/kick_device"), 1);
  // Nothing on the healthy origin proves the POST was not replayed.
  EXPECT_EQ(backend_->count("/v1/user/kick_device"), 0);
  EXPECT_EQ(ApiEndpointResolver::current(), origin_);
}

TEST_F(FailoverTest, PostThatNeverReachedTheServerIsReplayedOnTheHealthyOrigin) {
  LocalBackend stalling;
  struct Row {
    const char* what;
    QString first;
  };
  const Row rows[] = {{"connect time-out", stalling.addStallingOrigin().toString()},
                      {"connection refused", refusingOrigin()}};
  // Shortens the connect time-out so the stalling origin's row fails quickly.
  timers_->shortened.push_back(HttpClientConfig().connectTimeout);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    backend_->clearJournal();
    useCandidates({row.first, origin_});
    useRealProbes();
    // As on a first start, the guest sign-in goes to the first candidate.
    const UserData user =
        runTask(AppApi::login(AppApi::loginBody("guest", std::string("MID-1"), UserDevice{})));
    EXPECT_TRUE(user.token.has_value());
    EXPECT_EQ(backend_->count("/v1/user/login"), 1);
    EXPECT_EQ(ApiEndpointResolver::current(), origin_);
  }
}

TEST_F(FailoverTest, ReplayIsMadeOnceAndItsFailureReachesTheCaller) {
  LocalBackend first;
  const QString legal = first.addHttpsOrigin(tls_->cert, tls_->key).toString();
  RouteScript blocked;
  // 451 counts as an endpoint-level failure, so it starts failover.
  blocked.status = 451;
  blocked.body = QByteArray(R"({"code":451,"msg":"Blocked here"})");
  first.script("GET", "/v1/message", blocked);
  script("GET", "/v1/message", 451, R"({"code":451,"msg":"Blocked there too"})");
  useCandidates({legal, origin_});
  useRealProbes();

  // The replay's own failure text reaches the caller, and one request per origin shows no second
  // replay.
  EXPECT_EQ(failureOf(AppApi::getMessage()), QStringLiteral("Blocked there too"));
  EXPECT_EQ(first.count("/v1/message"), 1);
  EXPECT_EQ(backend_->count("/v1/message"), 1);
}

TEST_F(FailoverTest, StartUpSweepPicksTheHealthyOrigin) {
  const QString refusing = refusingOrigin();
  // Only the third of four candidates answers.
  useCandidates({refusing, refusingOrigin(), origin_, refusingOrigin()});
  useRealProbes();
  runTask(ApiEndpointResolver::initialize());
  // The stored value may land after `initialize` returns, so the test waits for it.
  ASSERT_TRUE(spinUntil([] { return storedEndpoint().has_value(); }));
  EXPECT_EQ(ApiEndpointResolver::current(), origin_);
  EXPECT_EQ(storedEndpoint(), origin_);
}

// A candidate that accepts and never answers: its probe reaches its time-out while the first
// requests of a start run. Every start overlaps the two at another moment; nothing of a probe may
// run on after the objects it was signalled by are gone (the sanitizer build reports it, the
// ordinary one crashed now and then).
TEST_F(FailoverTest, StartsAgainAndAgainAgainstAHangingCandidateWhileTheFirstRequestsRun) {
  LocalBackend stalling;
  const QString hanging = stalling.addStallingOrigin().toString();
  timers_->shortened.push_back(HttpClientConfig().connectTimeout);
  constexpr int kStarts = 12;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE(start);
    // Alternates which of the two origins is tried first.
    const bool hangingFirst = start % 2 == 0;
    useCandidates(hangingFirst ? QStringList{hanging, origin_} : QStringList{origin_, hanging});
    // The hanging probe's time-out, shorter than the sweep's 6 s, lands at another moment of
    // each start; the healthy probe keeps the full time-out.
    const auto hangFor = std::chrono::milliseconds(10 + 15 * start);
    // Shared so that the prober, which the resolver keeps past this iteration, still has a live
    // list to append to.
    auto ended = std::make_shared<QStringList>();
    ApiEndpointResolver::setProberForTesting(
        [ended, hanging, hangFor](QString base, std::chrono::milliseconds timeout) -> QCoro::Task<bool> {
          const bool healthy =
              co_await ApiEndpointResolver::_httpProbe(base, base == hanging ? hangFor : timeout);
          ended->append(base + (healthy ? QStringLiteral(" healthy") : QStringLiteral(" unhealthy")));
          co_return healthy;
        });

    // As at start-up: the sweep and the first requests wait for the network, then go at once.
    NetworkStartGate::hold();
    runTask(ApiEndpointResolver::initialize());
    auto user = AppApi::getUserInfo();
    auto nodes = AppApi::getNodeList(Json{{"configVersion", 4}});
    auto signIn = AppApi::login(AppApi::loginBody("guest", std::string("device-1"), UserDevice{}));
    NetworkStartGate::open();

    EXPECT_TRUE(runTask(std::move(user)).id.has_value());
    EXPECT_TRUE(runTask(std::move(nodes)).list.has_value());
    EXPECT_TRUE(runTask(std::move(signIn)).token.has_value());
    // Both probes must have ended, the hanging one unhealthy and the healthy one healthy.
    ASSERT_TRUE(spinUntil([&] { return ended->size() == 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(ended->contains(hanging + QStringLiteral(" unhealthy"))) << ended->join(", ").toStdString();
    EXPECT_TRUE(ended->contains(origin_ + QStringLiteral(" healthy"))) << ended->join(", ").toStdString();
    EXPECT_EQ(ApiEndpointResolver::current(), origin_);
    // The loop comes round once more after the time-out, where a freed reply would be used.
    spinFor(std::chrono::milliseconds(5));
  }
}

TEST_F(FailoverTest, RestartRestoresTheLastGoodEndpointOnlyWhenItIsACandidate) {
  const QString first = refusingOrigin();
  struct Row {
    QString stored;
    QString expected;
  };
  // A stored origin that is a candidate is restored; a retired one or an empty value falls back to
  // the first candidate.
  const Row rows[] = {
      {origin_, origin_}, {QStringLiteral("https://retired.example"), first}, {QString(), first}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored.toStdString());
    useCandidates({first, origin_});
    // Stored before `initialize`, which reads it.
    PreferenceStore::shared().setValue(PreferenceStore::kApiEndpointLastGood, Json(row.stored.toStdString()));
    runTask(ApiEndpointResolver::initialize());
    EXPECT_EQ(ApiEndpointResolver::current(), row.expected);
    EXPECT_EQ(AppHttp::getInstance().client().baseUrl(), row.expected);
  }
}

TEST_F(FailoverTest, SweepsAreSharedAndHeldOff) {
  useCandidates({"https://a.example", "https://b.example", "https://c.example", "https://d.example"});
  // The clock moves only when the test assigns `now`, so a sweep ends at the same moment it began.
  QDateTime now = QDateTime::fromMSecsSinceEpoch(1786712700000);
  ApiEndpointResolver::setClockForTesting([&] { return now; });
  int probes = 0;
  ApiEndpointResolver::setProberForTesting(
      [&](QString base, std::chrono::milliseconds timeout) -> QCoro::Task<bool> {
        ++probes;
        EXPECT_EQ(timeout, std::chrono::milliseconds(6000));
        QTimer later;
        later.setSingleShot(true);
        later.start(5);
        // The short wait keeps the sweep running while the second caller asks.
        co_await later;
        // Only c is healthy, so each full sweep adopts c.
        co_return base == QLatin1String("https://c.example");
      });
  const QDateTime sweepEnd = now;

  // Two callers during one sweep share it.
  auto one = ApiEndpointResolver::race();
  // Even a forced request joins the sweep already running instead of starting its own.
  auto two = ApiEndpointResolver::race({}, true);
  EXPECT_EQ(runTask(std::move(one)), QStringLiteral("https://c.example"));
  EXPECT_EQ(runTask(std::move(two)), QStringLiteral("https://c.example"));
  // Four probes, one per candidate, prove a single sweep served both callers.
  EXPECT_EQ(probes, 4);

  struct Row {
    int afterSeconds;
    bool force;
    bool sweeps;
  };
  // A forced sweep 4 s after the last is held off but 6 s after is not; an unforced one is still
  // held off at 59 s.
  const Row rows[] = {{4, true, false}, {59, false, false}, {6, true, true}};
  for (const Row& row : rows) {
    probes = 0;
    now = sweepEnd.addSecs(row.afterSeconds);
    // With c passed in, a sweep that runs probes only the other three (3 probes), none healthy, so
    // no origin is returned.
    const auto result = runTask(ApiEndpointResolver::race({"https://c.example"}, row.force));
    EXPECT_EQ(probes, row.sweeps ? 3 : 0) << row.afterSeconds;
    EXPECT_FALSE(result.has_value());
  }
  // Sweeps that find nothing leave the adopted origin as it was.
  EXPECT_EQ(ApiEndpointResolver::current(), QStringLiteral("https://c.example"));
}

TEST_F(FailoverTest, FailureKindsThatStartFailoverAndReplaySafety) {
  HttpRequestOptions get;
  get.method = "get";
  HttpRequestOptions post;
  post.method = "POST";
  HttpRequestOptions marked = post;
  marked.extra.replayable = true;
  struct Row {
    HttpFailureKind kind;
    int status;
    FailureCause cause;
    bool endpointLevel;
  };
  const Row rows[] = {
      {HttpFailureKind::connectionTimeout, 0, FailureCause::none, true},
      {HttpFailureKind::sendTimeout, 0, FailureCause::none, true},
      {HttpFailureKind::receiveTimeout, 0, FailureCause::none, true},
      {HttpFailureKind::badCertificate, 0, FailureCause::runtime, true},
      {HttpFailureKind::connectionError, 0, FailureCause::runtime, true},
      {HttpFailureKind::cancelled, 0, FailureCause::none, false},
      {HttpFailureKind::badStatus, 451, FailureCause::none, true},
      {HttpFailureKind::badStatus, 520, FailureCause::none, true},
      {HttpFailureKind::badStatus, 527, FailureCause::none, true},
      {HttpFailureKind::badStatus, 528, FailureCause::none, false},
      {HttpFailureKind::badStatus, 503, FailureCause::none, false},
      {HttpFailureKind::unknown, 0, FailureCause::runtime, true},
      {HttpFailureKind::unknown, 0, FailureCause::format, true},
      {HttpFailureKind::unknown, 0, FailureCause::none, false},
      {HttpFailureKind::unknown, 0, FailureCause::programming, false},
  };
  for (const Row& row : rows) {
    HttpFailure failure(row.kind, post, std::nullopt);
    failure.cause = row.cause;
    // Every kind except a connect time-out is marked as having sent the request.
    failure.requestSent = row.kind != HttpFailureKind::connectionTimeout;
    if (row.status != 0) failure.response = HttpResponse{row.status, {}};
    EXPECT_EQ(ApiFailoverInterceptor::isEndpointLevelFailure(failure), row.endpointLevel)
        << toString(row.kind).toStdString() << " " << row.status;
    // A POST already sent is replay-safe only after a connect time-out, whatever its status or
    // cause.
    EXPECT_EQ(ApiFailoverInterceptor::_isReplaySafe(failure), row.kind == HttpFailureKind::connectionTimeout);
    // A connection that failed before the request left it (refused) never reached the server.
    failure.requestSent = false;
    EXPECT_EQ(ApiFailoverInterceptor::_isReplaySafe(failure),
              row.kind == HttpFailureKind::connectionTimeout || row.kind == HttpFailureKind::connectionError)
        << toString(row.kind).toStdString();
    // A GET, or a POST marked replayable, is replay-safe whatever the failure.
    failure.request = get;
    EXPECT_TRUE(ApiFailoverInterceptor::_isReplaySafe(failure));
    failure.request = marked;
    EXPECT_TRUE(ApiFailoverInterceptor::_isReplaySafe(failure));
  }
  // The default port 443 is dropped and any other port kept; a string that is not an address comes
  // back unchanged.
  EXPECT_EQ(ApiFailoverInterceptor::_originOf("https://api.example:443/v1/user"), "https://api.example");
  EXPECT_EQ(ApiFailoverInterceptor::_originOf("https://127.0.0.1:8443/x"), "https://127.0.0.1:8443");
  EXPECT_EQ(ApiFailoverInterceptor::_originOf("not an address"), "not an address");
}

TEST_F(FailoverTest, HealthyProbeBodies) {
  struct Row {
    DecodedBody body;
    bool healthy;
  };
  // A zero numeric code with a non-blank string ip passes, whether the body arrived as JSON or as
  // text. Blank or numeric ips, a non-zero or string code, a non-object and non-JSON text fail.
  const Row rows[] = {
      {DecodedBody::fromJson(Json::parse(R"({"code":0,"data":{"ip":"203.0.113.9"}})")), true},
      {DecodedBody::fromText(R"({"code":0,"data":{"ip":" 203.0.113.9 "}})"), true},
      {DecodedBody::fromJson(Json::parse(R"({"code":0,"data":{"ip":"   "}})")), false},
      {DecodedBody::fromJson(Json::parse(R"({"code":1,"data":{"ip":"1.2.3.4"}})")), false},
      {DecodedBody::fromJson(Json::parse(R"({"code":"0","data":{"ip":"1.2.3.4"}})")), false},
      {DecodedBody::fromJson(Json::parse(R"({"code":0,"data":{"ip":7}})")), false},
      {DecodedBody::fromJson(Json::parse(R"([1])")), false},
      {DecodedBody::fromText("<html>"), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ApiEndpointResolver::isHealthyProbeBody(row.body), row.healthy)
        << (row.body.isJson() ? row.body.json.dump() : row.body.text.toStdString());
  }
  // A probe answering anything but 200 is unhealthy and not tried again.
  script("GET", "/v1/geoIp", 500, R"({"code":0,"data":{"ip":"1.2.3.4"}})");
  // The body would pass, but status 500 makes the probe unhealthy, and the single request shows it
  // was not retried.
  EXPECT_FALSE(runTask(ApiEndpointResolver::_httpProbe(origin_, std::chrono::milliseconds(6000))));
  EXPECT_EQ(backend_->count("/v1/geoIp"), 1);
}

}  // namespace
