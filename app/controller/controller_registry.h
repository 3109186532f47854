#pragma once

// The controllers of the user interface, found by type. A test may register a fake under the
// type of the controller it stands in for.

#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace veltra {

class ControllerRegistry {
 public:
  template <typename T>
  static void put(std::shared_ptr<T> controller) {
    map()[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(controller));
  }
  // Throws std::runtime_error while no controller of that type is registered.
  template <typename T>
  static T& find() {
    const auto it = map().find(std::type_index(typeid(T)));
    if (it == map().end() || !it->second) {
      throw std::runtime_error(std::string("no controller registered for ") + typeid(T).name());
    }
    return *static_cast<T*>(it->second.get());
  }
  template <typename T>
  static bool has() {
    return map().count(std::type_index(typeid(T))) != 0;
  }
  template <typename T>
  static void remove() {
    map().erase(std::type_index(typeid(T)));
  }
  static void clear() { map().clear(); }

 private:
  static std::unordered_map<std::type_index, std::shared_ptr<void>>& map();
};

}  // namespace veltra
