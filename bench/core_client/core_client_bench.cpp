// Time from startVPN to connected on the in-process path, with a stand-in core that is ready
// at once and no service, beside the waits the client is told to make on the way (the pause
// after the stop, and the probe spacing for every probe that found the core not yet up).
// The same start with those waits set to zero shows the client's own cost.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "channel/clash_core_client.h"
#include "common/app_logger.h"
#include "common/runtime_paths.h"
#include "veltra/test/ports.h"
#include "veltra/test/qt_async.h"

namespace {

using namespace std::chrono_literals;
using veltra::ClashCoreClient;

void BM_StartVpnToConnected(benchmark::State& state) {
  const bool prescribedWaits = state.range(0) == 1;
  QTemporaryDir runtime;
  veltra::ClashCoreConst::resetForTesting();
  veltra::ClashCoreConst::setAppSupportPath(runtime.path());

  veltra::WindowsPipeRpcClient::Settings rpc = veltra::WindowsPipeRpcClient::defaultSettings();
  rpc.pipe.pipeName = runtime.filePath("no-service.sock").toStdString();
  veltra::WindowsServiceClient::setRpcForTesting(std::make_shared<const veltra::WindowsPipeRpcClient>(rpc));

  veltra::CoreClientDeps deps;
  deps.binder = [] { return veltra::VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, "libclash_ffi.so"); };
  if (!prescribedWaits) {
    deps.timings.preStartPause = 0ms;
    deps.timings.probeSpacing = 0ms;
  }
  const auto pause = deps.timings.preStartPause;
  const auto spacing = deps.timings.probeSpacing;
  ClashCoreClient::resetForTesting(deps);

  const quint16 port = veltra::test::freeLoopbackPort();
  const QString config = QString::fromStdString(nlohmann::ordered_json{
      {"external-controller", "127.0.0.1:" + std::to_string(port)},
      {"secret", "s"}}.dump());

  double totalMs = 0;
  double prescribedMs = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    const bool ok = veltra::test::runTask(ClashCoreClient::startVPN(config), 30s).result ==
                    veltra::CoreStartResult::ready;
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    if (std::getenv("CORE_CLIENT_BENCH_TRACE")) std::fprintf(stderr, "start %.1f ms\n", ms);
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("start failed");
      break;
    }
    // Probe intervals beyond the pause are the probes that found the core not yet up (the
    // waits are coarse timers, so they are counted to the nearest interval).
    const double beyond = ms - static_cast<double>(pause.count());
    const double failedProbes =
        spacing.count() > 0 ? std::max(0.0, std::round(beyond / static_cast<double>(spacing.count()))) : 0;
    totalMs += ms;
    prescribedMs += static_cast<double>(pause.count()) + failedProbes * static_cast<double>(spacing.count());
    ++runs;
    veltra::test::runTask(ClashCoreClient::stopVPN(), 30s);
    state.ResumeTiming();
  }
  if (runs > 0) {
    state.counters["start_ms"] = totalMs / static_cast<double>(runs);
    state.counters["prescribed_ms"] = prescribedMs / static_cast<double>(runs);
    state.counters["above_ms"] = (totalMs - prescribedMs) / static_cast<double>(runs);
  }
  veltra::WindowsServiceClient::setRpcForTesting(nullptr);
  veltra::ClashCoreConst::resetForTesting();
}

BENCHMARK(BM_StartVpnToConnected)
    ->Arg(1)
    ->ArgName("prescribed_waits")
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartVpnToConnected)
    ->Arg(0)
    ->ArgName("prescribed_waits")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
