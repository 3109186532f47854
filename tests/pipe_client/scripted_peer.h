/*
 * Plays a scripted service on a Unix socket for tests. The constructor binds and listens, and
 * serve() starts one thread that accepts connections one at a time, reads until a line feed,
 * records the raw request and then hands the socket and the line, without its line feed, to the
 * script before closing the connection. stop(), which the destructor also runs, sets the stop
 * flag, joins the thread and removes the socket file, so a script that waits must watch the flag
 * it is given, as holdUntilStopped does. requests() copies the recorded list under the mutex
 * because the peer thread appends to it.
 */
#pragma once

// A loopback Unix-socket peer that plays a scripted service: it accepts connections one at a
// time, reads each request line and hands the connection to the script.

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltra::test {

class ScriptedPeer {
 public:
  // Gets the connected socket and the request line (without its line feed).
  using Script = std::function<void(int fd, const std::string& request, const std::atomic<bool>& stopping)>;

  // The path is unlinked before bind so that a socket file left by an earlier peer does not make
  // bind fail. If bind or listen fails, listener_ is set to -1 and listening() reports false.
  ScriptedPeer(std::string path, Script script, int backlog = 8)
      : path_(std::move(path)), script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, backlog) != 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }

  ~ScriptedPeer() { stop(); }

  bool listening() const { return listener_ >= 0; }
  int listener() const { return listener_; }

  void serve() {
    thread_ = std::thread([this] { loop(); });
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Writes with a pause between the pieces, so the client sees them as separate reads.
  static void writePieces(int fd, const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
      (void)!::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static void holdUntilStopped(const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  void loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms poll lets the loop notice stopping_ even when no connection arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // Reading ends on a line feed, on stop, or when the client closes or fails. Every request is
      // recorded, but one without a line feed never reaches the script.
      while (request.find('\n') == std::string::npos && !stopping_) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      auto lf = request.find('\n');
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      // Only the text before the first line feed goes to the script; any bytes after it are
      // dropped.
      if (lf != std::string::npos) script_(fd, request.substr(0, lf), stopping_);
      ::close(fd);
    }
  }

  std::string path_;
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The pieces are copied into the script, so every connection receives all of them again.
inline ScriptedPeer::Script answer(std::vector<std::string> pieces) {
  return [pieces](int fd, const std::string&, const std::atomic<bool>&) {
    ScriptedPeer::writePieces(fd, pieces);
  };
}

}  // namespace veltra::test
