#include "veltra/platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);

  // The child gets default signal handling whatever this process has blocked or ignored.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t allSignals;
  sigfillset(&allSignals);
  ::posix_spawnattr_setsigmask(&attributes, &noSignals);
  ::posix_spawnattr_setsigdefault(&attributes, &allSignals);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawnError = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  outWrite.reset();
  errWrite.reset();
  if (spawnError != 0) {
    result.error = errnoText("cannot start program", spawnError);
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
