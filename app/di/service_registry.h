#pragma once

// The long-lived services of the connection engine, one instance each, found by type. An
// interface is registered under its own type, so a test can put a fake in its place.

#include <QString>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace veltra {

// The lifecycle hooks that the registry runs: onInit when registered, onClose when removed.
class ServiceBase {
 public:
  virtual ~ServiceBase() = default;
  virtual void onInit() {}
  virtual void onClose() {}
};

class ServiceNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServiceRegistry {
 public:
  // Stores the instance under T (replacing, and closing, one already there), then runs its
  // onInit before returning. Types that do not derive from ServiceBase have no hooks.
  template <typename T>
  static void put(std::shared_ptr<T> instance) {
    ServiceBase* hooks = nullptr;
    if constexpr (std::is_base_of_v<ServiceBase, T>) {
      hooks = instance.get();
    }
    _put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(instance)), hooks);
  }
  // Throws ServiceNotFound while none is registered under T.
  template <typename T>
  static T& find() {
    return *static_cast<T*>(_find(std::type_index(typeid(T)), typeid(T).name()).get());
  }
  template <typename T>
  static std::shared_ptr<T> findShared() {
    return std::static_pointer_cast<T>(_find(std::type_index(typeid(T)), typeid(T).name()));
  }
  template <typename T>
  static bool has() {
    return _has(std::type_index(typeid(T)));
  }
  // Runs onClose and forgets the instance.
  template <typename T>
  static void remove() {
    _remove(std::type_index(typeid(T)));
  }
  // Removes everything, the latest registered first.
  static void clear();

 private:
  static void _put(std::type_index type, std::shared_ptr<void> instance, ServiceBase* hooks);
  static std::shared_ptr<void> _find(std::type_index type, const char* name);
  static bool _has(std::type_index type);
  static void _remove(std::type_index type);
};

}  // namespace veltra
