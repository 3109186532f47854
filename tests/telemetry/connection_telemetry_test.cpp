/*
 * Checks how connection telemetry turns a connection's life into events. A
 * ConnectionTelemetryRecorder is driven with attempts, status changes, core faults and clock
 * steps. The events drained from its ConnectionTelemetry are then compared either as compact
 * strings or as exact JSON text. Time comes only from the lambda each telemetry object is given,
 * which returns the fixture's now_, so moving now_ is how the tests produce durations and
 * timestamps. Further tests cover the 200-event buffer, the upload payload, session ids and the
 * one-shot first-connect flag.
 */
#include "services/connection_telemetry.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <string>
#include <vector>

namespace veltra {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
using S = ClashCoreStatus;

// Fixture clock start in milliseconds since the epoch; events recorded before any wait carry it as
// their timestamp, and every session id made by the session test embeds it.
constexpr std::int64_t kStartMs = 1786712700000;

class TelemetryTest : public ::testing::Test {
 protected:
  // The clock lambda captures this, so telemetry_ reads now_ on each call. Members are built in
  // declaration order, so now_ is set before telemetry_ is built, and telemetry_ exists before
  // recorder_ is given it.
  TelemetryTest() : telemetry_([this] { return now_; }), recorder_(telemetry_) {
    telemetry_.clientVersion = QStringLiteral("2.3.1");
    telemetry_.installDay = QStringLiteral("2026-08-01");
  }

  // Empties the pending events and turns each into its JSON form, in the order drainBatch returns
  // them, so the buffer is empty afterwards.
  std::vector<nlohmann::ordered_json> drained() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : telemetry_.drainBatch()) out.push_back(e.toJson());
    return out;
  }

  Clock::time_point now_{std::chrono::milliseconds(kStartMs)};
  ConnectionTelemetry telemetry_;
  ConnectionTelemetryRecorder recorder_;
};

// One step of a connection as the service drives the recorder.
struct Step {
  // kWait moves the shared clock instead of calling the recorder; status, code and by are read
  // only by the kind that uses them.
  enum Kind { kBegin, kStatus, kFault, kWait } kind;
  S status = S::none;
  const char* code = "";
  std::chrono::milliseconds by{0};
};
Step begin() { return {Step::kBegin}; }
Step st(S s) { return {Step::kStatus, s}; }
Step fault(const char* c) { return {Step::kFault, S::none, c}; }
Step wait(std::chrono::milliseconds by) { return {Step::kWait, S::none, "", by}; }

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  // Each recorded event as "wire name[/errorCode][@durationMs]".
  std::vector<std::string> events;
};

// Builds the compact form compared in SequenceCase::events; for example, a success with durationMs
// 1234 gives "connect_success@1234", and a fault with code core.died and no duration gives
// "connect_error/core.died".
std::string describe(const nlohmann::ordered_json& e) {
  std::string s = e["eventType"].get<std::string>();
  if (e.contains("errorCode")) s += "/" + e["errorCode"].get<std::string>();
  if (e.contains("durationMs")) s += "@" + std::to_string(e["durationMs"].get<std::int64_t>());
  return s;
}

TEST_F(TelemetryTest, StatusSequencesRecordTheMatchingEvents) {
  const std::vector<SequenceCase> cases = {
      {"success after 1234 ms",
       {begin(), wait(1234ms), st(S::connecting), st(S::connected)},
       {"connect_attempt", "connect_success@1234"}},
      {"same status twice records once",
       {begin(), st(S::connected), st(S::connected)},
       {"connect_attempt", "connect_success@0"}},
      {"failed start",
       {begin(), wait(40ms), st(S::connecting), st(S::connectError)},
       {"connect_attempt", "connect_error/connect_error@40"}},
      {"error with no attempt under way", {st(S::connectError)}, {"connect_error/connect_error"}},
      {"second error after success has no duration",
       {begin(), st(S::connected), st(S::connectError)},
       {"connect_attempt", "connect_success@0", "connect_error/connect_error"}},
      {"connected then disconnected",
       {begin(), st(S::connected), st(S::disconnected)},
       {"connect_attempt", "connect_success@0", "disconnect"}},
      {"in-process stop path has no disconnect",
       {begin(), st(S::connected), st(S::disconnecting), st(S::disconnected)},
       {"connect_attempt", "connect_success@0"}},
      {"connected then connecting is a reconnect",
       {begin(), st(S::connected), st(S::connecting)},
       {"connect_attempt", "connect_success@0", "reconnect"}},
      {"new attempt while connected records the attempt only",
       {begin(), st(S::connected), begin(), st(S::connecting)},
       {"connect_attempt", "connect_success@0", "connect_attempt"}},
      {"core fault while connected, then the error status",
       {begin(), st(S::connected), fault("core.died"), st(S::connectError)},
       {"connect_attempt", "connect_success@0", "connect_error/core.died", "connect_error/connect_error"}},
      {"none and disconnecting record nothing", {st(S::none), st(S::disconnecting), st(S::disconnected)}, {}},
  };
  // Each case gets a fresh telemetry and recorder, so no attempt or status carries over. They
  // still share now_ with the fixture, so waits add up across cases, but the expected durations
  // depend only on waits inside one case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTelemetry telemetry([this] { return now_; });
    ConnectionTelemetryRecorder recorder(telemetry);
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::kBegin:
          // Every attempt uses node 7 and protocol vless; the compact strings show neither.
          recorder.beginConnect(7, QStringLiteral("vless"));
          break;
        case Step::kStatus:
          recorder.onStatusChanged(step.status);
          break;
        case Step::kFault:
          recorder.recordCoreFault(QString::fromUtf8(step.code));
          break;
        case Step::kWait:
          now_ += step.by;
          break;
      }
    }
    std::vector<std::string> got;
    for (const auto& e : telemetry.drainBatch()) got.push_back(describe(e.toJson()));
    EXPECT_EQ(got, c.events);
  }
}

TEST_F(TelemetryTest, JsonFormsKeepKeyOrderAndOmitOnlyWhatTheyMay) {
  // The protocol is passed with spaces around it, and the expected JSON shows it trimmed.
  recorder_.beginConnect(42, QStringLiteral("  hysteria2 "));
  // Gives the success a durationMs of 1234 and moves every later timestamp to kStartMs + 1234.
  now_ += 1234ms;
  recorder_.onStatusChanged(S::connected);
  recorder_.recordCoreFault(QStringLiteral("core.died"));
  recorder_.onStatusChanged(S::disconnected);
  const auto events = drained();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].dump(),
            R"({"eventType":"connect_attempt","protocol":"hysteria2","clientVersion":"2.3.1","nodeId":42,)"
            R"("installDay":"2026-08-01","timestamp":1786712700000})");
  EXPECT_EQ(events[1].dump(),
            R"({"eventType":"connect_success","protocol":"hysteria2","clientVersion":"2.3.1","nodeId":42,)"
            R"("durationMs":1234,"installDay":"2026-08-01","timestamp":1786712701234})");
  // Faults carry the code but neither a duration nor the install day.
  EXPECT_EQ(events[2].dump(),
            R"({"eventType":"connect_error","protocol":"hysteria2","clientVersion":"2.3.1","nodeId":42,)"
            R"("errorCode":"core.died","timestamp":1786712701234})");
  EXPECT_EQ(events[3].dump(),
            R"({"eventType":"disconnect","protocol":"hysteria2","clientVersion":"2.3.1","nodeId":42,)"
            R"("timestamp":1786712701234})");

  // A node without an id, an empty protocol and no version yet: only the keys that must stay.
  ConnectionTelemetry bare([this] { return now_; });
  ConnectionTelemetryRecorder r(bare);
  // Node id 0 and a null protocol on a telemetry with no clientVersion or installDay. The JSON
  // leaves out nodeId, clientVersion and installDay, but keeps protocol as "" and durationMs as 0.
  r.beginConnect(0, QString());
  r.onStatusChanged(S::connected);
  const auto b = bare.drainBatch();
  ASSERT_EQ(b.size(), 2u);
  // The timestamp is still kStartMs + 1234 because now_ moved earlier in this test and was never
  // set back.
  EXPECT_EQ(b[0].toJson().dump(),
            R"({"eventType":"connect_attempt","protocol":"","timestamp":1786712701234})");
  EXPECT_EQ(b[1].toJson().dump(),
            R"({"eventType":"connect_success","protocol":"","durationMs":0,"timestamp":1786712701234})");
}

TEST_F(TelemetryTest, NegativeDurationIsStoredAsZero) {
  // Built directly with -5 so the stored value is checked without a recorder.
  const auto e = ConnTelemetryEvent::connectError(
      {.clientVersion = {}, .errorCode = QStringLiteral("x"), .nodeId = 1, .protocol = {}, .durationMs = -5},
      now_);
  EXPECT_EQ(e.durationMs(), 0);
  // A clock that went back between the attempt and the answer gives 0 too.
  recorder_.beginConnect(1, QStringLiteral("auto"));
  // Setting the clock back 10 s after the attempt would give -10000 ms; _elapsedMs reports 0
  // instead.
  now_ -= 10s;
  EXPECT_EQ(recorder_._elapsedMs(), 0);
}

TEST_F(TelemetryTest, BufferKeepsTheNewest200InOrder) {
  // 201 events go into a buffer that keeps 200; node ids 1 to 201 record the order, so the first
  // one recorded is the one dropped.
  for (int i = 1; i <= 201; ++i) {
    telemetry_.record(
        ConnTelemetryEvent::reconnect({.clientVersion = {}, .nodeId = i, .protocol = {}}, now_));
  }
  const auto batch = telemetry_.drainBatch();
  ASSERT_EQ(batch.size(), 200u);
  EXPECT_EQ(batch.front().nodeId(), 2);
  EXPECT_EQ(batch.back().nodeId(), 201);
  for (std::size_t i = 1; i < batch.size(); ++i) ASSERT_LT(batch[i - 1].nodeId(), batch[i].nodeId());
  EXPECT_FALSE(telemetry_.hasPending());
}

TEST_F(TelemetryTest, PayloadDrainsUnderTheCurrentSession) {
  telemetry_.deviceId = QStringLiteral("dev-1");
  recorder_.beginConnect(3, QStringLiteral("vmess"));
  // beginConnect starts a new session, so the id is read right after the first attempt to compare
  // against the second.
  const QString firstSession = telemetry_.sessionId;
  recorder_.onStatusChanged(S::connected);
  // A second attempt before the upload: everything goes out under the newer session id.
  now_ += 5s;
  recorder_.beginConnect(4, QStringLiteral("vmess"));
  EXPECT_NE(telemetry_.sessionId, firstSession);
  now_ += 1s;
  ASSERT_TRUE(telemetry_.hasPending());
  // Builds the payload and drains the buffer. The three events (attempt, success, second attempt)
  // go out under the newest session id, and reportedAt is the clock at build time: kStartMs + 5000
  // + 1000.
  const auto payload = telemetry_.buildUploadPayload();
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // The payload's key order is part of what is checked, not just its contents.
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "platform", "sessionId", "reportedAt", "events"}));
  EXPECT_EQ(payload["deviceId"], "dev-1");
  EXPECT_EQ(payload["platform"], "windows");
  EXPECT_EQ(payload["sessionId"], telemetry_.sessionId.toStdString());
  EXPECT_EQ(payload["reportedAt"], kStartMs + 6000);
  ASSERT_EQ(payload["events"].size(), 3u);
  EXPECT_EQ(payload["events"][0]["nodeId"], 3);
  EXPECT_EQ(payload["events"][2]["nodeId"], 4);
  EXPECT_FALSE(telemetry_.hasPending());

  // With nothing pending, a payload still carries the device id and an events array that is empty
  // rather than missing.
  const auto empty = telemetry_.buildUploadPayload();
  EXPECT_TRUE(empty["events"].is_array());
  EXPECT_TRUE(empty["events"].empty());
  EXPECT_EQ(empty["deviceId"], "dev-1");
}

TEST_F(TelemetryTest, SessionIdsAndFirstConnectMark) {
  // Each id is "s-", the clock in ms, "-", then lowercase hex with no leading zero and at most
  // eight digits. The clock never moves here, so only the hex part can differ between calls.
  const QRegularExpression form(QStringLiteral("^s-1786712700000-(0|[1-9a-f][0-9a-f]{0,7})$"));
  QString previous;
  int distinct = 0;
  for (int i = 0; i < 20; ++i) {
    const QString id = telemetry_.startSession();
    EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(telemetry_.sessionId, id);
    if (id != previous) ++distinct;
    previous = id;
  }
  // At least two of 20 consecutive ids must differ, so the hex part is not fixed; equal neighbours
  // are still allowed.
  EXPECT_GT(distinct, 1);
  // The first-connect flag reads true once, then false on every later read.
  EXPECT_TRUE(telemetry_.consumeFirstConnectFlag());
  EXPECT_FALSE(telemetry_.consumeFirstConnectFlag());
  EXPECT_EQ(toString(ConnTelemetryEventType::connectSuccess), "ConnTelemetryEventType.connectSuccess");
}

}  // namespace
}  // namespace veltra
