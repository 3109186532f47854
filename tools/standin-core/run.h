#pragma once

// One run of the stand-in core: the controller API, the mixed proxy port and the traffic
// book they share. serve() blocks on the caller's thread; every worker thread it starts
// has ended when it returns.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_settings.h"
#include "event_log.h"
#include "net.h"

namespace veltra::standin {

using Clock = std::chrono::steady_clock;

struct LiveConnection {
  std::uint64_t serial = 0;
  std::string id;
  std::string type;  // "HTTP", "HTTPConnect", "Socks5"
  std::string host;
  std::string destinationIp;
  std::uint16_t destinationPort = 0;
  std::string sourceIp;
  std::uint16_t sourcePort = 0;
  std::string start;
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
};

// Byte counts of the mixed port and the per-interval figures of /traffic.
class TrafficBook {
 public:
  struct Interval {
    std::uint64_t seq = 0;
    std::uint64_t up = 0;
    std::uint64_t down = 0;
  };

  std::shared_ptr<LiveConnection> open(LiveConnection&& details);
  void close(const std::shared_ptr<LiveConnection>& connection);
  void addUp(LiveConnection& connection, std::uint64_t bytes);
  void addDown(LiveConnection& connection, std::uint64_t bytes);

  // Closes an interval: relayed bytes since the last one, or the scripted figures (which
  // then count towards the totals too).
  void tick(const TestControls& controls);
  std::uint64_t lastSeq();
  // The intervals closed after `seq`, oldest first (a slow reader gets what it missed).
  std::vector<Interval> intervalsAfter(std::uint64_t seq);
  nlohmann::ordered_json connectionsJson();

 private:
  std::atomic<std::uint64_t> relayedUp_{0};
  std::atomic<std::uint64_t> relayedDown_{0};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<LiveConnection>> live_;
  std::uint64_t nextSerial_ = 1;
  std::uint64_t scriptedUp_ = 0;
  std::uint64_t scriptedDown_ = 0;
  std::uint64_t seenUp_ = 0;
  std::uint64_t seenDown_ = 0;
  std::uint64_t seq_ = 0;
  std::deque<Interval> recent_;
};

// Bytes read from a socket and not yet consumed, with waits that honour the stop flag.
class Conn {
 public:
  enum class Fill { data, closed, failed, stopped, timedOut, tooLarge };

  Conn(net::Socket socket, std::function<bool()> stop) : socket_(std::move(socket)), stop_(std::move(stop)) {}

  net::Socket& socket() { return socket_; }
  std::string& buffer() { return buffer_; }
  const std::function<bool()>& stopFlag() const { return stop_; }

  Fill fill(Clock::time_point deadline);
  // Everything up to and including the blank line that ends an HTTP head.
  Fill readHead(std::string* head, std::size_t limit, Clock::time_point deadline);
  Fill readExact(std::size_t count, std::string* out, Clock::time_point deadline);
  bool send(std::string_view data);

 private:
  net::Socket socket_;
  std::function<bool()> stop_;
  std::string buffer_;
};

class Run {
 public:
  Run(CoreSettings settings, std::shared_ptr<EventLog> log);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Serves until shutdown or the scripted end. The outcome: "" clean end, a text for an
  // error, nullopt for a scripted panic.
  std::optional<std::string> serve();

  // Thread-safe and idempotent; takes effect after the scripted shutdown delay.
  void requestShutdown();

  bool stopping() const { return stop_.load(); }
  std::function<bool()> stopFlag() const {
    return [this] { return stop_.load(); };
  }
  const CoreSettings& settings() const { return settings_; }
  EventLog& log() { return *log_; }
  TrafficBook& book() { return book_; }

 private:
  std::optional<std::string> serveLoop();
  bool shutdownDue() const;
  bool bindController(std::string* error);
  void acceptFrom(net::Socket& listener, bool controller);
  void reapWorkers();
  void joinWorkers();

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const CoreSettings settings_;
  std::shared_ptr<EventLog> log_;
  TrafficBook book_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> shutdownRequested_{false};
  std::atomic<Clock::rep> shutdownAt_{0};
  net::Socket controller_;
  net::Socket mixed_;
  std::vector<Worker> workers_;  // touched by the serving thread only
};

// Session handlers, one thread each.
void serveController(Run& run, net::Socket socket);
void serveMixed(Run& run, net::Socket socket);

// A connection id in the 8-4-4-4-12 hex form.
std::string newConnectionId();

}  // namespace veltra::standin
