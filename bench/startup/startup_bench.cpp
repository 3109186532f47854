// Start to first frame and resident memory after start-up: the real application through the Linux
// runner (against the local backend, as scripts/run.sh runs it) and two bare QWidget windows, each
// a fresh process on an Xvfb display of this program's own, same Qt and same environment, measured
// alike and alternating round by round:
//   first frame: from the spawn until a grab of the process's own window (found by _NET_WM_PID)
//     shows its first frame: the main page (dark sidebar, light title bar and page) for the
//     application, the window's green for the bare ones; polled every 2 ms;
//   after start-up: VmRSS of the process 3 s after that first frame (the application has signed in
//     as a guest and loaded its nodes by then).
// The bare window comes three times: plain (Qt Widgets only); linked against the libraries the
// application library loads (QtNetwork, QtWebSockets, QtSvg, QCoro, libssl and libcrypto; the last
// two the application loads only once its network opens, after the first frame), never using
// them, so what loading them costs is in that baseline as in the application; and linked
// drawing one line of text, so the font set-up (fontconfig, a font engine) is in it too.
// The application starts with a fresh saved state each round (a first start: guest sign-in) in a
// runtime folder kept across rounds (its rule-set copies stay from the first).
// Each round is printed; the counters are medians over the rounds, the ratios are the medians'.
//   goals: against the window with text, time ratio <= 1.3 and memory ratio <= 1.5 (the other
//   baselines' ratios beside them)
//
// Idle in the tray: the application started in the background with auto-connect on, connected
// through the stand-in core with no traffic, against the linked bare window, both idle over the
// same 60 s: CPU time of all their threads (schedstat) and wake-ups (context switches) per second.
//   goal: CPU ratio <= 1.05
//
//   startup_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltra/test/child_process.h"
#include "veltra/test/local_backend_origins.h"
#include "window_shot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_display;

pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& env, const fs::path& output,
            const fs::path& folder = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return veltra::test::spawnProcess(argv, env, {output.string(), true}, folder.string());
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Start {
  double firstFrameMs = -1;
  double residentMiB = 0;
};

// From the spawn to the first grab of the process's window that shows its first frame.
Start Measure(const std::function<pid_t()>& spawn, const std::function<bool(const QImage&)>& drawn) {
  Start result;
  const auto begin = Clock::now();
  pid_t pid = spawn();
  if (pid <= 0) return result;
  const auto deadline = begin + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return result;
    auto window = veltra::window_shot::findShownWindow(g_display.c_str(), pid);
    if (window.id != 0 && drawn(veltra::window_shot::grab(window))) {
      result.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  result.residentMiB = ResidentMiB(pid);
  Stop(pid);
  return result;
}

class LocalRun {
 public:
  LocalRun() {
    std::string pattern = (fs::temp_directory_path() / "veltra-startup-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    fs::copy_file(VELTRA_BENCH_RUNNER, folder_ / "veltra");
    fs::create_directory_symlink(fs::path(VELTRA_BENCH_RUNNER).parent_path() / "data", folder_ / "data");
    // The application looks for the core library beside the program.
    fs::copy_file(VELTRA_BENCH_STANDIN_CORE, folder_ / "libclash_ffi.so");
    backend_ = Spawn(VELTRA_BENCH_LOCAL_BACKEND,
                     {"--http-port", "0", "--https-port", "0", "--tls-dir", (folder_ / "tls").string()}, {},
                     folder_ / "backend.out");
    veltra::test::LocalBackendOrigins origins;
    for (int i = 0; i < 200 && !origins.complete(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      origins = veltra::test::readLocalBackendOrigins((folder_ / "backend.out").string());
    }
    ca_ = origins.ca;
    std::ofstream(folder_ / "veltra_settings.json") << veltra::test::clientSettingsFor(origins);
    ok_ = origins.complete();
  }
  ~LocalRun() {
    Stop(backend_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  bool ok() const { return ok_; }
  // The last start's log goes before the clock starts: removing it is not the start's work.
  void PrepareClient() { fs::remove_all(folder_ / "log"); }
  // A fresh saved state each start, as on a first start.
  pid_t SpawnClient(int round) {
    fs::path prefs = folder_ / ("prefs-" + std::to_string(round));
    return Spawn((folder_ / "veltra").string(), {},
                 {{"DISPLAY", g_display},
                  {"QT_QPA_PLATFORM", "xcb"},
                  {"VELTRA_PREFS_DIR", prefs.string()},
                  {"VELTRA_EXTRA_CA_FILE", ca_},
                  {"HOME", folder_.string()}},
                 folder_ / "client.out", folder_);
  }
  // A saved state that starts hidden in the tray and connects once the node list is in.
  pid_t SpawnConnected(int round) {
    fs::path prefs = folder_ / ("prefs-idle-" + std::to_string(round));
    fs::create_directories(prefs);
    std::ofstream(prefs / "preferences.json") << R"({"app_data": {"autoConnect": true, "background": true}})"
                                              << "\n";
    fs::remove_all(folder_ / "log");
    return Spawn((folder_ / "veltra").string(), {},
                 {{"DISPLAY", g_display},
                  {"QT_QPA_PLATFORM", "xcb"},
                  {"VELTRA_PREFS_DIR", prefs.string()},
                  {"VELTRA_EXTRA_CA_FILE", ca_},
                  {"HOME", folder_.string()}},
                 folder_ / "client.out", folder_);
  }
  fs::path appLog() const { return folder_ / "log" / "app.log"; }

 private:
  fs::path folder_;
  pid_t backend_ = -1;
  std::string ca_;
  bool ok_ = false;
};

bool BareWindowDrawn(const QImage& image) {
  return image.size() == QSize(500, 700) && (image.pixel(250, 350) & 0xFFFFFF) == 0x25CE64;
}

// The window with text: its green and, in the top left band, the text's dark pixels.
bool TextWindowDrawn(const QImage& image) {
  if (!BareWindowDrawn(image)) return false;
  for (int y = 10; y < 50; ++y) {
    for (int x = 10; x < 250; ++x) {
      if (qGreen(image.pixel(x, y)) < 0x60) return true;
    }
  }
  return false;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

pid_t SpawnBare(const char* program) {
  return Spawn(program, {}, {{"DISPLAY", g_display}, {"QT_QPA_PLATFORM", "xcb"}}, "/dev/null");
}

void BM_MainPageAgainstBareWindows(benchmark::State& state) {
  LocalRun run;
  if (!run.ok()) {
    state.SkipWithError("the local backend did not start");
    return;
  }
  std::vector<double> bareMs, linkedMs, textMs, mainMs, bareMiB, linkedMiB, textMiB, mainMiB;
  int rounds = 0;
  for (auto _ : state) {
    // The four alternate, so a slower moment of a shared machine falls on each.
    Start bare = Measure([] { return SpawnBare(VELTRA_BENCH_BARE_WINDOW); }, BareWindowDrawn);
    Start linked = Measure([] { return SpawnBare(VELTRA_BENCH_BARE_WINDOW_LINKED); }, BareWindowDrawn);
    Start text = Measure([] { return SpawnBare(VELTRA_BENCH_BARE_WINDOW_TEXT); }, TextWindowDrawn);
    run.PrepareClient();
    Start main = Measure([&] { return run.SpawnClient(rounds); }, veltra::window_shot::showsMainPage);
    if (bare.firstFrameMs < 0 || linked.firstFrameMs < 0 || text.firstFrameMs < 0 || main.firstFrameMs < 0) {
      state.SkipWithError("a window never showed its first frame");
      return;
    }
    state.SetIterationTime(main.firstFrameMs / 1000.0);
    std::fprintf(
        stderr,
        "round %d: bare %.1f ms %.1f MiB, bare linked %.1f ms %.1f MiB, bare with text %.1f ms %.1f MiB, "
        "main page %.1f ms %.1f MiB\n",
        rounds + 1, bare.firstFrameMs, bare.residentMiB, linked.firstFrameMs, linked.residentMiB,
        text.firstFrameMs, text.residentMiB, main.firstFrameMs, main.residentMiB);
    bareMs.push_back(bare.firstFrameMs);
    linkedMs.push_back(linked.firstFrameMs);
    textMs.push_back(text.firstFrameMs);
    mainMs.push_back(main.firstFrameMs);
    bareMiB.push_back(bare.residentMiB);
    linkedMiB.push_back(linked.residentMiB);
    textMiB.push_back(text.residentMiB);
    mainMiB.push_back(main.residentMiB);
    ++rounds;
  }
  state.counters["bare_ms"] = Median(bareMs);
  state.counters["linked_ms"] = Median(linkedMs);
  state.counters["text_ms"] = Median(textMs);
  state.counters["main_ms"] = Median(mainMs);
  state.counters["time_ratio_text"] = Median(mainMs) / Median(textMs);
  state.counters["time_ratio_linked"] = Median(mainMs) / Median(linkedMs);
  state.counters["time_ratio_bare"] = Median(mainMs) / Median(bareMs);
  state.counters["bare_rss_MiB"] = Median(bareMiB);
  state.counters["linked_rss_MiB"] = Median(linkedMiB);
  state.counters["text_rss_MiB"] = Median(textMiB);
  state.counters["main_rss_MiB"] = Median(mainMiB);
  state.counters["rss_ratio_text"] = Median(mainMiB) / Median(textMiB);
  state.counters["rss_ratio_linked"] = Median(mainMiB) / Median(linkedMiB);
  state.counters["rss_ratio_bare"] = Median(mainMiB) / Median(bareMiB);
}
BENCHMARK(BM_MainPageAgainstBareWindows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// CPU time (ns) and context switches of every thread the process has now.
struct Activity {
  double cpuNs = 0;
  double switches = 0;
  std::map<std::string, double> switchesByThread;  // "<tid> <name>"
};

Activity ActivityOf(pid_t pid) {
  Activity total;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double runNs = 0;
    if (schedstat >> runNs) total.cpuNs += runNs;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (task.path().filename() == std::to_string(pid)) name += " (main thread)";
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        const double switches = std::stod(line.substr(line.find(':') + 1));
        total.switches += switches;
        total.switchesByThread[task.path().filename().string() + " " + name] += switches;
      }
    }
  }
  return total;
}

// The threads that woke most between the two readings, for finding what keeps a process awake.
void PrintBusiestThreads(const Activity& before, const Activity& after, double seconds) {
  std::vector<std::pair<double, std::string>> rates;
  for (const auto& [thread, switches] : after.switchesByThread) {
    const auto it = before.switchesByThread.find(thread);
    rates.emplace_back((switches - (it == before.switchesByThread.end() ? 0 : it->second)) / seconds, thread);
  }
  std::sort(rates.rbegin(), rates.rend());
  for (size_t i = 0; i < rates.size() && i < 5 && rates[i].first > 0; ++i) {
    std::fprintf(stderr, "  thread %s: %.2f wake-ups/s\n", rates[i].second.c_str(), rates[i].first);
  }
}

bool FileHolds(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str().find(text) != std::string::npos;
}

void BM_IdleConnectedInTray(benchmark::State& state) {
  LocalRun run;
  if (!run.ok()) {
    state.SkipWithError("the local backend did not start");
    return;
  }
  constexpr auto kWindow = std::chrono::seconds(60);
  int rounds = 0;
  std::vector<double> appCpuMs, idleCpuMs, appWakeups, idleWakeups;
  for (auto _ : state) {
    pid_t idle = SpawnBare(VELTRA_BENCH_BARE_WINDOW_LINKED);
    pid_t app = run.SpawnConnected(rounds);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && !FileHolds(run.appLog(), "VPN started successfully")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!FileHolds(run.appLog(), "VPN started successfully")) {
      Stop(app);
      Stop(idle);
      state.SkipWithError("the application did not connect");
      return;
    }
    // Past the connect's own work (first traffic report, latency probes).
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const Activity appBefore = ActivityOf(app), idleBefore = ActivityOf(idle);
    const auto begin = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const Activity appAfter = ActivityOf(app), idleAfter = ActivityOf(idle);
    PrintBusiestThreads(appBefore, appAfter, std::chrono::duration<double>(Clock::now() - begin).count());
    Stop(app);
    Stop(idle);
    state.SetIterationTime(seconds);
    appCpuMs.push_back((appAfter.cpuNs - appBefore.cpuNs) / 1e6);
    idleCpuMs.push_back((idleAfter.cpuNs - idleBefore.cpuNs) / 1e6);
    appWakeups.push_back((appAfter.switches - appBefore.switches) / seconds);
    idleWakeups.push_back((idleAfter.switches - idleBefore.switches) / seconds);
    std::fprintf(
        stderr,
        "round %d over %.1f s: app %.2f ms CPU %.2f wake-ups/s, idle window %.2f ms CPU %.2f wake-ups/s\n",
        rounds + 1, seconds, appCpuMs.back(), appWakeups.back(), idleCpuMs.back(), idleWakeups.back());
    ++rounds;
  }
  state.counters["app_cpu_ms"] = Median(appCpuMs);
  state.counters["idle_cpu_ms"] = Median(idleCpuMs);
  // An idle window may use no CPU at all over the window: the ratio is then infinite.
  state.counters["cpu_ratio"] =
      Median(idleCpuMs) > 0 ? Median(appCpuMs) / Median(idleCpuMs) : std::numeric_limits<double>::infinity();
  state.counters["app_cpu_percent"] =
      Median(appCpuMs) / (std::chrono::duration<double, std::milli>(kWindow).count()) * 100;
  state.counters["app_wakeups_per_s"] = Median(appWakeups);
  state.counters["idle_wakeups_per_s"] = Median(idleWakeups);
}
BENCHMARK(BM_IdleConnectedInTray)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // A display of our own: nothing else draws on it.
  // (snprintf: GCC 12 at -O3 warns falsely about "literal" + std::string.)
  int number = 300 + static_cast<int>(::getpid() % 300);
  char socket[64];
  auto socketOf = [&socket](int n) {
    std::snprintf(socket, sizeof(socket), "/tmp/.X11-unix/X%d", n);
    return fs::path(socket);
  };
  while (fs::exists(socketOf(number))) ++number;
  char name[32];
  std::snprintf(name, sizeof(name), ":%d", number);
  g_display = name;
  pid_t xvfb = Spawn(VELTRA_BENCH_XVFB, {g_display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                     "/dev/null");
  for (int i = 0; i < 100 && !fs::exists(socketOf(number)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  qputenv("DISPLAY", QByteArray::fromStdString(g_display));
  qputenv("QT_QPA_PLATFORM", "xcb");
  int code = 0;
  {
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  Stop(xvfb);
  return code;
}
