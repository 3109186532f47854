#pragma once
// A pipe server on a thread of this test program, with a name of its own; this program is
// its client, and lies in the service's folder like every served client.

#include <atomic>
#include <thread>

#include "core_host.h"
#include "pipe_server.h"
#include "test_support.h"
#include "veltra/platform/pipe_client.h"

namespace veltra::test {

inline std::string testPipeName(const TempDir& dir) {
#ifdef _WIN32
  (void)dir;
  return "\\\\.\\pipe\\" + uniqueName("veltra-test");
#else
  return utf8(dir.path() / "helper.sock");
#endif
}

class InProcessServer {
 public:
  InProcessServer(service::CoreState& state, service::PipeServerSettings settings)
      : settings_(std::move(settings)) {
    thread_ = std::thread([this, &state] {
      service::run_pipe_server(state, flag, settings_);
      done_.store(true);
    });
  }

  ~InProcessServer() {
    flag.store(true);
    // The server notices the flag at its next turn: connect until it has ended.
    waitUntil(
        [this] {
          if (done_.load()) return true;
          unsigned long code = 0;
          auto poke = platform::PipeClient::connect(settings_.name, std::chrono::milliseconds(100), &code);
          return done_.load();
        },
        std::chrono::seconds(20));
    if (done_.load()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  bool ended() const { return done_.load(); }
  const std::string& name() const { return settings_.name; }
  std::atomic<bool> flag{false};

 private:
  service::PipeServerSettings settings_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Exchange {
  bool connected = false;
  bool answered = false;
  std::string answer;
  unsigned long code = 0;
};

// Connects, looking again for a moment when the server is between two clients (no instance).
inline platform::PipeClient connectTo(const std::string& name, unsigned long* code) {
  auto client = platform::PipeClient::connect(name, std::chrono::milliseconds(2000), code);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!client.isOpen() && *code == platform::pipe_error::kNotFound &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client = platform::PipeClient::connect(name, std::chrono::milliseconds(2000), code);
  }
  return client;
}

// One request: the bytes as given (the caller adds the line feed), then one answer line.
inline Exchange exchange(const std::string& name, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Exchange result;
  auto client = connectTo(name, &result.code);
  if (!client.isOpen()) {
    return result;
  }
  result.connected = true;
  if (!client.writeAll(bytes, timeout, &result.code)) {
    return result;
  }
  result.answered = client.readLine(&result.answer, timeout, 1 << 20, &result.code);
  return result;
}

// Waits until a server answers "ping" at the name.
inline bool waitForPing(const std::string& name, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] { return exchange(name, "{\"action\":\"ping\"}\n", std::chrono::seconds(2)).answered; }, timeout);
}

}  // namespace veltra::test
