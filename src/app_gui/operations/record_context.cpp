/*
 * Turns loaded records into a map by integer id, then derives a second map from (box, position) to
 * id, so a slot lookup goes from slot to id to record. The slot map is built from the record map
 * and holds ids only, so both have to be rebuilt together after a load. Record pointers handed out
 * point into the record map and last only as long as their entry there.
 */
#include "app_gui/operations/record_context.h"

#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/document/schema_aliases.h"

namespace tundrel {

namespace {

// A value that converts to an integer is used as it is; the layout is consulted only for other
// non-empty text. A conversion that throws counts as no number, so one unreadable record does not
// stop a whole load.
std::optional<std::int64_t> shown_number(const Value& v, const Value& layout, bool is_box) {
  if (auto n = to_int(v)) return n;
  if (!v.is_string() || v.as_string().empty()) return std::nullopt;
  try {
    return is_box ? display_to_box(v.as_string(), layout) : display_to_pos(v.as_string(), layout);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Value normalize_cached_record(const Value& record, const Value& layout) {
  Value out = record;
  if (!out.is_map()) return out;
  expand_record_structural_aliases(out);
  auto box = shown_number(out.get("box"), layout, true);
  auto position = shown_number(out.get("position"), layout, false);
  // Both keys are written even when the conversion fails, so unreadable text becomes null and
  // build_record_slot_index can test with is_int alone.
  out.set("box", box ? Value(*box) : Value());
  out.set("position", position ? Value(*position) : Value());
  return out;
}

std::map<std::int64_t, Value> build_records_cache(const Value& records, const Value& layout) {
  std::map<std::int64_t, Value> out;
  if (records.is_map()) {
    for (const auto& entry : records.as_map()) {
      auto id = parse_int_text(entry.key());
      // emplace does not overwrite: when two keys parse to the same id, the first entry stays.
      if (id && entry.value.is_map()) out.emplace(*id, normalize_cached_record(entry.value, layout));
    }
  } else if (records.is_list()) {
    out = build_records_cache(records.as_list(), layout);
  }
  return out;
}

std::map<std::int64_t, Value> build_records_cache(const List& records, const Value& layout) {
  std::map<std::int64_t, Value> out;
  for (const Value& record : records) {
    if (!record.is_map()) continue;
    auto id = to_int(record.get("id"));
    if (id) out.emplace(*id, normalize_cached_record(record, layout));
  }
  return out;
}

RecordSlotIndex build_record_slot_index(const std::map<std::int64_t, Value>& cache) {
  RecordSlotIndex out;
  for (const auto& [id, record] : cache) {
    const Value& box = record.get("box");
    const Value& position = record.get("position");
    // Ids ascend in the cache and emplace keeps the first, so records 4 and 9 both at box 1,
    // position 5 leave that slot with 4. Records without both integers stay reachable by id only.
    if (box.is_int() && position.is_int()) out.emplace(std::make_pair(box.as_int(), position.as_int()), id);
  }
  return out;
}

const Value* record_at_slot(const std::map<std::int64_t, Value>& cache, const RecordSlotIndex& slots,
                            std::int64_t box, std::int64_t position) {
  auto at = slots.find({box, position});
  if (at == slots.end()) return nullptr;
  auto record = cache.find(at->second);
  return record == cache.end() ? nullptr : &record->second;
}

TakeoutLookup lookup_takeout_record(const std::map<std::int64_t, Value>& cache, const RecordSlotIndex& slots,
                                    const TakeoutLookupInput& input) {
  TakeoutLookup out;
  // A full slot is binding: if box 2, position 7 is vacant, record id 15 is not used as a fallback
  // and the result is no record with id 0. With record_id_only set, the slot is still tried first,
  // but a miss then goes on to id 15.
  const bool explicit_slot = input.box > 0 && input.position && !input.record_id_only;
  if (input.box > 0 && input.position) out.record = record_at_slot(cache, slots, input.box, *input.position);
  if (!out.record && !explicit_slot && input.record_id > 0) {
    auto found = cache.find(input.record_id);
    if (found != cache.end()) {
      out.record = &found->second;
      out.found_by_id = true;
    }
  }
  if (out.record) {
    // Read from the record's own field, not from the cache key; a field that does not convert
    // gives 0.
    out.record_id = to_int(out.record->get("id")).value_or(0);
  } else {
    // Without a full slot an unmatched id is kept: id 99 missing from the cache yields no record
    // but record_id 99.
    out.record_id = explicit_slot ? 0 : input.record_id;
  }
  // A box alone does not count as input.
  out.any_input = input.position.has_value() || input.record_id > 0;
  return out;
}

std::string context_value_text(const Value& value) {
  std::string text = trimmed_scalar_text(value);
  if (value.is_list() || value.is_map()) text = value.text();
  return text.empty() ? std::string("-") : text;
}

Value history_summary_args(const Value& record, const Value& layout) {
  const Value events = get_storage_events(record);
  if (!events.is_list() || events.size() == 0) return Value();
  // The last event in list order, with no comparison of dates. The reference points into the local
  // `events`, which must outlive it.
  const Value& last = events.at(events.size() - 1);
  auto text_or_dash = [](const Value& v) { return context_value_text(v); };
  std::string positions = "-";
  const Value& listed = last.get("positions");
  if (listed.is_list() && listed.size() > 0) {
    std::vector<std::string> shown;
    for (const Value& p : listed.as_list()) shown.push_back(position_display_text(p, layout));
    positions = join_texts(shown, ",");
  } else if (!listed.is_null()) {
    positions = position_display_text(listed, layout, "-");
  }
  return vmap({{"count", static_cast<std::int64_t>(events.size())},
               {"date", text_or_dash(last.get("date"))},
               {"action", text_or_dash(last.get("action"))},
               {"positions", positions}});
}

}  // namespace tundrel
