// The overview grid with real widgets (offscreen): first build, a refresh with
// no change, a change of 500 markers, one zoom step and one filter keystroke,
// at 5 and 200 boxes of 9 x 9 and 20 boxes of 26 x 26; and opening the
// generated 50,000-record dataset from the choice to a painted grid, against a
// cold load of the same file, with the longest stall of the GUI thread.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_gui/application/app_session.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/plan/plan_items.h"
#include "lib/store/file_store.h"

namespace tundrel::bench {
namespace {

// A dataset of `boxes` boxes of rows x cols, two thirds of each box occupied.
Value grid_dataset(int boxes, int rows, int cols) {
  Value records = Value::make_list();
  std::int64_t id = 0;
  const char* types[] = {"HeLa", "CHO", "HEK293T", "Vero", "K562"};
  for (int b = 1; b <= boxes; ++b)
    for (int p = 1; p <= rows * cols; ++p) {
      if (p % 3 == 0) continue;
      ++id;
      records.push_back(vmap({{"id", id},
                              {"box", b},
                              {"position", p},
                              {"stored_at", "2024-03-01"},
                              {"cell_type", types[id % 5]},
                              {"short", "S" + std::to_string(id)},
                              {"note", "tube " + std::to_string(id)}}));
    }
  Value options = vlist({"HeLa", "CHO", "HEK293T", "Vero", "K562"});
  Value meta = vmap({{"version", "1.0"},
                     {"box_layout", vmap({{"rows", rows}, {"cols", cols}, {"box_count", boxes}})},
                     {"display_key", "short"},
                     {"color_key", "cell_type"},
                     {"custom_fields", vlist({vmap({{"key", "cell_type"}, {"label", "Cell type"}, {"type", "str"},
                                                    {"options", options}}),
                                              vmap({{"key", "short"}, {"label", "Short"}, {"type", "str"}})})}});
  return vmap({{"meta", meta}, {"inventory", records}});
}

struct Fixture {
  Fixture() : root("overview-panel") {
    datasets[0] = root.add_dataset("small", grid_dataset(5, 9, 9));
    datasets[1] = root.add_dataset("tank", grid_dataset(200, 9, 9));
    datasets[2] = root.add_dataset("wide", grid_dataset(20, 26, 26));
    big = root.add_dataset("big", generate_inventory(50000, 42));
  }
  BenchDataRoot root;
  fs::path datasets[3];
  fs::path big;
};
Fixture* g = nullptr;

// A shown panel on its own session, loaded and fully built.
struct LoadedPanel {
  explicit LoadedPanel(const fs::path& dataset) : path(dataset) {
    session = std::make_unique<AppSession>(vmap({{"data_root", dataset.parent_path().parent_path().parent_path().string()}}));
    session->open_configured_data_root();
    panel = std::make_unique<OverviewPanel>(session->gui_bridge(), [this] { return path; }, &session->write_guard());
    panel->bind_plan_store(&session->plan_store());
    panel->resize(1400, 900);
    panel->show();
    panel->refresh();
    panel->realize_all_cards();
    QApplication::processEvents();
  }
  fs::path path;
  std::unique_ptr<AppSession> session;
  std::unique_ptr<OverviewPanel> panel;
};

void BM_FirstBuild(benchmark::State& state) {
  const fs::path dataset = g->datasets[state.range(0)];
  for (auto _ : state) {
    LoadedPanel p(dataset);
    QImage image = p.panel->grab().toImage();
    benchmark::DoNotOptimize(image);
    state.PauseTiming();
    p.panel.reset();
    p.session.reset();
    state.ResumeTiming();
  }
}

void BM_RefreshNoChange(benchmark::State& state) {
  LoadedPanel p(g->datasets[state.range(0)]);
  for (auto _ : state) {
    p.panel->refresh();
    benchmark::DoNotOptimize(p.panel->last_repaint_count());
  }
  state.counters["repainted"] = p.panel->last_repaint_count();
}

// The file rewritten with the same records (its time changes): a real reload,
// the model read again and every cell's signature compared; nothing repaints.
void BM_RefreshSameContent(benchmark::State& state) {
  LoadedPanel p(g->datasets[state.range(0)]);
  auto stamp = fs::last_write_time(p.path);
  for (auto _ : state) {
    state.PauseTiming();
    stamp += std::chrono::seconds(1);
    fs::last_write_time(p.path, stamp);
    state.ResumeTiming();
    p.panel->refresh();
  }
  state.counters["repainted"] = p.panel->last_repaint_count();
}

void BM_Change500Markers(benchmark::State& state) {
  LoadedPanel p(g->datasets[state.range(0)]);
  // Two plans of 500 takeouts each on different cells: every switch changes 1,000 markers' cells
  // by half; one plan against none changes 500.
  const overview::OverviewData* d = p.panel->data();
  Value plan = Value::make_list();
  for (const auto& [key, record] : d->position_map) {
    if (plan.size() >= 500) break;
    plan.push_back(build_record_plan_item(Value("takeout"), record->get("id"), Value(key.position),
                                          Value(key.box), Value("2024-06-01")));
  }
  bool staged = false;
  for (auto _ : state) {
    if (staged)
      p.session->plan_store().clear();
    else
      p.session->plan_store().replace_all(plan);
    staged = !staged;
    p.panel->refresh_plan_store_view();
  }
  state.counters["repainted"] = p.panel->last_repaint_count();
}

void BM_ZoomStep(benchmark::State& state) {
  LoadedPanel p(g->datasets[state.range(0)]);
  bool in = true;
  for (auto _ : state) {
    p.panel->set_zoom(in ? 1.1 : 1.0, false);
    in = !in;
  }
}

void BM_FilterKeystroke(benchmark::State& state) {
  LoadedPanel p(g->datasets[state.range(0)]);
  p.panel->hide();  // a hidden panel filters at once instead of after the debounce
  bool typed = false;
  for (auto _ : state) {
    p.panel->keyword_filter()->setText(typed ? QStringLiteral("s1") : QStringLiteral("s12"));
    typed = !typed;
  }
}

// The baseline of the open: a cold parse, every iteration on a store of its own.
void BM_ColdLoad50k(benchmark::State& state) {
  for (auto _ : state) {
    FileStore store(g->root.path());
    ValuePtr doc = store.load_yaml(g->big, READONLY);
    benchmark::DoNotOptimize(doc);
  }
}

// From the choice of the dataset to the first painted grid: the window and its
// pane exist (made untimed, on a session of their own so nothing is parsed
// yet), showing the small dataset; then the big one is chosen. The counter is
// the longest the GUI thread went without serving its event loop meanwhile.
void BM_Open50k(benchmark::State& state) {
  double worst_stall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = std::make_unique<AppSession>(vmap({{"data_root", g->root.path().string()}}));
    session->open_configured_data_root();
    fs::path path = g->datasets[0];
    auto panel = std::make_unique<OverviewPanel>(session->gui_bridge(), [&path] { return path; }, &session->write_guard());
    panel->resize(1400, 900);
    panel->show();
    panel->refresh();
    QCoreApplication::processEvents();
    path = g->big;
    state.ResumeTiming();
    QElapsedTimer gap;
    gap.start();
    double stall = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
      gap.restart();
    });
    ticker.start(1);
    QEventLoop loop;
    QObject::connect(panel.get(), &OverviewPanel::refreshed, &loop, &QEventLoop::quit);
    panel->refresh();
    if (panel->refresh_pending()) loop.exec();
    // The window paints in an event of its own after the load is applied (posted
    // events only: the idle building of far cards is not part of the open).
    QCoreApplication::sendPostedEvents();
    stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
    gap.restart();
    QImage image = panel->grab().toImage();
    benchmark::DoNotOptimize(image);
    stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
    ticker.stop();
    worst_stall = std::max(worst_stall, stall);
    state.PauseTiming();
    panel.reset();
    session.reset();
    state.ResumeTiming();
  }
  state.counters["max_gui_stall_ms"] = worst_stall;
}

BENCHMARK(BM_FirstBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefreshNoChange)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshSameContent)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Change500Markers)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomStep)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterKeystroke)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdLoad50k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Open50k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tundrel::bench

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  tundrel::set_language("en");
  return tundrel::bench::run_benchmarks(argc, argv, tundrel::bench::g);
}
