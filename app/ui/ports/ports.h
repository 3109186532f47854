#pragma once

// The platform facilities the screens use (window frame, tray, links, clipboard, share, ...),
// each an interface found by type. Start-up registers the real ones; tests put fakes in.

#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace veltra {

class Ports {
 public:
  template <typename T>
  static void set(std::shared_ptr<T> port) {
    map()[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(port));
  }
  // Throws std::runtime_error while none is registered under T.
  template <typename T>
  static T& get() {
    const auto it = map().find(std::type_index(typeid(T)));
    if (it == map().end() || !it->second) {
      throw std::runtime_error(std::string("no platform port registered for ") + typeid(T).name());
    }
    return *static_cast<T*>(it->second.get());
  }
  template <typename T>
  static bool has() {
    const auto it = map().find(std::type_index(typeid(T)));
    return it != map().end() && it->second;
  }
  static void reset() { map().clear(); }

 private:
  static std::unordered_map<std::type_index, std::shared_ptr<void>>& map();
};

}  // namespace veltra
