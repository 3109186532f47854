/*
 * Builds connection telemetry events, buffers them and turns the buffer into one upload payload.
 * Events come from five factories that share one private constructor and serialise with empty or
 * zero fields left out. ConnectionTelemetry owns a bounded deque of events, the session id and the
 * injected clock. ConnectionTelemetryRecorder holds a reference to it and turns beginConnect,
 * status changes and core faults into events stamped with that clock. beginConnect has to come
 * first for each connection, since it sets the node, protocol, start time and session that later
 * events read.
 */
#include "services/connection_telemetry.h"

#include <mutex>
#include <random>

namespace veltra {

namespace {

// Whole milliseconds since the clock's epoch; duration_cast truncates, so 1999.9 ms gives 1999.
std::int64_t epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

// The snake_case names the payload's eventType uses, which differ from the enumerator names.
QString wireName(ConnTelemetryEventType type) {
  switch (type) {
    case ConnTelemetryEventType::connectAttempt:
      return QStringLiteral("connect_attempt");
    case ConnTelemetryEventType::connectSuccess:
      return QStringLiteral("connect_success");
    case ConnTelemetryEventType::connectError:
      return QStringLiteral("connect_error");
    case ConnTelemetryEventType::reconnect:
      return QStringLiteral("reconnect");
    case ConnTelemetryEventType::disconnect:
      return QStringLiteral("disconnect");
  }
  // Reached only by a value outside the five enumerators, which gives an empty name.
  return {};
}

QString toString(ConnTelemetryEventType type) {
  switch (type) {
    case ConnTelemetryEventType::connectAttempt:
      return QStringLiteral("ConnTelemetryEventType.connectAttempt");
    case ConnTelemetryEventType::connectSuccess:
      return QStringLiteral("ConnTelemetryEventType.connectSuccess");
    case ConnTelemetryEventType::connectError:
      return QStringLiteral("ConnTelemetryEventType.connectError");
    case ConnTelemetryEventType::reconnect:
      return QStringLiteral("ConnTelemetryEventType.reconnect");
    case ConnTelemetryEventType::disconnect:
      return QStringLiteral("ConnTelemetryEventType.disconnect");
  }
  return {};
}

// All five factories end here. The protocol is stored trimmed, and a present duration below zero
// is stored as 0: -40 becomes 0 while 1200 stays, and an absent one stays absent.
ConnTelemetryEvent::ConnTelemetryEvent(ConnTelemetryEventType type, const QString& protocol,
                                       QString clientVersion, std::int64_t nodeId,
                                       std::optional<std::int64_t> durationMs, QString errorCode,
                                       QString installDay, Clock::time_point timestamp)
    : type_(type),
      protocol_(protocol.trimmed()),
      clientVersion_(std::move(clientVersion)),
      nodeId_(nodeId),
      durationMs_(durationMs ? std::optional<std::int64_t>(std::max<std::int64_t>(0, *durationMs))
                             : std::nullopt),
      errorCode_(std::move(errorCode)),
      installDay_(std::move(installDay)),
      timestamp_(timestamp) {}

// An attempt carries no duration and no error code.
ConnTelemetryEvent ConnTelemetryEvent::connectAttempt(const AttemptArgs& a, Clock::time_point at) {
  return ConnTelemetryEvent(ConnTelemetryEventType::connectAttempt, a.protocol, a.clientVersion, a.nodeId,
                            std::nullopt, {}, a.installDay, at);
}

ConnTelemetryEvent ConnTelemetryEvent::connectSuccess(const SuccessArgs& a, Clock::time_point at) {
  return ConnTelemetryEvent(ConnTelemetryEventType::connectSuccess, a.protocol, a.clientVersion, a.nodeId,
                            a.durationMs, {}, a.installDay, at);
}

// An error carries its code and duration but never an install day, since an empty text is passed
// for it.
ConnTelemetryEvent ConnTelemetryEvent::connectError(const ErrorArgs& a, Clock::time_point at) {
  return ConnTelemetryEvent(ConnTelemetryEventType::connectError, a.protocol, a.clientVersion, a.nodeId,
                            a.durationMs, a.errorCode, {}, at);
}

// Reconnects and disconnects carry only the protocol, client version and node id.
ConnTelemetryEvent ConnTelemetryEvent::reconnect(const PlainArgs& a, Clock::time_point at) {
  return ConnTelemetryEvent(ConnTelemetryEventType::reconnect, a.protocol, a.clientVersion, a.nodeId,
                            std::nullopt, {}, {}, at);
}

ConnTelemetryEvent ConnTelemetryEvent::disconnect(const PlainArgs& a, Clock::time_point at) {
  return ConnTelemetryEvent(ConnTelemetryEventType::disconnect, a.protocol, a.clientVersion, a.nodeId,
                            std::nullopt, {}, {}, at);
}

// eventType, protocol and timestamp are always written. The other members appear only when set, so
// nodeId 0, an absent duration or an empty text leaves its member out.
nlohmann::ordered_json ConnTelemetryEvent::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["eventType"] = utf8(wireName(type_));
  out["protocol"] = utf8(protocol_);
  if (!clientVersion_.isEmpty()) out["clientVersion"] = utf8(clientVersion_);
  if (nodeId_ != 0) out["nodeId"] = nodeId_;
  if (durationMs_) out["durationMs"] = *durationMs_;
  if (!errorCode_.isEmpty()) out["errorCode"] = utf8(errorCode_);
  if (!installDay_.isEmpty()) out["installDay"] = utf8(installDay_);
  out["timestamp"] = epochMs(timestamp_);
  return out;
}

// An empty clock falls back to the system clock, so now_ can always be called.
ConnectionTelemetry::ConnectionTelemetry(Now now)
    : now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

void ConnectionTelemetry::record(ConnTelemetryEvent event) {
  events_.push_back(std::move(event));
  // Each call adds one event, so at most one is dropped: the 201st record removes the oldest and
  // the buffer stays at 200.
  while (events_.size() > kMaxEvents) {
    events_.pop_front();
  }
}

// Moves the events out oldest first and clears the deque, so hasPending is false afterwards.
std::vector<ConnTelemetryEvent> ConnectionTelemetry::drainBatch() {
  std::vector<ConnTelemetryEvent> batch(std::make_move_iterator(events_.begin()),
                                        std::make_move_iterator(events_.end()));
  events_.clear();
  return batch;
}

// Drains before the header fields are read, so the events leave the buffer once the payload is
// built, whether or not it is later sent. reportedAt takes the injected clock at this moment.
nlohmann::ordered_json ConnectionTelemetry::buildUploadPayload() {
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : drainBatch()) {
    events.push_back(e.toJson());
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["deviceId"] = utf8(deviceId);
  out["platform"] = utf8(platform);
  out["sessionId"] = utf8(sessionId);
  out["reportedAt"] = epochMs(now_());
  out["events"] = std::move(events);
  return out;
}

// One generator and mutex are shared by every instance. The lock covers only the draw; this
// instance's sessionId is written after the lock is released.
QString ConnectionTelemetry::startSession() {
  static std::mutex lock;
  static std::mt19937 rng{std::random_device{}()};
  std::uint32_t value = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    value = std::uniform_int_distribution<std::uint32_t>{}(rng);
  }
  // The random part is unpadded lower-case hex: at 1000 ms with value 255 the id is s-1000-ff.
  sessionId = QStringLiteral("s-%1-%2").arg(epochMs(now_())).arg(value, 0, 16);
  return sessionId;
}

bool ConnectionTelemetry::consumeFirstConnectFlag() {
  const bool first = !firstConnectConsumed_;
  firstConnectConsumed_ = true;
  return first;
}

// Every event that follows uses this node and protocol until the next beginConnect.
void ConnectionTelemetryRecorder::beginConnect(std::int64_t nodeId, const QString& protocol) {
  protocol_ = protocol;
  nodeId_ = nodeId;
  // The start from which connectSuccess and connectError measure their duration.
  connectStartedAt_ = telemetry_.now();
  // The result is not used; the call only marks the first-connect flag as consumed.
  telemetry_.consumeFirstConnectFlag();
  // Each connect gets a fresh session id before its attempt is recorded.
  telemetry_.startSession();
  // Setting connecting here makes the core's own connecting report a repeat. It is then ignored
  // rather than read as a reconnect.
  lastStatus_ = ClashCoreStatus::connecting;
  telemetry_.record(ConnTelemetryEvent::connectAttempt({.clientVersion = telemetry_.clientVersion,
                                                        .installDay = telemetry_.installDay,
                                                        .nodeId = nodeId_,
                                                        .protocol = protocol_},
                                                       telemetry_.now()));
}

void ConnectionTelemetryRecorder::onStatusChanged(ClashCoreStatus status) {
  // A repeated status records nothing, so two connected reports in a row give one success.
  if (lastStatus_ && *lastStatus_ == status) {
    return;
  }
  const std::optional<ClashCoreStatus> previous = lastStatus_;
  lastStatus_ = status;
  // Reconnect and disconnect count only straight after connected. The sequence connected,
  // disconnecting, disconnected records no disconnect, because by then the previous status is
  // disconnecting.
  const bool wasConnected = previous && *previous == ClashCoreStatus::connected;
  switch (status) {
    case ClashCoreStatus::connected:
      telemetry_.record(ConnTelemetryEvent::connectSuccess({.clientVersion = telemetry_.clientVersion,
                                                            .durationMs = _elapsedMs(),
                                                            .installDay = telemetry_.installDay,
                                                            .nodeId = nodeId_,
                                                            .protocol = protocol_},
                                                           telemetry_.now()));
      // Once cleared, nothing sets the start again until beginConnect, so a success after a
      // reconnect has no duration.
      connectStartedAt_.reset();
      break;
    case ClashCoreStatus::connectError:
      // Status errors use the fixed code connect_error; core faults bring their own code through
      // recordCoreFault.
      telemetry_.record(ConnTelemetryEvent::connectError({.clientVersion = telemetry_.clientVersion,
                                                          .errorCode = QStringLiteral("connect_error"),
                                                          .nodeId = nodeId_,
                                                          .protocol = protocol_,
                                                          .durationMs = _elapsedMs()},
                                                         telemetry_.now()));
      connectStartedAt_.reset();
      break;
    case ClashCoreStatus::connecting:
      // Connecting after connected is a reconnect; connecting from any other status records
      // nothing.
      if (wasConnected) {
        telemetry_.record(ConnTelemetryEvent::reconnect(
            {.clientVersion = telemetry_.clientVersion, .nodeId = nodeId_, .protocol = protocol_},
            telemetry_.now()));
      }
      break;
    case ClashCoreStatus::disconnected:
      if (wasConnected) {
        telemetry_.record(ConnTelemetryEvent::disconnect(
            {.clientVersion = telemetry_.clientVersion, .nodeId = nodeId_, .protocol = protocol_},
            telemetry_.now()));
      }
      break;
    // These record nothing but still become lastStatus_, which decides wasConnected at the next
    // change.
    case ClashCoreStatus::disconnecting:
    case ClashCoreStatus::none:
      break;
  }
}

// Leaves the start time and last status alone, so a success or error that follows still carries
// its duration.
void ConnectionTelemetryRecorder::recordCoreFault(const QString& code) {
  telemetry_.record(ConnTelemetryEvent::connectError({.clientVersion = telemetry_.clientVersion,
                                                      .errorCode = code,
                                                      .nodeId = nodeId_,
                                                      .protocol = protocol_,
                                                      .durationMs = std::nullopt},
                                                     telemetry_.now()));
}

// Nothing before any connect or after the start has been cleared by a success or error.
std::optional<std::int64_t> ConnectionTelemetryRecorder::_elapsedMs() const {
  if (!connectStartedAt_) {
    return std::nullopt;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(telemetry_.now() - *connectStartedAt_).count();
  // The system clock can move backwards, so a negative difference is reported as 0.
  return ms < 0 ? 0 : ms;
}

}  // namespace veltra
