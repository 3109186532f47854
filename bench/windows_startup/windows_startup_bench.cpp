// Start to first frame of the Windows program under Wine: veltra.exe with the real application
// (its install folder as the MinGW build lays it out, against the local backend on loopback) and a
// bare Qt Widgets window built with the same Qt, each a fresh Wine process on an Xvfb display and a
// Wine prefix of this program's own, alternating round by round:
//   first frame: from the spawn until a grab of the process's own window (found by _NET_WM_PID)
//     shows it: the main page for the program, the window's green for the bare one; polled every
//     2 ms. The program starts with a fresh saved state each round (a first start).
// Each round is printed; the counters are medians over the rounds, the ratio is the medians'.
//   windows_startup_bench [--benchmark_...]   goal: time ratio <= 1.5
// Needs the MinGW build configured with VELTRA_WITH_QT and VELTRA_BUILD_BENCH (VELTRA_BENCH_WINDOWS_BUILD).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "veltra/test/child_process.h"
#include "veltra/test/local_backend_origins.h"
#include "veltra/test/wine_path.h"
#include "window_shot.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using veltra::test::kWine64;
using veltra::test::wineWindowsPath;

std::string g_display;
fs::path g_prefix;

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& output) {
  return veltra::test::spawnProcess(argv, env, {output.string()});
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

int Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_t pid = Spawn(argv, env, "/dev/null");
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> WineEnvironment() {
  return {{"WINEPREFIX", g_prefix.string()},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"DISPLAY", g_display}};
}

// From the spawn to the first grab of the process's window that shows its first frame.
double FirstFrameMs(const std::function<pid_t()>& spawn, const std::function<bool(const QImage&)>& drawn) {
  const auto begin = Clock::now();
  pid_t pid = spawn();
  if (pid <= 0) return -1;
  double ms = -1;
  while (Clock::now() < begin + std::chrono::seconds(90)) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    auto window = veltra::window_shot::findShownWindow(g_display.c_str(), pid);
    if (window.id != 0 && drawn(veltra::window_shot::grab(window))) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Stop(pid);
  Run({"/usr/bin/wineserver", "-w"}, WineEnvironment());
  return ms;
}

// The install folder (hard links to the built one) with the bare window beside the program, so both
// load the same Qt, and the local backend it is pointed at.
class WindowsRun {
 public:
  WindowsRun() {
    std::string pattern = (fs::temp_directory_path() / "veltra-windows-startup-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    install_ = folder_ / "Veltra";
    std::error_code error;
    fs::copy(VELTRA_BENCH_WINDOWS_LAYOUT, install_,
             fs::copy_options::recursive | fs::copy_options::create_hard_links, error);
    fs::copy_file(VELTRA_BENCH_WINDOWS_BARE, install_ / "bare_window.exe", error);
    backend_ = Spawn({VELTRA_BENCH_LOCAL_BACKEND, "--http-port", "0", "--https-port", "0", "--tls-dir",
                      (folder_ / "tls").string()},
                     {}, folder_ / "backend.out");
    veltra::test::LocalBackendOrigins origins;
    for (int i = 0; i < 200 && !origins.complete(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      origins = veltra::test::readLocalBackendOrigins((folder_ / "backend.out").string());
    }
    ca_ = origins.ca;
    std::ofstream(install_ / "veltra_settings.json") << veltra::test::clientSettingsFor(origins);
    ok_ = !error && fs::exists(install_ / "veltra.exe") && fs::exists(install_ / "bare_window.exe") &&
          origins.complete();
  }
  ~WindowsRun() {
    Stop(backend_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  bool ok() const { return ok_; }
  pid_t SpawnProgram(int round) {
    fs::remove_all(install_ / "log");
    std::map<std::string, std::string> env = WineEnvironment();
    env["VELTRA_PREFS_DIR"] = wineWindowsPath(folder_ / ("prefs-" + std::to_string(round)));
    env["VELTRA_EXTRA_CA_FILE"] = wineWindowsPath(ca_);
    return Spawn({kWine64, wineWindowsPath(install_ / "veltra.exe")}, env, folder_ / "program.out");
  }
  pid_t SpawnBare() {
    return Spawn({kWine64, wineWindowsPath(install_ / "bare_window.exe")}, WineEnvironment(), "/dev/null");
  }

 private:
  fs::path folder_;
  fs::path install_;
  pid_t backend_ = -1;
  std::string ca_;
  bool ok_ = false;
};

bool BareWindowDrawn(const QImage& image) {
  return image.size() == QSize(500, 700) && (image.pixel(250, 350) & 0xFFFFFF) == 0x25CE64;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_WindowsProgramAgainstBareWindow(benchmark::State& state) {
  WindowsRun run;
  if (!run.ok()) {
    state.SkipWithError("the install folder, the bare window or the local backend is missing");
    return;
  }
  std::vector<double> bareMs, mainMs;
  int rounds = 0;
  for (auto _ : state) {
    // The two alternate, so a slower moment of a shared machine falls on both.
    const double bare = FirstFrameMs([&] { return run.SpawnBare(); }, BareWindowDrawn);
    const double main =
        FirstFrameMs([&] { return run.SpawnProgram(rounds); }, veltra::window_shot::showsMainPage);
    if (bare < 0 || main < 0) {
      state.SkipWithError("a window never showed its first frame");
      return;
    }
    state.SetIterationTime(main / 1000.0);
    std::fprintf(stderr, "round %d: bare window %.1f ms, veltra.exe %.1f ms\n", rounds + 1, bare, main);
    bareMs.push_back(bare);
    mainMs.push_back(main);
    ++rounds;
  }
  state.counters["bare_ms"] = Median(bareMs);
  state.counters["main_ms"] = Median(mainMs);
  state.counters["time_ratio"] = Median(mainMs) / Median(bareMs);
}
BENCHMARK(BM_WindowsProgramAgainstBareWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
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
  pid_t xvfb = Spawn({VELTRA_BENCH_XVFB, g_display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                     "/dev/null");
  for (int i = 0; i < 100 && !fs::exists(socketOf(number)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A prefix of its own, booted once before the rounds (its first boot is not part of a start).
  std::string pattern = (fs::temp_directory_path() / "veltra-windows-startup-prefix-XXXXXX").string();
  g_prefix = ::mkdtemp(pattern.data());
  Run({"/usr/bin/wineboot", "-i"}, WineEnvironment());
  Run({"/usr/bin/wineserver", "-w"}, WineEnvironment());
  qputenv("DISPLAY", QByteArray::fromStdString(g_display));
  qputenv("QT_QPA_PLATFORM", "xcb");
  {
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  Run({"/usr/bin/wineserver", "-k"}, WineEnvironment());
  std::error_code ignored;
  fs::remove_all(g_prefix, ignored);
  Stop(xvfb);
  return 0;
}
