// The home screen's node list and traffic rows, measured against plain Qt baselines in the same
// process: building the flattened model of 2,000 nodes in 100 countries (every section
// expanded) and painting the list for the first time (no flag drawn before: the pixmap cache is
// emptied each round), against the same QListView filled with 2,100 plain strings (asking each
// row's size, as the page's list does, and the cheaper form told that all rows are of one
// height); and one traffic sample on the home page until the window has painted what it
// dirtied, against a bare repaint of the same rows. Offscreen platform, window 500 x 700.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPixmapCache>
#include <QStringListModel>
#include <QTemporaryDir>

#include <algorithm>
#include <string>
#include <vector>

#include "common/global_data.h"
#include "common/preference_store.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "fake_node_services.h"
#include "ui/pages/home/home_page.h"
#include "ui/pages/home/node_list_model.h"
#include "ui/pages/home/node_row_delegate.h"
#include "ui/pages/home/traffic_display.h"

namespace {

using namespace veltra;

// 100 distinct areas: ten common codes, then two-letter codes in order ("aa", "ab", ...), in
// the country table or not.
std::vector<std::string> hundredAreas() {
  std::vector<std::string> areas{"de", "us", "jp", "fr", "gb", "nl", "se", "ch", "it", "es"};
  for (char a = 'a'; areas.size() < 100; ++a) {
    for (char b = 'a'; b <= 'z' && areas.size() < 100; ++b) {
      const std::string code{a, b};
      if (std::find(areas.begin(), areas.end(), code) == areas.end()) areas.push_back(code);
    }
  }
  return areas;
}

VpnNodeList bigList() {
  static const std::vector<std::string> kAreas = hundredAreas();
  VpnNodeList list;
  list.list.emplace();
  for (int i = 0; i < 2000; ++i) {
    VpnNode n;
    n.id = i + 1;
    n.area = kAreas[static_cast<std::size_t>(i % 100)];
    n.name = "Server " + std::to_string(i + 1);
    n.desc = i % 3 == 0 ? "Streaming" : "";
    n.pingValue = 40 + (i * 37) % 600;
    n.level = i % 7 == 0 ? 3 : 0;
    list.list->push_back(n);
  }
  return list;
}

struct Env {
  QTemporaryDir dir;
  Env() {
    PreferenceStore::setSharedDirectory(dir.path());
    GlobalData::resetForTesting();
  }
};

// The model and the first paint, over sections the controller already holds.
void BM_NodeListModelAndFirstPaint(benchmark::State& state) {
  Env env;
  auto services = std::make_shared<test::FakeNodeServices>();
  services->autoAnswer = bigList();
  NodeController controller(services);
  for (std::size_t i = 0; i < controller.sectionList().size(); ++i) controller.setSectionExpanded(i, true);
  for (auto _ : state) {
    QPixmapCache::clear();
    QListView view;
    view.resize(500, 500);
    NodeListModel model(&controller);
    NodeRowDelegate delegate;
    view.setItemDelegate(&delegate);
    view.setModel(&model);
    QPixmap frame = view.grab();
    benchmark::DoNotOptimize(frame);
    state.counters["rows"] = model.rowCount();
  }
}
BENCHMARK(BM_NodeListModelAndFirstPaint)->Unit(benchmark::kMillisecond);

// The same, with the node-list merge and the grouping into sections before it.
void BM_MergeSectionsModelAndFirstPaint(benchmark::State& state) {
  Env env;
  const VpnNodeList list = bigList();
  for (auto _ : state) {
    QPixmapCache::clear();
    auto services = std::make_shared<test::FakeNodeServices>();
    services->autoAnswer = list;
    NodeController controller(services);
    for (std::size_t i = 0; i < controller.sectionList().size(); ++i) controller.setSectionExpanded(i, true);
    QListView view;
    view.resize(500, 500);
    NodeListModel model(&controller);
    NodeRowDelegate delegate;
    view.setItemDelegate(&delegate);
    view.setModel(&model);
    QPixmap frame = view.grab();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_MergeSectionsModelAndFirstPaint)->Unit(benchmark::kMillisecond);

// uniform:0 asks every row's size, as the page's list does; uniform:1 is the cheapest form,
// told that all rows are of one height.
void BM_PlainStringListAndFirstPaint(benchmark::State& state) {
  QStringList strings;
  for (int i = 0; i < 2100; ++i) strings << QStringLiteral("Server %1").arg(i + 1);
  for (auto _ : state) {
    QPixmapCache::clear();
    QListView view;
    view.setUniformItemSizes(state.range(0) != 0);
    view.resize(500, 500);
    QStringListModel model(strings);
    view.setModel(&model);
    QPixmap frame = view.grab();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_PlainStringListAndFirstPaint)->ArgName("uniform")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One sample: the controller notifies, the home page sets the two rate texts, and the window
// paints the regions that this dirtied (a list repainted here would show in the time).
void BM_TrafficSampleOnTheHomePage(benchmark::State& state) {
  Env env;
  auto services = std::make_shared<test::FakeNodeServices>();
  services->autoAnswer = bigList();
  auto controller = std::make_shared<NodeController>(services);
  ControllerRegistry::put(controller);
  HomePage page;
  page.resize(500, 700);
  page.show();
  QApplication::processEvents();
  int i = 0;
  for (auto _ : state) {
    services->traffic.upload = 100 + (++i % 900) / 10.0;
    services->traffic.download = 1 + (i % 50) / 10.0;
    Q_EMIT services->trafficChanged(services->traffic);
    QApplication::processEvents();
  }
  ControllerRegistry::clear();
}
BENCHMARK(BM_TrafficSampleOnTheHomePage)->Unit(benchmark::kMicrosecond);

void BM_BareRepaintOfTheTrafficRows(benchmark::State& state) {
  Env env;
  HomePage page;
  page.resize(500, 700);
  page.show();
  QApplication::processEvents();
  for (auto _ : state) {
    page.trafficDisplay()->update();
    QApplication::processEvents();
  }
}
BENCHMARK(BM_BareRepaintOfTheTrafficRows)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
