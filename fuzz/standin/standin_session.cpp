#include "standin_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "fuzz_check.h"
#include "run.h"

namespace veltra::standin::fuzz {

namespace {

Run& runFor(bool withSecret) {
  static std::shared_ptr<EventLog> log = std::make_shared<EventLog>("/dev/null");
  static Run* open = new Run(CoreSettings{}, log);
  static Run* secured = [] {
    CoreSettings settings;
    settings.secret = kSecret;
    return new Run(settings, log);
  }();
  return withSecret ? *secured : *open;
}

}  // namespace

std::string runControllerSession(const std::string& input, bool withSecret) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  FUZZ_CHECK(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0);
  Run& run = runFor(withSecret);
  std::thread server([&run, fd = fds[0]] { serveController(run, net::Socket(fd)); });
  std::thread writer([&input, fd = fds[1]] {
    std::size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the controller closed: the rest is not read
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string answer;
  char chunk[8192];
  // The writer sends on this end too, but a socket's two directions are independent, so this loop
  // ends only when the controller closes or shuts its side (n == 0) or on an error.
  for (;;) {
    const ssize_t n = ::recv(fds[1], chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  writer.join();
  server.join();
  ::close(fds[1]);
  return answer;
}

}  // namespace veltra::standin::fuzz
