// Load and save of a saved-state document with 2,000 nodes, against a bare ordered_json parse
// and dump of the same text. Prints the ratio at the end (goal: at most 1.3). bench/scaling
// shows how it grows with the node list.

#include "common/preference_store.h"
#include "common/token_seal.h"
#include "model/app_data.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using veltra::AppData;
using veltra::Json;
using veltra::PreferenceStore;
using veltra::VpnNode;

std::string makeDocument(int nodes) {
  AppData d;
  d.token = std::string(64, 't');
  d.userData.id = 1234567;
  d.userData.email = "someone@example.com";
  d.userData.level = 1;
  d.userDevice.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  d.userDevice.model = "Windows 11 Pro";
  d.currentLocale = "de";
  d.installDay = "2025-01-02";
  static const char* areas[] = {"US", "DE", "JP", "SG", "GB", "FR", "NL", "CA"};
  for (int i = 0; i < nodes; ++i) {
    VpnNode n;
    n.id = i + 1;
    n.name = std::string(areas[i % 8]) + " Server " + std::to_string(i);
    n.connAddress = "node" + std::to_string(i) + ".example.net";
    n.connPort = 443 + (i % 50);
    n.connSni = "sni" + std::to_string(i) + ".example.net";
    n.middle_delay = i % 120;
    n.delay = i % 3 == 0 ? 0 : 40 + i % 200;
    n.area = areas[i % 8];
    n.desc = "High speed, streaming";
    n.portrait = "https://cdn.example.net/flags/" + std::string(areas[i % 8]) + ".png";
    n.level = i % 3;
    n.pingValue = 10000;
    if (i % 2 == 0) {
      n.protocolType = "hysteria2";
    } else {
      n.type = 4;
    }
    d.nodeList.push_back(n);
  }
  d.selectNode = d.nodeList.front();
  for (int i = 0; i < 50; ++i) {
    d.readMsgIds.push_back(i * 7);
    d.bypassSiteList.push_back("site" + std::to_string(i) + ".example.org");
  }
  Json doc = Json::object();
  doc[PreferenceStore::kApiEndpointLastGood] = "https://api.example.net";
  doc[PreferenceStore::kAppData] = d.toJson();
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
