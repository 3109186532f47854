#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace veltra::platform {

// Tells whether this process is the first of the user's instances of the application, and keeps
// that claim for as long as the object lives (the application holds it until the process ends).
// Windows: the named mutex "Local\<name>" of the user's session; a mutex left by an instance that
// crashed is free again. POSIX: flock on "<folder>/<name>.lock"; the kernel drops it when its holder
// ends, however that happens.
class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  SingleInstance(SingleInstance&& other) noexcept
      : native_(std::exchange(other.native_, -1)), first_(std::exchange(other.first_, false)) {}
  SingleInstance& operator=(SingleInstance&& other) noexcept {
    if (this != &other) {
      release();
      native_ = std::exchange(other.native_, -1);
      first_ = std::exchange(other.first_, false);
    }
    return *this;
  }
  ~SingleInstance() { release(); }

  // Never waits. `folder` is used on POSIX only (it must exist; a private folder such as
  // XDG_RUNTIME_DIR keeps other users from holding the lock). When the claim cannot be checked
  // at all (the lock file cannot be opened), the process counts as first, so a broken folder
  // never keeps the user out of the application; `error` then says why.
  static SingleInstance claim(const std::string& name, const std::string& folder, std::string* error = nullptr);

  bool isFirst() const { return first_; }
  void release();

 private:
  std::intptr_t native_ = -1;
  bool first_ = false;
};

}  // namespace veltra::platform
