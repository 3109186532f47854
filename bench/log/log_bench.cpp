// The cost of one log line on the caller's thread, beside a bare write(2) of a line of the same
// length to a file in the same folder, in one run. Three kinds of line: plain text, an address
// without a secret, and an address with a token in its query.
//   burst: 200 lines, then a flush outside the clock (what a caller pays while the writer keeps up)
//   sustained: line after line, so the bounded queue makes the caller wait for the writer when
//              it falls behind (what a flood of lines costs in the end)
//   redact: the masking alone, as the writer runs it on each line
// Prints each ratio to the bare write from the medians of the repetitions (goal: at most 3).

#include "common/app_logger.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace {

using veltra::AppLogger;
using veltra::AppLogLevel;
using veltra::LogModule;

QTemporaryDir& folder() {
  static QTemporaryDir dir;
  return dir;
}

const QString& lineOf(int kind) {
  static const QString lines[] = {
      QStringLiteral("status changed to connected: node 1042 (Frankfurt 3), tun mode, 35 ms since the start"),
      QStringLiteral("GET https://api.veltra.example/v1/user/info?lang=en&page=2 answered 200 in 35 ms"),
      QStringLiteral(
          "GET https://api.veltra.example/v1/user/info?token=a8F3kQ9zL2mX7vB1&page=2 answered 200"),
  };
  return lines[kind];
}

const char* kindName(int kind) {
  static const char* const names[] = {"plain", "address", "token"};
  return names[kind];
}

void BM_BareWrite(benchmark::State& state) {
  const std::string path = QDir(folder().path()).filePath(QStringLiteral("bare.log")).toStdString();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The line as the log writes it: stamp, level, module and text.
  const std::string line = "[2026-08-14T10:25:00.123] INFO [HTTP] " + lineOf(0).toStdString() + "\n";
  for (auto _ : state) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    benchmark::DoNotOptimize(n);
  }
  ::close(fd);
  ::unlink(path.c_str());
}

void openLog() {
  AppLogger::resetForTesting();
  AppLogger::initAt(QDir(folder().path()).filePath(QStringLiteral("log")));
}

void closeLog() {
  AppLogger::flush();
  AppLogger::resetForTesting();
  QDir(QDir(folder().path()).filePath(QStringLiteral("log"))).removeRecursively();
}

constexpr int kBurst = 200;

void BM_LogBurst(benchmark::State& state) {
  const QString& line = lineOf(static_cast<int>(state.range(0)));
  state.SetLabel(kindName(static_cast<int>(state.range(0))));
  openLog();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) AppLogger::http(line);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    AppLogger::flush();
  }
  closeLog();
}

void BM_LogSustained(benchmark::State& state) {
  const QString& line = lineOf(static_cast<int>(state.range(0)));
  state.SetLabel(kindName(static_cast<int>(state.range(0))));
  openLog();
  for (auto _ : state) AppLogger::http(line);
  closeLog();
}

// The redaction alone, as the writer runs it on every line.
void BM_Redact(benchmark::State& state) {
  const QString& line = lineOf(static_cast<int>(state.range(0)));
  state.SetLabel(kindName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    QString out = AppLogger::redact(line);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_BareWrite)->MinTime(0.5);
BENCHMARK(BM_Redact)->DenseRange(0, 2)->MinTime(0.5);
BENCHMARK(BM_LogBurst)->DenseRange(0, 2)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_LogSustained)->DenseRange(0, 2)->MinTime(0.5);

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.push_back(repetitions.data());
  args.push_back(aggregates.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.times.find("BM_BareWrite/");
  if (bare != reporter.times.end() && bare->second > 0) {
    std::printf("bare write: %.0f ns per line\n", bare->second);
    for (const char* form : {"BM_LogBurst", "BM_LogSustained", "BM_Redact"}) {
      for (int kind = 0; kind < 3; ++kind) {
        const auto it = reporter.times.find(std::string(form) + "/" + std::to_string(kind));
        if (it == reporter.times.end()) continue;
        // A burst's time is that of all its lines.
        const double perLine = std::string(form) == "BM_LogBurst" ? it->second / kBurst : it->second;
        std::printf("%-12s %-8s %6.0f ns per line = %.2f x the bare write%s\n", form + 3, kindName(kind),
                    perLine, perLine / bare->second,
                    std::string(form) == "BM_Redact" ? "" : " (goal: at most 3)");
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
