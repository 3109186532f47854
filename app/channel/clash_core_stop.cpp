// Stopping the core: through the service when it answers, the run in this process otherwise or
// besides, and the status that follows.
#include "channel/clash_core_client_impl.h"

#include "common/app_logger.h"
#include "common/error_text.h"

namespace veltra {

// A core of another user in the service is not this user's to stop: the service refuses,
// and that is no failure (nothing of this user's runs there).
QCoro::Task<void> CoreClientImpl::stopServiceCore(std::optional<std::chrono::milliseconds> limit) {
  bool others = false;
  try {
    co_await service().stopCore(limit);
  } catch (const HelperNotOwnerError&) {
    others = true;
  }
  if (others) {
    othersServiceCore_ = true;
    AppLogger::core(
        QStringLiteral("The service's core belongs to another user: nothing of ours to stop there"),
        AppLogLevel::warn);
  }
}

QCoro::Task<void> CoreClientImpl::helperStopBestEffort() {
  std::exception_ptr failure;
  try {
    const bool available = co_await service().isAvailable();
    if (available) {
      co_await stopServiceCore(std::nullopt);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    AppLogger::coreError(QStringLiteral("Helper stopCore (best-effort) failed"), describeException(failure));
  }
}

QCoro::Task<void> CoreClientImpl::stopHelperCoreReliably() {
  std::exception_ptr failure;
  try {
    co_await stopServiceCore(t().reliableStopTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    AppLogger::coreError(QStringLiteral("Helper stopCore (reliable) failed"), describeException(failure));
  }
}

QCoro::Task<void> CoreClientImpl::terminateCore(bool publish) {
  if (publish) {
    emitState(ClashCoreStatus::disconnecting);
  }
  if (activeRunContext_) {
    activeRunContext_->stopRequested = true;
  }
  co_await helperStopBestEffort();
  co_await endInProcessRun();
  health_.onCoreExited(true);
  recordObservability();
  if (publish) {
    emitState(ClashCoreStatus::disconnected);
  }
}

QCoro::Task<void> CoreClientImpl::stopViaHelper() {
  co_await stopServiceCore(std::nullopt);  // a failure fails stopVPN; nothing is published
  co_await endInProcessRun();
  health_.onCoreExited(true);
  recordObservability();
  emitState(ClashCoreStatus::disconnected);
}

QCoro::Task<void> CoreClientImpl::stopVPN() {
  starts_.supersede();
  hostedByService_ = false;
  ++coreEpoch_;
  if (activeRunContext_) {
    activeRunContext_->stopRequested = true;
  }
  auto turn = co_await turns_.acquire();
  AppLogger::core(QStringLiteral("Stopping VPN"));
  if (activeRunContext_) {
    activeRunContext_->stopRequested = true;
  }
  const bool available = co_await service().isAvailable();
  if (available) {
    co_await stopViaHelper();
  } else {
    co_await terminateCore(true);
  }
}

}  // namespace veltra
