// One start-to-ready-and-stop cycle of the stand-in core through the in-process runner,
// reported beside the readiness wait alone, so the runner's own share can be read off.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "channel/clash_ffi.h"
#include "channel/clash_ffi_runner.h"
#include "veltra/test/ports.h"

namespace {

using veltra::ClashFfiRunner;
using veltra::VodedovavFfi;

// Builds a handle with loadFrom on the one path the build passes. The runner is given this
// function, and each benchmark also calls it once more for the handle whose shutdown is passed to
// stop.
VodedovavFfi bind() { return VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, "libclash_ffi.so"); }

// One GET /version over a fresh connection, as the readiness probe does.
bool versionAnswers(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  // A refused or slow connection counts as not ready. The 200 ms bound keeps each attempt short so
  // the wait loop keeps polling.
  if (!socket.waitForConnected(200)) {
    return false;
  }
  socket.write("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  QByteArray answer;
  while (socket.waitForReadyRead(500)) {
    answer += socket.readAll();
    // Only the status line matters, so reading stops at the first CRLF instead of waiting for the
    // close or the 500 ms timeout.
    if (answer.contains("\r\n")) {
      break;
    }
  }
  return answer.startsWith("HTTP/1.1 200");
}

void waitReady(quint16 port) {
  // Between attempts, processEvents lets events posted to this thread run while the core comes up.
  while (!versionAnswers(port)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
}

void BM_StartReadyStopCycle(benchmark::State& state) {
  QTemporaryDir work;
  QDir(work.path()).mkpath("log");
  // The port is written into the config as external-controller, which is the address
  // versionAnswers probes.
  const quint16 port = veltra::test::freeLoopbackPort();
  const std::string config =
      nlohmann::ordered_json{{"external-controller", "127.0.0.1:" + std::to_string(port)}}.dump();
  ClashFfiRunner runner(&bind);
  auto ffi = bind();
  // Sums the seconds from start to the first 200. The kAvgIterations counter divides this sum by
  // the iterations: for example, 20 iterations summing 1.0 s report 0.05 s.
  double readyTotal = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    auto run = runner.start(QString::fromStdString(config), work.path(), work.path() + "/log/clash.log");
    waitReady(port);
    readyTotal += static_cast<double>(clock.nsecsElapsed()) / 1e9;
    bool stopped = false;
    auto stop = [&]() -> QCoro::Task<> {
      co_await runner.stop([&] { return ffi.shutdown(); });
      stopped = true;
    };
    auto task = stop();
    // An iteration ends only when both the stop coroutine has finished and the run reports done,
    // so the next start begins with the previous core gone.
    while (!stopped || !run->isDone()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
  }
  state.counters["ready_wait_s"] = benchmark::Counter(readyTotal, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartReadyStopCycle)->Unit(benchmark::kMillisecond)->Iterations(20);

// The readiness wait alone: the same probes against a core that is already serving.
void BM_ReadinessProbeOfRunningCore(benchmark::State& state) {
  QTemporaryDir work;
  QDir(work.path()).mkpath("log");
  const quint16 port = veltra::test::freeLoopbackPort();
  const std::string config =
      nlohmann::ordered_json{{"external-controller", "127.0.0.1:" + std::to_string(port)}}.dump();
  ClashFfiRunner runner(&bind);
  auto run = runner.start(QString::fromStdString(config), work.path(), work.path() + "/log/clash.log");
  waitReady(port);
  // The core is already serving, so each iteration times the probe alone. This is the share to set
  // against the cycle's ready wait.
  for (auto _ : state) {
    waitReady(port);
  }
  auto ffi = bind();
  bool stopped = false;
  auto stop = [&]() -> QCoro::Task<> {
    co_await runner.stop([&] { return ffi.shutdown(); });
    stopped = true;
  };
  auto task = stop();
  while (!stopped) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
}
BENCHMARK(BM_ReadinessProbeOfRunningCore)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // QCoreApplication is built first because the sockets and processEvents calls in the benchmarks
  // need it.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
