// The legacy cell-line family: the record/field alias parent_cell_line ->
// cell_line and the meta keys cell_line_options / cell_line_required, read
// from older files and turned into a declared cell_line field on write.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::string_view DEFAULT_UNKNOWN_CELL_LINE = "Unknown";

inline constexpr std::array<std::string_view, 26> DEFAULT_CELL_LINE_OPTIONS = {
    "Unknown", "K562",   "HeLa",  "NCCIT", "HEK293T", "HCT116",    "U2OS",   "A549",  "MCF7",
    "HepG2",   "Huh7",   "SW480", "SW620", "HT29",    "DLD1",      "RKO",    "PC3",   "DU145",
    "LNCaP",   "A375",   "SK-MEL-28", "Jurkat", "Raji", "THP-1", "MDA-MB-231", "mESC"};

// Last day on which deprecated field aliases in user input are still accepted.
inline constexpr Date ALIAS_COMPAT_END_DATE{2026, 5, 27};

inline constexpr std::string_view LEGACY_POLICY_PHASES[] = {"runtime", "schema", "staging", "import", "write"};

// One of the five phases; anything else is "runtime".
std::string normalize_legacy_policy_phase(std::string_view phase);

// "cell_line" for "parent_cell_line", the trimmed key otherwise (null gives "").
std::string normalize_legacy_field_key(const Value& key);

// The alias rules still in force, alias -> canonical: parent_cell_line ->
// cell_line, unless meta declares a field whose own key is parent_cell_line.
Value get_active_legacy_alias_map(const Value& meta);

struct LegacyFieldDefsNormalization {
  Value defs;     // list
  Value renames;  // list of {index, alias, canonical}
};
// A shallow copy of the definition list with alias keys renamed; a non-list gives two empty lists.
LegacyFieldDefsNormalization normalize_legacy_custom_field_defs(const Value& defs);

// An option item as text: null, blank text and false are dropped (nullopt);
// anything else keeps its text form, so the option 0 stays "0".
std::optional<std::string> field_option_text(const Value& item);

// The synthetic cell_line definitions: from cell_line_options/cell_line_required,
// or bare (key, label, type) for records that carry cell-line values.
Value legacy_meta_cell_line_definition(const Value& meta);
Value legacy_inventory_cell_line_definition();

// The policy mapping (phase, declared_fields, declared_keys, effective_fields,
// effective_keys, explicit_cell_line, runtime/schema/staging/write_cell_line,
// has_legacy_meta, has_legacy_inventory, custom_fields_missing,
// synthetic_reason, staging_input_keys, hidden_staging_input_keys, alias_map).
// records and declared_fields may be null (absent); absent declared fields are
// read from meta's custom_fields.
Value resolve_legacy_field_policy(const Value& meta, const Value& records = Value(),
                                  const Value& declared_fields = Value(), std::string_view phase = "runtime");

// Maps alias keys in user input. Gives {ok, fields, warnings, alias_hits}, or
// after ALIAS_COMPAT_END_DATE a failure {ok false, error_code
// "deprecated_field_alias_removed", message, fields, warnings, alias_hits}.
Value normalize_legacy_input_fields(const Value& fields, const Value& meta, Date today);

// Rewrites one stored record in place; gives {changed, conflicts, alias_changes}.
Value canonicalize_record_legacy_fields(Value& record);

// Rewrites a document in place to the write-time schema. Gives {ok, data,
// changed, summary} or {ok false, error_code, message}.
Value canonicalize_legacy_document(Value& document);

// The same without the copy of the document under "data", for callers that
// keep working on the document they passed. records_done: the caller has put
// every record through canonicalize_record_alias already (while walking them
// for more), so they are not walked again and the summary counts none.
Value canonicalize_legacy_document_in_place(Value& document, bool records_done = false);

// The record step of the document canonicalisation, without its summary.
void canonicalize_record_alias(Value& record);

}  // namespace tundrel
