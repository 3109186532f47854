/*
 * Shared socket helpers for the POSIX pipe ends: deadline-bounded poll waits, translation of errno
 * into pipe_error codes, peer identification through SO_PEERCRED and /proc, and a complete
 * non-blocking send. Callers fix a steady-clock deadline once and pass it down, so repeated waits
 * draw on one time budget.
 */
#include "pipe_common.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "veltra/platform/pipe_errors.h"

namespace veltra::platform::detail {

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  // poll takes an int, so a very distant deadline is clamped to INT_MAX instead of overflowing.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool waitFor(int fd, bool forWrite, Clock::time_point deadline, unsigned long* error) {
  for (;;) {
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    // The time left is recomputed on each pass, so a wait restarted after EINTR only gets what
    // remains; a passed deadline polls with 0 and times out.
    int n = ::poll(&p, 1, remainingMs(deadline));
    // Hang-up and error also count as ready; the recv or send that follows then reports them.
    if (n > 0) {
      return true;
    }
    if (n == 0) {
      *error = pipe_error::kTimeout;
      return false;
    }
    if (errno != EINTR) {
      *error = mapErrno(errno);
      return false;
    }
  }
}

unsigned long mapErrno(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return pipe_error::kNotFound;
    case EACCES:
    case EPERM:
      return pipe_error::kAccessDenied;
    case EAGAIN:
      return pipe_error::kBusy;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return pipe_error::kBrokenPipe;
    case ETIMEDOUT:
      return pipe_error::kTimeout;
    default:
      // Any errno not listed here becomes kClosing.
      return pipe_error::kClosing;
  }
}

bool peerCredentials(int fd, long* pid, unsigned long* uid, unsigned long* error) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // A pid that is not positive is refused in the same way as a failed query.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    *error = pipe_error::kAccessDenied;
    return false;
  }
  *pid = cred.pid;
  *uid = cred.uid;
  return true;
}

std::string processExecutable(long pid, unsigned long* error) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) {
    *error = mapErrno(errno);
    return {};
  }
  std::string path(buffer, static_cast<std::size_t>(n));
  // A program file removed since it started no longer names an installed program.
  static const std::string kDeleted = " (deleted)";
  // Linux appends this suffix to the link of a program whose file was removed, as in
  // "/usr/bin/tool (deleted)".
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    *error = pipe_error::kAccessDenied;
    return {};
  }
  return path;
}

std::string peerExecutable(int fd, unsigned long* error) {
  long pid = 0;
  unsigned long uid = 0;
  if (!peerCredentials(fd, &pid, &uid, error)) {
    return {};
  }
  return processExecutable(pid, error);
}

bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline, unsigned long* error) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, and so kBrokenPipe, instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, true, deadline, error)) {
        return false;
      }
      continue;
    }
    *error = n == 0 ? pipe_error::kBrokenPipe : mapErrno(errno);
    return false;
  }
  return true;
}

}  // namespace veltra::platform::detail
