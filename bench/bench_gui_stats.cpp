// Opening a 50,000-record dataset in the window: the statistics call through
// the window's bridge, as the overview panel makes it (fresh store, inside a
// read snapshot of its own, cleared after), against a cold read-only load on a
// fresh store. Warm: the same call a second time on the same store, where the
// load memo serves the parsed document. Tearing the store and the response
// down is left out of every figure: the window keeps both.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/store/file_store.h"

namespace {

namespace fs = std::filesystem;
using tundrel::FileStore;
using tundrel::GuiToolBridge;
using tundrel::ReadSnapshotScope;
using tundrel::Value;
using tundrel::ValuePtr;
using tundrel::vmap;

constexpr int kRecords = 50'000;

struct Fixture {
  tundrel::bench::BenchDataRoot root{"gui-stats"};
  fs::path dataset = root.add_dataset("bench", tundrel::bench::generate_inventory(kRecords, 42));
};

Fixture* g_fixture = nullptr;

// The panel's call: its own snapshot around one bridge call, cleared after.
Value open_overview(FileStore& store, const GuiToolBridge& bridge) {
  ReadSnapshotScope scope(store);
  Value response = bridge.call("generate_stats", g_fixture->dataset, Value(), vmap({{"include_inactive", false}}));
  store.clear_read_snapshot(scope.id());
  return response;
}

void check(const Value& response) {
  if (!response.get("ok").as_bool()) throw std::runtime_error(response.debug_string());
}

void BM_ColdLoad(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<FileStore>(g_fixture->root.path());
    state.ResumeTiming();
    ValuePtr doc = store->load_yaml(g_fixture->dataset, tundrel::READONLY);
    benchmark::DoNotOptimize(doc.get());
    state.PauseTiming();
    doc.reset();
    store.reset();
    state.ResumeTiming();
  }
}

void BM_GuiStatsCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<FileStore>(g_fixture->root.path());
    std::optional<GuiToolBridge> bridge(std::in_place, *store);
    state.ResumeTiming();
    Value response = open_overview(*store, *bridge);
    state.PauseTiming();
    check(response);
    response = Value();
    bridge.reset();
    store.reset();
    state.ResumeTiming();
  }
}

void BM_GuiStatsWarm(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<FileStore>(g_fixture->root.path());
    std::optional<GuiToolBridge> bridge(std::in_place, *store);
    Value first = open_overview(*store, *bridge);
    check(first);
    first = Value();
    state.ResumeTiming();
    Value response = open_overview(*store, *bridge);
    state.PauseTiming();
    check(response);
    response = Value();
    bridge.reset();
    store.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GuiStatsCold)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GuiStatsWarm)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
