#pragma once

// Test helpers for the stand-in core: the loaded library, a run on a worker thread, and
// small loopback clients and servers over the core's own socket layer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "veltra/core/clash_ffi.h"

namespace standin_test {

namespace net = veltra::standin::net;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct CoreApi {
  clash_start_fn start = nullptr;
  clash_shutdown_fn shutdown = nullptr;
  clash_free_string_fn freeString = nullptr;
  std::string error;  // why loading failed
  bool loaded() const { return start && shutdown && freeString; }
};

// The stand-in library, loaded once by absolute path.
const CoreApi& core();

struct Outcome {
  bool panic = false;  // clash_start returned NULL
  std::string text;
};

// One clash_start on its own thread. The destructor shuts it down and waits (bounded).
class CoreRun {
 public:
  CoreRun(std::string config, std::string logPath, std::string workDir, int flag = CLASH_FFI_START_FLAG);
  ~CoreRun();
  CoreRun(const CoreRun&) = delete;
  CoreRun& operator=(const CoreRun&) = delete;

  bool waitEnded(milliseconds timeout);
  bool ended();
  Outcome outcome();  // valid once ended

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    Outcome outcome;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path() const;
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// A port that was free a moment ago (bound to port 0 and released).
std::uint16_t freePort();

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One GET with "Connection: close"; nullopt when nothing complete came back in time.
std::optional<HttpAnswer> httpGet(std::uint16_t port, const std::string& path,
                                  const std::vector<std::string>& headers = {}, int timeoutMs = 2000);

// Polls GET /version until it answers 200.
bool waitReady(std::uint16_t port, const std::string& secret = "", milliseconds timeout = milliseconds(5000));

// Polls a condition until it holds.
template <typename Pred>
bool eventually(Pred pred, milliseconds timeout = milliseconds(5000)) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return pred();
}

// A connected loopback client with buffered reads.
class Client {
 public:
  bool connect(std::uint16_t port, std::string* error = nullptr);
  bool send(const std::string& data);
  // Reads until `count` bytes are buffered; false on close or time-out.
  bool readAtLeast(std::size_t count, int timeoutMs);
  // Reads until the text appears in the buffer.
  bool readUntil(const std::string& text, int timeoutMs);
  // Reads until the peer closes; false on time-out.
  bool readToClose(int timeoutMs);
  std::string take(std::size_t count);
  std::string& buffer() { return buffer_; }
  net::Socket& socket() { return socket_; }

 private:
  net::Socket socket_;
  std::string buffer_;
};

// A WebSocket client that offers the key of RFC 6455's example, so the accept value is known.
class WsClient {
 public:
  static constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  static constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

  // Sends the upgrade; returns the answer head (empty when none came).
  std::string open(std::uint16_t port, const std::string& path, const std::vector<std::string>& headers = {});
  // The next frame: opcode and payload; nullopt on time-out or close.
  std::optional<std::pair<int, std::string>> readFrame(int timeoutMs);
  bool sendFrame(int opcode, const std::string& payload);  // masked, as a client must

 private:
  Client client_;
};

// Serves one fixed page per connection and remembers each request line.
class PageServer {
 public:
  explicit PageServer(std::string body);
  ~PageServer();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requestLines();

 private:
  void loop();
  std::string body_;
  net::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Echoes every byte back, one connection at a time.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  std::uint16_t port() const { return port_; }

 private:
  net::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

#ifndef _WIN32
struct ProgramResult {
  int exitCode = -1;  // -1: did not finish in time
  std::string out;
};
// Runs /usr/bin/curl directly (no shell) with a clean environment.
ProgramResult runCurl(const std::vector<std::string>& args, int timeoutMs = 10000);
#endif

}  // namespace standin_test
