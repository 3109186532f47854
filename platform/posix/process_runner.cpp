#include "veltra/platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

  // posix_spawn cannot tie the child's life to ours, so the child is forked and, before its
  // exec, asks the kernel to kill it when the thread that started it ends: a killed client
  // leaves no ping or gsettings behind. This thread waits for the child until it has ended,
  // so only the end of the client itself ends a running child. Only async-signal-safe calls
  // happen between fork and exec.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    result.error = errnoText("cannot start program", errno);
    return result;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);  // the client ended before the line above took effect
    }
    // Default signal handling whatever this process has blocked or ignored.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) {
        ::sigaction(signal, &defaults, nullptr);
      }
    }
    sigset_t noSignals;
    sigemptyset(&noSignals);
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    // Copies above the standard three first, so no source is overwritten by another's dup2.
    int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int sources[3] = {input < 0 ? -1 : ::fcntl(input, F_DUPFD_CLOEXEC, 3), ::fcntl(outWrite.fd, F_DUPFD_CLOEXEC, 3),
                      ::fcntl(errWrite.fd, F_DUPFD_CLOEXEC, 3)};
    bool ready = true;
    for (int target = 0; target < 3 && ready; ++target) {
      ready = sources[target] >= 0 && ::dup2(sources[target], target) == target;
    }
    if (ready) {
      ::execve(program.c_str(), argv.data(), environ);
    }
    int code = errno;
    ssize_t ignored = ::write(statusWrite.fd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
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
  if (result.timedOut) {
    ::kill(pid, SIGKILL);
  } else {
    // Both pipes closed: the child has ended or is about to; give it the rest of its time.
    while (true) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        break;
      }
      if (done < 0 && errno != EINTR) {
        result.error = errnoText("waitpid", errno);
        return result;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
      ::usleep(2000);
    }
    if (!result.timedOut) {
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return result;
    }
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
