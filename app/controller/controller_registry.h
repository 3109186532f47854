#pragma once

// The controllers of the user interface, found by type. A test may register a fake under the
// type of the controller it stands in for.
//
// A controller that a page holds for itself (made fresh for each page) comes from the maker set
// for its type where the controllers are made; a test sets its own maker to hand one in.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace veltra {

class ControllerRegistry {
 public:
  template <typename T>
  using Maker = std::function<std::shared_ptr<T>()>;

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
  // The registered controller, or null while none is registered under T.
  template <typename T>
  static std::shared_ptr<T> shared() {
    const auto it = map().find(std::type_index(typeid(T)));
    return it == map().end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <typename T>
  static bool has() {
    return map().count(std::type_index(typeid(T))) != 0;
  }
  template <typename T>
  static void remove() {
    map().erase(std::type_index(typeid(T)));
  }

  template <typename T>
  static void setMaker(Maker<T> make) {
    makers()[std::type_index(typeid(T))] = [make = std::move(make)] {
      return std::static_pointer_cast<void>(make());
    };
  }
  template <typename T>
  static bool hasMaker() {
    return makers().count(std::type_index(typeid(T))) != 0;
  }
  // A new controller from T's maker, not registered. Throws std::runtime_error while no maker is
  // set or when it makes none.
  template <typename T>
  static std::shared_ptr<T> make() {
    const auto it = makers().find(std::type_index(typeid(T)));
    std::shared_ptr<T> made;
    if (it != makers().end() && it->second) made = std::static_pointer_cast<T>(it->second());
    if (!made) throw std::runtime_error(std::string("no controller maker for ") + typeid(T).name());
    return made;
  }
  // A new controller from T's maker, registered under T until another takes its place or close().
  template <typename T>
  static std::shared_ptr<T> open() {
    std::shared_ptr<T> made = make<T>();
    put<T>(made);
    return made;
  }
  // Removes the controller when it is still the one registered under T.
  template <typename T>
  static void close(const T* controller) {
    const auto it = map().find(std::type_index(typeid(T)));
    if (it != map().end() && it->second.get() == static_cast<const void*>(controller)) map().erase(it);
  }

  // Every controller and every maker.
  static void clear() {
    map().clear();
    makers().clear();
  }

 private:
  static std::unordered_map<std::type_index, std::shared_ptr<void>>& map();
  static std::unordered_map<std::type_index, std::function<std::shared_ptr<void>()>>& makers();
};

}  // namespace veltra
