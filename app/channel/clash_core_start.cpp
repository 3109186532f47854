// A start: the earlier core stopped, the controller secret set, the core started through the
// service when it answers (else in this process), its readiness awaited, the outcome told.
#include "channel/clash_core_client_impl.h"

#include <QTcpServer>

#include <QCoro/QCoroTimer>

#include "common/app_logger.h"
#include "common/error_text.h"
#include "services/config_transformer_core.h"

namespace veltra {

// The first port of this run's configuration that another program holds, once our own core
// has let go of it: the operating system's answer, whatever words the core used.
std::optional<quint16> CoreClientImpl::portHeldElsewhere() const {
  for (const auto& address : listens_) {
    QTcpServer probe;
    if (!probe.listen(address.host, address.port) &&
        probe.serverError() == QAbstractSocket::AddressInUseError) {
      return address.port;
    }
  }
  return std::nullopt;
}

CoreStartOutcome CoreClientImpl::noted(CoreStartOutcome outcome) const {
  outcome.serviceCoreOfAnotherUser = othersServiceCore_;
  return outcome;
}

CoreStartOutcome CoreClientImpl::failedStart(const std::exception_ptr& failure) const {
  CoreStartOutcome outcome;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ClashFfiLoadException&) {
      outcome.failure = CoreStartFailureKind::coreLibraryUnavailable;
      return outcome;
    } catch (...) {
    }
  }
  if (const auto port = portHeldElsewhere()) {
    AppLogger::core(QStringLiteral("Port ") + QString::number(*port) +
                        QStringLiteral(" of the configuration is held by another program"),
                    AppLogLevel::warn);
    outcome.failure = CoreStartFailureKind::portInUse;
    outcome.port = *port;
  }
  return outcome;
}

QCoro::Task<bool> CoreClientImpl::tryStartViaHelper(const QString& config) {
  const bool available = co_await service().isAvailable();
  if (!available) {
    co_return false;
  }
  std::exception_ptr failure;
  try {
    co_await service().startCore(config);
    co_return true;
  } catch (const HelperNotOwnerError&) {
    othersServiceCore_ = true;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  AppLogger::coreError(QStringLiteral("特权 helper（TUN）启核失败，回落 FFI 系统代理模式"),
                       describeException(failure));
  co_await stopHelperCoreReliably();
  co_await terminateCore(false);
  co_return false;
}

QCoro::Task<bool> CoreClientImpl::start(const core_config::Document& config, const QString& text,
                                        const std::optional<QString>& password) {
  const bool viaService = co_await tryStartViaHelper(text);
  if (viaService) {
    co_return true;
  }
  startViaFfi(config, text, password);
  co_return false;
}

QCoro::Task<CoreStartOutcome> CoreClientImpl::startVPN(core_config::Document config,
                                                       std::optional<QString> password) {
  const Generation::Ticket ticket = starts_.next();
  hostedByService_ = false;
  ++coreEpoch_;
  auto turn = co_await turns_.acquire();
  if (!ticket.current()) {
    co_return CoreStartOutcome{CoreStartResult::overtaken};  // a newer start or stop owns the core
  }
  emitState(ClashCoreStatus::connecting);
  AppLogger::core(QStringLiteral("Starting VPN: preparing"));
  othersServiceCore_ = false;
  const auto availability = co_await service().checkAvailability();
  if (availability == WindowsServiceAvailability::available) {
    co_await stopServiceCore(std::nullopt);  // other failures are not caught: the caller handles them
    if (runner_->needsStop()) {
      co_await terminateCore(false);
    }
  } else {
    AppLogger::core(QStringLiteral("Windows service unavailable for stop (status: ") +
                        toString(availability) + QStringLiteral("), use FFI cleanup"),
                    AppLogLevel::warn);
    co_await terminateCore(false);
  }
  if (!ticket.current()) {
    co_return CoreStartOutcome{CoreStartResult::overtaken};
  }
  co_await QCoro::sleepFor(t().preStartPause);
  if (!ticket.current()) {
    co_return CoreStartOutcome{CoreStartResult::overtaken};
  }

  std::exception_ptr failure;
  bool ready = false;
  bool inService = false;
  try {
    // Each run gets a secret of its own, so no other local program knows it and a program
    // squatting on the controller port cannot pass the readiness probe.
    const QString secret = freshControllerSecret();
    const bool secured = setControllerSecret(config, secret.toStdString());
    updateControllerConfig(config);
    // A text that is not a configuration keeps no earlier run's secret either.
    controllerSecret_ = secured ? secret : QString();
    // The one text of this start, for the service or the core in this process.
    const QString text = QString::fromStdString(config.text());
    const bool viaService = co_await start(config, text, password);
    inService = viaService;
    if (!ticket.current()) {
      co_return CoreStartOutcome{CoreStartResult::overtaken};
    }
    ready = co_await waitForCoreReady(ticket);
    if (!ready && viaService && ticket.current()) {
      AppLogger::core(QStringLiteral("helper/TUN core 探活未过，回落 FFI 系统代理模式"), AppLogLevel::warn);
      inService = false;
      co_await terminateCore(false);
      startViaFfi(config, text, password);
      ready = co_await waitForCoreReady(ticket);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!ticket.current()) {
    co_return CoreStartOutcome{CoreStartResult::overtaken};  // a newer start or stop publishes from here on
  }
  if (failure) {
    AppLogger::coreError(QStringLiteral("VPN start error"), describeException(failure));
    emitState(ClashCoreStatus::connectError);
    co_await terminateCore(false);
    co_return noted(failedStart(failure));
  }
  if (ready) {
    AppLogger::core(QStringLiteral("VPN started successfully"));
    hostedByService_ = inService;
    recordObservability(std::nullopt, CoreHealthState::running);
    emitState(ClashCoreStatus::connected);
    co_return noted(CoreStartOutcome{CoreStartResult::ready});
  }
  // A worker that never ran says so: the probes alone cannot tell it from a core that does not listen.
  const QString reason = !health_.lastError().isEmpty() ? health_.lastError()
                         : runner_->workerPending()
                             ? QStringLiteral("the in-process core's worker thread did not start")
                             : QStringLiteral("core did not become ready");
  AppLogger::core(QStringLiteral("VPN start failed: ") + reason, AppLogLevel::error);
  emitState(ClashCoreStatus::connectError);
  co_await terminateCore(false);
  co_return noted(failedStart(nullptr));
}

}  // namespace veltra
