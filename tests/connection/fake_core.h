/*
 * FakeCore stands in for the core engine in connection tests. startVPN and stopVPN record their
 * calls, publish statuses through source and yield to the event loop, so callers can observe the
 * states in between. A ticket counter raised by every start and every stop ties each start to the
 * latest request, and a start whose ticket is no longer current returns overtaken. Public fields
 * script the outcomes and failures and record what the engine was asked.
 */
#pragma once

// A scripted core in the core client's place: it publishes the statuses the real one would for
// each start and stop, and remembers what it was asked.

#include "channel/core_health.h"
#include "services/core_engine.h"

#include <QTimer>

#include <QCoro/QCoroTimer>

#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

namespace veltra::test {

class FakeCore : public CoreEngine {
 public:
  QCoro::Task<CoreStartOutcome> startVPN(core_config::Document config,
                                         std::optional<QString> nodeAuthPassword) override {
    starts.push_back(QString::fromStdString(config.text()));
    passwords.push_back(nodeAuthPassword);
    // Example: a start takes ticket 1; a stop raises it to 2 while the start waits; the start sees
    // 1 != 2 and returns overtaken without emitting a status.
    const int ticket = ++ticket_;
    emitStatus(ClashCoreStatus::connecting);
    co_await nextTurn();
    while (holdStarts && ticket == ticket_) co_await nextTurn();
    if (ticket != ticket_)
      co_return CoreStartOutcome{CoreStartResult::overtaken};  // as the real one: a stop took over
    if (startFailure) throw std::runtime_error(*startFailure);
    // Queued results are used first, in order; otherwise defaultResult picks ready or failed. An
    // overtaken result from the queue emits no status.
    CoreStartOutcome result{defaultResult ? CoreStartResult::ready : CoreStartResult::failed};
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    if (result.result != CoreStartResult::overtaken)
      emitStatus(result.result == CoreStartResult::ready ? ClashCoreStatus::connected
                                                         : ClashCoreStatus::connectError);
    co_return result;
  }
  // The ticket is raised before the stop yields, so any start still waiting sees itself overtaken.
  QCoro::Task<void> stopVPN() override {
    ++ticket_;
    ++stops;
    co_await nextTurn();
    if (stopFailure) throw std::runtime_error(*stopFailure);
    emitStatus(ClashCoreStatus::disconnected);
  }
  QCoro::Task<ClashCoreStatus> currentState() override { co_return status; }
  QCoro::Task<void> checkRunningCore() override { co_return; }
  bool hostedByService() const override { return inService; }
  ClashCoreStatusStream* statusSource() override { return &source; }
  void setActiveProtocol(const QString& p) override { activeProtocol = p; }
  void setInjectedNodeAuthPassword(const QString& p) override { injectedPassword = p; }
  void setCoreFaultHandler(FaultHandler h) override { faultHandler = std::move(h); }
  QUrl controllerBaseUri() const override { return base; }
  QMap<QString, QString> controllerHeaders() const override { return headers; }

  void emitStatus(ClashCoreStatus s) {
    status = s;
    Q_EMIT source.statusChanged(s);
  }
  // Only reaches the handler if setCoreFaultHandler was called; otherwise the fault is dropped.
  void fault(const char* code) {
    if (faultHandler)
      faultHandler(
          CoreObservabilityEvent(CoreLogLevel::error, QString::fromUtf8(code), QStringLiteral("x"), {}));
  }

  // A zero-interval single-shot timer resumes the coroutine on a later pass of a running event
  // loop.
  static QCoro::Task<> nextTurn() {
    QTimer t;
    t.setSingleShot(true);
    t.start(0);
    co_await t;
  }

  ClashCoreStatusStream source;
  ClashCoreStatus status = ClashCoreStatus::disconnected;
  std::vector<QString> starts;
  bool inService = false;  // a core that comes up runs in the service
  std::vector<std::optional<QString>> passwords;
  std::deque<CoreStartOutcome> results;
  bool defaultResult = true;
  bool holdStarts = false;  // a start waits (as for readiness) until a stop or a newer start
  std::optional<std::string> startFailure;
  std::optional<std::string> stopFailure;
  int stops = 0;
  int ticket_ = 0;
  QString activeProtocol;
  // Stays "unset" until setInjectedNodeAuthPassword is called, so a test can tell an empty
  // password apart from no call at all.
  QString injectedPassword = QStringLiteral("unset");
  FaultHandler faultHandler;
  QUrl base{QStringLiteral("http://127.0.0.1:9")};
  QMap<QString, QString> headers;
};

}  // namespace veltra::test
