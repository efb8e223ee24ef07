// What the overview reads out of one successful generate_stats response: the
// meta, the layout, the records by id and by cell, the per-box and overall
// counts, the field keys; and the one-entry cache of such responses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_gui/overview/cell_key.h"
#include "app_gui/overview/flat_map.h"
#include "lib/base/value.h"

namespace tundrel::overview {

struct BoxStats {
  std::int64_t occupied = 0, empty = 0, total = 0;
  bool operator==(const BoxStats&) const = default;
};

// The record pointers point into the response it was read from, which must
// outlive this object (the panel keeps the response beside it).
struct OverviewData {
  Value meta, layout;  // layout: result.layout if non-empty, else meta.box_layout
  int rows = 9, cols = 9;
  std::string indexing = "numeric";  // the layout's, normalised
  const List* records = nullptr;  // result.inventory_preview; an empty list when the response has none
  FlatMap<std::int64_t, const Value*> records_by_id;  // integer ids only
  FlatMap<CellKey, const Value*> position_map;  // a cell is occupied exactly when it is here
  std::vector<std::int64_t> box_numbers;  // stats.boxes keys ascending, else 1..box count
  std::map<std::int64_t, BoxStats> box_stats;  // every box number; missing counts default to 0 / rows*cols
  std::int64_t total_records = 0, total_occupied = 0, total_empty = 0;
  double occupancy_rate = 0;
  bool include_inactive = false;  // what the response says it was asked for
  std::string display_key, color_key;
  Value color_options;  // the colour field's option list (a list, possibly empty)
  Value effective_fields;  // list of {key, label, ...}
  // (key, label) of every effective field in definition order, the key standing
  // in for a blank label; read once so cells need not search the definitions.
  std::vector<std::pair<std::string, std::string>> field_labels;

  // The record in a cell, or null. Cells of the grid are found in cell_index
  // without a search; other keys (and data put together by hand) in position_map.
  const Value* record_at(const CellKey& key) const;
  // The key's place in cell_index (its box's place in box_numbers x rows x
  // cols + position - 1), or -1 when the key is outside the grid.
  std::int64_t cell_slot(const CellKey& key) const;

  // position_map laid out box by box over the grid's slots (the box's place in
  // box_numbers x rows x cols), filled by read_overview_data; empty when the
  // grid is too large for it. Change position_map afterwards and this is stale.
  std::vector<const Value*> cell_index;
  bool boxes_contiguous = false;  // box_numbers run first..last without gaps
};

// The response must be ok; a response without a result gives the defaults.
OverviewData read_overview_data(const Value& stats_response);

// The (key, label) pairs of a list of field definitions.
std::vector<std::pair<std::string, std::string>> field_labels_of(const Value& effective_fields);

// The date a record shows: its stored_at, else its legacy frozen_at; null when neither.
const Value& record_date(const Value& record);

// A response may be reused while the file's path, modification time and size
// and the include-inactive choice are all the same.
struct StatsCacheKey {
  std::string path;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool include_inactive = false;
  bool operator==(const StatsCacheKey&) const = default;
};
// None when the file cannot be stat-ed (missing, or not a regular file).
std::optional<StatsCacheKey> stats_cache_key(const std::filesystem::path& path, bool include_inactive);

// At most one entry: the last good load under its key. A pointer from find()
// stays valid until the next store() or clear(). The panel keeps the response
// together with the model read from it, so a hit reads nothing again.
template <class Response = Value>
class StatsResponseCache {
 public:
  const Response* find(const StatsCacheKey& key) const {
    return entry_ && entry_->key == key ? &entry_->response : nullptr;
  }
  void store(StatsCacheKey key, Response response) { entry_.emplace(Entry{std::move(key), std::move(response)}); }
  void clear() { entry_.reset(); }
  bool empty() const { return !entry_.has_value(); }

 private:
  struct Entry {
    StatsCacheKey key;
    Response response;
  };
  std::optional<Entry> entry_;
};

}  // namespace tundrel::overview
