/*
 * Client end of the local service socket on POSIX: it connects to a Unix stream socket by path,
 * sends whole messages and reads one line-ended answer under time limits. The socket stays
 * non-blocking throughout, so every read and write waits through the shared poll helper against
 * one deadline. Failures come back as pipe_error codes. The descriptor lives in native_ until
 * close() releases it.
 */
#include "veltra/platform/pipe_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "pipe_common.h"

namespace veltra::platform {

using detail::Clock;

std::string defaultServicePipeName() { return "/run/veltra-helper.sock"; }

namespace {

// One connect attempt; the socket is non-blocking so a full backlog reads as busy at once.
int connectOnce(const std::string& name, unsigned long* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL in sun_path; the zeroed address supplies it.
  if (name.empty() || name.size() >= sizeof(address.sun_path)) {
    *error = pipe_error::kNotFound;
    return -1;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = detail::mapErrno(errno);
    return -1;
  }
  int rc;
  do {
    // On a non-blocking Unix socket a full listen backlog fails with EAGAIN instead of waiting,
    // and mapErrno turns that into kBusy.
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *error = detail::mapErrno(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PipeClient PipeClient::connect(const std::string& name, std::chrono::milliseconds busyWait,
                               unsigned long* error) {
  PipeClient client;
  unsigned long code = 0;
  int fd = connectOnce(name, &code);
  // Only a busy listener is retried; a missing or refusing one fails at once.
  if (fd < 0 && code == pipe_error::kBusy) {
    // The one wait for a free slot: the backlog has no wake-up, so look again now and then.
    auto deadline = Clock::now() + busyWait;
    while (fd < 0 && code == pipe_error::kBusy && Clock::now() < deadline) {
      // With a 50 ms busyWait this makes about five more attempts, 10 ms apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fd = connectOnce(name, &code);
    }
  }
  if (fd < 0) {
    *error = code;
    return client;
  }
  client.native_ = fd;
  return client;
}

bool PipeClient::writeAll(std::string_view bytes, std::chrono::milliseconds timeout, unsigned long* error) {
  if (!isOpen()) {
    *error = pipe_error::kBrokenPipe;
    return false;
  }
  // The deadline is fixed once, so the time-out covers the whole message, not each send.
  return detail::sendAll(static_cast<int>(native_), bytes.data(), bytes.size(), Clock::now() + timeout,
                         error);
}

bool PipeClient::readLine(std::string* line, std::chrono::milliseconds timeout, std::size_t maxBytes,
                          unsigned long* error) {
  line->clear();
  if (!isOpen()) {
    *error = pipe_error::kBrokenPipe;
    return false;
  }
  int fd = static_cast<int>(native_);
  auto deadline = Clock::now() + timeout;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    // An empty socket gives EAGAIN here and falls through to the poll wait below.
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      std::size_t before = buffer.size();
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Only the newly appended bytes are searched, so a long line is not scanned again.
      auto lf = buffer.find('\n', before);
      if (lf != std::string::npos) {
        *line = buffer.substr(0, lf);
        return true;
      }
      // The limit is checked after a whole chunk is appended: with maxBytes 100, a first 4096-byte
      // chunk without a line feed fails with kTooLong.
      if (buffer.size() > maxBytes) {
        *error = pipe_error::kTooLong;
        return false;
      }
      continue;
    }
    // A peer that closes after sending text without a line feed still yields that text as the
    // line; closing with nothing sent is a broken pipe.
    if (n == 0) {
      if (buffer.empty()) {
        *error = pipe_error::kBrokenPipe;
        return false;
      }
      *line = std::move(buffer);
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = detail::mapErrno(errno);
      return false;
    }
    // The wait uses the deadline fixed before the loop, so all waits share one time-out.
    if (!detail::waitFor(fd, false, deadline, error)) {
      return false;
    }
  }
}

std::string PipeClient::peerExecutablePath(unsigned long* error) const {
  if (!isOpen()) {
    *error = pipe_error::kBrokenPipe;
    return {};
  }
  return detail::peerExecutable(static_cast<int>(native_), error);
}

void PipeClient::close() {
  if (native_ != -1) {
    ::close(static_cast<int>(native_));
    native_ = -1;
  }
}

}  // namespace veltra::platform
