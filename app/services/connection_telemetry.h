#pragma once

// The record of how connections go: attempts, successes with their duration, failures, core
// faults, reconnects and disconnects, buffered and turned into one upload payload.

#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/core_engine.h"

namespace veltra {

// Declared in this order.
enum class ConnTelemetryEventType { connectAttempt, connectSuccess, connectError, reconnect, disconnect };
// "connect_attempt", "connect_success", "connect_error", "reconnect", "disconnect"
QString wireName(ConnTelemetryEventType type);
// "ConnTelemetryEventType." + name
QString toString(ConnTelemetryEventType type);

class ConnTelemetryEvent {
 public:
  using Clock = std::chrono::system_clock;

  struct AttemptArgs {
    QString clientVersion;
    QString installDay;
    std::int64_t nodeId = 0;
    QString protocol;
  };
  struct SuccessArgs {
    QString clientVersion;
    std::optional<std::int64_t> durationMs;
    QString installDay;
    std::int64_t nodeId = 0;
    QString protocol;
  };
  struct ErrorArgs {
    QString clientVersion;
    QString errorCode;
    std::int64_t nodeId = 0;
    QString protocol;
    std::optional<std::int64_t> durationMs;
  };
  struct PlainArgs {
    QString clientVersion;
    std::int64_t nodeId = 0;
    QString protocol;
  };

  static ConnTelemetryEvent connectAttempt(const AttemptArgs& a, Clock::time_point at = Clock::now());
  static ConnTelemetryEvent connectSuccess(const SuccessArgs& a, Clock::time_point at = Clock::now());
  static ConnTelemetryEvent connectError(const ErrorArgs& a, Clock::time_point at = Clock::now());
  static ConnTelemetryEvent reconnect(const PlainArgs& a, Clock::time_point at = Clock::now());
  static ConnTelemetryEvent disconnect(const PlainArgs& a, Clock::time_point at = Clock::now());

  ConnTelemetryEventType type() const { return type_; }
  const QString& protocol() const { return protocol_; }
  const QString& clientVersion() const { return clientVersion_; }
  std::int64_t nodeId() const { return nodeId_; }
  std::optional<std::int64_t> durationMs() const { return durationMs_; }
  const QString& errorCode() const { return errorCode_; }
  const QString& installDay() const { return installDay_; }
  Clock::time_point timestamp() const { return timestamp_; }

  // {"eventType","protocol"[,"clientVersion"][,"nodeId"][,"durationMs"][,"errorCode"][,"installDay"],"timestamp"}
  nlohmann::ordered_json toJson() const;

 private:
  ConnTelemetryEvent(ConnTelemetryEventType type, const QString& protocol, QString clientVersion,
                     std::int64_t nodeId, std::optional<std::int64_t> durationMs, QString errorCode,
                     QString installDay,
                     Clock::time_point timestamp);  // _

  ConnTelemetryEventType type_;
  QString protocol_;
  QString clientVersion_;
  std::int64_t nodeId_;
  std::optional<std::int64_t> durationMs_;
  QString errorCode_;
  QString installDay_;
  Clock::time_point timestamp_;
};

class ConnectionTelemetry {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::size_t kMaxEvents = 200;

  // The clock stamps payloads and session ids (and, through the recorder, events).
  explicit ConnectionTelemetry(Now now = {});

  QString clientVersion;
  const QString platform = QStringLiteral("windows");
  QString deviceId;
  QString installDay;
  QString sessionId;

  // Appends; beyond 200 events the oldest is dropped.
  void record(ConnTelemetryEvent event);
  // The buffered events, oldest first; the buffer is left empty.
  std::vector<ConnTelemetryEvent> drainBatch();
  // {"deviceId","platform","sessionId","reportedAt","events"}; drains the buffer.
  nlohmann::ordered_json buildUploadPayload();
  bool hasPending() const { return !events_.empty(); }
  std::size_t pendingCount() const { return events_.size(); }
  // "s-<ms since epoch>-<random 32-bit value in lower-case hex>", stored in sessionId.
  QString startSession();
  // True on the first call only.
  bool consumeFirstConnectFlag();

  Clock::time_point now() const { return now_(); }

 private:
  Now now_;
  std::deque<ConnTelemetryEvent> events_;
  bool firstConnectConsumed_ = false;
};

// Watches one connection at a time and records the matching events.
class ConnectionTelemetryRecorder {
 public:
  explicit ConnectionTelemetryRecorder(ConnectionTelemetry& telemetry) : telemetry_(telemetry) {}

  void beginConnect(std::int64_t nodeId, const QString& protocol);
  void onStatusChanged(ClashCoreStatus status);
  void recordCoreFault(const QString& code);

  std::optional<std::int64_t> _elapsedMs() const;

 private:
  ConnectionTelemetry& telemetry_;
  QString protocol_;
  std::int64_t nodeId_ = 0;
  std::optional<ConnectionTelemetry::Clock::time_point> connectStartedAt_;
  std::optional<ClashCoreStatus> lastStatus_;
};

}  // namespace veltra
