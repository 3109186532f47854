#include "channel/core_health.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace veltra {
namespace {

ClashStartResult failure(const char* message) { return {ClashStartResultKind::startFailure, message}; }

TEST(CoreHealthMonitor, DeathsCountAgainstTheRestartBudget) {
  CoreHealthMonitor monitor;
  monitor.onStartResult({ClashStartResultKind::success, {}});
  EXPECT_EQ(monitor.state(), CoreHealthState::running);
  monitor.onCoreExited(false);
  EXPECT_EQ(monitor.state(), CoreHealthState::died);
  EXPECT_EQ(monitor.lastError(), "clash core exited unexpectedly");
  EXPECT_TRUE(monitor.restartPending());

  std::vector<CoreHealthState> seen;
  for (const char* m : {"a", "b", "c"}) {
    monitor.onStartResult(failure(m));
    seen.push_back(monitor.state());
  }
  EXPECT_EQ(seen, (std::vector{CoreHealthState::died, CoreHealthState::died, CoreHealthState::failed}));
  EXPECT_EQ(monitor.lastError(), "c");
  EXPECT_FALSE(monitor.restartPending());

  // An unrequested exit once the budget is spent is a failure, a requested one resets it all.
  monitor.onCoreExited(false);
  EXPECT_EQ(monitor.state(), CoreHealthState::failed);
  monitor.onCoreExited(true);
  EXPECT_EQ(monitor.state(), CoreHealthState::stopped);
  EXPECT_EQ(monitor.restartAttempts(), 0);
}

TEST(CoreHealthMonitor, PanicWithNothingPendingFails) {
  CoreHealthMonitor monitor;
  monitor.onStartResult({ClashStartResultKind::panic, ClashStartResult::kPanicMessage});
  EXPECT_EQ(monitor.state(), CoreHealthState::failed);
  EXPECT_EQ(monitor.lastError(), ClashStartResult::kPanicMessage);
  auto event = eventFromStartResult({ClashStartResultKind::panic, ClashStartResult::kPanicMessage}, {});
  EXPECT_EQ(event.code(), "core.start.panic");
  EXPECT_EQ(event.message(), ClashStartResult::kPanicMessage);
  EXPECT_EQ(event.level(), CoreLogLevel::error);
}

struct Recorder {
  std::vector<QString> lines;
  std::vector<QString> codes;
  CoreObservability make(bool throwing = false) {
    return CoreObservability(
        [this, throwing](const CoreObservabilityEvent& e) {
          codes.push_back(e.code());
          if (throwing) throw std::runtime_error("sink broke");
        },
        [this](const QString& line) { lines.push_back(line); });
  }
};

TEST(CoreObservability, HealthEventsAreDeduplicatedAndCarryFromTo) {
  Recorder r;
  auto obs = r.make();
  CoreEventContext ctx = {{"protocol", "vless"}};
  auto first = obs.recordHealthState(CoreHealthState::stopped, ctx, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->context().dump(), R"({"to":"stopped","protocol":"vless"})");
  EXPECT_FALSE(obs.recordHealthState(CoreHealthState::stopped, ctx, {}));
  auto running = obs.recordHealthState(CoreHealthState::running, ctx, {});
  ASSERT_TRUE(running);
  EXPECT_EQ(
      running->toLogLine(),
      R"([core/info] core.state.running: core is running {"from":"stopped","to":"running","protocol":"vless"})");
  // Start results are never deduplicated.
  obs.recordStartResult({ClashStartResultKind::success, {}}, {});
  obs.recordStartResult({ClashStartResultKind::success, {}}, {});
  EXPECT_EQ(r.codes, (std::vector<QString>{"core.state.stopped", "core.state.running", "core.start.success",
                                           "core.start.success"}));
}

TEST(CoreObservability, MessagesDefaultAndEmptyContextForms) {
  struct Case {
    CoreHealthState state;
    const char* code;
    const char* message;
  };
  for (const Case& c :
       {Case{CoreHealthState::failed, "core.state.failed", "core failed"},
        Case{CoreHealthState::died, "core.died", "core exited unexpectedly"},
        Case{CoreHealthState::stopped, "core.state.stopped", "core stopped (user initiated)"}}) {
    auto e = eventFromHealthTransition(std::nullopt, c.state, {}, {});
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  CoreObservabilityEvent plain(
      CoreLogLevel::error, "core.start.failure", "boom", CoreEventContext::object(),
      CoreObservabilityEvent::Clock::time_point(std::chrono::milliseconds(1786712700123)));
  EXPECT_EQ(plain.toLogLine(), "[core/error] core.start.failure: boom");
  EXPECT_EQ(
      plain.toJson().dump(),
      R"({"level":"error","code":"core.start.failure","message":"boom","timestamp":"2026-08-14T13:05:00.123Z"})");
}

TEST(CoreObservability, ThrowingSinkIsLoggedAfterTheEventLine) {
  Recorder r;
  auto obs = r.make(true);
  auto event = obs.recordStartResult({ClashStartResultKind::startFailure, "bad"}, {});
  EXPECT_EQ(event.code(), "core.start.failure");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "[core/error] core.start.failure: bad");
  EXPECT_EQ(r.lines[1], "[core/warning] observability sink threw: sink broke");
}

TEST(CoreObservability, AppLogSinkDropsLinesUntilReplaced) {
  std::vector<QString> got;
  CoreObservability::setAppLogSink({});
  CoreObservability::_defaultLogger("dropped");
  CoreObservability::setAppLogSink([&](const QString& l) { got.push_back(l); });
  CoreObservability::_defaultLogger("kept");
  CoreObservability::setAppLogSink({});
  EXPECT_EQ(got, std::vector<QString>{"kept"});
}

}  // namespace
}  // namespace veltra
