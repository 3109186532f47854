// How the client's costs grow with the work, each beside a baseline of the same size measured
// in the same run: the saved state's load and save (store reading, model reading, sealed text,
// store text) against a bare parse and dump of the file's text, at 2k, 20k and 200k nodes; the
// configuration rewrite against a bare parse and dump(2), at 1, 10 and 50 MB; a /connections
// reading against a bare parse of the answer, at 10, 1,000 and 10,000 connections; the home
// page's node list (merge, sections, model and first paint of the list, every section open)
// against a plain string list of as many rows, at 2k, 20k and 100k rows. Each line prints the
// cost per item of both and their ratio, so growth shows down each column.
//
// Rounds alternate the two sides, and each side's figure is its median, so a load that comes
// and goes on the machine shifts both alike. VELTRA_SCALING_ROUNDS sets the rounds (default 5).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QPixmapCache>
#include <QStringListModel>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/global_data.h"
#include "common/preference_store.h"
#include "common/token_seal.h"
#include "controller/node_controller.h"
#include "fake_node_services.h"
#include "services/config_transformer_core.h"
#include "services/traffic_monitor_service.h"
#include "ui/pages/home/home_page.h"
#include "ui/pages/home/node_list_model.h"
#include "ui/pages/home/node_row_delegate.h"
#include "veltra/test/scale_documents.h"

namespace {

using namespace veltra;
using Clock = std::chrono::steady_clock;

int rounds() {
  const char* set = std::getenv("VELTRA_SCALING_ROUNDS");
  const int n = set ? std::atoi(set) : 5;
  return n > 0 ? n : 5;
}

double ms(const std::function<void()>& f) {
  const auto begin = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times both sides in alternating rounds (one untimed round first) and prints one line.
void compare(const char* work, const char* unit, std::size_t items, const std::function<void()>& full,
             const std::function<void()>& bare) {
  full();
  bare();
  std::vector<double> fullMs;
  std::vector<double> bareMs;
  for (int i = 0; i < rounds(); ++i) {
    bareMs.push_back(ms(bare));
    fullMs.push_back(ms(full));
  }
  const double f = median(fullMs);
  const double b = median(bareMs);
  const double n = static_cast<double>(items);
  std::printf("%-16s %9zu %-12s %12.3f us/item  baseline %10.3f us/item  ratio %5.2f  (%.1f ms vs %.1f ms)\n",
              work, items, unit, f * 1e3 / n, b * 1e3 / n, f / b, f, b);
  std::fflush(stdout);
}

void stateDocument(int nodes) {
  const AppData data = test::stateWithNodes(nodes);
  const std::string text = test::preferenceFileText(data.toJsonText());
  const TokenSealer& sealer = TokenSealer::platform();
  compare(
      "state load+save", "nodes", static_cast<std::size_t>(nodes),
      [&] {
        // As the start-up reads it: the store's document, the model read in place, its tokens.
        Json doc = PreferenceStore::parseDocument(text);
        AppData read = AppData::fromJson(doc.at(PreferenceStore::kAppData));
        tokenseal::openTokens(read, sealer);
        // As a save writes it: the sealed state text inside the store's text.
        doc[PreferenceStore::kAppData] = nullptr;
        std::string out = PreferenceStore::serialize(
            doc, {{PreferenceStore::kAppData, tokenseal::sealedStateText(read, sealer)}});
        benchmark::DoNotOptimize(out);
      },
      [&] {
        std::string out = Json::parse(text).dump();
        benchmark::DoNotOptimize(out);
      });
}

void transformer(std::size_t megabytes) {
  const std::string text = test::coreConfigText(megabytes * 1'000'000);
  TransformInput input;
  input.proxyPort = "20080";
  input.ruleSetFolder = "/tmp";
  input.split.bypasserType = 1;
  for (int i = 0; i < 20; ++i)
    input.split.bypassSiteList.push_back("bypass" + std::to_string(i) + ".example");
  input.apiHost = [] { return std::optional<std::string>("198.51.100.1"); };
  if (!transformCoreConfig(text, input).rewritten) {
    std::printf("transformer: the rewrite failed\n");
    return;
  }
  compare(
      "transformer", "MB", megabytes,
      [&] {
        TransformOutput out = transformCoreConfig(text, input);
        benchmark::DoNotOptimize(out.text);
      },
      [&] {
        std::string out = Json::parse(text).dump(2);
        benchmark::DoNotOptimize(out);
      });
}

void connections(int count) {
  const std::string text = test::connectionsText(count);
  if (!TrafficMonitorService::readTrafficTotals(text)) {
    std::printf("/connections: the reading failed\n");
    return;
  }
  compare(
      "/connections", "connections", static_cast<std::size_t>(count),
      [&] {
        auto totals = TrafficMonitorService::readTrafficTotals(text);
        benchmark::DoNotOptimize(totals);
      },
      [&] {
        Json doc = Json::parse(text);
        benchmark::DoNotOptimize(doc);
      });
}

VpnNodeList nodeList(int rows) {
  static const char* kAreas[] = {"de", "us", "jp", "fr", "gb", "nl", "se", "ch", "it", "es"};
  VpnNodeList list;
  list.list.emplace();
  for (int i = 0; i < rows; ++i) {
    VpnNode n;
    n.id = i + 1;
    n.area = std::string(kAreas[i % 10]) +
             (i % 100 < 10 ? "" : std::string(1, static_cast<char>('a' + i % 100 / 10)));
    n.name = "Server " + std::to_string(i + 1);
    n.desc = i % 3 == 0 ? "Streaming" : "";
    n.pingValue = 40 + (i * 37) % 600;
    n.level = i % 7 == 0 ? 3 : 0;
    list.list->push_back(n);
  }
  return list;
}

void nodeListRows(int rows) {
  QTemporaryDir dir;
  PreferenceStore::setSharedDirectory(dir.path());
  GlobalData::resetForTesting();
  const VpnNodeList list = nodeList(rows);
  QStringList strings;
  std::size_t shown = 0;
  {
    auto services = std::make_shared<test::FakeNodeServices>();
    services->autoAnswer = list;
    NodeController controller(services);
    shown = static_cast<std::size_t>(rows) + controller.sectionList().size();
  }
  for (std::size_t i = 0; i < shown; ++i) strings << QStringLiteral("Server %1").arg(i + 1);
  compare(
      "node list", "rows", static_cast<std::size_t>(rows),
      [&] {
        QPixmapCache::clear();
        auto services = std::make_shared<test::FakeNodeServices>();
        services->autoAnswer = list;
        NodeController controller(services);
        for (std::size_t i = 0; i < controller.sectionList().size(); ++i)
          controller.setSectionExpanded(i, true);
        QListView view;
        view.resize(500, 500);
        NodeListModel model(&controller);
        NodeRowDelegate delegate;
        view.setItemDelegate(&delegate);
        view.setModel(&model);
        QPixmap frame = view.grab();
        benchmark::DoNotOptimize(frame);
      },
      [&] {
        QPixmapCache::clear();
        QListView view;
        view.resize(500, 500);
        QStringListModel model(strings);
        view.setModel(&model);
        QPixmap frame = view.grab();
        benchmark::DoNotOptimize(frame);
      });
  GlobalData::resetForTesting();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::printf("%d rounds per line; per-item cost of the client's work, then of its baseline\n", rounds());
  for (int nodes : {2'000, 20'000, 200'000}) stateDocument(nodes);
  for (std::size_t mb : {1u, 10u, 50u}) transformer(mb);
  for (int count : {10, 1'000, 10'000}) connections(count);
  for (int rows : {2'000, 20'000, 100'000}) nodeListRows(rows);
  return 0;
}
