// File store speed on a 50,000-record inventory: a load from disk (read,
// parse, repair, runtime view), a warm read-only load (a map lookup, no
// copy), a warm owned load (one deep copy), and a whole write (canonicalise,
// validate once, lock, identity, atomic replace, audit), with and without the
// load of the document it replaces.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "inventory_generator.h"
#include "lib/app_storage.h"
#include "lib/file_store.h"
#include "lib/yaml_io.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 50'000;

struct Fixture {
  fs::path root;
  fs::path dataset;
  std::int64_t bytes = 0;
  tundrel::Value doc;

  Fixture() {
    root = fs::temp_directory_path() / ("tundrel-bench-store-" + std::to_string(::getpid()));
    tundrel::set_session_data_root(root.string());
    dataset = root / "inventories" / "bench" / "inventory.yaml";
    fs::create_directories(dataset.parent_path());
    doc = tundrel::bench::generate_inventory(kRecords, 42);
    // Room in every box, so the writes print no capacity warnings.
    tundrel::Value& layout = doc["meta"]["box_layout"];
    layout.set("rows", 10);
    layout.set("cols", 10);
    tundrel::WriteOptions options;
    options.auto_backup = false;
    tundrel::write_yaml(doc, dataset, options);
    bytes = static_cast<std::int64_t>(fs::file_size(dataset));
  }
  ~Fixture() {
    tundrel::clear_session_data_root();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture* g_fixture = nullptr;

void BM_LoadFromDisk(benchmark::State& state) {
  for (auto _ : state) {
    tundrel::ValuePtr doc = tundrel::load_yaml(g_fixture->dataset, tundrel::READONLY);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

void BM_LoadReadonlyFromSnapshot(benchmark::State& state) {
  tundrel::ReadSnapshotScope scope;
  tundrel::load_yaml(g_fixture->dataset, tundrel::READONLY);
  for (auto _ : state) {
    tundrel::ValuePtr doc = tundrel::load_yaml(g_fixture->dataset, tundrel::READONLY);
    benchmark::DoNotOptimize(doc);
  }
  tundrel::clear_read_snapshot();
}

void BM_LoadOwnedFromSnapshot(benchmark::State& state) {
  tundrel::ReadSnapshotScope scope;
  tundrel::load_yaml(g_fixture->dataset, tundrel::READONLY);
  for (auto _ : state) {
    tundrel::Value doc = tundrel::load_yaml(g_fixture->dataset);
    benchmark::DoNotOptimize(doc);
  }
  tundrel::clear_read_snapshot();
}

void BM_WriteYaml(benchmark::State& state) {
  tundrel::WriteOptions options;
  options.auto_backup = false;
  for (auto _ : state) tundrel::write_yaml(g_fixture->doc, g_fixture->dataset, options);
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

// As the tools call it: they already hold the document before their change.
void BM_WriteYamlWithBeforeData(benchmark::State& state) {
  tundrel::WriteOptions options;
  options.auto_backup = false;
  options.before_data = &g_fixture->doc;
  for (auto _ : state) tundrel::write_yaml(g_fixture->doc, g_fixture->dataset, options);
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

BENCHMARK(BM_LoadFromDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadReadonlyFromSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadOwnedFromSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYamlWithBeforeData)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture fixture;
  g_fixture = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
