/*
 * Wraps POSIX sockets and Winsock2 behind one set of free functions and the move-only Socket
 * handle, choosing the platform code at compile time. Every socket created or accepted here is
 * switched to non-blocking mode, so callers move data with recvSome and sendSome and block only
 * inside wait(), which uses select() on Windows and poll() elsewhere. Platform error codes pass
 * through lastErrorCode, wouldBlock and codeText and come out as small result values or error
 * strings. startup() must succeed before sockets are made on Windows, and listenTcp and
 * connectLoopback call it themselves. Addresses are numeric literals only, and no name lookup
 * happens anywhere here.
 */
#include "net.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace veltra::standin::net {

namespace {

using Clock = std::chrono::steady_clock;

// Must be read straight after the failing call, before another socket or library call can
// overwrite errno or the Winsock error.
int lastErrorCode() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

// A non-blocking connect reports "in progress" and recv/send report "would block". Both mean "wait
// and retry", not failure.
bool wouldBlock(int code) {
#ifdef _WIN32
  return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
#else
  return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
#endif
}

// Only POSIX calls are retried on EINTR. On Windows this always answers false, so nothing is
// retried.
bool interrupted(int code) {
#ifdef _WIN32
  (void)code;
  return false;
#else
  return code == EINTR;
#endif
}

bool setNonBlocking(NativeSocket s) {
#ifdef _WIN32
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
#else
  // The existing flags are read first so that O_NONBLOCK is added without clearing any other flag.
  int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

void closeNative(NativeSocket s) {
#ifdef _WIN32
  closesocket(s);
#else
  ::close(s);
#endif
}

std::string codeText(int code) {
  // Three common codes get fixed wording so messages read the same on both platforms. Other codes
  // use the system text with trailing newline, carriage return and period removed, so "Connection
  // timed out.\r\n" becomes "Connection timed out". If nothing is left after trimming, the text is
  // "socket error N".
  switch (code) {
#ifdef _WIN32
    case WSAEADDRINUSE:
#else
    case EADDRINUSE:
#endif
      return "address already in use";
#ifdef _WIN32
    case WSAEACCES:
#else
    case EACCES:
#endif
      return "permission denied";
#ifdef _WIN32
    case WSAECONNREFUSED:
#else
    case ECONNREFUSED:
#endif
      return "connection refused";
    default:
      break;
  }
  std::string text = std::system_category().message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "socket error " + std::to_string(code) : text;
}

// A socket address from a numeric literal; false for anything else (no name lookup).
bool makeAddress(const std::string& host, std::uint16_t port, sockaddr_storage* out, socklen_t* length) {
  // Zeroing first leaves padding, flow info and scope id at zero. IPv4 is tried before IPv6, so
  // "::1" fails the first parse and passes the second. A bracketed "[::1]" or a host name fails
  // both.
  std::memset(out, 0, sizeof(*out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool addressToText(const sockaddr_storage& address, std::string* host, std::uint16_t* port) {
  char text[INET6_ADDRSTRLEN] = {};
  // Host and port are written only when formatting succeeds. Any family other than IPv4 or IPv6
  // returns false and leaves both outputs untouched.
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (!inet_ntop(AF_INET, const_cast<in_addr*>(&v4->sin_addr), text, sizeof(text))) return false;
    *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!inet_ntop(AF_INET6, const_cast<in6_addr*>(&v6->sin6_addr), text, sizeof(text))) return false;
    *port = ntohs(v6->sin6_port);
  } else {
    return false;
  }
  *host = text;
  return true;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 so a passed deadline gives a zero-length wait rather than a negative one, which
  // poll() would treat as infinite.
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool startup(std::string* error) {
#ifdef _WIN32
  // The WSAStartup result is cached by call_once. A failed start is therefore reported on every
  // later call and never retried.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) {
    if (error) *error = "socket library failed to start: " + codeText(result);
    return false;
  }
#else
  (void)error;
#endif
  return true;
}

NativeSocket Socket::invalidSocket() {
#ifdef _WIN32
  return static_cast<NativeSocket>(INVALID_SOCKET);
#else
  return -1;
#endif
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // The self check stops a self-move from closing the handle it is about to keep. The source is
  // left invalid so its destructor closes nothing.
  if (this != &other) {
    close();
    s_ = other.s_;
    other.s_ = invalidSocket();
  }
  return *this;
}

void Socket::close() {
  if (valid()) {
    closeNative(s_);
    // Resetting to invalid makes repeated close() calls and the destructor no-ops.
    s_ = invalidSocket();
  }
}

int wait(WaitItem* items, std::size_t count, int timeoutMs) {
  // Clearing ready first means an item with no event reports 0, even on time-out or failure.
  for (std::size_t i = 0; i < count; ++i) items[i].ready = 0;
#ifdef _WIN32
  // select() on Windows takes socket handles in arrays, so large handle values are fine,
  // and it reports failed connects (in the except set), which WSAPoll did not always do.
  fd_set readSet, writeSet, exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  for (std::size_t i = 0; i < count; ++i) {
    SOCKET s = items[i].socket->native();
    if (items[i].want & kReadable) FD_SET(s, &readSet);
    if (items[i].want & kWritable) FD_SET(s, &writeSet);
    // Every socket goes in the except set whether or not it was asked for. Failures, including a
    // failed connect, therefore always show up as kFailed.
    FD_SET(s, &exceptSet);
  }
  timeval tv;
  // Splits the timeout into seconds and microseconds, e.g. 1500 ms gives 1 s and 500000 us.
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  // Winsock ignores the first argument to select.
  int n = select(0, &readSet, &writeSet, &exceptSet, &tv);
  if (n == SOCKET_ERROR) return -1;
  int ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    SOCKET s = items[i].socket->native();
    if (FD_ISSET(s, &readSet)) items[i].ready |= kReadable;
    if (FD_ISSET(s, &writeSet)) items[i].ready |= kWritable;
    if (FD_ISSET(s, &exceptSet)) items[i].ready |= kFailed;
    if (items[i].ready) ++ready;
  }
  return ready;
#else
  std::vector<pollfd> fds(count);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = items[i].socket->native();
    fds[i].events = static_cast<short>(((items[i].want & kReadable) ? POLLIN : 0) |
                                       ((items[i].want & kWritable) ? POLLOUT : 0));
  }
  int n;
  do {
    // poll reports POLLERR, POLLHUP and POLLNVAL even when they were not requested, and that is
    // how kFailed gets set below. After an EINTR the wait restarts with the full timeoutMs.
    n = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  int ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (fds[i].revents & POLLIN) items[i].ready |= kReadable;
    if (fds[i].revents & POLLOUT) items[i].ready |= kWritable;
    if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) items[i].ready |= kFailed;
    if (items[i].ready) ++ready;
  }
  return ready;
#endif
}

unsigned waitOne(const Socket& socket, unsigned want, int timeoutMs) {
  WaitItem item{&socket, want, 0};
  // A time-out and a wait failure both give 0 here, so callers cannot tell them apart.
  return wait(&item, 1, timeoutMs) > 0 ? item.ready : 0u;
}

bool isIpLiteral(const std::string& host) {
  sockaddr_storage address;
  socklen_t length = 0;
  // The port is a placeholder; only whether the text parses matters.
  return makeAddress(host, 0, &address, &length);
}

bool isLoopbackLiteral(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // An IPv6 address must match one exact 16-byte value; no range is accepted, unlike IPv4.
    return std::memcmp(&v6, loopback, 16) == 0;
  }
  return false;
}

Socket listenTcp(const std::string& host, std::uint16_t port, std::string* error) {
  if (!startup(error)) return {};
  sockaddr_storage address;
  socklen_t length = 0;
  if (!makeAddress(host, port, &address, &length)) {
    *error = "not a numeric address";
    return {};
  }
  // The Socket owns the descriptor from here on, so every early return below closes it.
  Socket s(::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (!s.valid()) {
    *error = codeText(lastErrorCode());
    return {};
  }
  int on = 1;
#ifndef _WIN32
  // Lets a restarted core take its port back while old connections linger in TIME_WAIT. On
  // Windows the default already does, and SO_REUSEADDR there would let two listeners share it.
  setsockopt(s.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
#endif
  if (address.ss_family == AF_INET6) {
    // With V6ONLY set, an IPv6 listener takes only IPv6 peers and does not also claim the IPv4
    // port.
    setsockopt(s.native(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof(on));
  }
  // Allows a backlog of 64 pending connections. Non-blocking mode is set last, so acceptPending
  // returns at once when nothing is queued. The error text comes from whichever of the three calls
  // failed first.
  if (::bind(s.native(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(s.native(), 64) != 0 || !setNonBlocking(s.native())) {
    *error = codeText(lastErrorCode());
    return {};
  }
  return s;
}

std::uint16_t localPort(const Socket& socket) {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  // Returns the port the system actually bound, which differs from the request when port 0 was
  // given. Returns 0 on failure.
  if (getsockname(socket.native(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  std::string host;
  std::uint16_t port = 0;
  return addressToText(address, &host, &port) ? port : 0;
}

bool peerAddress(const Socket& socket, std::string* host, std::uint16_t* port) {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  if (getpeername(socket.native(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return addressToText(address, host, port);
}

Socket acceptPending(const Socket& listener) {
  NativeSocket s = ::accept(listener.native(), nullptr, nullptr);
  if (s == Socket::invalidSocket()) return {};
  // The descriptor is wrapped before the non-blocking step, so a failure there still closes it.
  Socket accepted(s);
  if (!setNonBlocking(s)) return {};
  int on = 1;
  // Turns off Nagle batching so small writes go out at once. A failure here is ignored.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
  return accepted;
}

Socket connectLoopback(const std::string& host, std::uint16_t port, int timeoutMs,
                       const std::function<bool()>& stop, std::string* error) {
  // The last line of defence: nothing but a loopback literal is ever dialled.
  if (!isLoopbackLiteral(host)) {
    *error = "not a loopback address";
    return {};
  }
  if (!startup(error)) return {};
  sockaddr_storage address;
  socklen_t length = 0;
  // The loopback check above already showed that the host parses, so the result is not checked
  // again.
  makeAddress(host, port, &address, &length);
  Socket s(::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (!s.valid() || !setNonBlocking(s.native())) {
    *error = codeText(lastErrorCode());
    return {};
  }
  if (::connect(s.native(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    int code = lastErrorCode();
    // An immediate success skips the wait altogether. "In progress" goes on to the wait below, and
    // any other code is final.
    if (!wouldBlock(code)) {
      *error = codeText(code);
      return {};
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Waits in slices of at most 20 ms so stop() is polled between them; a 1000 ms timeout gives
      // about 50 slices. A failed connect also ends the wait, as writable on POSIX or as kFailed
      // on Windows, and SO_ERROR below catches it.
      unsigned ready = waitOne(s, kWritable, std::min(20, remainingMs(deadline)));
      if (ready) break;
      if ((stop && stop()) || Clock::now() >= deadline) {
        *error = "connect timed out";
        return {};
      }
    }
    int soError = 0;
    socklen_t soLength = sizeof(soError);
    // SO_ERROR holds the outcome of the background connect; 0 means it completed.
    getsockopt(s.native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &soLength);
    if (soError != 0) {
      *error = codeText(soError);
      return {};
    }
  }
  int on = 1;
  setsockopt(s.native(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
  return s;
}

long recvSome(const Socket& socket, char* buffer, std::size_t length) {
  for (;;) {
#ifdef _WIN32
    // Winsock takes an int length, so each request is capped at 1 << 30 bytes.
    int n = ::recv(socket.native(), buffer, static_cast<int>(std::min<std::size_t>(length, 1 << 30)), 0);
#else
    ssize_t n = ::recv(socket.native(), buffer, length, 0);
#endif
    if (n >= 0) return static_cast<long>(n);
    int code = lastErrorCode();
    if (interrupted(code)) continue;
    return wouldBlock(code) ? -1 : -2;
  }
}

long sendSome(const Socket& socket, const char* data, std::size_t length) {
  for (;;) {
#ifdef _WIN32
    int n = ::send(socket.native(), data, static_cast<int>(std::min<std::size_t>(length, 1 << 30)), 0);
#else
    // MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE. The call fails with EPIPE
    // instead, which maps to -2.
    ssize_t n = ::send(socket.native(), data, length, MSG_NOSIGNAL);
#endif
    if (n >= 0) return static_cast<long>(n);
    int code = lastErrorCode();
    if (interrupted(code)) continue;
    return wouldBlock(code) ? -1 : -2;
  }
}

bool sendAll(const Socket& socket, std::string_view data, int timeoutMs, const std::function<bool()>& stop) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!data.empty()) {
    long n = sendSome(socket, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A result of -2 ends the send at once. A -1 or a zero-byte send falls through to the stop,
    // deadline and wait checks.
    if (n == -2) return false;
    if ((stop && stop()) || Clock::now() >= deadline) return false;
    // A wait that reports kFailed ends the send. Otherwise the loop retries after at most 20 ms,
    // even if no room appeared.
    if (waitOne(socket, kWritable, std::min(20, remainingMs(deadline))) & kFailed) return false;
  }
  return true;
}

void shutdownWrite(const Socket& socket) {
#ifdef _WIN32
  ::shutdown(socket.native(), SD_SEND);
#else
  ::shutdown(socket.native(), SHUT_WR);
#endif
}

// Valid only when called straight after the failing socket call.
std::string lastErrorText() { return codeText(lastErrorCode()); }

}  // namespace veltra::standin::net
