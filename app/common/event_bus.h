#pragma once

// A broadcast channel of typed events. A fired event reaches every listener of its type that
// was subscribed when it was fired, later, from the bus thread's event loop: never before
// fire() has returned, and never a listener of another type.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace veltra {

class EventBus : public QObject {
  Q_OBJECT

 public:
  // A handle on one listener; cancel() stops further deliveries. Copies refer to the same listener.
  class Subscription {
   public:
    Subscription() = default;
    void cancel();
    bool isActive() const;

   private:
    friend class EventBus;
    Subscription(QPointer<EventBus> bus, std::uint64_t id) : bus_(std::move(bus)), id_(id) {}
    QPointer<EventBus> bus_;
    std::uint64_t id_ = 0;
  };

  explicit EventBus(QObject* parent = nullptr) : QObject(parent) {}

  // Subscribes to events of type E. With a context, the listener also ends when the context is destroyed.
  template <typename E>
  Subscription listen(std::function<void(const E&)> listener, QObject* context = nullptr) {
    auto call = [fn = std::move(listener)](const void* event) { fn(*static_cast<const E*>(event)); };
    return add(std::type_index(typeid(E)), std::move(call), context);
  }

  // Fires an event; safe from any thread.
  template <typename E>
  void fire(E event) {
    auto shared = std::make_shared<E>(std::move(event));
    post(std::type_index(typeid(E)), std::shared_ptr<const void>(shared, shared.get()));
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void(const void*)> call;
    QPointer<QObject> context;
    bool hasContext;
  };

  Subscription add(std::type_index type, std::function<void(const void*)> call, QObject* context);
  void post(std::type_index type, std::shared_ptr<const void> event);
  void deliver(std::type_index type, const std::shared_ptr<const void>& event,
               const std::vector<std::uint64_t>& ids);
  void remove(std::uint64_t id);
  bool contains(std::uint64_t id) const;

  std::unordered_map<std::type_index, std::vector<Entry>> listeners_;
  std::uint64_t nextId_ = 1;
};

}  // namespace veltra
