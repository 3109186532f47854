#include "services/core_engine.h"

namespace veltra {

QCoro::Task<bool> ClashCoreEngine::startVPN(QString config, std::optional<QString> nodeAuthPassword) {
  auto start = ClashCoreClient::startVPN(std::move(config), std::move(nodeAuthPassword));
  co_return co_await std::move(start);
}

QCoro::Task<void> ClashCoreEngine::stopVPN() {
  auto stop = ClashCoreClient::stopVPN();
  co_await std::move(stop);
}

QCoro::Task<ClashCoreStatus> ClashCoreEngine::currentState() {
  auto read = ClashCoreClient::currentState();
  co_return co_await std::move(read);
}

}  // namespace veltra
