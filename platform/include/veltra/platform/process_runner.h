#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace veltra::platform {

struct ProcessOptions {
  // The child is killed when it has not ended by then.
  std::chrono::milliseconds timeout{30000};
  // Output beyond this many bytes per stream is read and dropped, so a chatty child cannot
  // fill our memory and cannot block on a full pipe either.
  std::size_t maxOutputBytes = 1024 * 1024;
};

struct ProcessResult {
  // False when the program could not be started at all; `error` then says why.
  bool started = false;
  // True when the child was killed for running past the time-out.
  bool timedOut = false;
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
  std::string error;
};

// Runs a program by absolute path with the given arguments, each passed as exactly one argument
// (no shell ever reads them), with the caller's environment and an empty standard input.
// Blocks until the child ends or the time-out kills it. A relative program path is refused.
// The child never outlives the client: when the client ends, killed or not, the child ends too
// (Windows: with everything it started, through a kill-on-close job).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Absolute path of one of the system's own programs, never taken from PATH or the current folder.
// Windows: the System32 folder joined with the name (".exe" added when the name has no
// extension). POSIX: the first of the standard program folders that holds it. nullopt when the
// name is not a bare file name or (POSIX) no such program exists.
std::optional<std::string> systemProgramPath(const std::string& name);

}  // namespace veltra::platform
