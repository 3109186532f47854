/*
 * Keeps at most one credential per node id, the newest replacing the older, and hands it out only
 * while it has a password and does not yet need a refresh.
 */
#include "services/node_auth_store.h"

namespace veltra {

void NodeAuthStore::put(const NodeAuthCredential& credential) {
  if (credential.password().isEmpty()) {
    return;
  }
  entries_.insert_or_assign(credential.nodeId(), credential);
}

std::optional<NodeAuthCredential> NodeAuthStore::getUsable(std::int64_t nodeId,
                                                           NodeAuthCredential::Clock::time_point now) {
  auto it = entries_.find(nodeId);
  if (it != entries_.end() && !it->second.password().isEmpty() && !it->second.needsRefresh(now)) {
    return it->second;
  }
  if (it != entries_.end()) {
    entries_.erase(it);
  }
  return std::nullopt;
}

}  // namespace veltra
