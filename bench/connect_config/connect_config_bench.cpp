// The connect path's work on the node's configuration, from the backend's answer to the text the
// core gets: credential, rewrite, TUN check, controller secret, controller and port, the masked
// copy for the disk. "text" runs it as a chain of text operations, each of which reads the
// document again and writes it out (how each step took it before the document was handed on);
// "document" reads it once and hands it on. Prints the ratio of the two medians in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "services/config_transformer_core.h"
#include "services/node_auth_credential.h"
#include "services/vpn_connection_service.h"
#include "veltra/core_config/document.h"

namespace {

using Json = nlohmann::ordered_json;
namespace cc = veltra::core_config;

// About 1 MB: 10,000 rules and enough proxies to reach the size, each with the credential
// placeholder; TUN on.
const Json& nodeConfig() {
  static const Json doc = [] {
    Json d;
    d["port"] = 7890;
    d["socks-port"] = 7891;
    d["mode"] = "rule";
    d["external-controller"] = "127.0.0.1:9090";
    d["tun"] = Json{{"enable", true}, {"stack", "gvisor"}, {"auto-route", true}};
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
    d["proxies"] = proxies;
    Json rules = Json::array();
    for (int i = 0; i < 10000; ++i) {
      rules.push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com,PROXY");
    }
    d["rules"] = rules;
    return d;
  }();
  return doc;
}

veltra::TransformInput input() {
  veltra::TransformInput in;
  in.proxyPort = "20080";
  in.ruleSetFolder = "/tmp";
  in.split.bypasserType = 1;
  for (int i = 0; i < 20; ++i) {
    in.split.bypassSiteList.push_back("bypass" + std::to_string(i) + ".example");
  }
  in.apiHost = [] { return std::optional<std::string>("198.51.100.1"); };
  return in;
}

const veltra::NodeAuthCredential kCredential(101, QStringLiteral("node-password"), QStringLiteral("u"),
                                             std::nullopt);
const std::string kSecret = "0123456789abcdef0123456789abcdef";

struct Result {
  QString core;  // what the core gets
  QString disk;  // the masked copy
};

// Every step on the text, reading it anew.
Result throughTexts(const veltra::TransformInput& in) {
  QString config = QString::fromStdString(nodeConfig().dump());
  if (veltra::configContainsNodeAuthPlaceholder(config))
    config = veltra::injectNodeAuthToken(config, kCredential);
  config = QString::fromStdString(veltra::transformCoreConfig(config.toStdString(), in).text);
  if (veltra::VpnConnectionService::_isTunEnabled(config)) {
    benchmark::DoNotOptimize(veltra::VpnConnectionService::_isTunEnabled(config));
  }
  if (auto secured = veltra::withControllerSecret(config.toStdString(), kSecret)) {
    config = QString::fromStdString(*secured);
  }
  const cc::Document controller = cc::Document::read(config.toStdString());
  benchmark::DoNotOptimize(veltra::controllerSettingsOf(controller.json()).address);
  const QString redacted = veltra::redactNodeAuthForDisk(config, kCredential.password());
  return {config, veltra::maskConfigForDisk(redacted, kCredential.password())};
}

// The document read once and handed on.
Result throughDocument(const veltra::TransformInput& in) {
  cc::Document doc = cc::Document::fromJson(nodeConfig());
  if (veltra::configContainsNodeAuthPlaceholder(doc)) veltra::injectNodeAuthToken(doc, kCredential);
  veltra::transformCoreDocument(doc, in);
  benchmark::DoNotOptimize(veltra::VpnConnectionService::_isTunEnabled(doc));
  veltra::setControllerSecret(doc, kSecret);
  benchmark::DoNotOptimize(veltra::controllerSettingsOf(doc).address);
  return {QString::fromStdString(doc.text()), veltra::maskConfigForDisk(doc, kCredential.password())};
}

void BM_ThroughTexts(benchmark::State& state) {
  const veltra::TransformInput in = input();
  for (auto _ : state) benchmark::DoNotOptimize(throughTexts(in));
}
BENCHMARK(BM_ThroughTexts)->Unit(benchmark::kMillisecond);

void BM_ThroughDocument(benchmark::State& state) {
  const veltra::TransformInput in = input();
  for (auto _ : state) benchmark::DoNotOptimize(throughDocument(in));
}
BENCHMARK(BM_ThroughDocument)->Unit(benchmark::kMillisecond);

void BM_BareParseAndDump(benchmark::State& state) {
  const std::string text = nodeConfig().dump();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text).dump(2));
}
BENCHMARK(BM_BareParseAndDump)->Unit(benchmark::kMillisecond);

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
  nodeConfig();  // built once, outside the timings
  benchmark::RunSpecifiedBenchmarks();
  const veltra::TransformInput in = input();
  // Both ways give the core and the disk the same texts.
  const Result a = throughTexts(in);
  const Result b = throughDocument(in);
  if (a.core != b.core || a.disk != b.disk || !a.core.contains(QStringLiteral("node-password"))) {
    std::printf("the two ways differ\n");
    return 1;
  }
  const std::string text = nodeConfig().dump();
  const double bare = medianMs([&] { benchmark::DoNotOptimize(Json::parse(text).dump(2)); }, 15);
  const double texts = medianMs([&] { benchmark::DoNotOptimize(throughTexts(in)); }, 15);
  const double document = medianMs([&] { benchmark::DoNotOptimize(throughDocument(in)); }, 15);
  std::printf("document: %zu bytes, %zu proxies, 10000 rules\n", text.size(), nodeConfig()["proxies"].size());
  std::printf("bare parse+dump %.2f ms; through texts %.2f ms (%.2fx bare); read once %.2f ms (%.2fx bare)\n",
              bare, texts, texts / bare, document, document / bare);
  std::printf("read once / through texts: %.3f (%.2fx faster)\n", document / texts, texts / document);
  benchmark::Shutdown();
  return 0;
}
