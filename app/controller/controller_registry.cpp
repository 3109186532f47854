/*
 * Defines the two function-local static maps behind ControllerRegistry, controllers and makers
 * keyed by type, each created on first call and shared by all later calls.
 */
#include "controller/controller_registry.h"

namespace veltra {

std::unordered_map<std::type_index, std::shared_ptr<void>>& ControllerRegistry::map() {
  static std::unordered_map<std::type_index, std::shared_ptr<void>> controllers;
  return controllers;
}

std::unordered_map<std::type_index, std::function<std::shared_ptr<void>()>>& ControllerRegistry::makers() {
  static std::unordered_map<std::type_index, std::function<std::shared_ptr<void>()>> recipes;
  return recipes;
}

}  // namespace veltra
