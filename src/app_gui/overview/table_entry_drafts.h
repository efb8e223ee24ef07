// The overview table's state without widgets: the sort and column filters of
// its query, and the records typed into empty-slot rows but not yet staged
// (drafts), laid over the rows together with the adds already staged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_gui/overview/cell_key.h"
#include "lib/base/value.h"
#include "lib/tools/overview_table.h"

namespace tundrel {

class PlanStore;

namespace overview {

inline constexpr std::int64_t TABLE_ROW_LIMIT = 500;
inline constexpr const char* CONFIRM_COLUMN = "__confirm__";

// Sort, order and the column filters of the table; the unique values of a
// column are cached until the rows change.
class OverviewQueryState {
 public:
  std::string sort_by = "location";
  std::string sort_order = "asc";
  Value column_filters = Value::make_map();  // column -> {type, ...}

  static bool is_history_column(std::string_view column);
  // The column filters, without those on history columns unless taken-out records are included.
  Value active_column_filters(bool include_inactive) const;
  void reconcile_sort(const std::vector<std::string>& columns);
  void reset_sort();

  const Value* cached_unique_values(std::string_view column) const;
  void cache_unique_values(std::string_view column, Value values);
  void drop_unique_values() { unique_values_.clear(); }

 private:
  std::map<std::string, Value, std::less<>> unique_values_;
};

// One staged add as seen from one of its slots.
struct StagedSlot {
  Value item;
  std::vector<std::int64_t> positions;
  Value values;  // entry column -> text
  std::string color_value;
  bool editable = false;  // exactly one position
};

// What the table lays over one row of the engine.
struct RowOverlay {
  bool confirmed = false;
  bool locked = false;
  std::string slot_state;  // "draft", "staged", "staged_locked", "empty" (slots) or "" (records)
};

class TableEntryDraftStore {
 public:
  void set_plan_store(const PlanStore* store) { store_ = store; }
  // The meta and the records of the last load.
  void set_field_context(Value meta, Value records);

  // "stored_at", "frozen_at" and the effective field keys.
  const std::vector<std::string>& entry_columns() const { return entry_columns_; }
  // Every entry column, sorted, as trimmed text; stored_at and frozen_at both
  // take stored_at, else frozen_at.
  Value normalize_entry_values(const Value& values) const;
  bool values_equal(const Value& a, const Value& b) const;

  // The normalised entry values an add item carries (its stored date and fields as text).
  Value item_entry_values(const Value& item) const;
  // Slot -> staged add, from the plan store's add items (later items win).
  std::map<CellKey, StagedSlot> staged_slot_map() const;
  bool is_staged(const CellKey& slot) const;
  std::string slot_state(const CellKey& slot) const;

  // Stores a draft, unless it equals what is staged there or is blank on an unstaged slot.
  void set_draft(const CellKey& slot, const Value& values);
  void clear_draft(const CellKey& slot);
  bool has_draft(const CellKey& slot) const { return drafts_.count(slot) != 0; }
  const Value* draft(const CellKey& slot) const;
  // Drops drafts equal to their staged values; true when any went.
  bool reconcile_with_staged();

  // Lays drafts and staged adds over the empty-slot rows (in place: values,
  // colour value and search text), giving one overlay per row.
  std::vector<RowOverlay> resolve_rows(OverviewProjection& projection) const;
  // The same for one row, with `values` as its draft (the typing path).
  RowOverlay resolve_row(OverviewRow& row, const OverviewProjection& projection,
                         const std::map<CellKey, StagedSlot>& staged) const;

 private:
  bool blank(const Value& normalized) const;

  const PlanStore* store_ = nullptr;
  Value meta_;
  Value records_;
  std::string color_key_;
  std::vector<std::string> entry_columns_ = {"stored_at", "frozen_at"};
  std::map<CellKey, Value> drafts_;
};

// An empty-slot row confirmed in the table: the add item it stages (source
// "overview_table"), or the one message that stops it. `values` are the row's
// normalised entry values; `label_of` names a column as its header shows it.
struct TableEntryStage {
  std::optional<Value> item;
  std::string message;
};
TableEntryStage build_table_entry_add_item(const Value& values, const Value& meta, const Value& records,
                                           const Value& box, const Value& position,
                                           const std::function<std::string(std::string_view)>& label_of);

}  // namespace overview
}  // namespace tundrel
