#include "ui/ports/ports.h"

namespace veltra {

// One process-wide registry, created on first use, keyed by interface type.
std::unordered_map<std::type_index, std::shared_ptr<void>>& Ports::map() {
  static std::unordered_map<std::type_index, std::shared_ptr<void>> ports;
  return ports;
}

}  // namespace veltra
