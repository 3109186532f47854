#pragma once
// Helpers shared by the POSIX client and server ends of the service socket.

#include <chrono>
#include <string>

namespace veltra::platform::detail {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0, as poll() takes them.
int remainingMs(Clock::time_point deadline);

// Waits for the socket to be readable (or writable); false with 258 on time-out.
bool waitFor(int fd, bool forWrite, Clock::time_point deadline, unsigned long* error);

// errno of a failed socket call as a pipe_error code.
unsigned long mapErrno(int err);

// The process and user at the other end of a Unix socket (SO_PEERCRED); false with 5.
bool peerCredentials(int fd, long* pid, unsigned long* uid, unsigned long* error);

// The program file of a running process ("" with the error code).
std::string processExecutable(long pid, unsigned long* error);

// The program file of the process at the other end of a Unix socket (SO_PEERCRED).
std::string peerExecutable(int fd, unsigned long* error);

bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline, unsigned long* error);

}  // namespace veltra::platform::detail
