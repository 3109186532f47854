/*
 * Keeps listeners per event type under numeric ids and delivers fired events through queued calls
 * on the bus's thread. post() settles which listener ids receive an event, and deliver() looks
 * each id up again before calling it. remove() drops an id from every type's list;
 * Subscription::cancel() and a context's destroyed signal both use it.
 */
#include "common/event_bus.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>

namespace veltra {

void EventBus::Subscription::cancel() {
  // Once the bus is destroyed, QPointer makes bus_ null, so cancel() does nothing.
  if (bus_) {
    bus_->remove(id_);
  }
}

bool EventBus::Subscription::isActive() const { return bus_ && bus_->contains(id_); }

EventBus::Subscription EventBus::add(std::type_index type, std::function<void(const void*)> call,
                                     QObject* context) {
  // Ids start at 1 and only grow, so a stale Subscription cannot cancel a later listener.
  const std::uint64_t id = nextId_++;
  listeners_[type].push_back(Entry{id, std::move(call), QPointer<QObject>(context), context != nullptr});
  if (context != nullptr) {
    // The bus is the connection's receiver, so this cleanup link ends if the bus is destroyed
    // first.
    connect(context, &QObject::destroyed, this, [this, id] { remove(id); });
  }
  return Subscription(QPointer<EventBus>(this), id);
}

void EventBus::post(std::type_index type, std::shared_ptr<const void> event) {
  auto snapshot = [this, type] {
    std::vector<std::uint64_t> ids;
    if (auto it = listeners_.find(type); it != listeners_.end()) {
      for (const auto& e : it->second) {
        ids.push_back(e.id);
      }
    }
    return ids;
  };
  // On the bus thread the ids are taken now, so a listener added before the queued call runs does
  // not get this event.
  if (QThread::currentThread() == thread()) {
    QMetaObject::invokeMethod(
        this, [this, type, event = std::move(event), ids = snapshot()] { deliver(type, event, ids); },
        Qt::QueuedConnection);
    return;
  }
  // From another thread the listeners can only be looked at on the bus thread.
  QMetaObject::invokeMethod(
      this, [this, type, event = std::move(event), snapshot] { deliver(type, event, snapshot()); },
      Qt::QueuedConnection);
}

void EventBus::deliver(std::type_index type, const std::shared_ptr<const void>& event,
                       const std::vector<std::uint64_t>& ids) {
  // Each id is searched again because an earlier listener may have removed entries or added to the
  // vector, which invalidates iterators.
  for (const auto id : ids) {
    auto it = listeners_.find(type);
    if (it == listeners_.end()) {
      return;
    }
    auto entry =
        std::find_if(it->second.begin(), it->second.end(), [id](const Entry& e) { return e.id == id; });
    // Skips listeners whose context has died but whose destroyed handler has not yet removed them.
    if (entry == it->second.end() || (entry->hasContext && entry->context.isNull())) {
      continue;
    }
    auto call = entry->call;  // the listener may cancel itself or add others
    call(event.get());
  }
}

// Searches every type, since the id alone does not say which list holds it; an unknown id changes
// nothing.
void EventBus::remove(std::uint64_t id) {
  for (auto& [type, list] : listeners_) {
    list.erase(std::remove_if(list.begin(), list.end(), [id](const Entry& e) { return e.id == id; }),
               list.end());
  }
}

bool EventBus::contains(std::uint64_t id) const {
  for (const auto& [type, list] : listeners_) {
    for (const auto& e : list) {
      if (e.id == id) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace veltra
