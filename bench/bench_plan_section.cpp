// The plan section with real widgets (offscreen): the preflight of a plan of
// 200 items after one more staging on 5,000 and 50,000 records, with the
// longest stall of the GUI thread meanwhile; a burst of 200 stagings from
// another thread and how many table refreshes it costs per 50 ms; and
// refreshing a table of 1,000 rows (nothing changed, one row changed, all new).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_gui/application/app_session.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/operations/plan_section.h"
#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/document/field_definitions.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_staging.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store.h"

namespace tundrel::bench {
namespace {

// What the operations panel would give the section, read once from the dataset.
class BenchHost : public PlanSectionHost {
 public:
  explicit BenchHost(const Value& doc, fs::path dataset) : path(std::move(dataset)) {
    meta_value = doc.get("meta");
    layout_value = meta_value.get("box_layout");
    fields = get_effective_fields(meta_value);
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("id").is_int()) records[r.get("id").as_int()] = r;
  }
  fs::path dataset_path() const override { return path; }
  const std::map<std::int64_t, Value>& records_cache() const override { return records; }
  const Value& effective_fields() const override { return fields; }
  const Value& meta() const override { return meta_value; }
  const Value& layout() const override { return layout_value; }
  bool migration_mode() const override { return false; }
  bool allow_write(std::string_view) override { return true; }
  void publish_notice(const PanelNotice&) override {}
  void show_status(const QString&, int, const QString&) override {}
  void set_plan_feedback(const QString&) override {}
  void emit_operation_completed(bool) override {}
  void plan_view_refreshed() override {
    if (on_refresh) on_refresh();
  }
  void plan_selection_changed(const Value*) override {}
  Value overview_grid_state() const override { return Value(); }

  fs::path path;
  std::map<std::int64_t, Value> records;
  Value fields, meta_value, layout_value;
  std::function<void()> on_refresh;
};

// The first `count` takeouts of placed records, one per record.
Value takeouts_of(const Value& doc, std::size_t count, std::size_t skip = 0) {
  Value items = Value::make_list();
  std::size_t seen = 0;
  for (const Value& r : doc.get("inventory").as_list()) {
    if (items.size() >= count) break;
    if (!r.get("position").is_int() || !r.get("box").is_int()) continue;
    if (seen++ < skip) continue;
    items.push_back(build_record_plan_item("takeout", r.get("id"), r.get("position"), r.get("box"), "2024-06-01"));
  }
  return items;
}

struct Dataset {
  fs::path path;
  Value doc;
};

struct Fixture {
  Fixture() : root("plan-section") {
    for (int records : {5000, 50000}) {
      Value doc = generate_roomy_inventory(records, 7);
      fs::path path = root.add_dataset("d" + std::to_string(records), doc);
      datasets.push_back({path, std::move(doc)});
    }
  }
  BenchDataRoot root;
  std::vector<Dataset> datasets;
};
Fixture* g = nullptr;

struct SectionOn {
  explicit SectionOn(const Dataset& d) : host(d.doc, d.path) {
    session = std::make_unique<AppSession>(vmap({{"data_root", g->root.path().string()}}));
    session->open_configured_data_root();
    section = std::make_unique<OperationsPlanSection>(host, session->gui_bridge(), session->plan_store(),
                                                      session->plan_run_use_case());
    section->resize(420, 700);
    section->show();
    QCoreApplication::processEvents();
  }
  BenchHost host;
  std::unique_ptr<AppSession> session;
  std::unique_ptr<OperationsPlanSection> section;
};

// Measures the longest time the GUI thread went without serving its event
// loop while `work` runs and until `done()` holds.
template <class Work, class Done>
double longest_stall_ms(Work work, Done done) {
  QElapsedTimer gap;
  gap.start();
  double stall = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
    gap.restart();
  });
  ticker.start(1);
  work();
  stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
  gap.restart();
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  stall = std::max(stall, static_cast<double>(gap.nsecsElapsed()) / 1e6);
  ticker.stop();
  return stall;
}

// 199 items staged; one more is staged and the section preflights the plan
// of 200 (as the panel asks after a staging), until Execute is usable again.
void BM_PreflightAfterStaging(benchmark::State& state) {
  const Dataset& d = g->datasets[static_cast<std::size_t>(state.range(0))];
  SectionOn s(d);
  Value plan = takeouts_of(d.doc, 200);
  const Value first = takeouts_of(d.doc, 199);
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.session->plan_store().replace_all(first);
    s.section->refresh_plan_view();
    QCoreApplication::processEvents();
    state.ResumeTiming();
    const double stall = longest_stall_ms(
        [&] {
          s.session->plan_store().add(vlist({plan.at(199)}));
          s.section->rerun_preflight("staged");
        },
        [&] { return s.section->preflight_idle(); });
    worst = std::max(worst, stall);
    if (!s.section->execute_button()->isEnabled()) state.SkipWithError("the plan did not pass its preflight");
  }
  std::error_code ec;
  state.counters["file_mb"] = static_cast<double>(fs::file_size(d.path, ec)) / (1024.0 * 1024.0);
  state.counters["max_gui_stall_ms"] = worst;
}

// 200 stagings from another thread, each a store change queued to the
// section as the window wires it; the table is refreshed at most once per 50 ms.
void BM_StagingBurst(benchmark::State& state) {
  const Dataset& d = g->datasets[0];
  SectionOn s(d);
  Value items = takeouts_of(d.doc, 200);
  PlanStore& store = s.session->plan_store();
  OperationsPlanSection* section = s.section.get();
  store.set_change_callback([section] {
    QMetaObject::invokeMethod(section, "refresh_plan_store_view", Qt::QueuedConnection);
  });
  std::vector<double> times;
  QElapsedTimer clock;
  s.host.on_refresh = [&] { times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6); };
  double worst_window = 0;
  double refreshes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store.clear();
    QCoreApplication::processEvents();
    times.clear();
    clock.start();
    state.ResumeTiming();
    std::thread agent([&] {
      for (const Value& item : items.as_list()) store.add(vlist({item}));
    });
    agent.join();
    const std::size_t want = items.size();
    while (section->plan_table()->rowCount() != static_cast<int>(want) || clock.elapsed() < 120)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    state.PauseTiming();
    // The most refreshes that fall into any 50 ms window.
    for (std::size_t i = 0; i < times.size(); ++i) {
      std::size_t n = 0;
      for (std::size_t j = i; j < times.size() && times[j] - times[i] < 50.0; ++j) ++n;
      worst_window = std::max(worst_window, static_cast<double>(n));
    }
    refreshes += static_cast<double>(times.size());
    state.ResumeTiming();
  }
  store.set_change_callback(nullptr);
  state.counters["max_refreshes_per_50ms"] = worst_window;
  state.counters["refreshes_per_burst"] = refreshes / static_cast<double>(state.iterations());
}

// A plan table of 1,000 rows refreshed: 0 nothing changed, 1 one row's
// status changed, 2 every row new.
void BM_Refresh1000Rows(benchmark::State& state) {
  const Dataset& d = g->datasets[0];
  SectionOn s(d);
  Value a = takeouts_of(d.doc, 1000);
  Value b = takeouts_of(d.doc, 1000, 1000);
  PlanStore& store = s.session->plan_store();
  store.replace_all(a);
  s.section->refresh_plan_view();
  const PlanItemKey key = PlanStore::item_key(a.at(500));
  bool flip = false;
  const std::size_t written = s.section->plan_rows_written();
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    if (state.range(0) == 1)
      store.update_validation_statuses({{key, build_validation_state(flip ? "invalid" : "valid", "x", "changed")}});
    else if (state.range(0) == 2)
      store.replace_all(flip ? b : a);
    state.ResumeTiming();
    s.section->refresh_plan_view();
  }
  state.counters["rows_written_per_refresh"] =
      static_cast<double>(s.section->plan_rows_written() - written) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PreflightAfterStaging)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StagingBurst)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Refresh1000Rows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tundrel::bench

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  tundrel::set_language("en");
  return tundrel::bench::run_benchmarks(argc, argv, tundrel::bench::g);
}
