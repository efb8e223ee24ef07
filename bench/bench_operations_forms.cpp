// The operations panel's forms on the generated 50,000-record dataset, all on
// the GUI thread as the window runs them: taking in an overview load (field
// rows, records by id, slot index), one keystroke in the takeout source, and
// one staging, inline against off the GUI thread, with the longest stall of
// the GUI thread while the staging is out.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app_gui/application/app_session.h"
#include "app_gui/i18n.h"
#include "app_gui/operations/record_context.h"
#include "app_gui/ui/operations/operations_panel.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_store.h"

namespace tundrel::bench {
namespace {

struct Fixture {
  Fixture() : root("operations-forms") { big = root.add_dataset("big", generate_inventory(50000, 42)); }
  BenchDataRoot root;
  fs::path big;
};
Fixture* g = nullptr;

// The two panes on the big dataset, loaded once.
struct Panes {
  Panes() : path(g->big) {
    session = std::make_unique<AppSession>(vmap({{"data_root", g->root.path().string()}}));
    session->open_configured_data_root();
    overview = std::make_unique<OverviewPanel>(session->gui_bridge(), [this] { return path; }, &session->write_guard());
    ops = std::make_unique<OperationsPanel>(session->gui_bridge(), [this] { return path; }, &session->plan_store(),
                                            overview.get(), session->plan_run_use_case(), &session->write_guard());
    QObject::connect(overview.get(), &OverviewPanel::data_loaded,
                     [this](std::shared_ptr<const OverviewPanelLoadedData> d) { data = std::move(d); });
    QEventLoop loop;
    QObject::connect(overview.get(), &OverviewPanel::refreshed, &loop, &QEventLoop::quit);
    overview->refresh();
    if (overview->refresh_pending()) loop.exec();
    ops->update_records_cache(data);
    while (ops->records_pending()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  // An active record of the dataset, for a takeout.
  const Value& some_record() const {
    for (const Value& r : *data->view.records)
      if (!r.get("position").is_null()) return r;
    return Value::null_value();
  }
  fs::path path;
  std::unique_ptr<AppSession> session;
  std::unique_ptr<OverviewPanel> overview;
  std::unique_ptr<OperationsPanel> ops;
  std::shared_ptr<const OverviewPanelLoadedData> data;
};
Panes* panes() {
  static Panes* p = new Panes();  // built once, on first use
  return p;
}

void BM_RecordsCache50k(benchmark::State& state) {
  Panes* p = panes();
  const Value records(*p->data->view.records);
  for (auto _ : state) {
    auto cache = build_records_cache(records, p->data->view.layout);
    auto index = build_record_slot_index(cache);
    benchmark::DoNotOptimize(index);
  }
}

// Runs `start`, then the event loop until `pending` is false; gives the
// longest stretch in ms the GUI thread did not get back to its event loop.
template <typename Start, typename Pending>
double longest_stall(Start start, Pending pending) {
  QElapsedTimer gap;
  double stall = 0;
  QTimer ticker;
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
    gap.restart();
  });
  ticker.start();
  gap.start();
  start();
  stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
  gap.restart();
  while (pending()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  ticker.stop();
  return std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
}

// What the panel does with every overview load, until its records are in:
// Arg 0 all on the GUI thread, Arg 1 the records read off it (big files).
void BM_TakeInLoad50k(benchmark::State& state) {
  Panes* p = panes();
  p->ops->set_background_staging_threshold(state.range(0) == 1 ? 0 : static_cast<std::uintmax_t>(-1));
  double worst = 0;
  for (auto _ : state)
    worst = std::max(worst, longest_stall([&] { p->ops->update_records_cache(p->data); },
                                          [&] { return p->ops->records_pending(); }));
  state.counters["max_gui_stall_ms"] = worst;
}

// One keystroke in the takeout form's source position: the record looked up
// and the context rows filled.
void BM_TakeoutKeystroke50k(benchmark::State& state) {
  Panes* p = panes();
  QLineEdit* position = p->ops->forms().takeout_position;
  p->ops->forms().takeout_box->setValue(1);
  int i = 0;
  for (auto _ : state) position->setText(QString::number(1 + (i++ % 81)));
}

// One takeout staged: Arg 0 inline (the GUI thread waits for the gate), Arg 1
// off the GUI thread. Counters: the GUI thread's longest stall.
void BM_StageTakeout50k(benchmark::State& state) {
  Panes* p = panes();
  const bool background = state.range(0) == 1;
  p->ops->set_background_staging_threshold(background ? 0 : static_cast<std::uintmax_t>(-1));
  const Value& record = p->some_record();
  const Value item = build_record_plan_item(Value("takeout"), record.get("id"), record.get("position"),
                                            record.get("box"), Value("2026-01-02"));
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p->session->plan_store().clear();
    QCoreApplication::processEvents();
    state.ResumeTiming();
    worst = std::max(worst, longest_stall([&] { p->ops->add_plan_items(vlist({item})); },
                                          [&] { return !p->ops->staging_idle(); }));
  }
  state.counters["max_gui_stall_ms"] = worst;
}

BENCHMARK(BM_RecordsCache50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakeInLoad50k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TakeoutKeystroke50k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageTakeout50k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tundrel::bench

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  tundrel::set_language("en");
  return tundrel::bench::run_benchmarks(argc, argv, tundrel::bench::g);
}
