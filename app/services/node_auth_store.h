#pragma once

// The connection service's in-memory cache of node credentials, by node id. Never saved.

#include <cstdint>
#include <map>
#include <optional>

#include "services/node_auth_credential.h"

namespace veltra {

class NodeAuthStore {
 public:
  // A credential without a password is ignored.
  void put(const NodeAuthCredential& credential);
  // The stored credential while it is usable; an expired or expiring one is dropped.
  std::optional<NodeAuthCredential> getUsable(
      std::int64_t nodeId, NodeAuthCredential::Clock::time_point now = NodeAuthCredential::Clock::now());
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::int64_t, NodeAuthCredential> entries_;
};

}  // namespace veltra
