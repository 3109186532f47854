#pragma once

// A desktop of its own for tests of real windows: an Xvfb display on a free number with a window
// manager (openbox) and a tray host (trayer), as a user's desktop has. Linux only; header-only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltra/test/child_process.h"

namespace veltra::test {

class XDesktop {
 public:
  // Starts the display and, when asked, the window manager and the tray host; ok() says whether
  // everything asked for is up, problem() why not.
  explicit XDesktop(bool windowManager = true, bool trayHost = true) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/veltra-xdesktop-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
      problem_ = "no folder for the desktop's output";
      return;
    }
    folder_ = folder;
    if (!startServer()) return;
    bool up = true;
    // The manager announces itself on the root window; the tray host's panel window is its mark.
    if (windowManager) {
      up = startAndWait("openbox", {"/usr/bin/openbox", "--sm-disable"},
                        "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'") &&
           up;
    }
    if (trayHost) {
      up = startAndWait("trayer",
                        {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                         "--width", "120", "--heighttype", "pixel", "--height", "24"},
                        "xdotool search --classname trayer") &&
           up;
    }
    ok_ = up;
  }
  ~XDesktop() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  // For a desktop that is not ok(): what did not come up, then what its programs printed (they
  // print warnings even when everything comes up).
  std::string problem() const {
    std::string text = problem_;
    for (const char* name : {"Xvfb", "openbox", "trayer", "probe"}) {
      std::ifstream in(logOf(name));
      std::stringstream content;
      content << in.rdbuf();
      if (!content.str().empty()) text += std::string("\n--- ") + name + ":\n" + content.str();
    }
    return text;
  }

  // Runs a program on this display to its end; its exit code, or -1.
  int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20),
          const SpawnOutput& output = {}) const {
    pid_t pid = spawnProcess(argv, {{"DISPLAY", display_}}, output);
    if (pid <= 0) return -1;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        stop(pid);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  template <typename Predicate>
  static bool waitFor(Predicate done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string logOf(const char* name) const { return folder_ + "/" + name + ".log"; }

  // The server picks a free number itself and writes it to descriptor 3 once it accepts clients:
  // choosing one here raced other tests' servers, and two servers could end up sharing a number.
  bool startServer() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      problem_ = "no pipe for the display number";
      return false;
    }
    pid_t server =
        spawnProcess({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                     {}, {logOf("Xvfb")}, {}, ends[1]);
    ::close(ends[1]);
    if (server <= 0) {
      ::close(ends[0]);
      problem_ = "Xvfb did not start";
      return false;
    }
    pids_.push_back(server);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{ends[0], POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      char chunk[16];
      const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
      if (got <= 0) break;  // the server ended before it named a display
      number.append(chunk, static_cast<size_t>(got));
    }
    ::close(ends[0]);
    if (number.find('\n') == std::string::npos) {
      problem_ =
          ended(server) ? "Xvfb ended before it named its display" : "Xvfb named no display within 60 s";
      return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }

  // Starts a desktop program and waits until the probe (a shell command on this display) says it
  // is ready: on a loaded pair of cores that took more than 15 s.
  bool startAndWait(const char* name, const std::vector<std::string>& argv, const std::string& probe) {
    pid_t pid = spawnProcess(argv, {{"DISPLAY", display_}}, {logOf(name), false});
    if (pid <= 0) {
      problem_ += std::string(name) + " did not start. ";
      return false;
    }
    pids_.push_back(pid);
    int probes = 0;
    int last = 0;
    const bool up = waitFor(
        [&] {
          ++probes;
          last = run({"/bin/sh", "-c", probe}, std::chrono::seconds(20), {logOf("probe"), true});
          return last == 0;
        },
        std::chrono::seconds(60));
    if (!up) {
      problem_ += std::string(name) + " not ready after 60 s (" + std::to_string(probes) +
                  " probes, the last ended " + std::to_string(last) +
                  (ended(pid) ? "; the program itself has ended" : "; the program still runs") + "). ";
    }
    return up;
  }

  // Whether the program has ended (it is then reaped and not stopped again).
  bool ended(pid_t pid) {
    if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
    for (pid_t& known : pids_)
      if (known == pid) known = -1;
    return true;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::string folder_;
  std::string display_;
  std::string problem_;
  std::vector<pid_t> pids_;
  bool ok_ = false;
};

}  // namespace veltra::test
