#pragma once

// A desktop of its own for tests of real windows: an Xvfb display on a free number with a window
// manager (openbox) and a tray host (trayer), as a user's desktop has. Linux only; header-only.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "veltra/test/child_process.h"

namespace veltra::test {

class XDesktop {
 public:
  // Starts the display and, when asked, the window manager and the tray host; ok() says whether
  // everything asked for is up.
  explicit XDesktop(bool windowManager = true, bool trayHost = true) {
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
      const int n = 500 + static_cast<int>((::getpid() * 7 + attempt * 13) % 400);
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      struct stat info {};
      if (::stat(lock.c_str(), &info) == 0) continue;
      const std::string name = ":" + std::to_string(n);
      pid_t server =
          spawnProcess({"/usr/bin/Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {});
      if (server <= 0) return;
      if (waitFor([&] { return ::stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &info) == 0; },
                  std::chrono::seconds(60))) {
        display_ = name;
        pids_.push_back(server);
      } else {
        stop(server);
      }
    }
    if (display_.empty()) return;
    bool up = true;
    // The manager announces itself on the root window; the tray host's panel window is its mark.
    if (windowManager) {
      up = startAndWait({"/usr/bin/openbox", "--sm-disable"},
                        "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'") &&
           up;
    }
    if (trayHost) {
      up = startAndWait({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                         "--width", "120", "--heighttype", "pixel", "--height", "24"},
                        "xdotool search --classname trayer") &&
           up;
    }
    ok_ = up;
  }
  ~XDesktop() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }

  // Runs a program on this display to its end; its exit code, or -1.
  int run(const std::vector<std::string>& argv,
          std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    pid_t pid = spawnProcess(argv, {{"DISPLAY", display_}});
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

  // Starts a desktop program and waits until the probe (a shell command on this display) says it
  // is ready: on a loaded pair of cores that took more than 15 s.
  bool startAndWait(const std::vector<std::string>& argv, const std::string& probe) {
    pid_t pid = spawnProcess(argv, {{"DISPLAY", display_}});
    if (pid <= 0) return false;
    pids_.push_back(pid);
    return waitFor([&] { return run({"/bin/sh", "-c", probe}) == 0; }, std::chrono::seconds(60));
  }

  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::string display_;
  std::vector<pid_t> pids_;
  bool ok_ = false;
};

}  // namespace veltra::test
