/*
 * Implements the ticket, lease and detached-task helpers. A Generation and all its tickets share
 * one State through a shared_ptr: issued counts tickets handed out, floor marks the newest
 * superseded one, claimed the newest that claimed, and the destructor clears alive so surviving
 * tickets turn stale. SingleFlight leases share a single running flag, set by tryStart and cleared
 * by the lease. startDetached wraps a task in a coroutine that catches its failure, logs it and
 * passes its text to the sink.
 */
#include "common/operation.h"

#include "common/error_text.h"

#include <exception>
#include <utility>

namespace veltra {

// ---- Generation

struct Generation::State {
  Key key;
  std::uint64_t issued = 0;
  std::uint64_t floor = 0;    // tickets up to this number are superseded
  std::uint64_t claimed = 0;  // the newest ticket that claimed
  bool alive = true;
};

Generation::Generation(Key key) : state_(std::make_shared<State>()) { state_->key = std::move(key); }

Generation::~Generation() { state_->alive = false; }

Generation::Ticket Generation::next() {
  Ticket ticket;
  ticket.state_ = state_;
  ticket.number_ = ++state_->issued;
  if (state_->key) ticket.key_ = state_->key();
  return ticket;
}

void Generation::supersede() { state_->floor = state_->issued; }

// Example: after three next() calls and supersede(), issued and floor are both 3, so false; a
// fourth next() makes it true until ticket 4 claims.
bool Generation::busy() const { return state_->issued > state_->floor && state_->claimed < state_->issued; }

bool Generation::Ticket::live() const {
  if (!state_ || !state_->alive || number_ <= state_->floor) return false;
  // With a key function the key is read again now and compared with the one captured at next();
  // without one, any ticket above the floor of a live generation passes.
  return !state_->key || state_->key() == key_;
}

bool Generation::Ticket::current() const { return live() && number_ == state_->issued; }

bool Generation::Ticket::claim() {
  // Example: tickets 1 and 2 are outstanding; 2 claims first and sets claimed to 2, so a later
  // claim by 1 fails because 1 <= 2.
  if (!live() || number_ <= state_->claimed) return false;
  state_->claimed = number_;
  return true;
}

// ---- SingleFlight

struct SingleFlight::State {
  bool running = false;
};

SingleFlight::SingleFlight() : state_(std::make_shared<State>()) {}

SingleFlight::~SingleFlight() = default;

SingleFlight::Lease SingleFlight::tryStart() {
  Lease lease;
  if (state_->running) return lease;
  state_->running = true;
  lease.state_ = state_;
  return lease;
}

bool SingleFlight::running() const { return state_->running; }

SingleFlight::Lease::Lease(Lease&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

SingleFlight::Lease& SingleFlight::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // This lease's own hold is dropped first, so moving into a lease that holds the flag clears it
    // before taking over the other's state.
    release();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

SingleFlight::Lease::~Lease() { release(); }

void SingleFlight::Lease::release() {
  if (state_) state_->running = false;
  state_.reset();
}

// ---- startDetached

namespace {

QCoro::Task<> runDetached(QCoro::Task<> task, QString what, FailureSink show, LogModule module) {
  QString error;
  try {
    co_await std::move(task);
    co_return;
  } catch (...) {
    // The text is taken inside the catch while the exception is still current; logging runs
    // afterwards in its own try, so a throwing logger or sink cannot escape.
    error = describeException(std::current_exception());
  }
  try {
    if (module == LogModule::general) {
      AppLogger::error(what, error);
    } else {
      AppLogger::logModuleError(module, what, error);
    }
    if (show) show(error);
  } catch (...) {
    // Nothing may escape a task that nobody awaits.
  }
}

}  // namespace

void startDetached(QCoro::Task<> task, QString what, FailureSink show, LogModule module) {
  [[maybe_unused]] auto running = runDetached(std::move(task), std::move(what), std::move(show), module);
}

}  // namespace veltra
