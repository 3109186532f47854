#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace veltra::platform {

// A lock that one holder on the whole machine owns at a time, across processes.
// Windows: a named mutex (e.g. "Global\\Veltra.Core.Active.v1"), owned by the thread that
// took it and released by that same thread. POSIX: flock on the lock file at the given
// absolute path (created when missing; its folder must exist).
class MachineLock {
 public:
  MachineLock() = default;
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  MachineLock(MachineLock&& other) noexcept
      : native_(std::exchange(other.native_, -1)), owned_(std::exchange(other.owned_, false)) {}
  MachineLock& operator=(MachineLock&& other) noexcept {
    if (this != &other) {
      release();
      native_ = std::exchange(other.native_, -1);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  ~MachineLock() { release(); }

  // Never waits. A mutex whose previous owner ended without releasing it counts as taken.
  // When the lock cannot be opened or is held elsewhere, the result is not owned.
  static MachineLock tryAcquire(const std::string& name);

  bool owned() const { return owned_; }

  // Releases the lock and closes its handle; nothing happens when it is not owned.
  void release();

 private:
  std::intptr_t native_ = -1;
  bool owned_ = false;
};

}  // namespace veltra::platform
