#pragma once

// A loopback TCP port that is free now, for a server that a test starts a moment later.
//
// The port comes from below the systems' ephemeral ranges (Linux from 32768, Windows from 49152):
// a port the kernel handed out for "port 0" is also what it hands to the next outgoing
// connection of any process, and with the whole suite running in parallel such a connection
// can take it before the test's server binds it.

#include <cstdint>
#include <random>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace veltra::test {

namespace detail {

inline bool loopbackPortBindable(std::uint16_t port) {
#ifdef _WIN32
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  bool ok = false;
  if (s != INVALID_SOCKET) {
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof(exclusive));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(s, 1) == 0;
    ::closesocket(s);
  }
  WSACleanup();
  return ok;
#else
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(s, 1) == 0;
  ::close(s);
  return ok;
#endif
}

}  // namespace detail

inline std::uint16_t freeLoopbackPort() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 31999);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(range(pick));
    if (detail::loopbackPortBindable(port)) return port;
  }
  return 0;
}

}  // namespace veltra::test
