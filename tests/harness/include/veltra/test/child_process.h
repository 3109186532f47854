#pragma once

// Programs started by tests and benchmarks as separate processes. Linux only; header-only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace veltra::test {

struct SpawnOutput {
  std::string path = "/dev/null";  // standard output and error both go here
  bool append = false;
};

// Starts argv[0] (an absolute path) with this process's environment, `env` replacing or adding
// variables, standard input from /dev/null, in `folder` when one is given, and `descriptor3` (when
// one is given) as its descriptor 3. -1 when it cannot start.
inline pid_t spawnProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const SpawnOutput& output = {}, const std::string& folder = {},
                          int descriptor3 = -1) {
  if (argv.empty()) return -1;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> storage(argv);
  std::vector<char*> args;
  for (std::string& text : storage) args.push_back(text.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.path.c_str(),
                                   O_WRONLY | O_CREAT | (output.append ? O_APPEND : O_TRUNC), 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A started process with its output in a file; killed at the end unless Wait saw it end.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& output)
      : pid_(spawnProcess(argv, env, {output, false})) {}
  ~ChildProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True when it ended within the limit; exitCode() is then its code (128+n for a signal).
  bool Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ended_;
  }
  bool Running() { return started() && !Wait(std::chrono::milliseconds(0)); }
  void Terminate() {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGTERM);
  }
  int exitCode() const { return exitCode_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
};

}  // namespace veltra::test
