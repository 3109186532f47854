#pragma once

// Operations a user can start, and answers that arrive late.
//
// - Generation: each start of an operation takes a ticket. A ticket is current while no newer
//   one has been taken and nothing superseded it (a stop, a sign-out); claim() lets an answer
//   decide only when no newer request's answer has decided already, so of two overlapping
//   requests the newer one's answer stands, whichever arrives last. A generation may be bound
//   to a key (the bearer token's digest): a ticket taken under another key is stale.
// - SingleFlight: at most one run of an operation at a time; a start while one runs is refused.
// - startDetached: runs a task that nobody awaits; its failure is logged and shown.
//
// Tickets and leases hold shared state, so they stay safe to ask after their owner is gone: a
// ticket of a destroyed generation is stale.

#include "common/app_logger.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>

namespace veltra {

class Generation {
  struct State;

 public:
  // The value the generation is bound to; a ticket is stale once it differs from the one at
  // the ticket's start.
  using Key = std::function<QByteArray()>;

  class Ticket {
   public:
    Ticket() = default;  // never current
    // The newest ticket, not superseded, under the same key, its generation alive.
    bool current() const;
    // True once for the newest of the tickets that reach it: not superseded, same key, and no
    // newer ticket has claimed. An older request's answer after a newer one's changes nothing.
    bool claim();
    std::uint64_t number() const { return number_; }

   private:
    friend class Generation;
    bool live() const;
    std::shared_ptr<State> state_;
    std::uint64_t number_ = 0;
    QByteArray key_;
  };

  explicit Generation(Key key = {});
  ~Generation();
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  // A new operation: every older ticket stops being current.
  Ticket next();
  // Every ticket taken so far is stale (a stop, a sign-out).
  void supersede();
  // The last ticket taken is still current.
  bool busy() const;

 private:
  std::shared_ptr<State> state_;
};

class SingleFlight {
  struct State;

 public:
  // Held while the operation runs; releasing (or destroying) it lets the next one start.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    explicit operator bool() const { return state_ != nullptr; }
    void release();

   private:
    friend class SingleFlight;
    std::shared_ptr<State> state_;
  };

  SingleFlight();
  ~SingleFlight();
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // A lease when none runs; an empty one, and nothing changes, while one does.
  Lease tryStart();
  bool running() const;

 private:
  std::shared_ptr<State> state_;
};

// Hands a failure's text to the screens (a toast); the text is the error's message.
using FailureSink = std::function<void(const QString& error)>;

// Runs the task to its end without anyone awaiting it. A failure is logged at error level
// ("what" and the error, under the module unless it is general) and handed to `show` when one
// is given.
void startDetached(QCoro::Task<> task, QString what, FailureSink show = {},
                   LogModule module = LogModule::general);

template <typename T>
void startDetached(QCoro::Task<T> task, QString what, FailureSink show = {},
                   LogModule module = LogModule::general) {
  auto discard = [](QCoro::Task<T> inner) -> QCoro::Task<> {
    T value = co_await std::move(inner);
    (void)value;
  };
  startDetached(discard(std::move(task)), std::move(what), std::move(show), module);
}

}  // namespace veltra
