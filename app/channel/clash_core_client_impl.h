#pragma once

// The core client's one instance behind ClashCoreClient's static face. Its jobs live in files of
// their own, named beside each group below.

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "channel/clash_core_client.h"
#include "channel/clash_start_result.h"
#include "common/operation.h"
#include "veltra/core_config/document.h"

namespace veltra {

class CoreClientImpl {
 public:
  explicit CoreClientImpl(CoreClientDeps deps);

  struct FfiRunContext {
    int runNumber = 0;
    bool stopRequested = false;
  };

  // Runs coroutines one after another: each holds the turn until its guard goes.
  class SerialTurns {
   public:
    class Guard {
     public:
      explicit Guard(std::shared_ptr<Completion<bool>> mine) : mine_(std::move(mine)) {}
      Guard(Guard&& other) noexcept = default;
      Guard(const Guard&) = delete;
      ~Guard() {
        if (mine_) mine_->complete(true);
      }

     private:
      std::shared_ptr<Completion<bool>> mine_;
    };

    QCoro::Task<Guard> acquire() {
      auto previous = tail_;
      auto mine = Completion<bool>::create();
      tail_ = mine;
      if (previous && !previous->isDone()) {
        co_await *previous;
      }
      co_return Guard(mine);
    }

   private:
    std::shared_ptr<Completion<bool>> tail_;
  };

  struct ListenAddress {
    QHostAddress host;
    quint16 port = 0;
  };

  CoreClientDeps deps_;
  ClashCoreStatus status_ = ClashCoreStatus::disconnected;
  ClashCoreStatusStream stream_;
  CoreHealthMonitor health_;
  CoreObservability observability_;
  std::unique_ptr<ClashFfiRunner> runner_;
  std::optional<VodedovavFfi> mainThreadBinding_;
  std::shared_ptr<FfiRunContext> activeRunContext_;
  int inProcessRunCounter_ = 0;
  // The service refused this start's stop or start: its core belongs to another user.
  bool othersServiceCore_ = false;
  static constexpr const char* kDefaultControllerAddress = "127.0.0.1:9090";
  QString controllerAddress_ = QString::fromLatin1(kDefaultControllerAddress);
  QString controllerSecret_;
  // Where the latest configuration has the core listen; empty when it was no configuration.
  std::vector<ListenAddress> listens_;
  QString activeProtocol_;
  QString injectedNodeAuthPassword_;
  ClashCoreClient::FaultHandler faultHandler_;
  SerialTurns turns_;
  // A ticket per start; a newer start or any stop supersedes it.
  Generation starts_;
  // One client for every probe: a manager of its own per probe started a thread each time.
  std::unique_ptr<QNetworkAccessManager> probeNetwork_;
  // The core that came up runs in the service (no fallback); nothing tells its end but asking.
  bool hostedByService_ = false;
  // Raised by every start and stop, so a check that began before one decides nothing.
  std::uint64_t coreEpoch_ = 0;
  bool checkingCore_ = false;

  const CoreClientTimings& t() const { return deps_.timings; }
  CoreServiceApi& service() { return deps_.service; }

  // ---- status and observability (clash_core_client.cpp)

  void emitState(ClashCoreStatus status);
  void emitDeadState();
  CoreEventContext eventContext() const;
  void recordObservability(const std::optional<ClashStartResult>& startResult = std::nullopt,
                           std::optional<CoreHealthState> stateOverride = std::nullopt);
  void dispatchObservabilityEvent(const CoreObservabilityEvent& event);

  // ---- the controller: where the document puts it, readiness, whether a service core still runs
  // (clash_core_controller.cpp)

  // 128 random bits from the system's generator, as hex.
  static QString freshControllerSecret();
  QUrl controllerUri(const QString& path) const;
  QMap<QString, QString> controllerHeaders() const;
  // The mixed proxy port the document asks the core to listen on, where its dialect names it:
  // a top-level port (on loopback, as the core binds it) or an inbound of the mixed type.
  static std::optional<ListenAddress> mixedListenOf(const core_config::Document& config);
  void updateControllerConfig(const core_config::Document& doc);
  // Ready: /version answers 200 with this run's secret and refuses a wrong one, so neither a
  // program that answers everything nor one that knows another secret counts as the core.
  QCoro::Task<bool> probeCore();
  // The status of a GET of /version with the run's headers (or a wrong secret); 0 without an answer.
  QCoro::Task<int> probeVersion(bool rightSecret);
  QCoro::Task<bool> waitForCoreReady(Generation::Ticket ticket);
  QCoro::Task<void> checkRunningCore();

  // ---- a start: through the service when it answers, else in this process (clash_core_start.cpp)

  // The first port of this run's configuration that another program holds, once our own core
  // has let go of it: the operating system's answer, whatever words the core used.
  std::optional<quint16> portHeldElsewhere() const;
  CoreStartOutcome noted(CoreStartOutcome outcome) const;
  CoreStartOutcome failedStart(const std::exception_ptr& failure) const;
  QCoro::Task<bool> tryStartViaHelper(const QString& config);
  QCoro::Task<bool> start(const core_config::Document& config, const QString& text,
                          const std::optional<QString>& password);
  QCoro::Task<CoreStartOutcome> startVPN(core_config::Document config, std::optional<QString> password);

  // ---- the core in this process (clash_core_in_process.cpp)

  void startViaFfi(const core_config::Document& config, const QString& text,
                   const std::optional<QString>& password);
  void onCoreRunFinished(const std::shared_ptr<FfiRunContext>& context, const ClashRunOutcome& outcome);
  QCoro::Task<void> endInProcessRun();

  // ---- stopping (clash_core_stop.cpp)

  // A core of another user in the service is not this user's to stop: the service refuses,
  // and that is no failure (nothing of this user's runs there).
  QCoro::Task<void> stopServiceCore(std::optional<std::chrono::milliseconds> limit);
  QCoro::Task<void> helperStopBestEffort();
  QCoro::Task<void> stopHelperCoreReliably();
  QCoro::Task<void> terminateCore(bool publish);
  QCoro::Task<void> stopViaHelper();
  QCoro::Task<void> stopVPN();

  // ---- start-up preparation (clash_core_prepare.cpp)

  std::optional<QString> findWintunOnDisk(const QString& arch) const;
  void ensureWintun();
  QCoro::Task<bool> initBinary();
};

}  // namespace veltra
