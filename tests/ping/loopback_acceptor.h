#pragma once

// A loopback TCP port whose connections are accepted and closed by a forked child, so that the
// server's own sockets count against the child's descriptors and not the prober's. Linux only.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace veltra::test {

class LoopbackAcceptor {
 public:
  LoopbackAcceptor() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only system calls from here: the parent has other threads.
      for (;;) {
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection >= 0) ::close(connection);
      }
    }
    ::close(fd);
    if (pid < 0) return;
    pid_ = pid;
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackAcceptor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  // 0 when the port could not be set up.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace veltra::test
