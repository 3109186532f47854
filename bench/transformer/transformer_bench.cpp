// The configuration rewrite against a bare ordered_json parse and dump of the same text.
// Prints the ratio of the two (goal: at most 1.2). bench/scaling shows how it grows with the size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "services/config_transformer_core.h"

namespace {

using Json = nlohmann::ordered_json;

// About 1 MB: 10,000 rules, enough proxies to reach the size, TUN on.
const std::string& document() {
  // The lambda runs only on the first call; the static then returns the same text to every
  // benchmark. This is why main calls document() before any timing.
  static const std::string text = [] {
    Json doc;
    doc["port"] = 7890;
    doc["socks-port"] = 7891;
    doc["mode"] = "rule";
    doc["tun"] = Json{{"enable", true}, {"stack", "gvisor"}, {"auto-route", true}};
    Json proxies = Json::array();
    for (int i = 0; i < 2850; ++i) {
      proxies.push_back(
          Json{{"name", "node-" + std::to_string(i)},
               {"type", "vless"},
               {"server", "203.0." + std::to_string(i / 250 % 256) + "." + std::to_string(i % 250)},
               {"port", 443},
               {"uuid", "VELTRA_NODE_AUTH_TOKEN"},
               {"tls", true},
               {"servername", "sni-" + std::to_string(i) + ".example.com"},
               {"ws-opts", Json{{"path", "/ws"}, {"headers", Json{{"Host", "h.example.com"}}}}}});
    }
    doc["proxies"] = proxies;
    Json rules = Json::array();
    for (int i = 0; i < 10000; ++i) {
      rules.push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com,PROXY");
    }
    doc["rules"] = rules;
    // dump() with no indent gives compact text. Both timed paths re-read this same input.
    return doc.dump();
  }();
  return text;
}

veltra::TransformInput input() {
  veltra::TransformInput in;
  in.proxyPort = "20080";
  in.ruleSetFolder = "/tmp";
  in.split.bypasserType = 1;
  for (int i = 0; i < 20; ++i) {
    in.split.bypassSiteList.push_back("bypass" + std::to_string(i) + ".example");
  }
  // apiHost is a callable, so the rewrite asks for the address only when it needs it. Here it
  // always returns the same literal.
  in.apiHost = [] { return std::optional<std::string>("198.51.100.1"); };
  return in;
}

void BM_ParseAndDump(benchmark::State& state) {
  for (auto _ : state) {
    // The parse is followed by an indented dump(2), so the baseline does the same
    // parse-then-pretty-print round trip that the ratio compares against.
    std::string out = Json::parse(document()).dump(2);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParseAndDump)->Unit(benchmark::kMillisecond);

void BM_Transform(benchmark::State& state) {
  // The input is built once, outside the loop, so only transformCoreConfig is timed.
  veltra::TransformInput in = input();
  for (auto _ : state) {
    veltra::TransformOutput out = veltra::transformCoreConfig(document(), in);
    benchmark::DoNotOptimize(out.text);
  }
}
BENCHMARK(BM_Transform)->Unit(benchmark::kMillisecond);

// Each round calls f once and times it with the steady clock. After sorting, the middle element is
// returned; with 21 rounds that is times[10].
template <typename F>
double medianMs(F&& f, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto begin = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  document();  // built once, outside the timings
  benchmark::RunSpecifiedBenchmarks();
  veltra::TransformInput in = input();
  veltra::TransformOutput check = veltra::transformCoreConfig(document(), in);
  // The ratio is only meaningful if the rewrite actually happened, so a failed rewrite ends the
  // run before the medians.
  if (!check.rewritten) {
    std::printf("rewrite failed\n");
    return 1;
  }
  double base = medianMs([] { benchmark::DoNotOptimize(Json::parse(document()).dump(2)); }, 21);
  double rewrite =
      medianMs([&] { benchmark::DoNotOptimize(veltra::transformCoreConfig(document(), in).text); }, 21);
  std::printf("document: %zu bytes, 10000 rules\n", document().size());
  // The ratio is rewrite over base; for example, 12 ms against 10 ms gives 1.200, exactly at the
  // goal.
  std::printf("parse+dump median %.2f ms, transform median %.2f ms, ratio %.3f (goal <= 1.2)\n", base,
              rewrite, rewrite / base);
  benchmark::Shutdown();
  return 0;
}
