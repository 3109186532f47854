// CPU time of the traffic monitor while a connected core sends one /traffic frame a second,
// against the same process idle with the same core running: each window is measured with the
// process CPU clock (all threads, the in-process core included) and with the main thread's
// own clock (where the monitor runs). Beside them, a bare client of the same feed: a
// QWebSocket whose every frame is parsed as JSON and nothing more, the least any monitor of the
// feed costs. Windows are VELTRA_TRAFFIC_BENCH_SECONDS long (default 10) and scaled to one
// minute; the ratios do not depend on the scaling.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "channel/clash_ffi.h"
#include "channel/clash_ffi_runner.h"
#include "common/preference_store.h"
#include "services/traffic_monitor_service.h"
#include "veltra/test/ports.h"

namespace {

using namespace std::chrono_literals;
using veltra::ClashFfiRunner;
using veltra::VodedovavFfi;

VodedovavFfi bind() { return VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, "libclash_ffi.so"); }

double cpuMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sleeps in the event loop, as an idle application does.
void runEventsFor(std::chrono::milliseconds window) {
  QEventLoop loop;
  QTimer::singleShot(window, &loop, &QEventLoop::quit);
  loop.exec();
}

class Endpoint : public veltra::CoreControllerEndpoint {
 public:
  explicit Endpoint(quint16 port) : port_(port) {}
  QUrl controllerBaseUri() const override { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }
  QMap<QString, QString> controllerHeaders() const override { return {}; }

 private:
  quint16 port_;
};

// Times the main thread went to sleep and was woken (its voluntary context switches).
long wakeUps() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  }
  return 0;
}

struct Window {
  double processMs = 0;
  double threadMs = 0;
  long wakeUps = 0;
};

Window measure(std::chrono::milliseconds window) {
  const double p0 = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
  const double t0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
  const long w0 = wakeUps();
  runEventsFor(window);
  return {cpuMs(CLOCK_PROCESS_CPUTIME_ID) - p0, cpuMs(CLOCK_THREAD_CPUTIME_ID) - t0, wakeUps() - w0};
}

void BM_TrafficMonitorCpuPerMinute(benchmark::State& state) {
  const char* env = std::getenv("VELTRA_TRAFFIC_BENCH_SECONDS");
  const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;
  const std::chrono::milliseconds window(seconds * 1000);
  const double toMinute = 60.0 / seconds;

  QTemporaryDir work;
  QDir(work.path()).mkpath("log");
  veltra::PreferenceStore prefs(work.path() + "/prefs");
  prefs.open();
  const quint16 port = veltra::test::freeLoopbackPort();
  const nlohmann::json config = {
      {"mixed-port", veltra::test::freeLoopbackPort()},
      {"external-controller", "127.0.0.1:" + std::to_string(port)},
      {"x-standin", {{"traffic", {{"up", 250000}, {"down", 1200000}}}, {"traffic_interval_ms", 1000}}}};
  ClashFfiRunner runner(&bind);
  auto run = runner.start(QString::fromStdString(config.dump()), work.path(), work.path() + "/log/clash.log");
  runEventsFor(1000ms);  // the core comes up

  Window idle;
  Window bare;
  Window monitored;
  int samples = 0;
  int bareFrames = 0;
  for (auto _ : state) {
    idle = measure(window);

    {
      QWebSocket socket;
      socket.setProxy(QNetworkProxy::NoProxy);
      QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        nlohmann::json frame = nlohmann::json::parse(text.toStdString());
        benchmark::DoNotOptimize(frame);
        ++bareFrames;
      });
      socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/traffic").arg(port)));
      runEventsFor(500ms);
      bareFrames = 0;
      bare = measure(window);
      socket.close();
      runEventsFor(100ms);
    }

    veltra::TrafficMonitorService::Deps deps;
    deps.controller = std::make_shared<Endpoint>(port);
    deps.preferences = &prefs;
    veltra::TrafficMonitorService monitor(std::move(deps));
    monitor.onInit();
    QObject::connect(&monitor, &veltra::TrafficMonitorService::trafficChanged,
                     [&](const veltra::Traffic&) { ++samples; });
    auto opening = monitor.startTrafficMonitoring();
    monitor.startTrafficReport();
    runEventsFor(500ms);
    samples = 0;
    monitored = measure(window);
    monitor.stopTrafficReport();
    monitor.stopTrafficMonitoring();
    state.SetIterationTime(static_cast<double>(seconds));
  }
  auto ffi = bind();
  auto stop = runner.stop([&] { return ffi.shutdown(); });
  runEventsFor(500ms);

  state.counters["frames_in_window"] = samples;
  state.counters["bare_frames_in_window"] = bareFrames;
  state.counters["idle_process_cpu_ms_per_min"] = idle.processMs * toMinute;
  state.counters["monitored_process_cpu_ms_per_min"] = monitored.processMs * toMinute;
  // Whole process, the stand-in core's serving of the feed included.
  state.counters["process_ratio"] = idle.processMs > 0 ? monitored.processMs / idle.processMs : 0;
  // The monitor's own work (its main thread's extra CPU) added to the idle process.
  const double monitorMs = monitored.threadMs - idle.threadMs;
  state.counters["monitor_ratio"] = idle.processMs > 0 ? (idle.processMs + monitorMs) / idle.processMs : 0;
  // The same for the bare client: what no monitor of the feed can go below.
  const double bareMs = bare.threadMs - idle.threadMs;
  state.counters["bare_ratio"] = idle.processMs > 0 ? (idle.processMs + bareMs) / idle.processMs : 0;
  state.counters["bare_main_thread_cpu_ms_per_min"] = bare.threadMs * toMinute;
  state.counters["idle_main_thread_cpu_ms_per_min"] = idle.threadMs * toMinute;
  state.counters["idle_main_thread_wakeups_per_min"] = static_cast<double>(idle.wakeUps) * toMinute;
  state.counters["bare_main_thread_wakeups_per_min"] = static_cast<double>(bare.wakeUps) * toMinute;
  state.counters["monitored_main_thread_wakeups_per_min"] = static_cast<double>(monitored.wakeUps) * toMinute;
  state.counters["monitored_main_thread_cpu_ms_per_min"] = monitored.threadMs * toMinute;
}

BENCHMARK(BM_TrafficMonitorCpuPerMinute)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
