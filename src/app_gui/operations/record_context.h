// The records the forms know (by id, normalised once per load) and the record
// a takeout or move form shows for its source slot or record id. No widgets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/value.h"

namespace tundrel {

// A copy of the record with both names of each structural alias pair and
// `box` and `position` as integers (null when they do not convert; shown
// forms such as "A1" are read with the layout).
Value normalize_cached_record(const Value& record, const Value& layout = Value());

// The records by integer id, from a mapping (keyed by id) or a list (each
// record's `id`); entries whose id does not convert are skipped.
std::map<std::int64_t, Value> build_records_cache(const Value& records, const Value& layout = Value());
std::map<std::int64_t, Value> build_records_cache(const List& records, const Value& layout = Value());

// Where each active record sits, so a slot is found without a scan: the first
// record (lowest id) of each (box, position).
using RecordSlotIndex = std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>;
RecordSlotIndex build_record_slot_index(const std::map<std::int64_t, Value>& cache);

// What the takeout form's source shows.
struct TakeoutLookupInput {
  std::int64_t box = 0;
  std::optional<std::int64_t> position;  // none when the text does not parse
  std::int64_t record_id = 0;
  bool record_id_only = false;           // the prefill named an id and no box
};

struct TakeoutLookup {
  const Value* record = nullptr;
  std::int64_t record_id = 0;   // what the form's record id becomes
  bool found_by_id = false;     // the slot fields are to be filled from the record
  bool any_input = false;       // a position or an id was given
};

TakeoutLookup lookup_takeout_record(const std::map<std::int64_t, Value>& cache, const RecordSlotIndex& slots,
                                    const TakeoutLookupInput& input);

// The record at a slot, or null.
const Value* record_at_slot(const std::map<std::int64_t, Value>& cache, const RecordSlotIndex& slots,
                            std::int64_t box, std::int64_t position);

// A value as the context rows show it: "-" for null or blank.
std::string context_value_text(const Value& value);

// {count, date, action, positions} of the record's storage events (each "-"
// when the last event lacks it), or null when it has none.
Value history_summary_args(const Value& record, const Value& layout);

}  // namespace tundrel
