#include "veltra/platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "child_signals.h"
#include "veltra/platform/dynamic_library.h"

extern char** environ;

namespace veltra::platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

std::string errnoText(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// Reads what is there; false at end of file or on error.
bool drain(int fd, std::string& into, std::size_t limit) {
  char buffer[8192];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (n <= 0) {
    return false;
  }
  std::size_t room = into.size() < limit ? limit - into.size() : 0;
  into.append(buffer, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
  return true;
}

// Asks the watcher to kill the program and reaps it; kills the watcher itself when it does not
// end soon.
void endWatcher(pid_t watcher) {
  ::kill(watcher, SIGTERM);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    pid_t done = ::waitpid(watcher, &status, WNOHANG);
    if (done == watcher || (done < 0 && errno != EINTR)) {
      return;
    }
    ::usleep(2000);
  }
  ::kill(watcher, SIGKILL);
  while (::waitpid(watcher, &status, 0) < 0 && errno == EINTR) {
  }
}

// Fds of the watcher: the program's output and error pipes and the start status pipe.
constexpr int kOutFd = 3;
constexpr int kErrFd = 4;
constexpr int kStatusFd = 5;

[[noreturn]] void startProgram(pid_t watcher, const char* program, char* const* argv) {
  // Also bound to the watcher, in case that is killed outright (kept only without a privilege gain).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == watcher) {
    // Default signal handling whatever the client has blocked or ignored.
    posix::restoreDefaultSignals();
    int input = ::open("/dev/null", O_RDONLY);
    if (input >= 0 && ::dup2(input, 0) == 0 && ::dup2(kOutFd, 1) == 1 && ::dup2(kErrFd, 2) == 2 &&
        ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) == 0) {
      if (input > 2) {
        ::close(input);
      }
      ::close(kOutFd);
      ::close(kErrFd);
      ::execve(program, argv, environ);
    }
  }
  int code = errno;
  ssize_t ignored = ::write(kStatusFd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: starts the program and waits for its end or for the client's.
[[noreturn]] void watchProgram(pid_t client, const char* program, char* const* argv, int outFd, int errFd,
                               int statusFd) {
  // None of the client's signal handlers runs here; the two signals it waits for stay blocked.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      ::sigaction(signal, &defaults, nullptr);
    }
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != client) {
    ::_exit(127);  // the client ended before the line above took effect
  }
  // Keep only the three pipe ends, at known numbers: the watcher holds none of the client's
  // files, sockets or other children's pipes open while it waits.
  int moved[3] = {::fcntl(outFd, F_DUPFD_CLOEXEC, 10), ::fcntl(errFd, F_DUPFD_CLOEXEC, 10),
                  ::fcntl(statusFd, F_DUPFD_CLOEXEC, 10)};
  const int targets[3] = {kOutFd, kErrFd, kStatusFd};
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0 || ::dup2(moved[i], targets[i]) != targets[i]) {
      int code = errno;
      ssize_t ignored = ::write(statusFd, &code, sizeof code);
      (void)ignored;
      ::_exit(127);
    }
  }
#ifdef SYS_close_range
  const bool closed = ::syscall(SYS_close_range, kStatusFd + 1, ~0U, 0) == 0;
#else
  const bool closed = false;
#endif
  if (!closed) {
    struct rlimit limit {};
    const rlim_t last =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = kStatusFd + 1; fd < last; ++fd) {
      ::close(static_cast<int>(fd));
    }
  }
  const pid_t watcher = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    int code = errno;
    ssize_t ignored = ::write(kStatusFd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  if (child == 0) {
    startProgram(watcher, program, argv);
  }
  ::close(kOutFd);
  ::close(kErrFd);
  ::close(kStatusFd);
  while (true) {
    siginfo_t info{};
    int signal = ::sigwaitinfo(&watched, &info);
    if (signal == SIGTERM) {
      // The client ended, or gave up on the program at its time-out.
      ::kill(child, SIGKILL);
      int ignored = 0;
      while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
      }
      ::_exit(128 + SIGKILL);
    }
    int status = 0;
    if (signal == SIGCHLD && ::waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status)) {
        ::_exit(WEXITSTATUS(status));
      }
      // Ends by the same signal, so the client reads the same outcome.
      const int cause = WTERMSIG(status);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, cause);
      ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
      ::kill(watcher, cause);
      ::_exit(128 + cause);
    }
  }
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  ProcessResult result;
  if (!isAbsolutePath(program)) {
    result.error = "refusing to start a program by relative path";
    return result;
  }

  Fd outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    result.error = errnoText("pipe", errno);
    return result;
  }

  Fd statusRead, statusWrite;
  if (!makePipe(statusRead, statusWrite)) {
    result.error = errnoText("pipe", errno);
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  // posix_spawn cannot tie the child's life to ours, so a watcher is forked in between: the
  // kernel sends it SIGTERM when the thread that started it ends (this thread waits until the
  // watcher has ended, so only the end of the client does that), and it then kills the program.
  // The program cannot carry that request itself: ping gains a capability at its start (or is
  // set-user-ID), and such a start drops it. The watcher forwards the program's end as its own.
  // Only async-signal-safe calls happen after the fork.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    result.error = errnoText("cannot start program", errno);
    return result;
  }
  if (pid == 0) {
    watchProgram(parent, program.c_str(), argv.data(), outWrite.fd, errWrite.fd, statusWrite.fd);
  }
  outWrite.reset();
  errWrite.reset();
  statusWrite.reset();
  // The status pipe closes at the exec; an errno arrives in its place when the exec failed.
  int execError = 0;
  ssize_t got = -1;
  do {
    got = ::read(statusRead.fd, &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error = errnoText("cannot start program", execError);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    std::array<pollfd, 2> fds{};
    fds[0] = {outOpen ? outRead.fd : -1, POLLIN, 0};
    fds[1] = {errOpen ? errRead.fd : -1, POLLIN, 0};
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      outOpen = drain(outRead.fd, result.standardOutput, options.maxOutputBytes);
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      errOpen = drain(errRead.fd, result.standardError, options.maxOutputBytes);
    }
  }

  int status = 0;
  if (result.timedOut && ::waitpid(pid, &status, WNOHANG) == pid) {
    // The child itself ended; only something it left behind kept the pipes open.
    result.timedOut = false;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
  if (!result.timedOut) {
    // Both pipes closed: the child has ended or is about to; give it the rest of its time.
    while (true) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
      }
      if (done < 0 && errno != EINTR) {
        result.error = errnoText("waitpid", errno);
        return result;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timedOut = true;
        break;
      }
      ::usleep(2000);
    }
  }
  endWatcher(pid);
  result.error = "program ran past its time-out and was killed";
  return result;
}

std::optional<std::string> systemProgramPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  static constexpr std::array<const char*, 4> kFolders = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  for (const char* folder : kFolders) {
    std::string candidate = std::string(folder) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace veltra::platform
