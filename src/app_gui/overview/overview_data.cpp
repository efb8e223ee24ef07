#include "app_gui/overview/overview_data.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "lib/base/errors.h"
#include "lib/base/text_utils.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"

namespace tundrel::overview {

namespace {

namespace fs = std::filesystem;

// Beyond this many cells (a hand-edited box count) lookups search the map instead.
constexpr std::int64_t kMaxIndexedCells = std::int64_t{1} << 21;

std::int64_t int_or(const Value& v, std::int64_t fallback) {
  auto n = to_int(v);
  return n ? *n : fallback;
}

// Display positions back to numbers. A response names at most rows x cols
// distinct positions, each in its canonical form, so those are looked up in a
// table made by the layout's own forward conversion; anything else (another
// case, blanks, a layout too large for a table) goes through the full parse.
class PositionReader {
 public:
  explicit PositionReader(const Value& layout) : layout_(layout) {
    const std::int64_t slots = get_total_slots(layout);
    if (slots > kMaxTable) return;
    table_.reserve(static_cast<std::size_t>(slots));
    for (std::int64_t p = 1; p <= slots; ++p) {
      std::string text = pos_to_display(p, layout);
      // Only forms the parse reads back to the same number (rows past Z are not).
      try {
        if (display_to_pos(text, layout) == p) table_.emplace(std::move(text), p);
      } catch (const TundrelError&) {
      }
    }
  }

  // Throws PositionError as display_to_pos does.
  std::int64_t read(std::string_view text) const {
    if (!table_.empty() && text.size() <= kShortText) {
      auto it = table_.find(std::string(text));
      if (it != table_.end()) return it->second;
    }
    return display_to_pos(text, layout_);
  }

 private:
  static constexpr std::int64_t kMaxTable = 4096;
  static constexpr std::size_t kShortText = 15;  // fits a string without an allocation
  const Value& layout_;
  std::unordered_map<std::string, std::int64_t> table_;
};

// A record's box and position as shown in the response, back to numbers.
std::optional<CellKey> cell_of(const Value& record, const Value& layout, const PositionReader& positions) {
  const Value& box = record.get("box");
  const Value& position = record.get("position");
  if (!is_present_value(box) || !is_present_value(position)) return std::nullopt;
  try {
    const std::int64_t b = box.is_int() ? box.as_int() : display_to_box(box, layout);
    std::int64_t p = 0;
    if (position.is_string())
      p = positions.read(position.as_string());
    else if (position.is_int())
      p = position.as_int();
    else
      return std::nullopt;
    if (b <= 0 || p <= 0) return std::nullopt;
    return CellKey{b, p};
  } catch (const TundrelError&) {
    return std::nullopt;
  }
}

using IdEntry = std::pair<std::int64_t, const Value*>;
using CellEntry = std::pair<CellKey, const Value*>;

// What one run of records gives, in file order.
struct RecordPart {
  std::vector<IdEntry> ids;
  std::vector<std::pair<std::int64_t, const Value*>> slotted;  // grid cells by their slot
  std::vector<CellEntry> off_grid;
};

// `read(begin, end, part)` over [0, count) in consecutive parts: one for a
// few records, else up to four, each but the first on a thread of its own.
template <class Read>
std::vector<RecordPart> in_parts(std::size_t count, Read read) {
  constexpr std::size_t kPerThread = 8192;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t n = std::clamp<std::size_t>(
      std::min({static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())), kMaxThreads,
                count / kPerThread}),
      1, kMaxThreads);
  std::vector<RecordPart> parts(n);
  if (n == 1) {
    read(0, count, parts.front());
    return parts;
  }
  std::vector<std::exception_ptr> failures(n);
  auto run = [&](std::size_t i) {
    try {
      read(count * i / n, count * (i + 1) / n, parts[i]);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(n - 1);
  try {
    for (std::size_t i = 1; i < n; ++i) helpers.emplace_back(run, i);
  } catch (...) {
    for (std::size_t i = helpers.size() + 1; i < n; ++i) run(i);  // no thread to spare: read here
  }
  run(0);
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return parts;
}

}  // namespace

std::int64_t OverviewData::cell_slot(const CellKey& key) const {
  const std::int64_t slots = static_cast<std::int64_t>(rows) * cols;
  if (box_numbers.empty() || key.position < 1 || key.position > slots) return -1;
  std::int64_t box_slot = -1;
  if (boxes_contiguous) {
    if (key.box >= box_numbers.front() && key.box <= box_numbers.back()) box_slot = key.box - box_numbers.front();
  } else {
    auto it = std::lower_bound(box_numbers.begin(), box_numbers.end(), key.box);
    if (it != box_numbers.end() && *it == key.box) box_slot = it - box_numbers.begin();
  }
  return box_slot < 0 ? -1 : box_slot * slots + key.position - 1;
}

const Value* OverviewData::record_at(const CellKey& key) const {
  if (!cell_index.empty()) {
    const std::int64_t slot = cell_slot(key);
    if (slot >= 0) return cell_index[static_cast<std::size_t>(slot)];
  }
  auto it = position_map.find(key);
  return it == position_map.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::string>> field_labels_of(const Value& effective_fields) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!effective_fields.is_list()) return out;
  out.reserve(effective_fields.size());
  for (const Value& f : effective_fields.as_list()) {
    const Value& key = f.get("key");
    if (!key.is_string()) continue;
    const Value& label = f.get("label");
    const bool named = label.is_string() && !is_blank(label.as_string());
    out.emplace_back(std::string(key.as_string()), std::string(named ? label.as_string() : key.as_string()));
  }
  return out;
}

const Value& record_date(const Value& record) {
  const Value& stored = record.get("stored_at");
  if (is_present_value(stored)) return stored;
  const Value& frozen = record.get("frozen_at");
  if (is_present_value(frozen)) return frozen;
  return Value::null_value();
}

OverviewData read_overview_data(const Value& stats_response) {
  static const List kNoRecords;
  static const Value kNoRecordsValue = Value::make_list();

  OverviewData data;
  const Value& result = stats_response.get("result");

  const Value& own_meta = result.get("meta");
  data.meta = own_meta.is_map() && own_meta.size() > 0 ? own_meta : result.get("data").get("meta");

  const Value& records_value = result.get("inventory_preview");
  const bool has_records = records_value.is_list();
  data.records = has_records ? &records_value.as_list() : &kNoRecords;
  const Value& records_arg = has_records ? records_value : kNoRecordsValue;

  const Value& own_layout = result.get("layout");
  data.layout = own_layout.is_map() && own_layout.size() > 0 ? own_layout : data.meta.get("box_layout");
  data.rows = static_cast<int>(std::min<std::int64_t>(get_rows(data.layout), 1 << 20));
  data.cols = static_cast<int>(std::min<std::int64_t>(get_cols(data.layout), 1 << 20));
  data.indexing = get_box_layout_indexing(data.layout);

  const Value& stats = result.get("stats");
  const Value& boxes = stats.get("boxes");
  const std::int64_t slots = static_cast<std::int64_t>(data.rows) * data.cols;
  if (boxes.is_map()) {
    data.box_numbers.reserve(boxes.size());
    for (const auto& entry : boxes.as_map()) {
      auto n = parse_int_text(entry.key());
      if (!n) continue;
      data.box_numbers.push_back(*n);
      const Value& counts = entry.value;
      data.box_stats.insert_or_assign(*n, BoxStats{int_or(counts.get("occupied"), 0), int_or(counts.get("empty"), slots),
                                                   int_or(counts.get("total"), slots)});
    }
    std::sort(data.box_numbers.begin(), data.box_numbers.end());
    data.box_numbers.erase(std::unique(data.box_numbers.begin(), data.box_numbers.end()), data.box_numbers.end());
  }
  if (data.box_numbers.empty()) {
    const std::int64_t count = get_box_count(data.layout);
    data.box_numbers.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (std::int64_t b = 1; b <= count; ++b) {
      data.box_numbers.push_back(b);
      data.box_stats.emplace_hint(data.box_stats.end(), b, BoxStats{0, slots, slots});
    }
  }

  const auto box_count = static_cast<std::int64_t>(data.box_numbers.size());
  const bool indexed = box_count > 0 && slots <= kMaxIndexedCells / box_count;
  if (indexed) {
    data.boxes_contiguous = data.box_numbers.back() - data.box_numbers.front() + 1 == box_count;
    data.cell_index.assign(static_cast<std::size_t>(box_count * slots), nullptr);
  }
  // Ids and cells in file order, so the later record wins a clash. A cell of
  // the grid lands in its slot; the maps are made afterwards in one go each.
  // Many records are read in parts on a few threads, and the parts are put
  // together in file order.
  const PositionReader positions(data.layout);
  const List& records = *data.records;
  auto read_part = [&](std::size_t begin, std::size_t end, RecordPart& out) {
    out.ids.reserve(end - begin);
    out.slotted.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const Value& record = records[i];
      if (!record.is_map()) continue;
      if (auto id = to_int(record.get("id"))) out.ids.emplace_back(*id, &record);
      auto key = cell_of(record, data.layout, positions);
      if (!key) continue;
      const std::int64_t slot = indexed ? data.cell_slot(*key) : -1;
      if (slot >= 0)
        out.slotted.emplace_back(slot, &record);
      else
        out.off_grid.emplace_back(*key, &record);
    }
  };
  std::vector<RecordPart> parts = in_parts(records.size(), read_part);
  std::vector<IdEntry> ids;
  std::vector<CellEntry> off_grid;  // cells the slots do not cover
  if (parts.size() == 1) {
    ids = std::move(parts.front().ids);
    off_grid = std::move(parts.front().off_grid);
  } else {
    ids.reserve(records.size());
    for (RecordPart& part : parts) {
      ids.insert(ids.end(), part.ids.begin(), part.ids.end());
      off_grid.insert(off_grid.end(), part.off_grid.begin(), part.off_grid.end());
    }
  }
  for (const RecordPart& part : parts)
    for (const auto& [slot, record] : part.slotted) data.cell_index[static_cast<std::size_t>(slot)] = record;
  parts.clear();
  data.records_by_id = FlatMap<std::int64_t, const Value*>::from_unsorted(std::move(ids));
  // The slots run box by box in ascending box numbers, so walking them gives
  // the grid's cells in key order; the off-grid ones never share a key with them.
  std::vector<CellEntry> grid_cells;
  grid_cells.reserve(data.records->size());
  if (indexed) {
    for (std::size_t slot = 0; slot < data.cell_index.size(); ++slot) {
      if (const Value* record = data.cell_index[slot]) {
        const auto box_slot = static_cast<std::size_t>(static_cast<std::int64_t>(slot) / slots);
        grid_cells.emplace_back(CellKey{data.box_numbers[box_slot], static_cast<std::int64_t>(slot) % slots + 1}, record);
      }
    }
  }
  if (!off_grid.empty()) {
    const auto rest = FlatMap<CellKey, const Value*>::from_unsorted(std::move(off_grid));
    std::vector<CellEntry> merged;
    merged.reserve(grid_cells.size() + rest.size());
    std::merge(grid_cells.begin(), grid_cells.end(), rest.begin(), rest.end(), std::back_inserter(merged),
               [](const CellEntry& a, const CellEntry& b) { return a.first < b.first; });
    grid_cells = std::move(merged);
  }
  data.position_map = FlatMap<CellKey, const Value*>::from_unsorted(std::move(grid_cells));

  data.total_records = int_or(result.get("record_count"), static_cast<std::int64_t>(data.records->size()));
  const Value& overall = stats.get("overall");
  data.total_occupied = int_or(overall.get("total_occupied"), 0);
  data.total_empty = int_or(overall.get("total_empty"), 0);
  data.occupancy_rate = to_float(overall.get("occupancy_rate")).value_or(0.0);
  data.include_inactive = result.get("include_inactive").is_bool() && result.get("include_inactive").as_bool();

  data.display_key = get_display_key(data.meta, records_arg);
  data.color_key = get_color_key(data.meta, records_arg);
  data.color_options = get_color_key_options(data.meta, records_arg);
  data.effective_fields = get_effective_fields(data.meta, Value(), records_arg);
  data.field_labels = field_labels_of(data.effective_fields);
  return data;
}

std::optional<StatsCacheKey> stats_cache_key(const fs::path& path, bool include_inactive) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(absolute, ec) || ec) return std::nullopt;
  const auto size = fs::file_size(absolute, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(absolute, ec);
  if (ec) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  return StatsCacheKey{absolute.lexically_normal().string(), static_cast<std::int64_t>(ns),
                       static_cast<std::int64_t>(size), include_inactive};
}

}  // namespace tundrel::overview
