// Load and save of a saved-state document with 2,000 nodes, against a bare ordered_json parse
// and dump of the same text. Prints the ratio at the end (goal: at most 1.3). bench/scaling
// shows how it grows with the node list.

#include "common/preference_store.h"
#include "common/token_seal.h"
#include "model/app_data.h"
#include "veltra/test/scale_documents.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using veltra::AppData;
using veltra::Json;
using veltra::PreferenceStore;

std::string makeDocument(int nodes) {
  Json doc = Json::object();
  doc[PreferenceStore::kApiEndpointLastGood] = "https://api.example.net";
  doc[PreferenceStore::kAppData] = veltra::test::stateWithNodes(nodes).toJson();
  return doc.dump();
}

const std::string& documentText() {
  static const std::string text = makeDocument(2000);
  return text;
}

void BM_BareParseDump(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    Json doc = Json::parse(text);
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The store's reading of the document, the model reading, and the store's text around the
// sealed state text, as a save writes it.
void BM_StateLoadSave(benchmark::State& state) {
  const std::string& text = documentText();
  const veltra::TokenSealer& sealer = veltra::TokenSealer::platform();
  for (auto _ : state) {
    Json doc = PreferenceStore::parseDocument(text);
    AppData data = AppData::fromJson(doc.at(PreferenceStore::kAppData));
    veltra::tokenseal::openTokens(data, sealer);
    benchmark::DoNotOptimize(data);
    doc[PreferenceStore::kAppData] = nullptr;
    std::string out = PreferenceStore::serialize(
        doc, {{PreferenceStore::kAppData, veltra::tokenseal::sealedStateText(data, sealer)}});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_BareParseDump)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StateLoadSave)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("state document: %zu bytes, 2000 nodes\n", documentText().size());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.times.find("BM_BareParseDump/min_time:2.000");
  const auto full = reporter.times.find("BM_StateLoadSave/min_time:2.000");
  if (bare != reporter.times.end() && full != reporter.times.end() && bare->second > 0) {
    std::printf("load+save / bare parse+dump = %.2f (goal: at most 1.3)\n", full->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
