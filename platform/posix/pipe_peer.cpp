/*
 * Identifies the process at the other end of a client's service socket from its kernel
 * credentials. A running service's process id cannot be looked up here, and that call reports not
 * found.
 */
#include "veltra/platform/pipe_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "veltra/platform/pipe_errors.h"

namespace veltra::platform {

bool pipeServerIdentity(const PipeClient& client, PipeServerIdentity* out, unsigned long* error) {
  if (!client.isOpen()) {
    *error = pipe_error::kBrokenPipe;
    return false;
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  // SO_PEERCRED gives the server's pid and uid as the kernel recorded them for this connection.
  if (::getsockopt(static_cast<int>(client.nativeHandle()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.pid <= 0) {
    *error = pipe_error::kAccessDenied;
    return false;
  }
  out->processId = cred.pid;
  out->userId = cred.uid;
  return true;
}

bool runningServiceProcessId(const std::string&, std::int64_t*, unsigned long* error) {
  *error = pipe_error::kNotFound;
  return false;
}

std::int64_t currentProcessId() { return ::getpid(); }

}  // namespace veltra::platform
