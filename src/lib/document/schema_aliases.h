// Structural alias pairs of a record: stored_at/frozen_at and
// storage_events/thaw_events. Loaded documents carry both names (the runtime
// view); written documents carry only the canonical ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

struct StructuralAlias {
  std::string_view canonical;
  std::string_view legacy;
};

inline constexpr StructuralAlias STRUCTURAL_ALIASES[] = {
    {"stored_at", "frozen_at"},
    {"storage_events", "thaw_events"},
};

inline constexpr std::string_view VALID_RECORD_SORT_FIELDS[] = {"box", "position", "stored_at", "id"};

// A copy with canonical keys only, and the conflicts found on the way.
struct AliasCanonicalization {
  Value value;
  std::vector<std::string> conflicts;
};

// The canonical value when present, else the legacy one when present, else the default.
Value get_alias_value(const Value& record, std::string_view canonical_key, const Value& default_value = Value());
Value get_stored_at(const Value& record, const Value& default_value = Value());
Value get_storage_events(const Value& record);
// stored_at/frozen_at from any input mapping (tool arguments, form fields).
Value get_input_stored_at(const Value& mapping, const Value& default_value = Value());
// The first present of the two; null when neither is.
Value coalesce_stored_at_value(const Value& stored_at, const Value& frozen_at);

// "stored_at/frozen_at", "storage_events/thaw_events", or the key itself.
std::string structural_field_label(std::string_view canonical_key);

// Lower-cased and trimmed; "frozen_at" becomes "stored_at"; null or blank gives the default.
std::string normalize_record_sort_field(const Value& name, std::string_view default_field = "stored_at");
bool is_valid_record_sort_field(std::string_view normalized);
// The sort field name to show back: "frozen_at" when the caller asked for it
// (or, when nothing was asked, when the legacy default is on).
std::string present_record_sort_field(std::string_view normalized, const Value& requested = Value(),
                                      bool legacy_default = false);

// "Record #<index from 1> (id=<id or N/A>)".
std::string record_label(std::size_t index_from_one, const Value& record);

// A flat input mapping with canonical structural keys only; conflicts read
// "<scope>.stored_at conflicts with <scope>.frozen_at".
AliasCanonicalization normalize_structural_alias_input_map(const Value& mapping, std::string_view scope = "fields");

// The runtime view, in place: where only one key of a pair exists, the other
// is added (at the end) with a copy of its value.
void expand_record_structural_aliases(Value& record);
void expand_document_structural_aliases(Value& document);
// The same for one record as it is read, before the repair of garbled text:
// done only when no value it would copy holds non-ASCII text (which the
// repair might still change). Gives whether the record was left complete;
// a record skipped here is expanded after the repair.
bool expand_record_structural_aliases_before_repair(Value& record);
void expand_structural_aliases_in_sections(Value& container,
                                           const std::vector<std::string>& section_keys = {"before", "after"});

// Copies with canonical structural keys only; the input is never modified.
AliasCanonicalization canonicalize_record_structural_aliases(const Value& record, std::string_view label);
AliasCanonicalization canonicalize_inventory_document(const Value& document);

// In-place form of the document canonicalisation, for callers that own their copy.
std::vector<std::string> canonicalize_inventory_document_in_place(Value& document);
// Its step for the record at index (from 0) of the inventory, conflicts appended,
// for callers that walk the records for more than this.
void canonicalize_inventory_record_in_place(Value& record, std::size_t index, std::vector<std::string>& conflicts);

}  // namespace tundrel
