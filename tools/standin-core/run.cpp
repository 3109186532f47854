#include "run.h"

#include <random>

namespace veltra::standin {

namespace {

// Once this many handler threads are alive, each new connection is closed at once.
constexpr std::size_t kMaxWorkers = 256;
constexpr int kSliceMs = 10;

// Returns the shorter of slice and the time left, never a negative value. With 7 ms left and a
// slice of 20 it returns 7; past the deadline it returns 0.
int sliceUntil(Clock::time_point deadline, int slice) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left < slice ? static_cast<int>(left) : slice;
}

}  // namespace

// Formats two 64-bit draws as hex groups of 8-4-4-4-12 digits: 36 characters plus the terminator,
// which fits the 40-byte buffer. The engine is seeded once and shared by all threads, hence the
// mutex.
std::string newConnectionId() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t a, b;
  {
    std::lock_guard<std::mutex> lock(mutex);
    a = engine();
    b = engine();
  }
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

// ---- TrafficBook

std::shared_ptr<LiveConnection> TrafficBook::open(LiveConnection&& details) {
  // Other fields are moved from details, but id, start and serial are set here, so any values
  // details holds for them are ignored. The serial is taken under the lock, so each open gets its
  // own key in live_.
  auto connection = std::make_shared<LiveConnection>();
  connection->id = newConnectionId();
  connection->type = std::move(details.type);
  connection->host = std::move(details.host);
  connection->destinationIp = std::move(details.destinationIp);
  connection->destinationPort = details.destinationPort;
  connection->sourceIp = std::move(details.sourceIp);
  connection->sourcePort = details.sourcePort;
  connection->start = utcTimestamp();
  std::lock_guard<std::mutex> lock(mutex_);
  connection->serial = nextSerial_++;
  live_[connection->serial] = connection;
  return connection;
}

// Removes by serial only. Closing twice, or closing a connection that is not in the map, erases
// nothing.
void TrafficBook::close(const std::shared_ptr<LiveConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(connection->serial);
}

// Both counters are atomics, so relay threads add bytes without taking mutex_.
void TrafficBook::addUp(LiveConnection& connection, std::uint64_t bytes) {
  connection.upload += bytes;
  relayedUp_ += bytes;
}

void TrafficBook::addDown(LiveConnection& connection, std::uint64_t bytes) {
  connection.download += bytes;
  relayedDown_ += bytes;
}

// The real counters are read before locking, and each tick appends one Interval with the next
// sequence number.
void TrafficBook::tick(const TestControls& controls) {
  std::uint64_t up = relayedUp_.load();
  std::uint64_t down = relayedDown_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  Interval next;
  next.seq = ++seq_;
  // In scripted mode the interval carries the fixed control values, which also go into separate
  // scripted totals. The seen marks still advance, so real bytes relayed meanwhile are not
  // reported later as one burst. Otherwise each interval is the change since the last tick: totals
  // of 5000 then 7500 give up 2500.
  if (controls.scriptedTraffic) {
    next.up = controls.trafficUp;
    next.down = controls.trafficDown;
    scriptedUp_ += next.up;
    scriptedDown_ += next.down;
  } else {
    next.up = up - seenUp_;
    next.down = down - seenDown_;
  }
  seenUp_ = up;
  seenDown_ = down;
  recent_.push_back(next);
  // Only the latest 64 intervals are kept, so a reader that falls further behind skips the older
  // ones.
  if (recent_.size() > 64) recent_.pop_front();
}

std::uint64_t TrafficBook::lastSeq() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seq_;
}

// Returns intervals newer than seq, oldest first. Passing the lastSeq() from an earlier call
// yields only the ticks since then.
std::vector<TrafficBook::Interval> TrafficBook::intervalsAfter(std::uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Interval> out;
  for (const auto& interval : recent_) {
    if (interval.seq > seq) out.push_back(interval);
  }
  return out;
}

// Ports are written as strings, and every connection is reported as direct TCP matched by "Match".
// The totals add scripted bytes to the real relayed bytes.
nlohmann::ordered_json TrafficBook::connectionsJson() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::uint64_t up = relayedUp_.load();
  std::uint64_t down = relayedDown_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [serial, c] : live_) {
    nlohmann::ordered_json metadata = {
        {"network", "tcp"},
        {"type", c->type},
        {"sourceIP", c->sourceIp},
        {"sourcePort", std::to_string(c->sourcePort)},
        {"destinationIP", c->destinationIp},
        {"destinationPort", std::to_string(c->destinationPort)},
        {"host", c->host},
    };
    list.push_back({{"id", c->id},
                    {"metadata", metadata},
                    {"upload", c->upload.load()},
                    {"download", c->download.load()},
                    {"start", c->start},
                    {"chains", {"DIRECT"}},
                    {"rule", "Match"},
                    {"rulePayload", ""}});
  }
  nlohmann::ordered_json body = {
      {"downloadTotal", down + scriptedDown_}, {"uploadTotal", up + scriptedUp_}, {"connections", list}};
  return body;
}

// ---- Conn

Conn::Fill Conn::fill(Clock::time_point deadline) {
  // Returns after the first successful recv so the caller can look for what it needs. On
  // would-block it checks stop and then the deadline, then waits for readability in slices of at
  // most 20 ms. Each read appends at most 16 KiB to buffer_.
  char chunk[16384];
  for (;;) {
    long n = net::recvSome(socket_, chunk, sizeof(chunk));
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return Fill::data;
    }
    if (n == 0) return Fill::closed;
    if (n == -2) return Fill::failed;
    if (stop_ && stop_()) return Fill::stopped;
    if (Clock::now() >= deadline) return Fill::timedOut;
    net::waitOne(socket_, net::kReadable, sliceUntil(deadline, 20));
  }
}

Conn::Fill Conn::readHead(std::string* head, std::size_t limit, Clock::time_point deadline) {
  std::size_t searched = 0;
  for (;;) {
    // The search resumes 3 bytes before the old end because the terminator may straddle old and
    // new data. With 100 bytes already scanned ending in "\r\n\r", the next search starts at 97.
    auto end = buffer_.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    // The head, terminator included, must fit within limit. A terminator found past limit leads to
    // tooLarge straight away, because the buffer then holds more than limit bytes.
    if (end != std::string::npos && end + 4 <= limit) {
      *head = buffer_.substr(0, end + 4);
      // Bytes after the head stay in buffer_ for the next readHead or readExact.
      buffer_.erase(0, end + 4);
      return Fill::data;
    }
    if (buffer_.size() >= limit) return Fill::tooLarge;
    searched = buffer_.size();
    Fill f = fill(deadline);
    if (f != Fill::data) return f;
  }
}

Conn::Fill Conn::readExact(std::size_t count, std::string* out, Clock::time_point deadline) {
  // Buffered data is used first, and a count of 0 returns an empty string without reading.
  while (buffer_.size() < count) {
    Fill f = fill(deadline);
    if (f != Fill::data) return f;
  }
  *out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return Fill::data;
}

// Each call allows 5 seconds in total and ends early once stop_ reports true.
bool Conn::send(std::string_view data) { return net::sendAll(socket_, data, 5000, stop_); }

// ---- Run

Run::Run(CoreSettings settings, std::shared_ptr<EventLog> log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

// Joins every remaining handler before members go away, since each thread captured this.
Run::~Run() {
  stop_ = true;
  joinWorkers();
}

void Run::requestShutdown() {
  // exchange lets only the first request set the deadline and log; later requests return at once.
  if (shutdownRequested_.exchange(true)) return;
  auto at = Clock::now() + std::chrono::milliseconds(settings_.controls.shutdownDelayMs);
  // Stored as a raw tick count so it fits in an atomic; shutdownDue compares it with the current
  // count.
  shutdownAt_ = at.time_since_epoch().count();
  if (settings_.controls.shutdownDelayMs > 0) {
    log_->info("shutdown requested; taking effect in " + std::to_string(settings_.controls.shutdownDelayMs) +
               " ms");
  } else {
    log_->info("shutdown requested");
  }
}

bool Run::shutdownDue() const {
  if (!shutdownRequested_.load()) return false;
  // shutdownAt_ is stored right after the flag; 0 means not yet stored.
  Clock::rep at = shutdownAt_.load();
  return at != 0 && Clock::now().time_since_epoch().count() >= at;
}

bool Run::bindController(std::string* error) {
  std::string why;
  // A configured port of 0 lets the system choose; localPort below puts the real port in the log.
  controller_ = net::listenTcp(settings_.controller.host, settings_.controller.port, &why);
  if (!controller_.valid()) {
    *error = "controller address " + settings_.controller.text() + " cannot be bound: " + why;
    return false;
  }
  ListenAddress bound = settings_.controller;
  bound.port = net::localPort(controller_);
  log_->info("controller listening on " + bound.text());
  return true;
}

void Run::acceptFrom(net::Socket& listener, bool controller) {
  // Accepts at most 32 connections per readiness, so a busy listener cannot keep the loop from
  // ticks and shutdown checks. The rest stay queued for the next wait.
  for (int i = 0; i < 32; ++i) {
    net::Socket accepted = net::acceptPending(listener);
    if (!accepted.valid()) return;
    // Joining finished handlers first frees their slots before the limit is checked.
    reapWorkers();
    if (workers_.size() >= kMaxWorkers) {
      log_->warn("too many connections; one dropped");
      // accepted goes out of scope at continue, which closes the dropped connection.
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The socket moves into a shared_ptr the thread lambda can carry. If thread creation throws,
      // releasing it closes the connection. done is set only after the handler returns, so
      // reapWorkers can join without blocking.
      auto socket = std::make_shared<net::Socket>(std::move(accepted));
      std::thread thread([this, socket, done, controller] {
        try {
          if (controller) {
            serveController(*this, std::move(*socket));
          } else {
            serveMixed(*this, std::move(*socket));
          }
        } catch (...) {
          // A session fault ends that session only.
        }
        *done = true;
      });
      workers_.push_back(Worker{std::move(thread), done});
    } catch (const std::exception&) {
      log_->warn("could not start a connection handler");
    }
  }
}

void Run::reapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      // join returns promptly because setting done is the thread's last step.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Run::joinWorkers() {
  for (auto& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  workers_.clear();
}

// However serveLoop ends, an exception included (turned into text), listeners are closed and all
// handlers joined before the outcome is returned.
std::optional<std::string> Run::serve() {
  std::optional<std::string> outcome;
  try {
    outcome = serveLoop();
  } catch (const std::exception& e) {
    outcome = std::string("stand-in core failed: ") + e.what();
  }
  stop_ = true;
  controller_.close();
  mixed_.close();
  joinWorkers();
  return outcome;
}

std::optional<std::string> Run::serveLoop() {
  const TestControls& controls = settings_.controls;
  const auto started = Clock::now();
  // Starts as an empty string, the result of a requested shutdown. A scripted end gives endResult,
  // or nullopt for a scripted panic, and a bind failure gives its message.
  std::optional<std::string> outcome = std::string();
  {
    // The mixed port is bound before the loop; if it cannot be bound, the run ends before the
    // controller is tried.
    if (settings_.mixed) {
      std::string why;
      mixed_ = net::listenTcp(settings_.mixed->host, settings_.mixed->port, &why);
      if (!mixed_.valid()) {
        return "mixed port " + settings_.mixed->text() + " cannot be bound: " + why;
      }
      log_->info("mixed port listening on " + settings_.mixed->text());
    }
    // With a ready delay, the controller is bound inside the loop once this time passes, e.g. 500
    // ms after start.
    const auto controllerAt = started + std::chrono::milliseconds(controls.readyDelayMs);
    if (controls.readyDelayMs > 0) {
      log_->info("controller starts in " + std::to_string(controls.readyDelayMs) + " ms");
    } else {
      std::string error;
      if (!bindController(&error)) return error;
    }
    const auto interval = std::chrono::milliseconds(controls.trafficIntervalMs);
    auto nextTick = started + interval;
    // Without endAfterMs the run has no scripted end.
    const auto endAt = controls.endAfterMs ? started + std::chrono::milliseconds(*controls.endAfterMs)
                                           : Clock::time_point::max();

    for (;;) {
      auto now = Clock::now();
      if (shutdownDue()) {
        log_->info("shutting down");
        break;
      }
      if (now >= endAt) {
        outcome = controls.endPanic ? std::nullopt : std::optional<std::string>(controls.endResult);
        log_->info(controls.endPanic ? "run ended as scripted: panic" : "run ended as scripted");
        break;
      }
      // If binding fails here, the run ends with that error.
      if (!controller_.valid() && now >= controllerAt) {
        std::string error;
        if (!bindController(&error)) {
          outcome = error;
          break;
        }
      }
      if (now >= nextTick) {
        book_.tick(controls);
        nextTick += interval;
        // After a stall longer than one interval, the schedule skips ahead instead of ticking in a
        // burst. Interval 1000, nextTick 5000 and now 7300 give 6000, which is not after now, so
        // nextTick becomes 8300.
        if (nextTick <= now) nextTick = now + interval;
      }

      net::WaitItem items[2];
      // sockets runs parallel to items, so a ready item maps back to the listener that acceptFrom
      // needs.
      net::Socket* sockets[2];
      std::size_t count = 0;
      if (controller_.valid()) {
        sockets[count] = &controller_;
        items[count++] = net::WaitItem{&controller_, net::kReadable, 0};
      }
      if (mixed_.valid()) {
        sockets[count] = &mixed_;
        items[count++] = net::WaitItem{&mixed_, net::kReadable, 0};
      }
      // No listener yet, for example while the controller is delayed and no mixed port is set, so
      // the loop sleeps a slice instead of spinning.
      if (count == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        continue;
      }
      // Waiting at most 10 ms keeps the shutdown, end-time and tick checks frequent. A wait
      // failure (-1) is treated like a time-out.
      if (net::wait(items, count, kSliceMs) > 0) {
        for (std::size_t i = 0; i < count; ++i) {
          if (items[i].ready) acceptFrom(*sockets[i], sockets[i] == &controller_);
        }
      }
      // Reaping on every pass frees finished handlers even when no connection arrives.
      reapWorkers();
    }
  }
  return outcome;
}

}  // namespace veltra::standin
