#include "veltra/platform/desktop_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "child_signals.h"
#include "veltra/platform/process_runner.h"

extern char** environ;

namespace veltra::platform {

namespace {

std::mutex& openerMutex() {
  static std::mutex m;
  return m;
}
std::string& testOpener() {
  static std::string program;
  return program;
}

// The opener's program and the arguments before the path; nullopt when none is installed.
std::optional<std::vector<std::string>> openerCommand() {
  {
    std::lock_guard lock(openerMutex());
    if (!testOpener().empty()) return std::vector<std::string>{testOpener()};
  }
  if (auto opener = systemProgramPath("xdg-open")) return std::vector<std::string>{*opener};
  if (auto gio = systemProgramPath("gio")) return std::vector<std::string>{*gio, "open"};
  return std::nullopt;
}

std::optional<std::string> refusal(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') {
    return "not an absolute path";
  }
  struct stat info {};
  if (::stat(absolutePath.c_str(), &info) != 0) {
    return "no such file or folder";
  }
  return std::nullopt;
}

// Closes the descriptors from `from` to `to`, both included.
void closeRange(int from, int to) {
  if (from > to) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0U) == 0) return;
#endif
  for (int fd = from; fd <= to && fd < 65536; ++fd) ::close(fd);
}

// Runs in the second child, which nobody waits for: default signal handling, empty standard
// streams, none of our descriptors but the status pipe (closed by the exec), then the program.
[[noreturn]] void execDetached(const char* program, char* const* argv, int statusFd) {
  posix::restoreDefaultSignals();
  // Out of the way of the standard streams first (it may have been given 0, 1 or 2).
  const int status = ::fcntl(statusFd, F_DUPFD_CLOEXEC, 10);
  const int null = ::open("/dev/null", O_RDWR);
  if (status >= 10 && null >= 0 && ::dup2(null, 0) == 0 && ::dup2(null, 1) == 1 && ::dup2(null, 2) == 2) {
    closeRange(3, status - 1);
    closeRange(status + 1, std::numeric_limits<int>::max());
    ::execve(program, argv, environ);
  }
  int code = errno;
  ssize_t ignored = ::write(status >= 0 ? status : statusFd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Starts the program so that it outlives us: a first child makes a session of its own and forks
// the program's process, which the system then adopts. Only async-signal-safe calls after the
// fork. Returns once the exec has happened (or failed).
DesktopOpenResult startDetached(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    return {false, std::string("pipe: ") + std::strerror(errno)};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int code = errno;
    ::close(status[0]);
    ::close(status[1]);
    return {false, std::string("cannot start the desktop opener: ") + std::strerror(code)};
  }
  if (child == 0) {
    ::close(status[0]);
    ::setsid();
    const pid_t opener = ::fork();
    if (opener == 0) {
      execDetached(argv[0], argv.data(), status[1]);
    }
    if (opener < 0) {
      int code = errno;
      ssize_t ignored = ::write(status[1], &code, sizeof code);
      (void)ignored;
    }
    ::_exit(0);
  }
  ::close(status[1]);
  int ignored = 0;
  while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t got = -1;
  do {
    got = ::read(status[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(status[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    return {false, std::string("the desktop opener could not be started: ") + std::strerror(code)};
  }
  return {true, {}};
}

}  // namespace

void setDesktopOpenerForTesting(const std::string& program) {
  std::lock_guard lock(openerMutex());
  testOpener() = program;
}

DesktopOpenResult openWithDesktop(const std::string& absolutePath, std::chrono::milliseconds wait) {
  if (auto why = refusal(absolutePath)) {
    return {false, *why};
  }
  ProcessOptions options;
  options.timeout = wait;
  options.maxOutputBytes = 4096;
  auto command = openerCommand();
  if (!command) {
    return {false, "no desktop opener (xdg-open or gio) is installed"};
  }
  const std::string program = command->front();
  command->erase(command->begin());
  command->push_back(absolutePath);
  const ProcessResult result = runProcess(program, *command, options);
  if (!result.started) {
    return {false, result.error.empty() ? "the desktop opener could not be started" : result.error};
  }
  if (result.timedOut) {
    return {false, "the desktop opener did not finish in time"};
  }
  if (result.exitCode != 0) {
    return {false, "the desktop opener failed with exit code " + std::to_string(result.exitCode)};
  }
  return {true, {}};
}

DesktopOpenResult openPageInBrowser(const std::string& absolutePath) {
  if (auto why = refusal(absolutePath)) {
    return {false, *why};
  }
  auto command = openerCommand();
  if (!command) {
    return {false, "no desktop opener (xdg-open or gio) is installed"};
  }
  command->push_back(absolutePath);
  return startDetached(*command);
}

}  // namespace veltra::platform
