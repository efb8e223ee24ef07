// The overview grid's model on two full stores: 200 boxes of 9 x 9 (16,200
// records) and 20 boxes of 26 x 26 (13,520 records). What a refresh costs
// besides the widgets: the stats call through the window's bridge, reading
// its response, the signatures of every cell when nothing changed (built and
// compared, and compared in place), the state of every cell, and the markers
// of a 500-item plan.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_gui/overview/grid_selection.h"
#include "app_gui/overview/operation_markers.h"
#include "app_gui/overview/overview_cells.h"
#include "app_gui/overview/overview_data.h"
#include "app_gui/theme_colors.h"
#include "bench_support.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/store/file_store.h"

namespace {

namespace fs = std::filesystem;
namespace ov = tundrel::overview;
using tundrel::Value;
using tundrel::vlist;
using tundrel::vmap;

// full_inventory picks a name with id % 6, so this array's length and that divisor must change
// together. The same six names are typed out again as the options of the cell_line field there.
const char* const kLines[] = {"HeLa", "K562", "HEK293", "Jurkat", "CHO-K1", "Vero"};

// Every slot of every box holds one record.
Value full_inventory(int boxes, int rows, int cols, const char* indexing) {
  Value records = Value::make_list();
  // The cast comes first so that the whole product is computed in std::size_t rather than int. For
  // 200 boxes of 9 x 9 it reserves 16,200 records.
  records.as_list().reserve(static_cast<std::size_t>(boxes) * rows * cols);
  // Ids run on across boxes instead of restarting: with 81 slots a box, box 2 starts at id 82.
  int id = 0;
  for (int box = 1; box <= boxes; ++box)
    for (int position = 1; position <= rows * cols; ++position) {
      ++id;
      // The date stays valid for any id, as the month runs from 01 to 09 and the day from 10 to
      // 19. Id 25 gives 25 % 9 = 7 and 25 % 10 = 5, hence 2024-08-15.
      Value r = vmap({{"id", id},
                      {"box", box},
                      {"position", position},
                      {"stored_at", "2024-0" + std::to_string(1 + id % 9) + "-1" + std::to_string(id % 10)},
                      {"cell_line", kLines[id % 6]},
                      {"short_name", "S-" + std::to_string(id)},
                      {"passage", 1 + id % 30}});
      // Only each third record has the note key at all, so the data mixes records with and without
      // it. Id 99 gets batch 2.
      if (id % 3 == 0) r.set("note", "thawed and refrozen, batch " + std::to_string(id % 97));
      records.push_back(std::move(r));
    }
  Value fields = vlist({vmap({{"key", "cell_line"}, {"label", "Cell line"}, {"type", "str"},
                              {"options", vlist({"HeLa", "K562", "HEK293", "Jurkat", "CHO-K1", "Vero"})}}),
                        vmap({{"key", "short_name"}, {"label", "Short name"}, {"type", "str"}}),
                        vmap({{"key", "passage"}, {"label", "Passage"}, {"type", "int"}})});
  Value layout = vmap({{"rows", rows}, {"cols", cols}, {"box_count", boxes}, {"indexing", indexing}});
  Value meta = vmap({{"version", "1.0"}, {"box_layout", std::move(layout)}, {"custom_fields", std::move(fields)},
                     {"display_key", "short_name"}, {"color_key", "cell_line"}});
  return vmap({{"meta", std::move(meta)}, {"inventory", std::move(records)}});
}

// Adds, takeouts, edits and moves spread over the boxes.
Value plan_of(int items, int boxes, int slots) {
  // Needs boxes and slots above zero, as both are divisors. The plan only feeds
  // build_operation_markers and is never staged, so an add may name a slot that already holds a
  // record.
  Value plan = Value::make_list();
  for (int i = 0; i < items; ++i) {
    const int box = 1 + i % boxes;
    // The step of 7 shares no factor with 81 or 676 slots, so 500 items start from 500 different
    // cells in both shapes. Item 85 over 200 boxes of 81 slots lands in box 86, position 1 + 595 %
    // 81 = 29.
    const int position = 1 + (i * 7) % slots;
    // Both box counts are multiples of 4, so a box gets a single kind of action: with 200 boxes,
    // items 0, 200 and 400 are adds in box 1.
    switch (i % 4) {
      case 0:
        plan.push_back(vmap({{"action", "add"}, {"box", box}, {"position", position},
                             {"payload", vmap({{"positions", vlist({position})},
                                               {"fields", vmap({{"short_name", " new " + std::to_string(i)}})}})}}));
        break;
      case 1: plan.push_back(vmap({{"action", "takeout"}, {"box", box}, {"position", position}})); break;
      case 2: plan.push_back(vmap({{"action", "edit"}, {"box", box}, {"position", position}})); break;
      default:
        // The target is four positions and two boxes further on, wrapping at the end. Item 3 moves
        // from box 4, position 22 to box 6, position 26; from box 200 the target is box 2.
        plan.push_back(vmap({{"action", "move"}, {"box", box}, {"position", position},
                             {"to_position", 1 + (position + 3) % slots}, {"to_box", 1 + (box + 1) % boxes}}));
    }
  }
  return plan;
}

struct Shape {
  const char* name;
  int boxes, rows, cols;
  const char* indexing;
};
// A benchmark's Arg indexes this array and Fixture::loaded alike. Another shape also needs a
// larger loaded array, a higher bound in the Fixture constructor's loop and further Args below.
const Shape kShapes[] = {{"200x9x9", 200, 9, 9, "numeric"}, {"20x26x26", 20, 26, 26, "alphanumeric"}};

// One shape's dataset with what was read from it. BM_SignaturesAfterReload fills this by position,
// so the member order matters there.
struct Loaded {
  fs::path dataset;
  Value response;
  ov::OverviewData data;
  std::vector<ov::CellKey> cells;
};

struct Fixture {
  // The root is declared before the bridge because the bridge is built on the root's store;
  // swapping them would use the store before it exists.
  tundrel::bench::BenchDataRoot root{"overview-model"};
  tundrel::GuiToolBridge bridge{root.store()};
  Loaded loaded[2];

  Fixture() {
    for (int i = 0; i < 2; ++i) {
      const Shape& s = kShapes[i];
      Loaded& l = loaded[i];
      l.dataset = root.add_dataset(s.name, full_inventory(s.boxes, s.rows, s.cols, s.indexing));
      l.response = stats(l.dataset);
      l.data = ov::read_overview_data(l.response);
      // Stops the run if a slot went missing on the way through the store and the stats call,
      // since timings on a partly filled grid would not be comparable.
      if (l.data.position_map.size() != static_cast<std::size_t>(s.boxes * s.rows * s.cols))
        throw std::runtime_error(std::string("not every cell is occupied in ") + s.name);
      // Cells are listed by box, then position. The signature benchmarks walk this list beside a
      // map sorted by CellKey, so both orders have to agree and no cell may appear twice.
      for (std::int64_t box : l.data.box_numbers)
        for (std::int64_t p = 1; p <= static_cast<std::int64_t>(s.rows) * s.cols; ++p) l.cells.push_back({box, p});
    }
    // One call with the first shape's options serves both, as full_inventory declares the same
    // fields for each shape.
    tundrel::build_color_palette(loaded[0].data.color_options);
  }

  // Throws on a response that is not ok, so a failed call ends the run instead of being timed as a
  // fast one.
  Value stats(const fs::path& dataset) const {
    Value r = bridge.call("generate_stats", dataset, Value(), vmap({{"include_inactive", false}}));
    if (!r.get("ok").as_bool()) throw std::runtime_error(r.debug_string());
    return r;
  }
};

// The benchmarks dereference this unchecked. It is still null when main passes it on, so
// run_benchmarks has to set it before the first one runs.
Fixture* g_fixture = nullptr;

void BM_GenerateStatsThroughBridge(benchmark::State& state) {
  const Loaded& l = g_fixture->loaded[state.range(0)];
  // The Fixture constructor has already made this call for the same dataset, so no iteration
  // measures the first request on the file.
  for (auto _ : state) benchmark::DoNotOptimize(g_fixture->stats(l.dataset));
  state.SetLabel(kShapes[state.range(0)].name);
}

void BM_ReadOverviewData(benchmark::State& state) {
  const Loaded& l = g_fixture->loaded[state.range(0)];
  for (auto _ : state) {
    // The data is local to the iteration, so destroying it is timed along with reading it.
    ov::OverviewData data = ov::read_overview_data(l.response);
    benchmark::DoNotOptimize(data);
  }
  state.SetLabel(kShapes[state.range(0)].name);
}

// The per-cell inputs of a refresh: marker, selection and edges, as the panel gathers them.
struct RefreshInputs {
  // Keeps a reference to the Loaded, also inside the selection's first callback, so that object
  // must outlive this one. That callback is true for a cell without a record, which a full store
  // does not have.
  explicit RefreshInputs(const Loaded& l)
      : loaded(l),
        markers(ov::build_operation_markers(plan_of(500, static_cast<int>(l.data.box_numbers.size()),
                                                    l.data.rows * l.data.cols),
                                            l.data.display_key)),
        selection([&l](const ov::CellKey& k) { return l.data.record_at(k) == nullptr; },
                  [](const ov::CellKey&) { return true; }) {
    selection.set_shape(l.data.rows, l.data.cols, l.data.box_numbers);
    // The middle of the list: cell 8,100 of 16,200 is box 101, position 1 in the first shape.
    selection.set_active(l.cells[l.cells.size() / 2]);
  }
  template <class F>
  void each(F&& f) const {
    // The marker lookup and the selection queries run per cell inside the timed loops, so their
    // cost is part of the figures. A cell without a planned operation passes a null marker.
    for (const ov::CellKey& k : loaded.cells) {
      auto it = markers.find(k);
      const ov::OperationMarker* marker = it == markers.end() ? nullptr : &it->second;
      f(k, selection.is_selected(k), selection.active() == k, selection.edge_mask(k), marker);
    }
  }
  const Loaded& loaded;
  ov::MarkerMap markers;
  ov::GridSelection selection;
};

std::map<ov::CellKey, ov::RenderSignature> signatures_of(const RefreshInputs& in) {
  std::map<ov::CellKey, ov::RenderSignature> out;
  in.each([&](const ov::CellKey& k, bool sel, bool act, unsigned edges, const ov::OperationMarker* m) {
    // Cells arrive in ascending key order, so hinting at the end spares a tree search for each
    // insertion.
    out.emplace_hint(out.end(), k, ov::render_signature(in.loaded.data, k, sel, act, edges, m));
  });
  return out;
}

// A refresh with nothing changed, the contract's way: build each signature and compare it.
void BM_SignaturesBuildAndCompare(benchmark::State& state) {
  const Loaded& l = g_fixture->loaded[state.range(0)];
  const RefreshInputs in(l);
  const auto stored = signatures_of(in);
  std::size_t changed = 0;
  for (auto _ : state) {
    changed = 0;
    auto it = stored.begin();
    in.each([&](const ov::CellKey& k, bool sel, bool act, unsigned edges, const ov::OperationMarker* m) {
      // Stored signatures are paired with cells by position, not looked up. This holds because
      // stored was filled by the same walk over the same cells.
      if (!((it++)->second == ov::render_signature(l.data, k, sel, act, edges, m))) ++changed;
    });
    benchmark::DoNotOptimize(changed);
  }
  // The count restarts with each iteration, so this checks the last one. It also guards the
  // figure: a mismatch would mean the timed work was not an unchanged refresh.
  if (changed) throw std::runtime_error("an unchanged refresh found changes");
  state.counters["cells"] = static_cast<double>(l.cells.size());
  state.SetLabel(kShapes[state.range(0)].name);
}

// The same refresh compared in place, without building signatures.
void BM_SignaturesMatchInPlace(benchmark::State& state) {
  const Loaded& l = g_fixture->loaded[state.range(0)];
  const RefreshInputs in(l);
  const auto stored = signatures_of(in);
  std::size_t changed = 0;
  for (auto _ : state) {
    changed = 0;
    auto it = stored.begin();
    in.each([&](const ov::CellKey& k, bool sel, bool act, unsigned edges, const ov::OperationMarker* m) {
      // The inputs are those of BM_SignaturesBuildAndCompare, so the gap between the two timings
      // is what building temporary signatures costs.
      if (!ov::render_signature_matches((it++)->second, l.data, k, sel, act, edges, m)) ++changed;
    });
    benchmark::DoNotOptimize(changed);
  }
  if (changed) throw std::runtime_error("an unchanged refresh found changes");
  state.SetLabel(kShapes[state.range(0)].name);
}

// Every signature after a reload: the stored ones point at the old response,
// the new ones at a fresh response of the same file.
void BM_SignaturesAfterReload(benchmark::State& state) {
  const Loaded& l = g_fixture->loaded[state.range(0)];
  const RefreshInputs in(l);
  const auto stored = signatures_of(in);
  // The data starts empty and is read on the next line from the response already in its final
  // place. The cells are copied, so the walk below keeps the order of the stored signatures.
  Loaded fresh{l.dataset, g_fixture->stats(l.dataset), {}, l.cells};
  fresh.data = ov::read_overview_data(fresh.response);
  // Same box count and shape, hence the same plan, markers and active cell as the first inputs;
  // only the response behind the records differs.
  const RefreshInputs again(fresh);
  std::size_t changed = 0;
  for (auto _ : state) {
    changed = 0;
    auto it = stored.begin();
    again.each([&](const ov::CellKey& k, bool sel, bool act, unsigned edges, const ov::OperationMarker* m) {
      if (!ov::render_signature_matches((it++)->second, fresh.data, k, sel, act, edges, m)) ++changed;
    });
    benchmark::DoNotOptimize(changed);
  }
  if (changed) throw std::runtime_error("a reload of the same file found changes");
  state.SetLabel(kShapes[state.range(0)].name);
}

void BM_BuildCellStates(benchmark::State& state) {
  const Loaded& l = g_fixture->loaded[state.range(0)];
  const RefreshInputs in(l);
  for (auto _ : state) {
    // Selection and edges are ignored here, but each still works them out, so their cost is in
    // this figure too.
    in.each([&](const ov::CellKey& k, bool, bool, unsigned, const ov::OperationMarker* m) {
      ov::CellState s = ov::build_cell_state(l.data, k, m);
      benchmark::DoNotOptimize(s);
    });
  }
  state.SetLabel(kShapes[state.range(0)].name);
}

void BM_OperationMarkers500(benchmark::State& state) {
  const Loaded& l = g_fixture->loaded[state.range(0)];
  // Built before the loop, so only turning the plan into markers, and freeing them, is timed.
  const Value plan = plan_of(500, static_cast<int>(l.data.box_numbers.size()), l.data.rows * l.data.cols);
  for (auto _ : state) {
    ov::MarkerMap markers = ov::build_operation_markers(plan, l.data.display_key);
    benchmark::DoNotOptimize(markers);
  }
  state.SetLabel(kShapes[state.range(0)].name);
}

}  // namespace

BENCHMARK(BM_GenerateStatsThroughBridge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOverviewData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignaturesBuildAndCompare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignaturesMatchInPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignaturesAfterReload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildCellStates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OperationMarkers500)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
