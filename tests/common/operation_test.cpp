/*
 * Tests three helpers: Generation hands out tickets so that only the newest request's answer
 * counts, SingleFlight lets one run hold a lease at a time, and startDetached runs a task that no
 * caller awaits and reports any exception it throws. A Generation ticket is current only while no
 * later next() or supersede() has come and the key function still returns the key the ticket was
 * taken under. claim() succeeds at most once per ticket. The startDetached tests send the log to a
 * temporary folder and run the Qt event loop until the detached coroutine has finished.
 */
#include "common/operation.h"

#include "utils/completion.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>
#include <vector>

namespace veltra {
namespace {

using test::spinUntil;

// ---- Generation: the newest operation decides

TEST(GenerationTest, ANewerStartMakesTheOlderTicketStale) {
  Generation generation;
  // current() reflects later calls on the generation, so the answer for a ticket can change after
  // it was taken.
  Generation::Ticket first = generation.next();
  EXPECT_TRUE(first.current());
  Generation::Ticket second = generation.next();
  EXPECT_FALSE(first.current()) << "superseded by a newer start";
  EXPECT_TRUE(second.current());
  generation.supersede();
  EXPECT_FALSE(second.current()) << "a stop supersedes the running one";
  EXPECT_TRUE(generation.next().current()) << "a start after the stop is current again";
  EXPECT_FALSE(Generation::Ticket().current()) << "an empty ticket is never current";
}

// Two overlapping requests, their answers in either order: the newer request's answer stands.
TEST(GenerationTest, OverlappingAnswersLetTheNewerRequestWinInEitherOrder) {
  struct Case {
    const char* name;
    bool olderAnswersFirst;
    // When the older answer comes first, both claims succeed because no newer ticket has claimed
    // yet. Once the newer ticket has claimed, a late older answer is refused.
    std::vector<bool> expected;  // claim() of the answers in arrival order
  };
  const Case cases[] = {
      {"older answer first, then the newer", true, {true, true}},
      {"newer answer first, the older one late", false, {true, false}},
  };
  for (const Case& c : cases) {
    Generation generation;
    Generation::Ticket older = generation.next();
    Generation::Ticket newer = generation.next();
    std::vector<bool> got;
    if (c.olderAnswersFirst) {
      got.push_back(older.claim());
      got.push_back(newer.claim());
    } else {
      got.push_back(newer.claim());
      got.push_back(older.claim());
    }
    EXPECT_EQ(got, c.expected) << c.name;
    // A second claim fails even for a ticket whose first claim won, so one answer cannot be
    // applied twice.
    EXPECT_FALSE(newer.claim()) << c.name << ": a ticket claims once";
  }
}

TEST(GenerationTest, AStaleAnswerAfterASupersedeClaimsNothing) {
  Generation generation;
  Generation::Ticket running = generation.next();
  generation.supersede();
  EXPECT_FALSE(running.claim());
  EXPECT_FALSE(generation.busy());
}

TEST(GenerationTest, ATicketTakenUnderAnotherKeyIsStale) {
  QByteArray token = "token-A";
  // The key function is read on each check. A ticket keeps the key returned when it was taken and
  // goes stale once the function returns a different one.
  Generation generation([&token] { return token; });
  Generation::Ticket refresh = generation.next();
  EXPECT_TRUE(refresh.current());
  token = "token-B";  // signed out meanwhile
  EXPECT_FALSE(refresh.current());
  EXPECT_FALSE(refresh.claim());
  Generation::Ticket fresh = generation.next();
  EXPECT_TRUE(fresh.claim()) << "a request for the token in use";
}

// A ticket whose Generation is gone must answer false for both current() and claim().
TEST(GenerationTest, TicketsOfADestroyedGenerationAreStale) {
  Generation::Ticket orphan;
  {
    Generation generation;
    orphan = generation.next();
    EXPECT_TRUE(orphan.current());
  }
  EXPECT_FALSE(orphan.current());
  EXPECT_FALSE(orphan.claim());
}

// busy() follows only the newest ticket. A successful claim by the older ticket leaves the
// generation busy, and only the newest ticket's claim ends it.
TEST(GenerationTest, BusyUntilTheNewestTicketClaims) {
  Generation generation;
  EXPECT_FALSE(generation.busy());
  Generation::Ticket older = generation.next();
  Generation::Ticket newer = generation.next();
  EXPECT_TRUE(generation.busy());
  EXPECT_TRUE(older.claim());
  EXPECT_TRUE(generation.busy()) << "the newer one still runs";
  EXPECT_TRUE(newer.claim());
  EXPECT_FALSE(generation.busy());
}

// ---- SingleFlight: one run at a time

TEST(SingleFlightTest, ASecondStartWhileOneRunsIsRefused) {
  // On success tryStart() returns a lease that converts to true. While another lease holds the
  // flight it returns one that converts to false. Releasing or destroying the holding lease frees
  // the flight.
  SingleFlight flight;
  SingleFlight::Lease first = flight.tryStart();
  ASSERT_TRUE(first);
  EXPECT_TRUE(flight.running());
  EXPECT_FALSE(flight.tryStart()) << "overlap: refused while the first runs";
  // Moving hands over the hold, so the moved-from lease must not free the flight when it is
  // destroyed later.
  SingleFlight::Lease moved = std::move(first);
  EXPECT_TRUE(flight.running()) << "a moved lease still holds the flight";
  EXPECT_FALSE(flight.tryStart());
  moved.release();
  EXPECT_FALSE(flight.running());
  {
    SingleFlight::Lease again = flight.tryStart();
    EXPECT_TRUE(again);
  }
  EXPECT_TRUE(flight.tryStart()) << "a destroyed lease lets the next one start";
}

TEST(SingleFlightTest, ALeaseMayOutliveItsFlight) {
  SingleFlight::Lease lease;
  {
    SingleFlight flight;
    lease = flight.tryStart();
    ASSERT_TRUE(lease);
  }
  // The flight is already destroyed here. release() must still work and leave the lease converting
  // to false.
  lease.release();  // no use of the destroyed flight
  EXPECT_FALSE(lease);
}

// ---- startDetached: a task nobody awaits still reports its failure

class StartDetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(QDir(dir_.path()).filePath(QStringLiteral("log")));
  }
  void TearDown() override { AppLogger::resetForTesting(); }

  // The log is flushed first so that written lines are on disk before the file is read. A missing
  // log file reads as empty text.
  QString logText() {
    AppLogger::flush();
    QFile file(QDir(dir_.path()).filePath(QStringLiteral("log/app.log")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
  }

  QTemporaryDir dir_;
};

// The task suspends until the gate completes, so the exception is thrown only after startDetached
// has returned and while nothing awaits the task.
QCoro::Task<> failWhenCompleted(std::shared_ptr<Completion<bool>> gate, QString why) {
  co_await *gate;
  throw std::runtime_error(why.toStdString());
}

QCoro::Task<int> answerWhenCompleted(std::shared_ptr<Completion<bool>> gate) {
  co_await *gate;
  co_return 7;
}

TEST_F(StartDetachedTest, ALateFailureIsLoggedAndShown) {
  auto gate = Completion<bool>::create();
  std::vector<QString> shown;
  // The arguments are the task, the message logged on failure, an optional sink that receives the
  // exception's text, and the module whose tag appears in the log line.
  startDetached(
      failWhenCompleted(gate, QStringLiteral("helper refused the stop")),
      QStringLiteral("Failed to stop VPN"), [&shown](const QString& error) { shown.push_back(error); },
      LogModule::vpn);
  EXPECT_TRUE(shown.empty()) << "nothing before the task ends";
  gate->complete(true);
  // spinUntil runs the event loop until the sink has been called, and the assertion fails if it
  // gives up.
  ASSERT_TRUE(spinUntil([&] { return !shown.empty(); }));
  EXPECT_EQ(shown, std::vector<QString>{QStringLiteral("helper refused the stop")});
  EXPECT_TRUE(logText().contains(QStringLiteral("ERROR [VPN] Failed to stop VPN")));
  EXPECT_TRUE(logText().contains(QStringLiteral("helper refused the stop")));
}

TEST_F(StartDetachedTest, ASuccessShowsAndLogsNothing) {
  auto gate = Completion<bool>::create();
  int shown = 0;
  startDetached(answerWhenCompleted(gate), QStringLiteral("Failed to answer"),
                [&shown](const QString&) { ++shown; });
  gate->complete(true);
  // On success there is no condition to wait for, so the loop runs for a fixed 20 ms to give a
  // wrong report time to appear.
  test::spinFor(std::chrono::milliseconds(20));
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(logText().contains(QStringLiteral("Failed to answer")));
}

TEST_F(StartDetachedTest, AFailureWithoutASinkIsStillLogged) {
  auto gate = Completion<bool>::create();
  // Without a sink or a module, the failure is still written to the log together with the
  // exception text.
  startDetached(failWhenCompleted(gate, QStringLiteral("disk full")), QStringLiteral("Failed to save"));
  gate->complete(true);
  ASSERT_TRUE(spinUntil([&] { return logText().contains(QStringLiteral("Failed to save")); }));
  EXPECT_TRUE(logText().contains(QStringLiteral("disk full")));
}

}  // namespace
}  // namespace veltra
