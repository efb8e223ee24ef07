// Opening a 50,000-record dataset in the window: the statistics call through
// the window's bridge, as the overview panel makes it (fresh store, inside a
// read snapshot of its own, cleared after), against a cold read-only load on a
// fresh store. Warm: the same call a second time on the same store, where the
// load memo serves the parsed document. Tearing the store and the response
// down is left out of every figure: the window keeps both. The ratios to the
// cold load are measured side by side in one iteration, so that a busy
// machine slows both sides alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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
  Value response;
  std::string id;
  {
    ReadSnapshotScope scope(store);
    id = scope.id();
    response = bridge.call("generate_stats", g_fixture->dataset, Value(), vmap({{"include_inactive", false}}));
  }
  store.clear_read_snapshot(id);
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per iteration: a cold load, the cold call and the warm call, each on its own
// fresh store. The iteration's time is the cold call's.
void BM_RatiosToColdLoad(benchmark::State& state) {
  double load = 0, cold = 0, warm = 0;
  for (auto _ : state) {
    {
      FileStore store(g_fixture->root.path());
      auto start = std::chrono::steady_clock::now();
      ValuePtr doc = store.load_yaml(g_fixture->dataset, tundrel::READONLY);
      load += seconds_since(start);
      benchmark::DoNotOptimize(doc.get());
    }
    FileStore store(g_fixture->root.path());
    GuiToolBridge bridge(store);
    auto start = std::chrono::steady_clock::now();
    Value first = open_overview(store, bridge);
    const double cold_call = seconds_since(start);
    cold += cold_call;
    check(first);
    first = Value();
    start = std::chrono::steady_clock::now();
    Value second = open_overview(store, bridge);
    warm += seconds_since(start);
    check(second);
    state.SetIterationTime(cold_call);
  }
  state.counters["cold_over_load"] = cold / load;
  state.counters["warm_over_load"] = warm / load;
}

}  // namespace

BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GuiStatsCold)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GuiStatsWarm)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RatiosToColdLoad)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
