// File store speed on a 50,000-record inventory: a load from disk (read,
// parse, repair, runtime view), a warm read-only load (a map lookup, no
// copy), a warm owned load (one deep copy), and a whole write (canonicalise,
// validate once, lock, identity, atomic replace, audit), with and without the
// load of the document it replaces.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/io/yaml_io.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 50'000;

struct Fixture {
  tundrel::bench::BenchDataRoot root{"store"};
  fs::path dataset;
  std::int64_t bytes = 0;
  tundrel::Value doc;

  Fixture() {
    doc = tundrel::bench::generate_roomy_inventory(kRecords);
    dataset = root.add_dataset("bench", doc);
    bytes = static_cast<std::int64_t>(fs::file_size(dataset));
  }
};

Fixture* g_fixture = nullptr;

void BM_LoadFromDisk(benchmark::State& state) {
  for (auto _ : state) {
    tundrel::ValuePtr doc = g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

void BM_LoadReadonlyFromSnapshot(benchmark::State& state) {
  tundrel::ReadSnapshotScope scope(g_fixture->root.store());
  g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
  for (auto _ : state) {
    tundrel::ValuePtr doc = g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
    benchmark::DoNotOptimize(doc);
  }
  g_fixture->root.store().clear_read_snapshot();
}

void BM_LoadOwnedFromSnapshot(benchmark::State& state) {
  tundrel::ReadSnapshotScope scope(g_fixture->root.store());
  g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
  for (auto _ : state) {
    tundrel::Value doc = g_fixture->root.store().load_yaml(g_fixture->dataset);
    benchmark::DoNotOptimize(doc);
  }
  g_fixture->root.store().clear_read_snapshot();
}

void BM_WriteYaml(benchmark::State& state) {
  tundrel::WriteOptions options;
  options.auto_backup = false;
  for (auto _ : state) g_fixture->root.store().write_yaml(g_fixture->doc, g_fixture->dataset, options);
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

// As the tools call it: they already hold the document before their change.
void BM_WriteYamlWithBeforeData(benchmark::State& state) {
  tundrel::WriteOptions options;
  options.auto_backup = false;
  options.before_data = &g_fixture->doc;
  for (auto _ : state) g_fixture->root.store().write_yaml(g_fixture->doc, g_fixture->dataset, options);
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

BENCHMARK(BM_LoadFromDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadReadonlyFromSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadOwnedFromSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYamlWithBeforeData)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
