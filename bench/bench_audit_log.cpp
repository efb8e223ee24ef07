// Audit log speed: appending (the next audit_seq is read from the tail) and
// reading the newest events, on logs of 1,000 and 100,000 lines (both should
// cost the same), against the full scan that numbering falls back to when the
// newest line carries no number.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "lib/paths/app_storage.h"
#include "lib/store/audit_log.h"
#include "lib/io/json_io.h"

namespace {

namespace fs = std::filesystem;
using tundrel::Value;
using tundrel::vlist;
using tundrel::vmap;

// The numbered and the unnumbered log get the same line count, so the tail and full-scan figures
// differ by whether the newest line has a number, not by length.
constexpr int kLines = 100'000;
constexpr int kSmallLines = 1'000;

// A data root with two datasets: one numbered log, one whose newest line has no number.
struct Fixture {
  // Declared first because the constructor body builds every path below it from root.path().
  tundrel::bench::BenchDataRoot root{"audit"};
  fs::path numbered;
  fs::path small;
  fs::path unnumbered;
  // Size of the numbered log as first written, used below as the byte count behind the throughput
  // figures.
  std::int64_t bytes = 0;

  // Writes audit logs only: the inventory.yaml paths serve to locate the logs, and no inventory is
  // created at them here.
  Fixture() {
    numbered = root.path() / "inventories" / "numbered" / "inventory.yaml";
    unnumbered = root.path() / "inventories" / "unnumbered" / "inventory.yaml";
    small = root.path() / "inventories" / "small" / "inventory.yaml";
    bytes = write_log(numbered, false, kLines);
    write_log(small, false, kSmallLines);
    write_log(unnumbered, true, kLines);
    std::fprintf(stderr, "audit log: %d lines, %lld bytes\n", kLines, static_cast<long long>(bytes));
  }

  // Lines shaped like a tool write's event, about 600 bytes each.
  std::int64_t write_log(const fs::path& yaml, bool last_unnumbered, int lines) const {
    fs::path log = tundrel::get_audit_log_path(root.store().inventories_root(), yaml);
    fs::create_directories(log.parent_path());
    std::FILE* f = std::fopen(log.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + log.string());
    // The log's own line options, so the generated lines are formatted as audit lines are.
    const tundrel::JsonWriteOptions opts = tundrel::audit_line_json_options();
    // Counting from 1 gives line i the audit_seq i, so the large numbered log ends at 100,000.
    for (int i = 1; i <= lines; ++i) {
      // Box and position cycle with i to vary the lines: i = 83 gives box 83 % 5 + 1 = 4 and
      // position 83 % 81 + 1 = 3.
      Value e = vmap({{"action", "tool_add_entry"},
                      {"backup_path", Value()},
                      {"details", vmap({{"op", "add_entry"}, {"box", i % 5 + 1}, {"positions", vlist({i % 81 + 1})},
                                        {"record_ids", vlist({i})}, {"cell_line", "K562"}})},
                      {"error", Value()},
                      {"inventory_instance_id", "3f1c2a9e-5b7d-4e21-9a0c-7d8e6f5a4b3c"},
                      {"session_id", "session-20250314093015"},
                      {"source", "tool_api"},
                      {"status", "success"},
                      {"timestamp", "2025-03-14T09:30:15"},
                      {"tool_input", vmap({{"box", i % 5 + 1}, {"positions", "1"}, {"note", "样本 冻存"}})},
                      {"tool_name", "add_entry"},
                      {"trace_id", "trace-0123456789abcdef0123456789abcdef"},
                      {"warnings", vlist({})},
                      {"yaml_path", yaml.string()}});
      if (!(last_unnumbered && i == lines)) e.set("audit_seq", i);
      std::string line = tundrel::dump_json(e, opts) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
    }
    // Must come before file_size: lines still in the stdio buffer would be missing from the size.
    std::fclose(f);
    return static_cast<std::int64_t>(fs::file_size(log));
  }
};

// The benchmarks dereference this without a check, so it must point to a built fixture before the
// first of them runs.
Fixture* g_fixture = nullptr;

// range(0): the number of lines the log starts with.
const fs::path& dataset_with(int lines) { return lines == kSmallLines ? g_fixture->small : g_fixture->numbered; }

// Each iteration leaves the log one line longer, so the line count in the argument is the starting
// length, not a constant one.
void BM_AppendEvent(benchmark::State& state) {
  Value meta = vmap({{"action", "tool_add_entry"}, {"source", "bench"}, {"details", vmap({{"op", "add_entry"}})}});
  const fs::path& dataset = dataset_with(static_cast<int>(state.range(0)));
  for (auto _ : state) tundrel::append_audit_event(g_fixture->root.store().inventories_root(), dataset, Value(), Value(), {}, {}, meta);
}

void BM_ReadNewest50(benchmark::State& state) {
  const fs::path& dataset = dataset_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto events = tundrel::read_audit_events_reverse(g_fixture->root.store().inventories_root(), dataset, 50);
    benchmark::DoNotOptimize(events);
  }
}

void BM_NextSeqFromTail(benchmark::State& state) {
  fs::path log = tundrel::get_audit_log_path(g_fixture->root.store().inventories_root(), g_fixture->numbered);
  for (auto _ : state) benchmark::DoNotOptimize(tundrel::next_audit_seq(log));
}

// Nothing here appends to the unnumbered log, so its newest line stays without a number and every
// iteration takes the slow path again.
void BM_NextSeqFullScan(benchmark::State& state) {
  fs::path log = tundrel::get_audit_log_path(g_fixture->root.store().inventories_root(), g_fixture->unnumbered);
  for (auto _ : state) benchmark::DoNotOptimize(tundrel::next_audit_seq(log));
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

void BM_ReadNewest(benchmark::State& state) {
  const auto limit = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto events = tundrel::read_audit_events_reverse(g_fixture->root.store().inventories_root(), g_fixture->numbered, limit);
    benchmark::DoNotOptimize(events);
  }
}

// Passes no limit, unlike BM_ReadNewest, so the cost follows the length of the whole log.
void BM_ReadAllNewestFirst(benchmark::State& state) {
  for (auto _ : state) {
    auto events = tundrel::read_audit_events_reverse(g_fixture->root.store().inventories_root(), g_fixture->numbered);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

// Registered ahead of the readers, so in a full run they see the logs with the appended events at
// the end. The arguments must be these two constants, since dataset_with takes any value other
// than kSmallLines for the large log.
BENCHMARK(BM_AppendEvent)->Arg(kSmallLines)->Arg(kLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadNewest50)->Arg(kSmallLines)->Arg(kLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NextSeqFromTail)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NextSeqFullScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNewest)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAllNewestFirst)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
