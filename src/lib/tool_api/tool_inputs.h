// Reading tool inputs against a document: record lookup, position conflicts,
// the next free id, and the parsing of positions, slots and batch entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/tool_api/tool_response.h"
#include "lib/base/value.h"
#include "lib/base/value_decoder.h"

namespace tundrel {

// An input that cannot be read. what() is the message the tool reports; the
// tool picks the error code (invalid_position, validation_failed, ...).
class ToolInputError : public TundrelError {
 public:
  explicit ToolInputError(const std::string& message, Value details = Value())
      : TundrelError(std::string(error_codes::INVALID_TOOL_INPUT), message, std::move(details)) {}
};

// --- Records ------------------------------------------------------------------

struct RecordMatch {
  std::optional<std::size_t> index;
  const Value* record = nullptr;
  explicit operator bool() const noexcept { return record != nullptr; }
};

// The first record whose `id` is that integer (an integer id, or a real with
// that exact value; true/false never match). Two nulls when none.
RecordMatch find_record_by_id(const Value& records, std::int64_t id);

// Compares integer forms: the given id converted to an integer (true/false
// and reals with a fraction find nothing), records whose `id` is not an
// integer skipped. The first match, or null.
const Value* find_record_by_id_local(const Value& records, const Value& id);

// One {id, short_name, position} per record of that box whose position is among the given ones.
Value check_position_conflicts(const Value& records, std::int64_t box, const std::vector<std::int64_t>& positions);

// 1 for an empty inventory, else the largest id plus 1 (a record without an
// integer id counts as 0).
std::int64_t get_next_id(const Value& records);

// --- Positions and slots ------------------------------------------------------

// Null or empty text: "<field_name> cannot be empty"; otherwise the value's
// text read as a shown position; any failure "<field_name> is invalid: <raw>".
// Throws ToolInputError. The range is not tested.
std::int64_t coerce_position_value(const Value& raw, const Value& layout, std::string_view field_name = "position");

// Text: a typed position list (sorted, distinct, within the range); a list:
// each element coerced in its own order, duplicates kept; null or empty text:
// none; any other value: a list of one. Throws ToolInputError.
std::vector<std::int64_t> normalize_positions_input(const Value& positions, const Value& layout);

struct Slot {
  std::int64_t box = 0;
  std::int64_t position = 0;
};
// A {box, position} mapping; the box by its label or number (an integer or
// text; true/false and reals are refused), the position as shown. Throws
// ToolInputError.
Slot parse_slot_payload(const Value& slot, const Value& layout, std::string_view field_name);
// The same for a slot read from a request: the messages name its path
// ("entries[3].from.box is required").
Slot parse_slot_payload(const ValueField& slot, const Value& layout);

// --- Batch entries --------------------------------------------------------------

// (id), (id, position), (id, from, to) or (id, from, to, box).
struct BatchEntry {
  std::int64_t record_id = 0;
  std::optional<std::int64_t> position;  // the source
  std::optional<std::int64_t> to_position;
  std::optional<std::int64_t> to_box;

  std::size_t arity() const noexcept;
  // The values as a list, for audit tool_input.
  Value to_value() const;
  friend bool operator==(const BatchEntry&, const BatchEntry&) = default;
};

inline constexpr std::string_view BATCH_ENTRY_EXAMPLES =
    "Valid examples: '182,183' or '182:23,183:41' or '182:23->31,183:41->42' or '182:23->31:1' (cross-box)";

// "182,183:23,184:23->31,185:23->31:2"; blank pieces skipped. Any failure
// throws ToolInputError "Invalid input format: <cause>. Valid examples: ...".
std::vector<BatchEntry> parse_batch_entries(std::string_view text, const Value& layout);

// A mapping (record_id/id, position/from_position/from_pos/from,
// to_position/to_pos/target_position/target_pos, to_box) or a sequence of 1
// to 4 values. Ids and boxes are integers, whole reals or integer texts
// (true/false and 3.7 are refused, never truncated). Throws ToolInputError.
BatchEntry coerce_batch_entry(const Value& entry, const Value& layout);

// The requested source slot must be where the record is now. nullopt when it
// is; else record_not_found, position_not_found, validation_failed or
// from_mismatch (with details record_id, from_box, from_position,
// current_box, current_position).
std::optional<FailureInfo> validate_source_slot_match(const Value* record, std::int64_t record_id,
                                                      std::int64_t from_box, std::int64_t from_position);

}  // namespace tundrel
