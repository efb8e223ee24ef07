// Adding records to a 50,000-record inventory, side by side with the cold
// load every add begins with: one record through tool_add_entry (load,
// checks, validation, backup, write, audit), and 200 records through one
// tool_batch_add_entries call (one load, one validation, one write). The file
// is put back between iterations, outside the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/tools/entries.h"

namespace {

namespace fs = std::filesystem;
using tundrel::Value;

constexpr int kRecords = 50'000;
constexpr int kBatch = 200;

struct Fixture {
  tundrel::bench::BenchDataRoot root{"add"};
  fs::path dataset;
  fs::path pristine;
  std::vector<std::pair<std::int64_t, std::int64_t>> free_slots;
  Value cell_line;

  Fixture() {
    pristine = root.path() / "pristine.yaml";
    // Room in every box, so there are free slots and no capacity warnings.
    Value doc = tundrel::bench::generate_roomy_inventory(kRecords);
    const Value& layout = doc["meta"]["box_layout"];
    std::set<std::pair<std::int64_t, std::int64_t>> used;
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("position").is_int()) used.emplace(r.get("box").as_int(), r.get("position").as_int());
    for (std::int64_t box = 1; box <= layout.get("box_count").as_int() && free_slots.size() < kBatch; ++box)
      for (std::int64_t pos = 1; pos <= 100 && free_slots.size() < kBatch; ++pos)
        if (!used.count({box, pos})) free_slots.emplace_back(box, pos);
    if (free_slots.size() < kBatch) throw std::runtime_error("not enough free slots");
    dataset = root.add_dataset("bench", doc);
    fs::copy_file(dataset, pristine);
    cell_line = doc.get("meta").get("custom_fields").at(0).get("options").at(0);
  }
  void restore() const { fs::copy_file(pristine, dataset, fs::copy_options::overwrite_existing); }
  Value entry(std::size_t i) const {
    return tundrel::vmap({{"box", free_slots[i].first},
                          {"positions", tundrel::vlist({free_slots[i].second})},
                          {"stored_at", "2025-03-01"},
                          {"fields", tundrel::vmap({{"cell_line", cell_line}, {"note", "bench"}})}});
  }
};

Fixture* g_fixture = nullptr;

void check(const Value& response) {
  if (!response.get("ok").is_bool() || !response.get("ok").as_bool())
    throw std::runtime_error("tool failed: " + response.debug_string());
}

void BM_ColdLoad(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    g_fixture->restore();  // a new file version: the caches cannot serve it
    state.ResumeTiming();
    tundrel::ValuePtr doc = g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_AddOneRecord(benchmark::State& state) {
  const Value request = g_fixture->entry(0);
  for (auto _ : state) {
    state.PauseTiming();
    g_fixture->restore();
    state.ResumeTiming();
    check(tundrel::tool_add_entry(g_fixture->dataset, request, g_fixture->root.context()));
  }
}

void BM_BatchAdd200Records(benchmark::State& state) {
  Value entries = Value::make_list();
  for (std::size_t i = 0; i < kBatch; ++i) entries.push_back(g_fixture->entry(i));
  const Value request = tundrel::vmap({{"entries", entries}});
  for (auto _ : state) {
    state.PauseTiming();
    g_fixture->restore();
    state.ResumeTiming();
    check(tundrel::tool_batch_add_entries(g_fixture->dataset, request, g_fixture->root.context()));
  }
}

BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddOneRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchAdd200Records)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Every add takes its backup, as an executed add does.
  ::setenv("VO2_BACKUP_THROTTLE_SECONDS", "0", 1);
  return tundrel::bench::run_benchmarks(argc, argv, g_fixture);
}
