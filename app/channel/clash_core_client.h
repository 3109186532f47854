#pragma once

// The single owner of the running proxy core: it stops whatever runs, starts the core through
// the privileged service when it answers (else in this process), waits for the controller API
// and publishes the connection status.

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "channel/clash_ffi.h"
#include "channel/clash_ffi_runner.h"
#include "channel/core_health.h"
#include "channel/windows_service_client.h"
#include "veltra/core_config/document.h"

namespace veltra {

// Declared in this order; the text form is "ClashCoreStatus." + name.
enum class ClashCoreStatus { disconnected, connecting, connected, disconnecting, connectError, none };
QString toString(ClashCoreStatus status);

// How a start ended: a core answered, the start failed, or a newer start or a stop overtook it
// (which is no failure: nothing may fall back or warn for it).
enum class CoreStartResult { ready, failed, overtaken };
QString toString(CoreStartResult result);

// Why a start failed, where the engine can tell without reading the core's own wording: the
// core library could not be bound, or a port the configuration listens on is held already.
enum class CoreStartFailureKind { unknown, coreLibraryUnavailable, portInUse };
QString toString(CoreStartFailureKind kind);

struct CoreStartOutcome {
  CoreStartResult result = CoreStartResult::failed;
  CoreStartFailureKind failure = CoreStartFailureKind::unknown;
  quint16 port = 0;  // the port held, for portInUse
  // The service refused this start because its core belongs to another user of the machine
  // (so no TUN here); the start went on in process.
  bool serviceCoreOfAnotherUser = false;
};

// The broadcast stream of statuses; a listener gets only what is published after it connects.
class ClashCoreStatusStream : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void statusChanged(veltra::ClashCoreStatus status);
};

// What the client asks of the privileged service; the real one is WindowsServiceClient.
struct CoreServiceApi {
  std::function<QCoro::Task<WindowsServiceAvailability>()> checkAvailability;
  std::function<QCoro::Task<bool>()> isAvailable;
  std::function<QCoro::Task<void>(QString)> startCore;
  // nullopt: the service client's stop limit, which covers the service's own stop wait.
  std::function<QCoro::Task<void>(std::optional<std::chrono::milliseconds>)> stopCore;

  static CoreServiceApi windowsService();
};

struct CoreClientTimings {
  std::chrono::milliseconds preStartPause{500};
  std::chrono::milliseconds probeSpacing{500};
  // The wait after the first failed probe; it doubles after each one until it is probeSpacing.
  std::chrono::milliseconds firstProbeRetry{5};
  std::chrono::milliseconds readinessLimit{20000};
  // Give up early once this much time has passed with at least earlyGiveUpProbes failed probes.
  std::chrono::milliseconds earlyGiveUpAfter{3000};
  int earlyGiveUpProbes = 6;
  std::chrono::milliseconds probeConnectTimeout{800};
  // A controller that accepts and never answers must not hold the status at connecting.
  std::chrono::milliseconds probeAnswerLimit{1500};
  std::chrono::milliseconds ffiStopWait = ClashFfiRunner::kStopWait;
  std::chrono::milliseconds reliableStopTimeout{30000};
};

struct CoreClientDeps {
  CoreServiceApi service = CoreServiceApi::windowsService();
  CoreClientTimings timings;
  // How workers and the main thread bind the core library (default: VodedovavFfi::load).
  std::function<VodedovavFfi()> binder;
  // How an in-process run's worker thread is started (default: a thread of its own).
  ClashFfiRunner::Spawner spawner;
  // The application's asset bundle, by key such as "assets/wintun/bin/amd64/wintun.dll";
  // nullopt when the asset is missing. Default: the Qt resource ":/" + key.
  std::function<std::optional<QByteArray>(const QString& key)> loadAsset;
  std::function<std::optional<std::string>(const std::string& name)> env;
  // Folders searched for the driver library on disk; empty: the platform's own.
  QString assetsDir;
  QString programDir;
  QString currentDir;
};

class ClashCoreClient {
 public:
  using FaultHandler = std::function<void(const CoreObservabilityEvent&)>;

  // ready once a core answers the readiness probe; a failed start says why where it can. The node password
  // travels with the start (so another connect cannot reset it before the disk copy is masked); when none is
  // given, injectedNodeAuthPassword as it stands at the call is used.
  static QCoro::Task<CoreStartOutcome> startVPN(core_config::Document config,
                                                std::optional<QString> nodeAuthPassword = std::nullopt);
  // The same for a text, read here.
  static QCoro::Task<CoreStartOutcome> startVPN(QString config,
                                                std::optional<QString> nodeAuthPassword = std::nullopt);
  // Fails when the service's stop fails; nothing is published then.
  static QCoro::Task<void> stopVPN();
  static QCoro::Task<void> helperStopBestEffort();
  static QCoro::Task<void> stopHelperCoreReliably();
  static QCoro::Task<ClashCoreStatus> currentState();
  static ClashCoreStatus currentStatus();
  // A sign that the running core may have ended (the stream from its controller ended). A core
  // in this process reports its own end; one the privileged service hosts is asked after: when the
  // service does not answer, or answers while that core's controller does not, the core ended
  // without a stop and connectError is published, as for an in-process core. Never fails.
  static QCoro::Task<void> checkRunningCore();
  static bool coreHostedByService();
  static ClashCoreStatusStream* onStateChanged();
  // Copies the TUN driver library into the runtime folder and binds the core library once.
  static QCoro::Task<bool> initBinary();

  static QUrl controllerBaseUri();
  static QMap<QString, QString> controllerHeaders();
  static QString controllerAddress();
  static QString controllerSecret();

  static void setActiveProtocol(const QString& protocol);
  static QString activeProtocol();
  static void setInjectedNodeAuthPassword(const QString& password);
  static void setCoreFaultHandler(FaultHandler handler);

  static const CoreHealthMonitor& healthMonitor();
  static int inProcessRunCounter();

  // The architecture folder of the TUN driver for these environment values.
  static QString _windowsArchFolder(const std::function<std::optional<std::string>(const std::string&)>& env);
  static std::optional<QString> _findWintunOnDisk(const QString& arch);

  // A fresh client with these parts (the previous one is retired, never destroyed, so work
  // still under way cannot touch freed state).
  static void resetForTesting(CoreClientDeps deps = CoreClientDeps());
};

}  // namespace veltra
