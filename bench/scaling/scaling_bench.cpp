// How the client's costs grow with the work, each beside a baseline of the same size measured
// in the same run: the saved state's load and save (store reading, model reading, sealed text,
// store text) against a bare parse and dump of the file's text, at 2k, 20k and 200k nodes; the
// configuration rewrite against a bare parse and dump(2), at 1, 10 and 50 MB; a /connections
// reading against a bare parse of the answer, at 10, 1,000 and 10,000 connections; the home
// page's node list (merge, sections, model and first paint of the list, every section open)
// against a plain string list of as many rows, at 2k, 20k and 100k rows. Each line prints the
// cost per item of both and their ratio, so growth shows down each column.
// The usage-report queue: a flush that sends 10, 100 and 500 queued reports (the sends answer at
// once) beside saved states of 0, 2k and 20k nodes in the same store, on the disk of the working
// folder: the store's writes and the milliseconds per report, beside the former form (two
// writes of the store after every send) in the same run.
//
// Rounds alternate the two sides, and each side's figure is its median, so a load that comes
// and goes on the machine shifts both alike. VELTRA_SCALING_ROUNDS sets the rounds (default 5).
//
//   scaling_bench [state | transformer | connections | nodes | reports]   (no argument: all)

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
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
#include "veltra/test/qt_async.h"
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

class NoController : public CoreControllerEndpoint {
 public:
  QUrl controllerBaseUri() const override { return QUrl(QStringLiteral("http://127.0.0.1:9")); }
  QMap<QString, QString> controllerHeaders() const override { return {}; }
};

std::vector<Json> queuedReports(int count) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<Json> reports;
  for (int i = 0; i < count; ++i) {
    Json r = Json::object();
    r["nodeId"] = 7;
    r["upload"] = 100000 + i;
    r["download"] = 900000 + i;
    r["uptime"] = 180 * (i + 1);
    r["timestamp"] = now - 1000 * (count - i);
    r["nonce"] = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
    r["seq"] = i + 1;
    reports.push_back(std::move(r));
  }
  return reports;
}

std::string queueText(const std::vector<Json>& reports, std::size_t from) {
  Json list = Json::array();
  for (std::size_t i = from; i < reports.size(); ++i) list.push_back(reports[i]);
  return list.dump();
}

void reportQueue(int nodes, int queued) {
  // The working folder: on the disk a user's configuration folder lies on, not a memory file system.
  QTemporaryDir dir(QDir::current().filePath(QStringLiteral("scaling-prefs-XXXXXX")));
  PreferenceStore store(dir.path());
  store.open();
  store.setValueText(PreferenceStore::kAppData, test::stateWithNodes(nodes).toJsonText());
  AppData account;
  account.token = std::string(64, 't');
  account.userData.id = 1234567;
  const std::vector<Json> reports = queuedReports(queued);
  const QString token = QString::fromStdString(*account.token);

  std::vector<double> flushMs;
  std::vector<double> formerMs;
  std::uint64_t flushWrites = 0;
  std::uint64_t formerWrites = 0;
  bool drained = true;
  for (int round = 0; round <= rounds(); ++round) {
    // The former form: after every send, the queue and then the sequence, each a write.
    store.setValue(PreferenceStore::kTrafficReportQueue, Json(queueText(reports, 0)));
    std::uint64_t before = store.writeCount();
    const double former = ms([&] {
      for (std::size_t i = 0; i < reports.size(); ++i) {
        Json copy = reports[i];
        copy["sign"] = TrafficMonitorService::buildTrafficSign(copy, token, 1234567).toStdString();
        benchmark::DoNotOptimize(copy);
        store.setValue(PreferenceStore::kTrafficReportQueue, Json(queueText(reports, i + 1)));
        store.setValue(PreferenceStore::kTrafficReportSeq, Json(queued));
      }
    });
    const std::uint64_t formerCount = store.writeCount() - before;

    store.setValues({{PreferenceStore::kTrafficReportQueue, Json(queueText(reports, 0))},
                     {PreferenceStore::kTrafficReportSeq, Json(queued)}});
    TrafficMonitorService::Deps deps;
    deps.controller = std::make_shared<NoController>();
    deps.preferences = &store;
    deps.appData = [&]() -> const AppData& { return account; };
    deps.sendReport = [](Json body) -> QCoro::Task<void> {
      benchmark::DoNotOptimize(body);
      co_return;
    };
    TrafficMonitorService monitor(std::move(deps));
    monitor.onInit();
    before = store.writeCount();
    const double flush = ms([&] { test::runTask(monitor.flushNow(), std::chrono::minutes(5)); });
    drained = drained && monitor.queue().empty();
    if (round == 0) continue;  // untimed
    flushMs.push_back(flush);
    formerMs.push_back(former);
    flushWrites = store.writeCount() - before;
    formerWrites = formerCount;
  }
  const double n = queued;
  const double f = median(flushMs);
  const double b = median(formerMs);
  std::printf(
      "report queue %6d nodes %4d reports  %6.3f writes/report %8.4f ms/report  former %5.2f writes/report "
      "%8.4f "
      "ms/report  ratio %6.3f%s\n",
      nodes, queued, static_cast<double>(flushWrites) / n, f / n, static_cast<double>(formerWrites) / n,
      b / n, f / b, drained ? "" : "  (the queue was not drained)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::printf("%d rounds per line; per-item cost of the client's work, then of its baseline\n", rounds());
  // An argument names the one part to run: state, transformer, connections, nodes or reports.
  const std::string only = argc > 1 ? argv[1] : "";
  const auto part = [&](const char* name) { return only.empty() || only == name; };
  if (part("state"))
    for (int nodes : {2'000, 20'000, 200'000}) stateDocument(nodes);
  if (part("transformer"))
    for (std::size_t mb : {1u, 10u, 50u}) transformer(mb);
  if (part("connections"))
    for (int count : {10, 1'000, 10'000}) connections(count);
  if (part("nodes"))
    for (int rows : {2'000, 20'000, 100'000}) nodeListRows(rows);
  if (part("reports"))
    for (int nodes : {0, 2'000, 20'000})
      for (int queued : {10, 100, 500}) reportQueue(nodes, queued);
  return 0;
}
