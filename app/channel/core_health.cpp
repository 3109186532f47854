/*
 * Tracks the core's health across start results and exits, and turns states and start results into
 * structured events. CoreHealthMonitor keeps a restart budget: an unrequested exit sets a pending
 * restart while attempts remain, and a failed start during that pending restart uses up one
 * attempt. CoreObservability drops repeated health states, then publishes each event as a log line
 * to its logger and as the event itself to its sink. A process-wide app-log sink, guarded by a
 * mutex, backs the default logger.
 */
#include "channel/core_health.h"

#include "common/error_text.h"

#include <QDateTime>
#include <QTimeZone>

#include <exception>
#include <mutex>

namespace veltra {

QString nameOf(CoreHealthState state) {
  switch (state) {
    case CoreHealthState::stopped:
      return QStringLiteral("stopped");
    case CoreHealthState::running:
      return QStringLiteral("running");
    case CoreHealthState::failed:
      return QStringLiteral("failed");
    case CoreHealthState::died:
      return QStringLiteral("died");
  }
  // Reached only for a value outside the enumerators, which reads as stopped.
  return QStringLiteral("stopped");
}

QString toString(CoreHealthState state) { return QStringLiteral("CoreHealthState.") + nameOf(state); }

namespace {
QString levelName(CoreLogLevel level) {
  return level == CoreLogLevel::error ? QStringLiteral("error") : QStringLiteral("info");
}
}  // namespace

QString toString(CoreLogLevel level) { return QStringLiteral("CoreLogLevel.") + levelName(level); }

void CoreHealthMonitor::onStartResult(const ClashStartResult& result) {
  // Success clears the error and the whole restart budget, so the next death starts counting from
  // zero.
  if (result.kind == ClashStartResultKind::success) {
    state_ = CoreHealthState::running;
    lastError_.clear();
    pending_ = false;
    attempts_ = 0;
    return;
  }
  lastError_ = result.message;
  // A failure while a restart is pending uses one attempt. With a budget of 3, attempts going 0→1
  // and 1→2 stay died with the restart still pending, and 2→3 drops the pending flag and ends in
  // failed. A failure with nothing pending goes straight to failed.
  if (pending_) {
    ++attempts_;
    if (attempts_ < kRestartBudget) {
      state_ = CoreHealthState::died;
      return;
    }
    pending_ = false;
  }
  state_ = CoreHealthState::failed;
}

void CoreHealthMonitor::onCoreExited(bool requested) {
  // A requested exit resets the budget and drops any pending restart.
  if (requested) {
    state_ = CoreHealthState::stopped;
    pending_ = false;
    attempts_ = 0;
    return;
  }
  markDied();
}

void CoreHealthMonitor::markDied() {
  // Counts no attempt itself and only checks whether attempts remain. With attempts already at 3,
  // pending stays false and the state lands on failed. The error text is replaced either way.
  state_ = CoreHealthState::died;
  lastError_ = QStringLiteral("clash core exited unexpectedly");
  pending_ = attempts_ < kRestartBudget;
  if (!pending_) {
    state_ = CoreHealthState::failed;
  }
}

CoreObservabilityEvent::CoreObservabilityEvent(CoreLogLevel level, QString code, QString message,
                                               CoreEventContext context, Clock::time_point timestamp)
    : level_(level),
      code_(std::move(code)),
      message_(std::move(message)),
      timestamp_(timestamp),
      context_(context.is_object() ? std::move(context) : CoreEventContext::object()) {}

nlohmann::ordered_json CoreObservabilityEvent::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["level"] = levelName(level_).toStdString();
  out["code"] = code_.toStdString();
  out["message"] = message_.toStdString();
  // Whole milliseconds since the epoch, written as UTC ISO-8601 with milliseconds; finer precision
  // is dropped.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(timestamp_.time_since_epoch()).count();
  out["timestamp"] = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
  // An empty context is left out of the JSON entirely rather than written as {}.
  if (!context_.empty()) {
    out["context"] = context_;
  }
  return out;
}

QString CoreObservabilityEvent::toLogLine() const {
  QString line = QStringLiteral("[core/") + levelName(level_) + QStringLiteral("] ") + code_ +
                 QStringLiteral(": ") + message_;
  if (!context_.empty()) {
    // Dumped compactly on one line; invalid UTF-8 inside context strings is replaced instead of
    // making the dump throw.
    line += QLatin1Char(' ') +
            QString::fromStdString(context_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return line;
}

CoreObservabilityEvent eventFromHealthTransition(std::optional<CoreHealthState> previous,
                                                 CoreHealthState next, const CoreEventContext& context,
                                                 const QString& message) {
  // The from and to keys are written first, so the caller's keys come after them, and a caller key
  // named from or to overwrites the computed one.
  CoreEventContext ctx = CoreEventContext::object();
  if (previous) {
    ctx["from"] = nameOf(*previous).toStdString();
  }
  ctx["to"] = nameOf(next).toStdString();
  if (context.is_object()) {
    for (const auto& [key, value] : context.items()) {
      ctx[key] = value;
    }
  }
  // Only failed and died use the caller's message, falling back to a fixed text when it is empty;
  // stopped and running use their fixed texts.
  switch (next) {
    case CoreHealthState::stopped:
      return {CoreLogLevel::info, QStringLiteral("core.state.stopped"),
              QStringLiteral("core stopped (user initiated)"), ctx};
    case CoreHealthState::running:
      return {CoreLogLevel::info, QStringLiteral("core.state.running"), QStringLiteral("core is running"),
              ctx};
    case CoreHealthState::failed:
      return {CoreLogLevel::error, QStringLiteral("core.state.failed"),
              message.isEmpty() ? QStringLiteral("core failed") : message, ctx};
    case CoreHealthState::died:
      return {CoreLogLevel::error, QStringLiteral("core.died"),
              message.isEmpty() ? QStringLiteral("core exited unexpectedly") : message, ctx};
  }
  return {CoreLogLevel::info, QStringLiteral("core.state.stopped"),
          QStringLiteral("core stopped (user initiated)"), ctx};
}

// For every failure kind the start result's message becomes the event message; success uses a
// fixed text.
CoreObservabilityEvent eventFromStartResult(const ClashStartResult& result, const CoreEventContext& context) {
  switch (result.kind) {
    case ClashStartResultKind::success:
      return {CoreLogLevel::info, QStringLiteral("core.start.success"), QStringLiteral("clash core started"),
              context};
    case ClashStartResultKind::configError:
      return {CoreLogLevel::error, QStringLiteral("core.start.config_error"), result.message, context};
    case ClashStartResultKind::panic:
      return {CoreLogLevel::error, QStringLiteral("core.start.panic"), result.message, context};
    case ClashStartResultKind::startFailure:
      return {CoreLogLevel::error, QStringLiteral("core.start.failure"), result.message, context};
  }
  return {CoreLogLevel::error, QStringLiteral("core.start.failure"), result.message, context};
}

std::optional<CoreObservabilityEvent> CoreObservability::recordHealthState(CoreHealthState state,
                                                                           const CoreEventContext& context,
                                                                           const QString& message) {
  // Repeats are dropped: recording running twice publishes once, and the second call returns
  // nullopt. The first call after construction publishes, with no from key, because an empty
  // optional never equals a state.
  if (last_ == state) {
    return std::nullopt;
  }
  CoreObservabilityEvent event = eventFromHealthTransition(last_, state, context, message);
  // Updated before publishing, so the state counts as recorded whatever the sink does.
  last_ = state;
  publish(event);
  return event;
}

CoreObservabilityEvent CoreObservability::recordStartResult(const ClashStartResult& result,
                                                            const CoreEventContext& context) {
  CoreObservabilityEvent event = eventFromStartResult(result, context);
  publish(event);
  return event;
}

void CoreObservability::publish(const CoreObservabilityEvent& event) {
  if (logger_) {
    logger_(event.toLogLine());
  }
  if (!sink_) {
    return;
  }
  // A throwing sink is caught and reported through the logger, so recording does not throw from
  // the sink; the event's log line was already written before the sink ran.
  try {
    sink_(event);
  } catch (...) {
    if (logger_) {
      logger_(QStringLiteral("[core/warning] observability sink threw: ") +
              describeException(std::current_exception()));
    }
  }
}

namespace {
std::mutex g_sinkMutex;
CoreObservability::Logger& appLogSink() {
  static CoreObservability::Logger sink;
  return sink;
}
}  // namespace

void CoreObservability::setAppLogSink(Logger sink) {
  std::lock_guard lock(g_sinkMutex);
  appLogSink() = std::move(sink);
}

void CoreObservability::_defaultLogger(const QString& line) {
  // Copies the sink under the lock and calls it outside the lock. A sink that itself calls
  // setAppLogSink therefore does not deadlock, and a concurrent replacement does not swap the
  // function while it runs.
  Logger sink;
  {
    std::lock_guard lock(g_sinkMutex);
    sink = appLogSink();
  }
  if (sink) {
    sink(line);
  }
}

}  // namespace veltra
