#pragma once

// Health of the in-process core and the structured core events made from its changes.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "channel/clash_start_result.h"

namespace veltra {

// Declared in this order; the text form is "CoreHealthState." + name.
enum class CoreHealthState { stopped, running, failed, died };
QString toString(CoreHealthState state);
QString nameOf(CoreHealthState state);

// Only a death within the restart budget counts as died; nothing here restarts a core.
class CoreHealthMonitor {
 public:
  static constexpr int kRestartBudget = 3;

  void onStartResult(const ClashStartResult& result);
  void onCoreExited(bool requested);

  CoreHealthState state() const { return state_; }
  const QString& lastError() const { return lastError_; }
  int restartAttempts() const { return attempts_; }
  bool restartPending() const { return pending_; }

 private:
  void markDied();

  CoreHealthState state_ = CoreHealthState::stopped;
  QString lastError_;
  int attempts_ = 0;
  bool pending_ = false;
};

// Events carry info or error; the text form is "CoreLogLevel." + name.
enum class CoreLogLevel { info, error };
QString toString(CoreLogLevel level);

using CoreEventContext = nlohmann::ordered_json;  // an object, in insertion order

class CoreObservabilityEvent {
 public:
  using Clock = std::chrono::system_clock;

  CoreObservabilityEvent(CoreLogLevel level, QString code, QString message, CoreEventContext context,
                         Clock::time_point timestamp = Clock::now());

  CoreLogLevel level() const { return level_; }
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  Clock::time_point timestamp() const { return timestamp_; }
  const CoreEventContext& context() const { return context_; }

  // {"level","code","message","timestamp"[,"context"]}
  nlohmann::ordered_json toJson() const;
  // "[core/<level>] <code>: <message>[ <context JSON>]"
  QString toLogLine() const;
  QString toString() const { return toLogLine(); }

 private:
  CoreLogLevel level_;
  QString code_;
  QString message_;
  Clock::time_point timestamp_;
  CoreEventContext context_;
};

CoreObservabilityEvent eventFromHealthTransition(std::optional<CoreHealthState> previous,
                                                 CoreHealthState next, const CoreEventContext& context,
                                                 const QString& message);
CoreObservabilityEvent eventFromStartResult(const ClashStartResult& result, const CoreEventContext& context);

class CoreObservability {
 public:
  using Sink = std::function<void(const CoreObservabilityEvent&)>;
  using Logger = std::function<void(const QString&)>;

  CoreObservability(Sink sink, Logger logger) : sink_(std::move(sink)), logger_(std::move(logger)) {}

  // None when the state equals the last recorded one.
  std::optional<CoreObservabilityEvent> recordHealthState(CoreHealthState state,
                                                          const CoreEventContext& context,
                                                          const QString& message);
  CoreObservabilityEvent recordStartResult(const ClashStartResult& result, const CoreEventContext& context);

  std::optional<CoreHealthState> lastRecordedState() const { return last_; }

  // The application-log sink that the start-up sequence replaces; does nothing until then.
  static void setAppLogSink(Logger sink);
  static void _defaultLogger(const QString& line);

 private:
  void publish(const CoreObservabilityEvent& event);

  Sink sink_;
  Logger logger_;
  std::optional<CoreHealthState> last_;
};

}  // namespace veltra
