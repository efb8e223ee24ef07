// Field definitions: the cleaned custom_fields list, the fixed note field, the
// synthetic cell_line field of older datasets, the display and colour keys,
// input conversion and the options normalisation run before tool writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::string_view STRUCTURAL_FIELD_KEYS[] = {"id", "box", "position", "stored_at", "storage_events"};
inline constexpr std::string_view LEGACY_STRUCTURAL_FIELD_KEYS[] = {"frozen_at", "thaw_events"};
inline constexpr std::string_view FIXED_SYSTEM_FIELD_KEYS[] = {"note"};
inline constexpr std::string_view PROTECTED_CUSTOM_FIELD_RENAME_TARGET_KEYS[] = {
    "note", "id", "box", "position", "stored_at", "storage_events", "frozen_at", "thaw_events"};

// key "note", label "Note", type "str", default null, required false, multiline true.
extern const Value DEFAULT_NOTE_FIELD;

// One of the seven keys no field may use (the five structural keys and their legacy names).
bool is_structural_field_key(std::string_view key);

// A user input that does not fit a field's type (code "invalid_value").
class FieldValueError : public TundrelError {
 public:
  explicit FieldValueError(const std::string& message) : TundrelError("invalid_value", message) {}
};

// The cleaned definitions of the explicit list when given (not null), else of
// meta's custom_fields. Skipped items are reported on standard error.
Value parse_custom_fields(const Value& meta, const Value& explicit_list = Value());

// cell_line (when present), note, then the declared fields. The box is ignored:
// one schema serves every box.
Value get_effective_fields(const Value& meta, const Value& box = Value(), const Value& records = Value(),
                           std::string_view phase = "runtime");
std::vector<std::string> effective_field_keys(const Value& meta, const Value& records = Value());

// Options (an empty list when none) and the required flag of the effective
// field with that key (alias keys are canonicalised first).
Value get_field_options(const Value& meta, std::string_view key, const Value& records = Value(),
                        std::string_view phase = "runtime");
bool is_field_required(const Value& meta, std::string_view key, const Value& records = Value(),
                       std::string_view phase = "runtime");
std::vector<std::string> get_required_field_keys(const Value& meta, const Value& records = Value(),
                                                 std::string_view phase = "runtime");

std::string get_display_key(const Value& meta, const Value& records = Value());
std::string get_color_key(const Value& meta, const Value& records = Value());
// The colour field's options, else the legacy "<color key>_options" list of meta, else an empty list.
Value get_color_key_options(const Value& meta, const Value& records = Value());

// A user input converted to a field type ("str", "int", "float", "date"; others
// act as "str"). Null and blank give null. Throws FieldValueError.
Value coerce_value(const Value& value, std::string_view type);

// The issue of a meta holding box_fields ({error_code, message, details}), or null.
Value unsupported_box_fields_issue(const Value& meta);
// Throws TundrelError with the issue when there is one.
void ensure_supported_field_model(const Value& meta);

// "fixed_system_field", "structural_field" or "".
std::string protected_custom_field_rename_target_reason(std::string_view key);

Value get_applicable_alias_map(const Value& meta);
Value normalize_input_fields(const Value& fields, const Value& meta, Date today);
// Canonicalises the active aliases of one stored record in place; gives
// {changed, conflicts, alias_changes}.
Value migrate_record_aliases(Value& record, const Value& meta);

// {fields, legacy_fields, field_order} of one record, for display and audit rendering.
Value split_record_fields(const Value& record, const Value& meta);

// The mapping's pairs in the given order first, then the other keys sorted.
std::vector<std::pair<std::string, Value>> ordered_field_items(const Value& mapping,
                                                               const std::vector<std::string>& order);

// Run on a loaded document before a tool write: canonical legacy fields, option
// values trimmed and joined to their field's options, explicit definitions.
// Gives {ok true, data} or {ok false, error_code, message[, details]}.
Value normalize_field_options_policy_data(const Value& doc);

}  // namespace tundrel
