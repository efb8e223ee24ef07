// The plan executor on a 50,000-record inventory, side by side with a cold
// load: the preflight of a 200-item mixed plan (add, edit, move, takeout) and
// its execution. Each action is one load-validate-write, so both should cost a
// small multiple of the load, however many items the plan has.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/plan/plan_executor.h"
#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/plan/plan_gate.h"

namespace {

namespace fs = std::filesystem;
using tundrel::Value;
using tundrel::vlist;
using tundrel::vmap;

constexpr int kRecords = 50'000;
constexpr int kPerAction = 50;
constexpr const char* kDate = "2025-03-14";

Value record_item(const char* action, std::int64_t id, std::int64_t box, std::int64_t pos) {
  return vmap({{"action", action}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
               {"payload", vmap({{"record_id", id}, {"position", pos}, {"date_str", kDate}, {"action", action}})}});
}

struct Fixture {
  tundrel::bench::BenchDataRoot root{"plan"};
  fs::path dataset;
  fs::path pristine;
  Value plan = Value::make_list();
  Value extra;  // one more takeout, staged on top of the plan
  tundrel::GuiToolBridge bridge{root.store()};

  Fixture() {
    // Positions 82-100 are free in every box.
    Value doc = tundrel::bench::generate_roomy_inventory(kRecords);
    dataset = root.add_dataset("bench", doc);
    pristine = root.path() / "pristine.yaml";
    fs::copy_file(dataset, pristine);

    // Adds take position 82 of boxes 1-50, moves go to 83 in their own box;
    // edits and takeouts touch other active records.
    std::map<std::int64_t, bool> moved_box;
    int adds = 0, edits = 0, moves = 0, takeouts = 0;
    Value cell_line;
    for (const Value& r : doc.get("inventory").as_list()) {
      if (!r.get("position").is_int()) continue;
      const std::int64_t id = r.get("id").as_int(), box = r.get("box").as_int(), pos = r.get("position").as_int();
      if (cell_line.is_null()) cell_line = r.get("cell_line");
      if (moves < kPerAction && !moved_box[box]) {
        moved_box[box] = true;
        Value item = record_item("move", id, box, pos);
        item.set("to_position", 83);
        item["payload"].set("to_position", 83);
        plan.push_back(std::move(item));
        ++moves;
      } else if (edits < kPerAction) {
        plan.push_back(vmap({{"action", "edit"}, {"box", box}, {"position", pos}, {"record_id", id},
                             {"source", "human"},
                             {"payload", vmap({{"record_id", id}, {"fields", vmap({{"note", "bench edit"}})}})}}));
        ++edits;
      } else if (takeouts < kPerAction) {
        plan.push_back(record_item("takeout", id, box, pos));
        ++takeouts;
      } else if (extra.is_null()) {
        extra = record_item("takeout", id, box, pos);
      }
    }
    for (; adds < kPerAction; ++adds) {
      const std::int64_t box = adds + 1;
      plan.push_back(vmap({{"action", "add"}, {"box", box}, {"position", 82}, {"record_id", Value()},
                           {"source", "human"},
                           {"payload", vmap({{"box", box}, {"positions", vlist({82})}, {"stored_at", kDate},
                                             {"frozen_at", kDate},
                                             {"fields", vmap({{"cell_line", cell_line}, {"note", "bench add"}})}})}}));
    }
    if (plan.size() != 4 * kPerAction) throw std::runtime_error("could not build the plan");
  }

  void restore() {
    root.store().clear_write_through_cache();
    fs::copy_file(pristine, dataset, fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::remove_all(dataset.parent_path() / "backups", ec);
  }
};

Fixture* g_fixture = nullptr;

void check(const Value& report) {
  if (!report.get("ok").as_bool()) throw std::runtime_error(report.get("summary").text());
}

void BM_ColdLoad(benchmark::State& state) { tundrel::bench::run_cold_load(state, g_fixture->root.store(), g_fixture->dataset); }

// As during staging: the dataset is unchanged, so its parsed document is reused.
void BM_Preflight200Items(benchmark::State& state) {
  g_fixture->root.store().clear_write_through_cache();
  for (auto _ : state) check(tundrel::preflight_plan(g_fixture->root.store(), g_fixture->dataset, g_fixture->plan, &g_fixture->bridge));
}

// The first preflight after the dataset changed: it parses the file too.
void BM_Preflight200ItemsColdSource(benchmark::State& state) {
  g_fixture->root.store().clear_write_through_cache();
  for (auto _ : state) {
    state.PauseTiming();
    tundrel::clear_plan_source_document_cache(g_fixture->root.store());
    state.ResumeTiming();
    check(tundrel::preflight_plan(g_fixture->root.store(), g_fixture->dataset, g_fixture->plan, &g_fixture->bridge));
  }
}

// Staging one more item when 200 are staged: the gate preflights the whole plan.
void BM_StageOneMoreItem(benchmark::State& state) {
  g_fixture->root.store().clear_write_through_cache();
  const tundrel::PlanPreflightFn preflight = [](const fs::path& p, const Value& items, const tundrel::GuiToolBridge* b) {
    return tundrel::preflight_plan(g_fixture->root.store(), p, items, b);
  };
  for (auto _ : state) {
    Value result = tundrel::validate_stage_request(g_fixture->plan, vlist({g_fixture->extra}), g_fixture->dataset,
                                                   &g_fixture->bridge, true, preflight);
    benchmark::DoNotOptimize(result);
  }
}

void BM_Execute200Items(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    g_fixture->restore();
    state.ResumeTiming();
    check(tundrel::run_plan(g_fixture->root.store(), g_fixture->dataset, g_fixture->plan, &g_fixture->bridge, std::string(kDate)));
    g_fixture->root.store().clear_write_through_cache();
  }
  g_fixture->restore();
}

}  // namespace

BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Preflight200Items)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Preflight200ItemsColdSource)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_StageOneMoreItem)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Execute200Items)->Unit(benchmark::kMillisecond)->Iterations(6);

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
