// Takeout and move on a 50,000-record inventory, side by side with a cold
// load: a move of 200 entries should cost about what a single takeout costs
// (one load, one validation, one write, however many entries).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/tools/takeout_move.h"

namespace {

namespace fs = std::filesystem;
using tundrel::Value;
using tundrel::vlist;
using tundrel::vmap;

constexpr int kRecords = 50'000;
constexpr int kMoves = 200;

struct Slot {
  std::int64_t id, box, position;
};

struct Fixture {
  tundrel::bench::BenchDataRoot root{"move"};
  fs::path dataset;
  std::vector<Slot> active;  // in document order
  // 200 records and a free slot in each one's own box.
  std::vector<std::pair<Slot, std::int64_t>> moves;

  Fixture() {
    // Positions 82-100 are free in every box.
    Value doc = tundrel::bench::generate_roomy_inventory(kRecords);
    dataset = root.add_dataset("bench", doc);

    std::map<std::int64_t, std::int64_t> next_free;  // box -> next free position
    for (const Value& r : doc.get("inventory").as_list()) {
      if (!r.get("position").is_int()) continue;
      Slot s{r.get("id").as_int(), r.get("box").as_int(), r.get("position").as_int()};
      active.push_back(s);
      auto [it, fresh] = next_free.emplace(s.box, 82);
      if (moves.size() < static_cast<std::size_t>(kMoves) && it->second <= 100) moves.push_back({s, it->second++});
    }
    if (moves.size() < static_cast<std::size_t>(kMoves)) throw std::runtime_error("not enough free slots");
  }
};

Fixture* g_fixture = nullptr;

tundrel::ToolCallContext context() {
  tundrel::ToolCallContext ctx = g_fixture->root.context();
  ctx.auto_backup = false;  // as in a plan run, where the request backup is taken once
  return ctx;
}

Value slot(std::int64_t box, std::int64_t position) { return vmap({{"box", box}, {"position", position}}); }

void check(const Value& response) {
  if (!response.get("ok").as_bool()) throw std::runtime_error(response.debug_string());
}

void BM_ColdLoad(benchmark::State& state) { tundrel::bench::run_cold_load(state, g_fixture->root.store(), g_fixture->dataset); }

void BM_TakeoutOneRecord(benchmark::State& state) {
  std::size_t next = 0;
  for (auto _ : state) {
    const Slot& s = g_fixture->active.at(g_fixture->active.size() - 1 - next++);
    Value request = vmap({{"entries", vlist({vmap({{"record_id", s.id}, {"from", slot(s.box, s.position)}})})},
                          {"date_str", "2025-03-14"}});
    check(tundrel::tool_takeout(g_fixture->dataset, request, context()));
  }
}

void BM_Move200Entries(benchmark::State& state) {
  bool forward = true;
  for (auto _ : state) {
    state.PauseTiming();
    Value entries = Value::make_list();
    for (const auto& [s, free] : g_fixture->moves) {
      const std::int64_t from = forward ? s.position : free;
      const std::int64_t to = forward ? free : s.position;
      entries.push_back(
          vmap({{"record_id", s.id}, {"from", slot(s.box, from)}, {"to", slot(s.box, to)}}));
    }
    Value request = vmap({{"entries", std::move(entries)}, {"date_str", "2025-03-14"}});
    state.ResumeTiming();
    check(tundrel::tool_move(g_fixture->dataset, request, context()));
    forward = !forward;
  }
}

}  // namespace

BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_TakeoutOneRecord)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Move200Entries)->Unit(benchmark::kMillisecond)->Iterations(8);

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
