#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace veltra::platform {

// Tells whether this process is the first of the user's instances of the application, and keeps
// that claim for as long as the object lives (the application holds it until the process ends).
// Windows: a named mutex in the session's namespace whose name carries the user's SID, made for
// this user only; a mutex left by an instance that crashed is free again, and one that another
// user made under that name (this user may not open it, or it is not this user's) never counts
// as an instance. POSIX: flock on "<folder>/<name>.lock"; the kernel drops it when its holder
// ends, however that happens. The folder is used only when it is this user's own and private.
class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  SingleInstance(SingleInstance&& other) noexcept
      : native_(std::exchange(other.native_, -1)),
        first_(std::exchange(other.first_, false)),
        where_(std::move(other.where_)) {}
  SingleInstance& operator=(SingleInstance&& other) noexcept {
    if (this != &other) {
      release();
      native_ = std::exchange(other.native_, -1);
      first_ = std::exchange(other.first_, false);
      where_ = std::move(other.where_);
    }
    return *this;
  }
  ~SingleInstance() { release(); }

  // Never waits. `folder` is used on POSIX only, and only when it is a real folder (not a link)
  // owned by this user with no access for anyone else; otherwise the lock goes to the user's
  // private fallback, "veltra" in the user's cache folder ($XDG_CACHE_HOME or ~/.cache), made
  // for the user alone. When the claim cannot be checked at all, the process counts as first, so
  // a broken folder never keeps the user out of the application; `error` then says why.
  static SingleInstance claim(const std::string& name, const std::string& folder,
                              std::string* error = nullptr);
  // The application's claim: on POSIX in $XDG_RUNTIME_DIR when that is private, else the fallback.
  static SingleInstance claimForUser(const std::string& name, std::string* error = nullptr);

  bool isFirst() const { return first_; }
  // The lock file's path (POSIX) or the mutex's name (Windows); empty when there was none.
  const std::string& where() const { return where_; }
  void release();

 private:
  std::intptr_t native_ = -1;
  bool first_ = false;
  std::string where_;
};

}  // namespace veltra::platform
