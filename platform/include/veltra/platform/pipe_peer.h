#pragma once

// Who serves the other end of a client connection to the service pipe, so the client can
// refuse to hand a request (and the credentials in it) to anyone but the installed service.

#include <cstdint>
#include <string>

#include "veltra/platform/pipe_client.h"

namespace veltra::platform {

struct PipeServerIdentity {
  std::int64_t processId = -1;
  // POSIX: the user the server runs as; Windows: -1.
  std::int64_t userId = -1;
};

// Windows: GetNamedPipeServerProcessId; POSIX: SO_PEERCRED. False with a pipe_error code.
bool pipeServerIdentity(const PipeClient& client, PipeServerIdentity* out, unsigned long* error);

// Windows: the process id of the running service of that name, from the service control
// manager (false with 1060 when it is not installed, 1062 when it is not running).
// POSIX: there is no such manager; false with 2.
bool runningServiceProcessId(const std::string& serviceName, std::int64_t* processId, unsigned long* error);

// This process's id.
std::int64_t currentProcessId();

}  // namespace veltra::platform
