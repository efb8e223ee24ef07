// The overview table and the CSV export on a 50,000-record inventory, side by
// side with a cold load: a sorted, text-filtered projection, the projection
// with every free slot of every box, and the CSV file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/tools/csv_export.h"
#include "lib/tools/overview_table.h"

namespace {

namespace fs = std::filesystem;
using tundrel::Value;
using tundrel::vmap;

constexpr int kRecords = 50'000;

struct Fixture {
  tundrel::bench::BenchDataRoot root{"overview"};
  fs::path dataset = root.add_dataset("bench", tundrel::bench::generate_inventory(kRecords, 42));
  fs::path csv = root.path() / "export.csv";
};

Fixture* g_fixture = nullptr;

void BM_ColdLoad(benchmark::State& state) { tundrel::bench::run_cold_load(state, g_fixture->root.store(), g_fixture->dataset); }

// From a warm read-only snapshot, as the GUI's table reads it.
void BM_ProjectionSortedTextFiltered(benchmark::State& state) {
  tundrel::ValuePtr doc = g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
  const Value& meta = doc->get("meta");
  Value query = vmap({{"keyword", "a"}, {"sort_by", "frozen_at"}, {"sort_order", "desc"}, {"limit", 200}});
  for (auto _ : state) {
    Value result = tundrel::query_overview_table(doc->get("inventory"), meta, meta.get("box_layout"), query);
    if (result.get("total_count").as_int() == 0) throw std::runtime_error("the filter matched nothing");
    benchmark::DoNotOptimize(result);
  }
}

void BM_ProjectionWithEmptySlots(benchmark::State& state) {
  tundrel::ValuePtr doc = g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
  const Value& meta = doc->get("meta");
  std::size_t rows = 0;
  for (auto _ : state) {
    tundrel::OverviewProjection p =
        tundrel::build_overview_table_projection(doc->get("inventory"), meta, meta.get("box_layout"), true);
    rows = p.rows.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_CsvExport(benchmark::State& state) {
  for (auto _ : state) {
    Value r = tundrel::tool_export_inventory_csv(g_fixture->dataset, vmap({{"output_path", g_fixture->csv.string()}}), g_fixture->root.context());
    if (!r.get("ok").as_bool()) throw std::runtime_error(r.debug_string());
  }
}

// The file alone, from a warm read-only snapshot (the tool above loads first).
void BM_CsvExportFromLoaded(benchmark::State& state) {
  tundrel::ValuePtr doc = g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
  for (auto _ : state) {
    Value r = tundrel::export_inventory_to_csv(*doc, g_fixture->csv);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ProjectionSortedTextFiltered)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ProjectionWithEmptySlots)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_CsvExport)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_CsvExportFromLoaded)->Unit(benchmark::kMillisecond)->Iterations(8);

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
