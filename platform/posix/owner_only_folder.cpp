/*
 * Prepares folders that only their owner may use. restrictFolderToUser sets an existing real
 * folder to mode 0700. prepareOwnFolder creates the folder when needed, then checks and tightens
 * it through one open descriptor, so every check and the mode change act on the same folder.
 */
#include "veltra/platform/owner_only_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltra::platform {

bool restrictFolderToUser(const std::string& folder, std::string* error) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder fails here just as a file does.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = "not a folder: " + folder;
    return false;
  }
  if (::chmod(folder.c_str(), S_IRWXU) != 0) {
    if (error) *error = std::string("chmod failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool prepareOwnFolder(const std::string& folder, std::string* error) {
  // An existing path is accepted here; the open below decides whether it is a usable folder.
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (error)
      *error = (errno == ELOOP || errno == ENOTDIR ? "not a folder (a link or a file): " : "cannot open ") +
               folder;
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    if (error) *error = "cannot inspect " + folder + ": " + std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    ok = false;
    if (error) *error = "the folder belongs to another user: " + folder;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ok = false;
    if (error) *error = "other users may write to the folder: " + folder;
  } else if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(fd, S_IRWXU) != 0) {
    ok = false;
    if (error) *error = "cannot make " + folder + " owner-only: " + std::strerror(errno);
  }
  ::close(fd);
  return ok;
}

}  // namespace veltra::platform
