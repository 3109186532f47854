#include "veltra/platform/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace veltra::platform {

MachineLock MachineLock::tryAcquire(const std::string& name) {
  MachineLock lock;
  // O_NOFOLLOW: a link planted at the path cannot make us create or lock another file.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return lock;
  }
  lock.native_ = fd;
  lock.owned_ = true;
  return lock;
}

void MachineLock::release() {
  if (native_ != -1) {
    int fd = static_cast<int>(native_);
    if (owned_) {
      ::flock(fd, LOCK_UN);
    }
    ::close(fd);
  }
  native_ = -1;
  owned_ = false;
}

}  // namespace veltra::platform
