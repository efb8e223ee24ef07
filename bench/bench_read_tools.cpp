// The read tools on a 50,000-record inventory, side by side with a cold load:
// a keywords search and the statistics from a warm read-only snapshot (the
// GUI opens one per call), and the first page of the audit timeline on a
// 1,000-line and a 100,000-line log (it reads only the log's tail, so the two
// should cost about the same).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/paths/app_storage.h"
#include "lib/store/audit_log.h"
#include "lib/store/file_store.h"
#include "lib/io/json_io.h"
#include "lib/tools/read_tools.h"

namespace {

namespace fs = std::filesystem;
using tundrel::Value;
using tundrel::vmap;

constexpr int kRecords = 50'000;

// Both log datasets hold the same ten records, so the two timeline benchmarks differ only in the
// length of their logs. The root is declared first because the constructor body writes through it,
// and it is destroyed last.
struct Fixture {
  tundrel::bench::BenchDataRoot root{"read"};
  fs::path dataset;
  fs::path small_log_dataset;
  fs::path large_log_dataset;

  Fixture() {
    dataset = root.add_dataset("bench", tundrel::bench::generate_inventory(kRecords, 42));
    Value tiny = tundrel::bench::generate_inventory(10, 7);
    small_log_dataset = root.add_dataset("small-log", tiny);
    large_log_dataset = root.add_dataset("large-log", tiny);
    // The logs come after both add_dataset calls: the log path is derived from the dataset path,
    // and truncation then discards anything already in that file.
    write_log(small_log_dataset, 1'000);
    write_log(large_log_dataset, 100'000);
  }

  // Replaces the log with `lines` events shaped like a write's.
  void write_log(const fs::path& path, int lines) const {
    fs::path log = tundrel::get_audit_log_path(root.store().inventories_root(), path);
    // An ofstream creates a file but not its parent directories, so these have to exist before it
    // opens.
    fs::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    // Sequence numbers rise from 1, so the newest event is the last line. Odd numbers are takeouts
    // and even ones additions; boxes cycle through 1-20 and positions through 1-81. Event 100, for
    // example, is an add_entry in box 1 (100 % 20 = 0) at position 20 (100 % 81 = 19).
    for (int i = 1; i <= lines; ++i) {
      Value event = vmap({{"audit_seq", i},
                          {"timestamp", "2025-03-14T09:30:15"},
                          {"action", i % 2 ? "takeout" : "add_entry"},
                          {"source", "app_gui"},
                          {"status", "success"},
                          {"details", vmap({{"record_id", i}, {"box", 1 + i % 20}, {"position", 1 + i % 81}})}});
      out << tundrel::dump_json(event) << "\n";
    }
  }
};

// Set by run_benchmarks before the first benchmark runs and null again afterwards, so it may be
// dereferenced only inside a benchmark body.
Fixture* g_fixture = nullptr;

// Throws on a response whose ok is false, so that an error reply, which may return early, is not
// timed as a result. Only ok is looked at, not how much was found.
void check(const Value& response) {
  if (!response.get("ok").as_bool()) throw std::runtime_error(response.debug_string());
}

void BM_ColdLoad(benchmark::State& state) { tundrel::bench::run_cold_load(state, g_fixture->root.store(), g_fixture->dataset); }

void BM_SearchKeywordsWarm(benchmark::State& state) {
  tundrel::ReadSnapshotScope scope(g_fixture->root.store());
  // Loaded ahead of the loop, within the snapshot scope, so that this first load stays out of the
  // measured time.
  g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
  const Value request = vmap({{"query", "hela dmso"}, {"mode", "keywords"}, {"max_results", 50}});
  for (auto _ : state) check(tundrel::tool_search_records(g_fixture->dataset, request, g_fixture->root.context()));
  g_fixture->root.store().clear_read_snapshot();
}

void BM_GenerateStatsWarm(benchmark::State& state) {
  tundrel::ReadSnapshotScope scope(g_fixture->root.store());
  g_fixture->root.store().load_yaml(g_fixture->dataset, tundrel::READONLY);
  // The null Value passes no arguments, so the tool runs with its defaults.
  for (auto _ : state) check(tundrel::tool_generate_stats(g_fixture->dataset, Value(), g_fixture->root.context()));
  g_fixture->root.store().clear_read_snapshot();
}

void BM_AuditTimeline1kLines(benchmark::State& state) {
  for (auto _ : state) check(tundrel::tool_list_audit_timeline(g_fixture->small_log_dataset, Value(), g_fixture->root.context()));
}

void BM_AuditTimeline100kLines(benchmark::State& state) {
  for (auto _ : state) check(tundrel::tool_list_audit_timeline(g_fixture->large_log_dataset, Value(), g_fixture->root.context()));
}

}  // namespace

BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->Iterations(8);
// With no fixed iteration count the library chooses one and may call the function several times,
// repeating the load before the loop each time. Only the cold load is pinned, to 8 iterations.
BENCHMARK(BM_SearchKeywordsWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateStatsWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditTimeline1kLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditTimeline100kLines)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
