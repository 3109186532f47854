#include "work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veltra::service {

namespace {

Error systemError(const std::string& what) { return Error(std::strerror(errno)).context(what); }

// Removes everything inside the open folder without following a link.
Status emptyFolder(int dirFd, const std::string& shown) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) {
    return systemError("empty " + shown);
  }
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return systemError("empty " + shown);
  }
  Status result;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      result = systemError("empty " + shown);
      break;
    }
    if (S_ISDIR(info.st_mode)) {
      int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        result = systemError("empty " + shown);
        break;
      }
      result = emptyFolder(child, shown);
      ::close(child);
      if (!result) break;
    }
    if (::unlinkat(dirFd, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      result = systemError("empty " + shown);
      break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Status secure_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path folder(path);
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) {
    return Error(ec.message()).context("create " + folder.parent_path().string());
  }
  const bool made = ::mkdir(path.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) {
    return systemError("create " + path);
  }
  // Opened without following a link: a link planted in W's place is refused, never followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno == ELOOP || errno == ENOTDIR ? Error("not a folder (a link or a file): " + path)
                                              : systemError("open " + path);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    Error error = systemError("stat " + path);
    ::close(fd);
    return error;
  }
  const bool ours = info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
  Status result;
  if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
      ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    result = systemError("take ownership of " + path);
  } else if ((info.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0) {
    result = systemError("restrict " + path);
  } else if (!made && !ours) {
    // Someone else made it or could write it: what it holds is theirs, not the service's.
    result = emptyFolder(fd, path);
  }
  ::close(fd);
  return result;
}

}  // namespace veltra::service
