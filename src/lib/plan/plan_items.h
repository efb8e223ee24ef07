// Plan items: the staged form of an add, edit, takeout, move or rollback.
//
// Every producer (GUI forms, the agent, the local API) builds its items with
// the builders here, so items of one kind always have one shape:
//   {action, box, position, record_id, source, payload[, to_position, to_box][, validation]}
// The executor hands `payload` to the Tool API; the other keys identify the
// item in the plan table and for de-duplication.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

// --- Builders ------------------------------------------------------------------
//
// Ids, boxes and positions are turned into integers. A value that does not
// convert is kept as it was given, so the plan gate names it in its refusal
// instead of the builder guessing a number. Fields likewise: null gives an
// empty mapping, anything else that is no mapping is kept for the gate.

// stored_at wins over frozen_at when it is neither null nor empty; both payload
// keys get the effective date. `positions` is a list (a single value counts as
// one position, null as none); the item's position is the first of them, or 1.
Value build_add_plan_item(const Value& box, const Value& positions, const Value& frozen_at,
                          const Value& stored_at = Value(), const Value& fields = Value(),
                          std::string_view source = "human");

// A takeout or move. The item action is normalize_plan_action(action),
// "takeout" when that is empty, and "move" whenever to_position is not null.
// The payload's `action` is payload_action when not null, else `action` as
// passed.
Value build_record_plan_item(const Value& action, const Value& record_id, const Value& position, const Value& box,
                             const Value& date_str, const Value& to_position = Value(),
                             const Value& to_box = Value(), std::string_view source = "human",
                             const Value& payload_action = Value());

// A box of null/0 stays 0; a position of null/0 (after conversion) becomes 1.
// The payload holds a copy of the fields.
Value build_edit_plan_item(const Value& record_id, const Value& fields, const Value& box = Value(0),
                           const Value& position = Value(1), std::string_view source = "human");

// Box 0, position 1, no record id. source_event (a mapping) is kept with only
// its non-empty values, and left out when none remain.
Value build_rollback_plan_item(const Value& backup_path, std::string_view source = "human",
                               const Value& source_event = Value());

// "takeout"/"move" and their other spellings first, then "take out" ->
// "takeout", "add_entry" -> "add", "edit_entry" -> "edit" (any case); anything
// else trimmed and lower-cased. Null gives "".
std::string normalize_plan_action(std::string_view action);
std::string normalize_plan_action(const Value& action);
inline std::string normalize_plan_action(const char* action) { return normalize_plan_action(std::string_view(action)); }
inline std::string normalize_plan_action(const std::string& action) {
  return normalize_plan_action(std::string_view(action));
}

// The record's `box` as an integer; else the fallback as an integer; else 0.
std::int64_t resolve_record_box(const Value& record, const Value& fallback = Value());

// One entry of a batch takeout/move request, values as the caller gave them.
struct BatchEntry {
  Value record_id;
  Value position;
  Value to_position;  // null when none
  Value to_box;       // the default target box when the entry names none
};

// Sequences [id, position(, to_position(, to_box))] and mappings
// {record_id|id, position|from_position, to_position, to_box}; shorter
// sequences and other types are skipped.
std::vector<BatchEntry> iter_batch_entries(const Value& entries, const Value& default_to_box = Value());

// --- Item keys and merging ---------------------------------------------------------

// (action, record_id, box, position), compared by exact value.
struct PlanItemKey {
  Value action;
  Value record_id;
  Value box;
  Value position;
  friend bool operator==(const PlanItemKey&, const PlanItemKey&) = default;
};

PlanItemKey item_key(const Value& item);

// Two edits of one key merge (payload and payload.fields of the incoming item
// laid over the existing ones, so earlier edited fields survive); any other
// pair: the incoming item wins unchanged.
Value merge_same_key_item(const Value& existing, const Value& incoming);

// The index of the first item in `items` with this key, or npos.
inline constexpr std::size_t NO_PLAN_ITEM = static_cast<std::size_t>(-1);
std::size_t find_plan_item(const List& items, const PlanItemKey& key);

// What staging `incoming` over `current` (null when the key is new) gives.
// PlanStore::add and the stage gate both go through this. `merged` tells
// whether the result is a merge rather than the incoming item itself.
Value stage_over(const Value* current, Value incoming, bool* merged = nullptr);

// --- Validation state ---------------------------------------------------------------

inline constexpr std::string_view PLAN_VALIDATION_KEY = "validation";
inline constexpr std::string_view PLAN_VALIDATION_STATUS_PENDING = "pending";
inline constexpr std::string_view PLAN_VALIDATION_STATUS_VALIDATING = "validating";
inline constexpr std::string_view PLAN_VALIDATION_STATUS_VALID = "valid";
inline constexpr std::string_view PLAN_VALIDATION_STATUS_INVALID = "invalid";

// Older items carry the state in flat keys instead of `validation`.
inline constexpr std::string_view LEGACY_VALIDATION_STATUS_KEY = "_validation_status";
inline constexpr std::string_view LEGACY_VALIDATION_ERROR_CODE_KEY = "_validation_error_code";
inline constexpr std::string_view LEGACY_VALIDATION_MESSAGE_KEY = "_validation_message";
inline constexpr std::string_view LEGACY_VALIDATION_TRACE_ID_KEY = "_validation_trace_id";

// {status (trimmed, lower-cased), error_code, message, trace_id (trimmed)},
// each only when not empty.
Value build_validation_state(const Value& status, const Value& error_code = Value(), const Value& message = Value(),
                             const Value& trace_id = Value());
// The item's state (from `validation`, else the legacy keys), normalised as above.
Value validation_state(const Value& item);
// Lower-cased status, or "".
std::string validation_status(const Value& item);
// Sets the state on the item: removes the legacy keys, and `validation` itself
// when the state is empty. `state` is a mapping of the four keys (normalised here).
void apply_validation_state(Value& item, const Value& state);
void apply_validation_state(Value& item, const Value& status, const Value& error_code, const Value& message,
                            const Value& trace_id);
Value with_validation_state(const Value& item, const Value& state);

// --- Description ---------------------------------------------------------------------

// Gives the text of a template: (key such as "itemDesc.add", English template,
// named arguments) -> text. The default fills the English template.
using PlanMessageFn = std::function<std::string(std::string_view key, std::string_view default_template,
                                                const Value& args)>;

// Fills "{name}" placeholders from a map; unknown names stay as they are.
std::string fill_plan_template(std::string_view text, const Value& args);

// The action name with a capital first letter ("takeout" -> "Takeout").
std::string capitalized_action(std::string_view action);

// One line for tables and messages, e.g. "Move | ID 12 | Box 1:A5 → Box 2:A7".
// An empty action label shows the capitalised action.
std::string build_plan_item_desc(const Value& item, const Value& layout = Value(), std::string_view action_label = {},
                                 const PlanMessageFn& message = {});

}  // namespace tundrel
