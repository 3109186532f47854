/*
 * Keeps the registry's entries in one process-wide vector, in order of registration, each pairing
 * a type index with a type-erased instance and optional lifecycle hooks. Lookups scan the vector
 * by type. _put removes any existing entry first, so each type has at most one, and that entry's
 * onClose runs before the new onInit.
 */
#include "di/service_registry.h"

#include <algorithm>

namespace veltra {

namespace {

struct Entry {
  std::type_index type;
  std::shared_ptr<void> instance;
  ServiceBase* hooks;
};

// In order of registration; a handful of entries, so a list serves.
std::vector<Entry>& entries() {
  static std::vector<Entry> list;
  return list;
}

std::vector<Entry>::iterator locate(std::type_index type) {
  auto& list = entries();
  return std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.type == type; });
}

}  // namespace

void ServiceRegistry::_put(std::type_index type, std::shared_ptr<void> instance, ServiceBase* hooks) {
  _remove(type);
  entries().push_back(Entry{type, instance, hooks});
  if (hooks != nullptr) {
    hooks->onInit();
  }
}

std::shared_ptr<void> ServiceRegistry::_find(std::type_index type, const char* name) {
  const auto it = locate(type);
  // An entry holding an empty pointer counts for has but still makes find throw.
  if (it == entries().end() || !it->instance) {
    throw ServiceNotFound(std::string("no service registered for ") + name);
  }
  return it->instance;
}

bool ServiceRegistry::_has(std::type_index type) { return locate(type) != entries().end(); }

void ServiceRegistry::_remove(std::type_index type) {
  const auto it = locate(type);
  if (it == entries().end()) {
    return;
  }
  // The entry is erased before onClose runs, so onClose already sees the registry without it.
  Entry entry = *it;  // keeps the instance alive through its onClose
  entries().erase(it);
  if (entry.hooks != nullptr) {
    entry.hooks->onClose();
  }
}

void ServiceRegistry::clear() {
  while (!entries().empty()) {
    // Always takes the last entry, so services close in reverse order of registration.
    _remove(entries().back().type);
  }
}

}  // namespace veltra
