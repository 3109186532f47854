/*
 * Adapts the static ClashCoreClient calls to the CoreEngine interface. Each coroutine creates the
 * client's task and awaits it, passing its result through unchanged.
 */
#include "services/core_engine.h"

namespace veltra {

// The document and password are moved into the client call; an exception from the client's task
// propagates when it is awaited here.
QCoro::Task<CoreStartOutcome> ClashCoreEngine::startVPN(core_config::Document config,
                                                        std::optional<QString> nodeAuthPassword) {
  auto start = ClashCoreClient::startVPN(std::move(config), std::move(nodeAuthPassword));
  const CoreStartOutcome result = co_await std::move(start);
  co_return result;
}

QCoro::Task<void> ClashCoreEngine::stopVPN() {
  auto stop = ClashCoreClient::stopVPN();
  co_await std::move(stop);
}

QCoro::Task<ClashCoreStatus> ClashCoreEngine::currentState() {
  auto read = ClashCoreClient::currentState();
  const ClashCoreStatus status = co_await std::move(read);
  co_return status;
}

QCoro::Task<void> ClashCoreEngine::checkRunningCore() {
  auto check = ClashCoreClient::checkRunningCore();
  co_await std::move(check);
}

}  // namespace veltra
