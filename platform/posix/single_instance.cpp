#include "veltra/platform/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace veltra::platform {

SingleInstance SingleInstance::claim(const std::string& name, const std::string& folder, std::string* error) {
  SingleInstance instance;
  const std::string path = folder + "/" + name + ".lock";
  // O_NOFOLLOW: a link planted at the path cannot make us create or lock another file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error != nullptr) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
    }
    instance.first_ = true;
    return instance;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code != EWOULDBLOCK) {
      if (error != nullptr) {
        *error = "cannot lock " + path + ": " + std::strerror(code);
      }
      instance.first_ = true;
    }
    return instance;
  }
  instance.native_ = fd;
  instance.first_ = true;
  return instance;
}

void SingleInstance::release() {
  if (native_ != -1) {
    const int fd = static_cast<int>(native_);
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  native_ = -1;
  first_ = false;
}

}  // namespace veltra::platform
