/*
 * Opens and replaces files so that only a regular file owned by the effective user, with one link
 * and no symbolic link at its name, is read or changed. openOwnFile opens with O_NOFOLLOW and
 * checks the open descriptor with checkOpened before it touches the file's mode or length.
 * replaceOwnFile writes a new O_EXCL temporary file beside the target and renames it over the
 * target. isPrivateFolder tests a folder for ownership and for no write access by group or others.
 */
#include "veltra/platform/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace veltra::platform {

namespace {

bool fail(std::string* error, const std::string& what, int code) {
  if (error) *error = what + ": " + std::strerror(code);
  return false;
}

bool refuse(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

// The open file must be this user's only name for a regular file.
bool checkOpened(int fd, const std::string& path, std::string* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(error, "cannot inspect " + path, errno);
  if (!S_ISREG(st.st_mode)) return refuse(error, "not a regular file: " + path);
  // The check uses the effective user id, the same one the other checks here use.
  if (st.st_uid != ::geteuid()) return refuse(error, "the file belongs to another user: " + path);
  // A second hard link would give the same file another name, possibly in a folder that someone
  // else controls.
  if (st.st_nlink > 1) return refuse(error, "the file has other links: " + path);
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that returns 0 with bytes still left is reported as ENOSPC, so the caller still gets
    // an errno.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The process id, a counter and the clock make the name, for example "x.tmp-42-0-123". A clash is
// still possible, and replaceOwnFile handles it by trying a new name on EEXIST.
std::string tempNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(static_cast<unsigned long long>(now) % 1000000007ULL);
}

}  // namespace

int openOwnFile(const std::string& path, OwnFileMode mode, std::string* error) {
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (mode == OwnFileMode::read) {
    flags |= O_RDONLY;
  } else {
    flags |= O_WRONLY | O_CREAT | (mode == OwnFileMode::append ? O_APPEND : 0);
  }
  const int fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives when the last part of the path is a symbolic link.
    fail(error, errno == ELOOP ? "a link stands at " + path : "cannot open " + path, errno);
    return -1;
  }
  // O_NONBLOCK only kept a planted FIFO from blocking the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  bool ok = checkOpened(fd, path, error);
  // Write modes set the file back to owner read and write, whatever its mode was before. Read mode
  // leaves the mode alone.
  if (ok && mode != OwnFileMode::read && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    ok = fail(error, "cannot make " + path + " owner-only", errno);
  }
  // Emptied only now, after the checks: a file that is not ours is never cut.
  if (ok && mode == OwnFileMode::truncate && ::ftruncate(fd, 0) != 0) {
    ok = fail(error, "cannot empty " + path, errno);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool replaceOwnFile(const std::string& path, const std::string& bytes, bool sync, std::string* error) {
  struct stat st {};
  // lstat is used, so a link at the path is refused as not a regular file. A missing path is fine,
  // and the rename creates it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return refuse(error, "not a regular file: " + path);
    if (st.st_uid != ::geteuid()) return refuse(error, "the file belongs to another user: " + path);
  } else if (errno != ENOENT) {
    return fail(error, "cannot inspect " + path, errno);
  }
  std::string temp;
  int fd = -1;
  // Up to 16 names are tried. Only EEXIST moves on to the next name, and any other error stops at
  // once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = tempNameFor(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST) return fail(error, "cannot create " + temp, errno);
  }
  if (fd < 0) return refuse(error, "cannot create a new file beside " + path);
  // The mode the file was created with may have lost bits to the umask, never gained any.
  bool ok = writeAll(fd, bytes) || fail(error, "cannot write " + temp, errno);
  if (ok && sync && ::fsync(fd) != 0) ok = fail(error, "cannot write " + temp + " to the disk", errno);
  // close runs even after an earlier failure, so the descriptor is never left open. Its own error
  // counts only when nothing failed before.
  if (::close(fd) != 0 && ok) ok = fail(error, "cannot write " + temp, errno);
  // rename replaces the target in one step, so readers see the old bytes or the new ones. A
  // failure at any step unlinks the temporary file and leaves the target as it was.
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = fail(error, "cannot replace " + path, errno);
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool isPrivateFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // lstat makes a link to a folder fail. Read access by others is not checked here, only write
  // access.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace veltra::platform
