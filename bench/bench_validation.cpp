// Steady-state validation of a 50,000-record inventory, next to loading the
// same document from disk (parse + load stage), which it should stay well below.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/store/import_acceptance.h"
#include "lib/document/inventory_document.h"
#include "lib/document/inventory_stats.h"
#include "lib/document/field_definitions.h"
#include "lib/validation/validation.h"
#include "lib/io/yaml_io.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 50'000;

struct Fixture {
  tundrel::bench::BenchDataRoot root{"validation"};
  fs::path path = root.add_yaml_file("inventory.yaml", tundrel::bench::generate_inventory(kRecords, 42));
  std::int64_t bytes = static_cast<std::int64_t>(fs::file_size(path));
  tundrel::Value loaded;  // the runtime view, as a writer validates it

  Fixture() {
    loaded = tundrel::prepare_loaded_document(tundrel::load_yaml_file(path));
    const auto result = tundrel::validate_inventory(loaded);
    if (!result.ok()) throw std::runtime_error("generated inventory does not validate: " + result.errors.front().text);
    std::fprintf(stderr, "inventory: %d records, %lld bytes\n", kRecords, static_cast<long long>(bytes));
  }
};

Fixture* g_fixture = nullptr;

void BM_LoadFromDisk(benchmark::State& state) {
  for (auto _ : state) {
    tundrel::Value v = tundrel::prepare_loaded_document(tundrel::load_yaml_file(g_fixture->path));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ValidateInventory(benchmark::State& state) {
  for (auto _ : state) {
    auto result = tundrel::validate_inventory(g_fixture->loaded);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// One changed record, as a single-record write checks it.
void BM_ValidateInventoryChangedIds(benchmark::State& state) {
  const tundrel::Value changed = tundrel::vlist({1});
  for (auto _ : state) {
    auto result = tundrel::validate_inventory(g_fixture->loaded, changed);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// A batch edit's 50 entries checked one after another, each against the
// whole document as the batch once did it...
void BM_FiftyEntryChecksWhole(benchmark::State& state) {
  for (auto _ : state) {
    for (std::int64_t id = 1; id <= 50; ++id) {
      auto result = tundrel::validate_inventory(g_fixture->loaded, tundrel::vlist({id}));
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * 50);
}

// ...and through the index kept across the batch (gathered once per batch,
// so its cost is in every iteration).
void BM_FiftyEntryChecksKeptIndex(benchmark::State& state) {
  for (auto _ : state) {
    tundrel::InventoryRecheck recheck(g_fixture->loaded);
    for (std::int64_t id = 1; id <= 50; ++id) {
      recheck.record_changed(static_cast<std::size_t>(id - 1));
      auto result = recheck.validate(tundrel::vlist({id}));
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * 50);
}

// A write's check against the document it was validated as: every record
// compared with the base, the one that differs checked.
void BM_CheckChangesAgainstBase(benchmark::State& state) {
  tundrel::Value candidate = g_fixture->loaded;
  candidate["inventory"].as_list()[7].set("note", "changed");
  const tundrel::List& base = g_fixture->loaded.get("inventory").as_list();
  for (auto _ : state) {
    auto result = tundrel::validate_inventory_changed_from(candidate, base);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The capacity figures every write reports, over the same records.
void BM_CollectInventoryStats(benchmark::State& state) {
  for (auto _ : state) {
    auto stats = tundrel::collect_inventory_stats(g_fixture->loaded);
    benchmark::DoNotOptimize(stats);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The private copy a write tool makes of the document, its field options normalised.
void BM_NormalizeFieldOptions(benchmark::State& state) {
  for (auto _ : state) {
    auto normalized = tundrel::normalize_field_options_policy_data(g_fixture->loaded);
    benchmark::DoNotOptimize(normalized);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ValidateInventoryDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto result = tundrel::validate_inventory_document(g_fixture->loaded);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_LoadFromDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateInventory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateInventoryChangedIds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateInventoryDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftyEntryChecksWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftyEntryChecksKeptIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckChangesAgainstBase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectInventoryStats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeFieldOptions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
