// "ping" to the service over its Unix socket, one connection per request as clients do,
// against a bare socket server that answers the same bytes. Besides each on its own, the two
// are timed in turns within one loop, so a machine whose load changes during the run weighs
// on both alike; that ratio is the goal's figure.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core_host.h"
#include "pipe_server.h"
#include "service_log.h"
#include "veltra/platform/pipe_client.h"

namespace vs = veltra::service;
namespace vp = veltra::platform;
using namespace std::chrono_literals;

namespace {

const std::string kRequest = "{\"id\":\"1734336000000000\",\"action\":\"ping\"}\n";
const std::string kAnswer =
    "{\"id\":\"1734336000000000\",\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n";

// Builds a per-process path in the temp folder, such as "veltra-bench-bare-4242.sock" for pid
// 4242. The two servers pass different names, so both can listen at once in BM_InTurns.
std::string socketPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "-" + std::to_string(::getpid()) + ".sock"))
      .string();
}

// Connects afresh for each call, as clients do, and fails on any step that does not succeed within
// its timeout. The read caps the line at 1 MiB. kAnswer ends in a line feed and the comparison
// appends one, so the line read must equal kAnswer without its last line feed.
bool oneRoundTrip(const std::string& path) {
  unsigned long code = 0;
  auto client = vp::PipeClient::connect(path, 2000ms, &code);
  std::string line;
  return client.isOpen() && client.writeAll(kRequest, 2s, &code) &&
         client.readLine(&line, 2s, 1 << 20, &code) && line + "\n" == kAnswer;
}

// The service's pipe server on a thread, with its core host (no core library).
class ServiceServer {
 public:
  ServiceServer() {
    options_.programDir = folder_.string();
    options_.workDir = (folder_ / "work").string();
    options_.machineLockName = (folder_ / "core.lock").string();
    settings_ = vs::default_pipe_server_settings();
    settings_.name = socketPath("veltra-bench-service");
    thread_ = std::thread([this] { vs::run_pipe_server(core_, shutdown_, settings_); });
    unsigned long ignored = 0;
    // Polls until a connection succeeds, 10 ms apart, with no limit. The benchmark starts only
    // once the server accepts, and it waits forever if the server never listens.
    while (!vp::PipeClient::connect(settings_.name, 100ms, &ignored).isOpen()) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~ServiceServer() {
    shutdown_.store(true);
    unsigned long code = 0;
    // The connection is made after the flag is set, and join waits until run_pipe_server returns.
    vp::PipeClient::connect(settings_.name, 100ms, &code);
    thread_.join();
  }
  const std::string& path() const { return settings_.name; }

 private:
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("veltra-bench-" + std::to_string(::getpid()));
  vs::CoreHostOptions options_;
  vs::CoreState core_{options_};
  vs::PipeServerSettings settings_;
  std::atomic<bool> shutdown_{false};
  std::thread thread_;
};

// Accepts, reads up to the line feed, answers, closes: the least a server can do.
class BareServer {
 public:
  BareServer() : path_(socketPath("veltra-bench-bare")) {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path rather than overrunning it.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      char buffer[4096];
      while (!stop_.load()) {
        int fd = ::accept(listener_, nullptr, nullptr);
        // A failed accept goes back to the loop head, where stop_ is checked again.
        if (fd < 0) continue;
        std::string got;
        ssize_t n;
        // Reads until a line feed has arrived or the peer closes or errors. The request's content
        // is never checked.
        while (got.find('\n') == std::string::npos && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
          got.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  ~BareServer() {
    stop_.store(true);
    unsigned long code = 0;
    // Wakes the accept blocked in the loop so that it sees stop_ and ends. The join comes before
    // closing listener_, so the socket is not closed under a running accept.
    vp::PipeClient::connect(path_, 100ms, &code);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_BareSocket(benchmark::State& state) {
  BareServer bare;
  for (auto _ : state) {
    // One failed round trip ends the whole run with an error instead of timing a partial loop.
    if (!oneRoundTrip(bare.path())) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}

void BM_ServicePing(benchmark::State& state) {
  ServiceServer service;
  for (auto _ : state) {
    if (!oneRoundTrip(service.path())) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}

// One bare and one service round trip per iteration, each timed; the counters are the mean
// nanoseconds of each and their ratio.
void BM_InTurns(benchmark::State& state) {
  BareServer bare;
  ServiceServer service;
  using Clock = std::chrono::steady_clock;
  // Each server's time is summed on its own clock. The framework's own timer covers both trips
  // together.
  Clock::duration bareTotal{};
  Clock::duration serviceTotal{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool a = oneRoundTrip(bare.path());
    const auto t1 = Clock::now();
    const bool b = oneRoundTrip(service.path());
    const auto t2 = Clock::now();
    // Failure is checked only after both trips, so each iteration still makes one trip to each
    // server.
    if (!a || !b) {
      state.SkipWithError("round trip failed");
      return;
    }
    bareTotal += t1 - t0;
    serviceTotal += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double bareNs = std::chrono::duration<double, std::nano>(bareTotal).count() / n;
  const double serviceNs = std::chrono::duration<double, std::nano>(serviceTotal).count() / n;
  state.counters["bare_ns"] = bareNs;
  state.counters["service_ns"] = serviceNs;
  // The check guards against division by zero. For example, bare 20000 ns and service 23000 ns
  // give a ratio of 1.15.
  state.counters["ratio"] = bareNs > 0 ? serviceNs / bareNs : 0;
}

// Medians of several runs each: the machine this runs on is often shared.
BENCHMARK(BM_BareSocket)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServicePing)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_InTurns)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With aggregates only, each repetition set reports mean, median, stddev and similar rows,
      // and only the median is kept.
      if (run.aggregate_name != "median") continue;
      // Keyed by the bare function name, such as "BM_BareSocket" without the "/min_time:…"
      // suffixes, so the lookups in main match.
      times[run.run_name.function_name] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) {
        // Counter keys look like "BM_InTurns.ratio".
        counters[run.run_name.function_name + "." + name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto bare = reporter.times.find("BM_BareSocket");
  auto ping = reporter.times.find("BM_ServicePing");
  // A line is printed only if both benchmarks ran, so with --benchmark_filter=BM_InTurns only the
  // in-turns lines appear.
  if (bare != reporter.times.end() && ping != reporter.times.end() && bare->second > 0) {
    std::printf("on their own: bare socket %.0f ns, service ping %.0f ns, ratio %.2f (medians)\n",
                bare->second, ping->second, ping->second / bare->second);
  }
  auto ratio = reporter.counters.find("BM_InTurns.ratio");
  if (ratio != reporter.counters.end()) {
    std::printf("in turns: bare socket %.0f ns, service ping %.0f ns\n",
                reporter.counters["BM_InTurns.bare_ns"], reporter.counters["BM_InTurns.service_ns"]);
    std::printf("ping round trip / bare socket round trip = %.2f (goal: at most 1.2)\n", ratio->second);
  }
  return 0;
}
