#include "work_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veltra::service {

Status secure_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return Error(ec.message()).context("create " + path);
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return Error(std::strerror(errno)).context("stat " + path);
  }
  if (!S_ISDIR(info.st_mode)) {
    return Error("not a folder: " + path);
  }
  if (info.st_uid != ::geteuid() && ::chown(path.c_str(), ::geteuid(), ::getegid()) != 0) {
    return Error(std::strerror(errno)).context("take ownership of " + path);
  }
  if ((info.st_mode & 07777) != 0755 && ::chmod(path.c_str(), 0755) != 0) {
    return Error(std::strerror(errno)).context("restrict " + path);
  }
  return {};
}

}  // namespace veltra::service
