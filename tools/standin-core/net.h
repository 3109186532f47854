#pragma once

// A small TCP layer over POSIX sockets and Winsock2. Every socket it hands out is
// non-blocking; waits go through poll()/select() with short time-outs so that callers
// can check their stop flag between slices.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltra::standin::net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Brings up the socket library once per process (WSAStartup on Windows).
bool startup(std::string* error);

class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket s) : s_(s) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = invalidSocket(); }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return s_ != invalidSocket(); }
  NativeSocket native() const { return s_; }
  void close();

  static NativeSocket invalidSocket();

 private:
  NativeSocket s_ = invalidSocket();
};

// Readiness bits for wait().
enum : unsigned { kReadable = 1u, kWritable = 2u, kFailed = 4u };

struct WaitItem {
  const Socket* socket = nullptr;
  unsigned want = 0;   // kReadable | kWritable
  unsigned ready = 0;  // set by wait(); kFailed for errors and hang-ups
};

// Waits up to timeoutMs for any item. Returns the number of ready items, 0 on time-out,
// -1 on failure.
int wait(WaitItem* items, std::size_t count, int timeoutMs);
unsigned waitOne(const Socket& socket, unsigned want, int timeoutMs);

// A numeric IPv4 or IPv6 literal (IPv6 without brackets).
bool isIpLiteral(const std::string& host);
// 127.0.0.0/8 or ::1, numeric literals only: names are never resolved.
bool isLoopbackLiteral(const std::string& host);

// A non-blocking listening socket on a numeric address.
Socket listenTcp(const std::string& host, std::uint16_t port, std::string* error);
std::uint16_t localPort(const Socket& socket);
// The peer's numeric address and port of a connected socket.
bool peerAddress(const Socket& socket, std::string* host, std::uint16_t* port);

// One pending connection, or an invalid socket when none is waiting.
Socket acceptPending(const Socket& listener);

// Connects to a loopback literal; any other address is refused here, before a packet is
// sent. `stop` is checked between waits.
Socket connectLoopback(const std::string& host, std::uint16_t port, int timeoutMs,
                       const std::function<bool()>& stop, std::string* error);

// > 0: bytes moved; 0: the peer closed (recv only); -1: would block; -2: failed.
long recvSome(const Socket& socket, char* buffer, std::size_t length);
long sendSome(const Socket& socket, const char* data, std::size_t length);

// Sends everything, waiting for room in slices; false on failure, stop or time-out.
bool sendAll(const Socket& socket, std::string_view data, int timeoutMs, const std::function<bool()>& stop);

void shutdownWrite(const Socket& socket);

// The last socket error as text (strerror / FormatMessage form).
std::string lastErrorText();

}  // namespace veltra::standin::net
