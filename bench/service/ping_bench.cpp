// "ping" to the service over its Unix socket, one connection per request as clients do,
// printed as a ratio to a bare socket server that answers the same bytes.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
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

std::string socketPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "-" + std::to_string(::getpid()) + ".sock"))
      .string();
}

void roundTrip(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    unsigned long code = 0;
    auto client = vp::PipeClient::connect(path, 2000ms, &code);
    std::string line;
    if (!client.isOpen() || !client.writeAll(kRequest, 2s, &code) ||
        !client.readLine(&line, 2s, 1 << 20, &code) || line + "\n" != kAnswer) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}

void BM_ServicePing(benchmark::State& state) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("veltra-bench-" + std::to_string(::getpid()));
  vs::CoreHostOptions options;
  options.programDir = folder.string();
  options.workDir = (folder / "work").string();
  options.machineLockName = (folder / "core.lock").string();
  vs::CoreState core(options);
  vs::PipeServerSettings settings = vs::default_pipe_server_settings();
  settings.name = socketPath("veltra-bench-service");
  std::atomic<bool> shutdown{false};
  std::thread server([&] { vs::run_pipe_server(core, shutdown, settings); });
  unsigned long ignored = 0;
  while (!vp::PipeClient::connect(settings.name, 100ms, &ignored).isOpen()) {
    std::this_thread::sleep_for(10ms);
  }
  roundTrip(state, settings.name);
  shutdown.store(true);
  unsigned long code = 0;
  vp::PipeClient::connect(settings.name, 100ms, &code);
  server.join();
}

void BM_BareSocket(benchmark::State& state) {
  std::string path = socketPath("veltra-bench-bare");
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener, 4);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    char buffer[4096];
    while (!stop.load()) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::string got;
      ssize_t n;
      while (got.find('\n') == std::string::npos && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  roundTrip(state, path);
  stop.store(true);
  unsigned long code = 0;
  vp::PipeClient::connect(path, 100ms, &code);
  server.join();
  ::close(listener);
  ::unlink(path.c_str());
}

BENCHMARK(BM_BareSocket)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ServicePing)->UseRealTime()->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto bare = reporter.times.find("BM_BareSocket/min_time:1.000/real_time");
  auto ping = reporter.times.find("BM_ServicePing/min_time:1.000/real_time");
  if (bare != reporter.times.end() && ping != reporter.times.end() && bare->second > 0) {
    std::printf("ping round trip / bare socket round trip = %.2f (goal: at most 2.0)\n",
                ping->second / bare->second);
  }
  return 0;
}
