#include "controller/qr_code_controller.h"

#include "common/timer_source.h"

#include "veltra/test/qt_async.h"

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

using namespace veltra;
using namespace std::chrono_literals;

namespace {

// An answer the test hands out when it wants to.
class Pending : public QObject {
  Q_OBJECT
 public:
  Json answer;
  bool fail = false;
  bool done = false;
  void resolve(Json a) {
    answer = std::move(a);
    done = true;
    Q_EMIT released();
  }
  void reject() {
    fail = true;
    done = true;
    Q_EMIT released();
  }
 Q_SIGNALS:
  void released();
};

QCoro::Task<Json> await(std::shared_ptr<Pending> p) {
  if (!p->done) co_await qCoro(p.get(), &Pending::released);
  if (p->fail) throw std::runtime_error("backend refused");
  co_return p->answer;
}

class QrTest : public ::testing::Test {
 protected:
  void TearDown() override { endOpenRequests(); }
  // Requests still open end, so no coroutine of the controller stays suspended (it would leak).
  void endOpenRequests() {
    for (auto& p : fetches) {
      if (!p->done) p->reject();
    }
    for (auto& p : polls) {
      if (!p->done) p->reject();
    }
  }
  std::unique_ptr<QrCodeController> make() {
    QrCodeController::Deps deps;
    deps.fetchCode = [this] {
      fetches.push_back(std::make_shared<Pending>());
      return await(fetches.back());
    };
    deps.checkCode = [this](Json body) {
      polls.push_back(std::make_shared<Pending>());
      pollBodies.push_back(body);
      return await(polls.back());
    };
    deps.signIn = [this](const QString& token) { signIns.push_back(token); };
    deps.timers = &clock;
    return std::make_unique<QrCodeController>(deps);
  }
  static void settle() { test::spinFor(5ms); }

  ManualTimerSource clock;
  std::vector<std::shared_ptr<Pending>> fetches;
  std::vector<std::shared_ptr<Pending>> polls;
  std::vector<Json> pollBodies;
  std::vector<QString> signIns;
};

const Json kCode = {{"checkToken", "tok-1"}, {"url", "https://veltra.example/qr?t=tok-1"}};

}  // namespace

TEST_F(QrTest, FirstPollTwoSecondsAfterTheCodeThenEveryTwoSecondsOverlapping) {
  auto c = make();
  c->getData();
  EXPECT_EQ(c->url(), "");  // fetching
  fetches[0]->resolve(kCode);
  settle();
  EXPECT_EQ(c->url(), "https://veltra.example/qr?t=tok-1");
  EXPECT_EQ(c->checkToken(), "tok-1");
  EXPECT_TRUE(c->polling());

  clock.advance(1999ms);
  EXPECT_TRUE(polls.empty());
  clock.advance(1ms);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(pollBodies[0], Json({{"checkToken", "tok-1"}}));
  // The first poll is not answered yet; the next one goes out anyway.
  clock.advance(2000ms);
  clock.advance(2000ms);
  EXPECT_EQ(polls.size(), 3u);
}

TEST_F(QrTest, PollAnswersTable) {
  struct Case {
    const char* name;
    Json answer;
    bool signsIn;
    bool expires;
  };
  const std::vector<Case> cases{
      {"nobody yet", {{"isExpired", false}, {"userId", 0}}, false, false},
      {"no userId", {{"isExpired", false}}, false, false},
      {"null userId", {{"isExpired", false}, {"userId", nullptr}}, false, false},
      {"isExpired not a bool", {{"isExpired", "no"}, {"userId", 7}}, false, false},
      {"isExpired missing", {{"userId", 7}}, false, false},
      {"not an object", Json::array({1, 2}), false, false},
      {"a user", {{"isExpired", false}, {"userId", 42}}, true, false},
      {"a large user id", {{"isExpired", false}, {"userId", 9007199254740993ULL}}, true, false},
      // Only a positive integer names a user; anything else is dropped like a failed poll.
      {"userId as text", {{"isExpired", false}, {"userId", "7"}}, false, false},
      {"negative userId", {{"isExpired", false}, {"userId", -1}}, false, false},
      {"fractional userId", {{"isExpired", false}, {"userId", 7.5}}, false, false},
      {"userId true", {{"isExpired", false}, {"userId", true}}, false, false},
      {"userId object", {{"isExpired", false}, {"userId", {{"id", 7}}}}, false, false},
      // An expired code signs nobody in, whoever the answer names.
      {"expired, with a user", {{"isExpired", true}, {"userId", 42}}, false, true},
      {"expired, nobody", {{"isExpired", true}, {"userId", 0}}, false, true},
  };
  for (const auto& k : cases) {
    endOpenRequests();  // the last case's first
    fetches.clear();
    polls.clear();
    signIns.clear();
    auto c = make();
    c->getData();
    fetches[0]->resolve(kCode);
    settle();
    clock.advance(2000ms);
    ASSERT_EQ(polls.size(), 1u) << k.name;
    polls[0]->resolve(k.answer);
    settle();
    EXPECT_EQ(signIns.size(), k.signsIn ? 1u : 0u) << k.name;
    if (k.signsIn) {
      EXPECT_EQ(signIns[0], "tok-1") << k.name;
    }
    EXPECT_EQ(c->confirmed(), k.signsIn) << k.name;
    EXPECT_EQ(c->expired(), k.expires) << k.name;
    // Only an unanswered code keeps polling.
    EXPECT_EQ(c->polling(), !k.signsIn && !k.expires) << k.name;
    clock.advance(2000ms);
    EXPECT_EQ(polls.size(), (!k.signsIn && !k.expires) ? 2u : 1u) << k.name;
  }
}

TEST_F(QrTest, OverlappingAnswersSignInOnceAndFailedPollsKeepPolling) {
  auto c = make();
  c->getData();
  fetches[0]->resolve(kCode);
  settle();
  clock.advance(2000ms);
  clock.advance(2000ms);
  clock.advance(2000ms);
  ASSERT_EQ(polls.size(), 3u);
  polls[0]->reject();  // a failed poll: nothing visible
  settle();
  EXPECT_TRUE(c->polling());
  polls[2]->resolve({{"isExpired", false}, {"userId", 5}});
  polls[1]->resolve({{"isExpired", false}, {"userId", 5}});
  settle();
  EXPECT_EQ(signIns.size(), 1u);
  EXPECT_FALSE(c->polling());
  clock.advance(10s);
  EXPECT_EQ(polls.size(), 3u);
}

TEST_F(QrTest, FailedFetchShowsTheErrorMarkerAndRefreshStartsOver) {
  auto c = make();
  c->getData();
  fetches[0]->reject();
  settle();
  EXPECT_EQ(c->url(), QrCodeController::kErrorMarker);
  EXPECT_FALSE(c->polling());
  clock.advance(10s);
  EXPECT_TRUE(polls.empty());

  // An answer without one of the two texts is a failure too.
  c->getData();
  fetches[1]->resolve({{"url", "x"}});
  settle();
  EXPECT_EQ(c->url(), "error");

  // "Refresh": the veil stays until the new answer, which starts the poll with its token.
  c->getData();
  EXPECT_EQ(c->url(), "error");
  fetches[2]->resolve({{"checkToken", "tok-2"}, {"url", "u2"}});
  settle();
  EXPECT_EQ(c->url(), "u2");
  clock.advance(2000ms);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(pollBodies[0], Json({{"checkToken", "tok-2"}}));
}

TEST_F(QrTest, ExpiredCodeRefreshedWithANewOneAndALateFetchLoses) {
  auto c = make();
  c->getData();
  fetches[0]->resolve(kCode);
  settle();
  clock.advance(2000ms);
  polls[0]->resolve({{"isExpired", true}});
  settle();
  EXPECT_TRUE(c->expired());
  EXPECT_FALSE(c->polling());

  c->getData();
  c->getData();  // two taps: the later fetch wins
  fetches[2]->resolve({{"checkToken", "tok-3"}, {"url", "u3"}});
  fetches[1]->resolve({{"checkToken", "tok-old"}, {"url", "old"}});
  settle();
  EXPECT_EQ(c->url(), "u3");
  EXPECT_FALSE(c->expired());
  clock.advance(2000ms);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(pollBodies[1], Json({{"checkToken", "tok-3"}}));
}

TEST_F(QrTest, StaleAnswerForACodeThatRefreshReplacedSignsNobodyIn) {
  auto c = make();
  c->getData();
  fetches[0]->resolve(kCode);
  settle();
  clock.advance(2000ms);
  clock.advance(2000ms);
  ASSERT_EQ(polls.size(), 2u);
  polls[1]->resolve({{"isExpired", true}, {"userId", 0}});  // the code expired: "Refresh"
  settle();
  ASSERT_TRUE(c->expired());
  c->getData();
  fetches[1]->resolve({{"checkToken", "tok-2"}, {"url", "u2"}});
  settle();
  ASSERT_EQ(c->url(), "u2");

  // The first code's poll comes back late, confirmed by someone: it is not the code on screen.
  polls[0]->resolve({{"isExpired", false}, {"userId", 5}});
  settle();
  EXPECT_TRUE(signIns.empty());
  EXPECT_FALSE(c->confirmed());
  EXPECT_TRUE(c->polling());

  // Nor does a fetch that a newer one replaced while its poll was on its way.
  clock.advance(2000ms);
  ASSERT_EQ(polls.size(), 3u);
  c->getData();
  fetches[2]->resolve({{"checkToken", "tok-3"}, {"url", "u3"}});
  settle();
  polls[2]->resolve({{"isExpired", false}, {"userId", 5}});
  settle();
  EXPECT_TRUE(signIns.empty());

  // The code on screen signs in with its own token.
  clock.advance(2000ms);
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(pollBodies[3], Json({{"checkToken", "tok-3"}}));
  polls[3]->resolve({{"isExpired", false}, {"userId", 5}});
  settle();
  EXPECT_EQ(signIns, std::vector<QString>{"tok-3"});
}

TEST_F(QrTest, HiddenPagePausesAndClosingStopsButAnAnswerOnItsWayIsHonoured) {
  auto c = make();
  c->getData();
  fetches[0]->resolve(kCode);
  settle();
  c->pause();
  clock.advance(10s);
  EXPECT_TRUE(polls.empty());
  c->resume();
  clock.advance(2000ms);
  ASSERT_EQ(polls.size(), 1u);

  c->onClose();
  c.reset();  // the page went while its poll was on its way
  clock.advance(10s);
  EXPECT_EQ(polls.size(), 1u);
  polls[0]->resolve({{"isExpired", false}, {"userId", 9}});
  settle();
  EXPECT_EQ(signIns.size(), 1u);

  // A code that arrives after its page went starts nothing.
  auto later = make();
  later->getData();
  later.reset();
  fetches.back()->resolve(kCode);
  settle();
  clock.advance(10s);
  EXPECT_EQ(polls.size(), 1u);
  EXPECT_EQ(clock.activeCount(), 0);
}

#include "qr_code_controller_test.moc"
