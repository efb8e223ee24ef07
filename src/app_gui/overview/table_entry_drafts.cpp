/*
 * Keeps what is typed into empty-slot rows as drafts keyed by slot, compares them with the adds
 * staged in the plan store, and turns a confirmed row into an add item. Drafts and staged values
 * both pass through normalize_entry_values, so plain map equality decides whether they differ. The
 * staged map is rebuilt from the store on each query, so it follows the store without being told
 * of changes. set_field_context sets the columns that normalisation keeps, so it has to run before
 * field values are drafted. The table's sort and column filters are kept here too, apart from the
 * drafts.
 */
#include "app_gui/overview/table_entry_drafts.h"

#include <algorithm>
#include <set>

#include "app_gui/error_localizer.h"
#include "app_gui/i18n.h"
#include "lib/base/helpers.h"
#include "lib/plan/plan_items.h"
#include "lib/validation/validation.h"
#include "lib/document/field_definitions.h"
#include "lib/plan/plan_store.h"

namespace tundrel::overview {

// --- Query state ----------------------------------------------------------------

bool OverviewQueryState::is_history_column(std::string_view column) {
  return column == "thaw_events" || column == "storage_events";
}

Value OverviewQueryState::active_column_filters(bool include_inactive) const {
  Value out = Value::make_map();
  // A column_filters value that is not a map counts as no filters.
  if (!column_filters.is_map()) return out;
  for (const auto& e : column_filters.as_map()) {
    if (!include_inactive && is_history_column(e.key())) continue;
    out.set(e.key(), e.value);
  }
  return out;
}

// Keeps the sort column while it is still among the columns, else takes location, else the first
// column. An empty list also gives location, which keeps front() from being called on an empty
// vector. The sort order is left as it is.
void OverviewQueryState::reconcile_sort(const std::vector<std::string>& columns) {
  if (std::find(columns.begin(), columns.end(), sort_by) != columns.end()) return;
  if (std::find(columns.begin(), columns.end(), "location") != columns.end() || columns.empty())
    sort_by = "location";
  else
    sort_by = columns.front();
}

void OverviewQueryState::reset_sort() {
  sort_by = "location";
  sort_order = "asc";
}

// The pointer leads into the cache: drop_unique_values ends its life, and caching the same column
// again changes what it shows. Null means not cached, which is not the same as a cached empty
// list.
const Value* OverviewQueryState::cached_unique_values(std::string_view column) const {
  const auto it = unique_values_.find(column);
  return it == unique_values_.end() ? nullptr : &it->second;
}

void OverviewQueryState::cache_unique_values(std::string_view column, Value values) {
  unique_values_[std::string(column)] = std::move(values);
}

// --- Drafts -----------------------------------------------------------------------

void TableEntryDraftStore::set_field_context(Value meta, Value records) {
  meta_ = std::move(meta);
  records_ = std::move(records);
  color_key_ = get_color_key(meta_.is_map() ? meta_ : Value::make_map(), records_);
  // The two date columns come first, then the field keys in their effective order; a key already
  // in the list is not added twice.
  entry_columns_ = {"stored_at", "frozen_at"};
  for (const std::string& key : effective_field_keys(meta_.is_map() ? meta_ : Value::make_map(), records_))
    if (std::find(entry_columns_.begin(), entry_columns_.end(), key) == entry_columns_.end())
      entry_columns_.push_back(key);
}

// Keys outside the entry columns are dropped. With stored_at "" and frozen_at " 2024-01-05 ", both
// date columns come out as "2024-01-05".
Value TableEntryDraftStore::normalize_entry_values(const Value& values) const {
  std::vector<std::string> columns = entry_columns_;
  std::sort(columns.begin(), columns.end());
  const auto text = [&](std::string_view key) { return trimmed_scalar_text(values.get(key)); };
  std::string stored = text("stored_at");
  if (stored.empty()) stored = text("frozen_at");
  Value out = Value::make_map();
  for (const std::string& column : columns) {
    if (column == "stored_at" || column == "frozen_at")
      out.set(column, stored);
    else
      out.set(column, text(column));
  }
  return out;
}

bool TableEntryDraftStore::values_equal(const Value& a, const Value& b) const {
  // Normalised maps hold the same sorted columns: equal maps, equal signatures.
  return normalize_entry_values(a) == normalize_entry_values(b);
}

// Takes only the output of normalize_entry_values: as_map and as_string are called without a type
// check.
bool TableEntryDraftStore::blank(const Value& normalized) const {
  for (const auto& e : normalized.as_map())
    if (!e.value.as_string().empty()) return false;
  return true;
}

Value TableEntryDraftStore::item_entry_values(const Value& item) const {
  const Value& payload = item.get("payload");
  Value values = Value::make_map();
  // Each column starts as empty text, so a field the payload leaves out compares as blank.
  for (const std::string& column : entry_columns_) values.set(column, "");
  Value stored = payload.get("stored_at");
  // An add may carry its date under either name; the one found fills both columns.
  if (stored.is_null() || scalar_text(stored).empty()) stored = payload.get("frozen_at");
  values.set("stored_at", scalar_text(stored));
  values.set("frozen_at", scalar_text(stored));
  const Value& fields = payload.get("fields");
  if (fields.is_map())
    for (const auto& e : fields.as_map()) values.set(e.key(), e.value.is_null() ? "" : scalar_text(e.value));
  return normalize_entry_values(values);
}

std::map<CellKey, StagedSlot> TableEntryDraftStore::staged_slot_map() const {
  std::map<CellKey, StagedSlot> out;
  if (!store_) return out;
  const Value items = store_->list_items();
  for (const Value& item : items.as_list()) {
    if (lower_trimmed(scalar_text(item.get("action"))) != "add") continue;
    const auto box = to_int(item.get("box"));
    // An item whose box does not read as a positive integer names no slot and is skipped.
    if (!box || *box <= 0) continue;
    const Value& payload = item.get("payload");
    // The set sorts the positions and drops repeats and numbers below 1: [3, 1, 3, 0] gives 1 and
    // 3.
    std::set<std::int64_t> distinct;
    const Value& listed = payload.get("positions");
    // A non-empty list wins over the single position even when none of its entries is usable; the
    // item is then skipped.
    if (listed.is_list() && !listed.as_list().empty()) {
      for (const Value& p : listed.as_list())
        if (auto n = to_int(p); n && *n > 0) distinct.insert(*n);
    } else if (auto n = to_int(item.get("position")); n && *n > 0) {
      distinct.insert(*n);
    }
    if (distinct.empty()) continue;
    StagedSlot slot;
    slot.item = item;
    slot.positions.assign(distinct.begin(), distinct.end());
    slot.values = item_entry_values(item);
    const Value& fields = payload.get("fields");
    if (!color_key_.empty() && fields.is_map()) slot.color_value = scalar_text(fields.get(color_key_));
    // Counted after repeats are gone, so [2, 2] is one position and stays editable.
    slot.editable = slot.positions.size() == 1;
    // Each position gets its own copy of the whole add, so a lookup by one slot still shows all
    // the positions it covers.
    for (std::int64_t position : slot.positions) out[CellKey{*box, position}] = slot;
  }
  return out;
}

// Builds the whole map for one lookup; for many slots, build it once and share it, as resolve_rows
// does.
bool TableEntryDraftStore::is_staged(const CellKey& slot) const { return staged_slot_map().count(slot) != 0; }

// A draft hides the staged state: a slot with both reports "draft", even where the staged add
// covers several positions.
std::string TableEntryDraftStore::slot_state(const CellKey& slot) const {
  if (has_draft(slot)) return "draft";
  const auto staged = staged_slot_map();
  const auto it = staged.find(slot);
  if (it == staged.end()) return "empty";
  return it->second.editable ? "staged" : "staged_locked";
}

void TableEntryDraftStore::set_draft(const CellKey& slot, const Value& values) {
  const Value normalized = normalize_entry_values(values);
  const auto staged = staged_slot_map();
  const auto it = staged.find(slot);
  // What counts as no edit depends on the slot. On a staged slot it is the staged values, so
  // clearing a filled row there is kept as a draft; on an unstaged slot it is a blank row. In both
  // cases an older draft for the slot goes too, so typing the old values back undoes the edit.
  if (it != staged.end() ? normalized == it->second.values : blank(normalized)) {
    drafts_.erase(slot);
    return;
  }
  drafts_[slot] = normalized;
}

void TableEntryDraftStore::clear_draft(const CellKey& slot) { drafts_.erase(slot); }

// The pointer stays good until this draft is erased, since std::map does not move its other nodes;
// set_draft on the same slot changes the value behind it.
const Value* TableEntryDraftStore::draft(const CellKey& slot) const {
  const auto it = drafts_.find(slot);
  return it == drafts_.end() ? nullptr : &it->second;
}

bool TableEntryDraftStore::reconcile_with_staged() {
  const auto staged = staged_slot_map();
  bool changed = false;
  for (auto it = drafts_.begin(); it != drafts_.end();) {
    const auto s = staged.find(it->first);
    if (s != staged.end() && s->second.values == it->second) {
      // erase gives the next iterator, so only the other branch advances; stepping from the erased
      // one would be undefined.
      it = drafts_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

RowOverlay TableEntryDraftStore::resolve_row(OverviewRow& row, const OverviewProjection& projection,
                                             const std::map<CellKey, StagedSlot>& staged) const {
  RowOverlay overlay;
  // Rows of other kinds pass unchanged, with slot_state left empty.
  if (row.row_kind != "empty_slot") return overlay;
  const auto key = normalize_cell_key(row.box, row.position);
  overlay.slot_state = "empty";
  // Without a valid key there is nothing to look up: the row counts as empty and keeps its search
  // text.
  if (!key) return overlay;
  const auto staged_it = staged.find(*key);
  const Value* values = nullptr;
  // The draft is shown before the staged add and is not confirmed, but the lock still comes from
  // the staged add beneath it.
  if (const Value* d = draft(*key)) {
    values = d;
    overlay.locked = staged_it != staged.end() && !staged_it->second.editable;
    overlay.slot_state = "draft";
  } else if (staged_it != staged.end()) {
    values = &staged_it->second.values;
    overlay.confirmed = true;
    overlay.locked = !staged_it->second.editable;
    overlay.slot_state = staged_it->second.editable ? "staged" : "staged_locked";
  }
  if (values) {
    // Values and columns run in parallel by index, and the second bound covers a row with fewer
    // values. Columns the entry does not have keep their text.
    for (std::size_t c = 0; c < projection.columns.size() && c < row.values.size(); ++c)
      if (const Value* v = values->find(projection.columns[c])) row.values[c] = v->text();
    if (!color_key_.empty()) row.color_value = scalar_text(values->get(color_key_));
  }
  // Rebuilt after the overlay, so that a search finds the text now shown and not the text the row
  // came with.
  row.search_text = build_overview_row_search_text(projection.columns, row.values);
  return overlay;
}

std::vector<RowOverlay> TableEntryDraftStore::resolve_rows(OverviewProjection& projection) const {
  // One map serves all the rows, as each build walks the whole plan. The overlays match
  // projection.rows by index.
  const auto staged = staged_slot_map();
  std::vector<RowOverlay> out;
  out.reserve(projection.rows.size());
  for (OverviewRow& row : projection.rows) out.push_back(resolve_row(row, projection, staged));
  return out;
}

namespace {

std::string missing_field_message(const std::string& label) {
  return tr("errors.userFacing.missingRequiredField", "Missing required field: {field}", vmap({{"field", label}}));
}

}  // namespace

// The checks stop at the first failure, in the order stored date, fields as defined, then slot.
// The item is set only at the end, so a result without one carries the message of the check that
// failed.
TableEntryStage build_table_entry_add_item(const Value& values, const Value& meta, const Value& records,
                                           const Value& box, const Value& position,
                                           const std::function<std::string(std::string_view)>& label_of) {
  TableEntryStage out;
  const auto text = [&](std::string_view key) { return trimmed_scalar_text(values.get(key)); };
  std::string stored = text("stored_at");
  if (stored.empty()) stored = text("frozen_at");
  if (stored.empty()) {
    // The header may name the date under either key, so both are tried before the bare key is
    // shown.
    std::string label = label_of("stored_at");
    if (label.empty()) label = label_of("frozen_at");
    if (label.empty()) label = "stored_at";
    out.message = missing_field_message(label);
    return out;
  }
  // Parsing is only a check here; the item gets the date as typed, apart from the trimming.
  if (!parse_date(Value(stored))) {
    out.message = localize_error("invalid_date");
    return out;
  }
  const Value meta_map = meta.is_map() ? meta : Value::make_map();
  Value fields = Value::make_map();
  const Value definitions = get_effective_fields(meta_map, Value(), records);
  for (const Value& def : definitions.as_list()) {
    const std::string key = scalar_text(def.get("key"));
    if (key.empty()) continue;
    std::string label = scalar_text(def.get("label"));
    if (label.empty()) label = key;
    std::string raw = text(key);
    if (raw.empty()) {
      if (truthy(def.get("required"))) {
        out.message = missing_field_message(label);
        return out;
      }
      // An optional field left blank is omitted from the item, not stored as empty text.
      continue;
    }
    const Value& options = def.get("options");
    if (options.is_list() && !options.as_list().empty()) {
      // An exact match wins; only without one is case ignored, and then the first fit is taken.
      // With options "Red" and "red", typing "red" picks "red", while "RED" picks "Red". The
      // option's spelling, not the typed one, goes on to the conversion.
      std::optional<std::string> chosen;
      for (const Value& option : options.as_list())
        if (scalar_text(option) == raw) chosen = scalar_text(option);
      if (!chosen)
        for (const Value& option : options.as_list())
          if (lower_trimmed(scalar_text(option)) == lower_trimmed(raw)) {
            chosen = scalar_text(option);
            break;
          }
      if (!chosen) {
        out.message = localize_error("invalid_field_options");
        return out;
      }
      raw = *chosen;
    }
    const std::string type = scalar_text(def.get("type"));
    // A field without a type is converted as text. A result of null leaves the field out, and a
    // failed conversion stops the whole row.
    try {
      Value converted = coerce_value(Value(raw), type.empty() ? "str" : type);
      if (!converted.is_null()) fields.set(key, std::move(converted));
    } catch (const TundrelError& e) {
      out.message = type == "date" ? localize_error("invalid_date") : std::string(e.what());
      return out;
    }
  }
  // Both must read as integers of at least 1 before they are dereferenced for the item.
  const auto b = to_int(box);
  const auto p = to_int(position);
  if (!b || !p || *b <= 0 || *p <= 0) {
    out.message = localize_error("invalid_position");
    return out;
  }
  out.item = build_add_plan_item(Value(*b), vlist({*p}), Value(stored), Value(), fields, "overview_table");
  return out;
}

}  // namespace tundrel::overview
