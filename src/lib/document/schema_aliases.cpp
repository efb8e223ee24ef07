/*
 * Converts records between the two views of the structural alias pairs: one where both names are
 * keys, and one where only the canonical name is left. Canonicalising moves or drops the legacy
 * values and reports conflicts through a callback, so each caller words its own message; expanding
 * copies a value to the name that is missing. The copying functions duplicate their input and then
 * run the same in-place code. The lookups and sort-field helpers accept either name without
 * changing the record.
 */
#include "lib/document/schema_aliases.h"

#include "lib/document/record_walk.h"
#include "lib/base/text_utils.h"

namespace tundrel {

namespace {

// Gives an empty view for a key that has no legacy name; callers test for that before using it.
std::string_view legacy_key_of(std::string_view canonical) {
  for (const auto& a : STRUCTURAL_ALIASES)
    if (a.canonical == canonical) return a.legacy;
  return {};
}

// The three steps on one mapping, in place. On a conflict of present values the
// canonical value is kept and on_conflict is told; the legacy key always goes.
template <typename OnConflict>
void canonicalize_pairs(Value& m, OnConflict on_conflict) {
  // A value that is not a map is left alone and raises no conflict.
  if (!m.is_map()) return;
  Map& map = m.as_map();
  for (const auto& pair : STRUCTURAL_ALIASES) {
    Value* legacy = map.find(pair.legacy);
    if (!legacy) continue;
    Value* canonical = map.find(pair.canonical);
    // Only two present values that differ are a conflict. Equal values, or an empty legacy value
    // beside a present canonical one, fall through to the erase without a report.
    if (canonical && is_present_value(*canonical) && is_present_value(*legacy) &&
        !loosely_equal(*canonical, *legacy)) {
      on_conflict(pair);
    } else if (!canonical || !is_present_value(*canonical)) {
      // Moved out first because set may insert a key and shift the entries, which would leave
      // legacy pointing at the wrong place. A canonical key holding null is overwritten here too.
      Value moved = std::move(*legacy);
      map.set(pair.canonical, std::move(moved));
    }
    // Runs in every case, so a conflicting legacy value is lost after on_conflict returns.
    map.erase(pair.legacy);
  }
}

// Whether any legacy structural name is a key of the mapping: one walk, where
// looking for each name would take one each.
bool holds_legacy_key(const Map& map) {
  for (const auto& e : map) {
    const std::string_view k = e.key();
    for (const auto& pair : STRUCTURAL_ALIASES)
      if (k == pair.legacy) return true;
  }
  return false;
}

}  // namespace

// A canonical key that exists but holds no present value does not block the legacy one: with
// stored_at null and frozen_at "A", the result is "A".
Value get_alias_value(const Value& record, std::string_view canonical_key, const Value& default_value) {
  if (!record.is_map()) return default_value;
  const Value* v = record.find(canonical_key);
  if (v && is_present_value(*v)) return *v;
  std::string_view legacy = legacy_key_of(canonical_key);
  if (!legacy.empty()) {
    const Value* l = record.find(legacy);
    if (l && is_present_value(*l)) return *l;
  }
  return default_value;
}

Value get_stored_at(const Value& record, const Value& default_value) {
  return get_alias_value(record, "stored_at", default_value);
}

Value get_storage_events(const Value& record) { return get_alias_value(record, "storage_events"); }

Value get_input_stored_at(const Value& mapping, const Value& default_value) {
  return get_alias_value(mapping, "stored_at", default_value);
}

Value coalesce_stored_at_value(const Value& stored_at, const Value& frozen_at) {
  if (is_present_value(stored_at)) return stored_at;
  if (is_present_value(frozen_at)) return frozen_at;
  return Value();
}

std::string structural_field_label(std::string_view canonical_key) {
  std::string_view legacy = legacy_key_of(canonical_key);
  if (legacy.empty()) return std::string(canonical_key);
  return std::string(canonical_key) + "/" + std::string(legacy);
}

// Does not check that the field can be sorted by; the result is meant for
// is_valid_record_sort_field. " Frozen_At " becomes "stored_at", and an unknown name passes
// through in lower case.
std::string normalize_record_sort_field(const Value& name, std::string_view default_field) {
  std::string text = name.is_null() ? std::string() : ascii_lower(trim_text(name.text()));
  if (text.empty()) text = ascii_lower(trim_text(default_field));
  // Comes after the default is filled in, so a default of "frozen_at" is mapped as well.
  if (text == "frozen_at") text = "stored_at";
  return text;
}

bool is_valid_record_sort_field(std::string_view normalized) {
  for (auto f : VALID_RECORD_SORT_FIELDS)
    if (f == normalized) return true;
  return false;
}

// The inverse of the normalisation, for display. Only "stored_at" has a second name, so other
// fields return at once and legacy_default matters only when nothing was requested.
std::string present_record_sort_field(std::string_view normalized, const Value& requested, bool legacy_default) {
  if (normalized != "stored_at") return std::string(normalized);
  std::string asked = requested.is_null() ? std::string() : ascii_lower(trim_text(requested.text()));
  if (asked.empty()) return legacy_default ? "frozen_at" : "stored_at";
  return asked == "frozen_at" ? "frozen_at" : "stored_at";
}

std::string record_label(std::size_t index_from_one, const Value& record) {
  const Value& id = record.get("id");
  return "Record #" + std::to_string(index_from_one) + " (id=" + (id.is_null() ? std::string("N/A") : id.text()) +
         ")";
}

AliasCanonicalization normalize_structural_alias_input_map(const Value& mapping, std::string_view scope) {
  AliasCanonicalization out{mapping, {}};
  std::string s(scope);
  canonicalize_pairs(out.value, [&](const StructuralAlias& pair) {
    out.conflicts.push_back(s + "." + std::string(pair.canonical) + " conflicts with " + s + "." +
                            std::string(pair.legacy));
  });
  return out;
}

// Here a name counts as there when its key exists, whatever the value: a null stored_at beside a
// filled frozen_at is left as it is.
void expand_record_structural_aliases(Value& record) {
  if (!record.is_map()) return;
  Map& map = record.as_map();
  // One walk finds both names of both pairs.
  const Value* found[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
  for (const auto& e : map) {
    const std::string_view k = e.key();
    for (int p = 0; p < 2; ++p) {
      // Slot 0 is the canonical name and slot 1 the legacy one. The arrays and loops are sized for
      // the two pairs in STRUCTURAL_ALIASES, so a third pair needs them enlarged.
      if (k == STRUCTURAL_ALIASES[p].canonical) found[p][0] = &e.value;
      else if (k == STRUCTURAL_ALIASES[p].legacy) found[p][1] = &e.value;
    }
  }
  int missing = 0;
  // Adds one for each pair with exactly one of its names; a pair with both or neither adds
  // nothing, so missing runs from 0 to 2.
  for (const auto& f : found) missing += (f[0] != nullptr) != (f[1] != nullptr);
  if (missing == 0) return;
  // Values first: growing the map moves its entries.
  Value copies[2];
  for (int p = 0; p < 2; ++p)
    if ((found[p][0] != nullptr) != (found[p][1] != nullptr)) copies[p] = found[p][0] ? *found[p][0] : *found[p][1];
  // Exactly the room needed, not the doubling a plain append would take.
  map.reserve(map.size() + static_cast<std::size_t>(missing));
  // After the reserve the found pointers may no longer point at live entries, so from here they
  // are only tested for null and the values come from copies.
  for (int p = 0; p < 2; ++p) {
    if (found[p][0] && !found[p][1]) map.append(STRUCTURAL_ALIASES[p].legacy, std::move(copies[p]));
    else if (found[p][1] && !found[p][0]) map.append(STRUCTURAL_ALIASES[p].canonical, std::move(copies[p]));
  }
}

namespace {

// Searches nested lists and maps, but not map keys, which the text repair does not change either.
bool holds_non_ascii_text(const Value& v) {
  if (v.is_string()) {
    for (char c : v.string_unchecked())
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
  }
  if (v.is_list()) {
    for (const Value& item : v.as_list())
      if (holds_non_ascii_text(item)) return true;
  } else if (v.is_map()) {
    for (const auto& e : v.as_map())
      if (holds_non_ascii_text(e.value)) return true;
  }
  return false;
}

}  // namespace

// One non-ASCII value under any of the four names holds back both pairs, even where both names
// exist already, and the record is then untouched. A value that is not a map counts as complete.
bool expand_record_structural_aliases_before_repair(Value& record) {
  if (!record.is_map()) return true;
  for (const auto& e : record.as_map()) {
    const std::string_view k = e.key();
    for (const auto& pair : STRUCTURAL_ALIASES)
      if ((k == pair.canonical || k == pair.legacy) && holds_non_ascii_text(e.value)) return false;
  }
  expand_record_structural_aliases(record);
  return true;
}

// A document that is not a map, or whose inventory is absent or not a list, is left unchanged.
void expand_document_structural_aliases(Value& document) {
  Value* inv = document.is_map() ? document.find("inventory") : nullptr;
  if (!inv || !inv->is_list()) return;
  List& records = inv->as_list();
  for (std::size_t i = 0; i < records.size(); ++i) {
    prefetch_records_ahead(records, i);
    expand_record_structural_aliases(records[i]);
  }
}

void expand_structural_aliases_in_sections(Value& container, const std::vector<std::string>& section_keys) {
  if (!container.is_map()) return;
  for (const auto& key : section_keys) {
    Value* section = container.find(key);
    if (section) expand_record_structural_aliases(*section);
  }
}

AliasCanonicalization canonicalize_record_structural_aliases(const Value& record, std::string_view label) {
  AliasCanonicalization out{record, {}};
  std::string l(label);
  canonicalize_pairs(out.value, [&](const StructuralAlias& pair) {
    out.conflicts.push_back(l + ": conflicting structural aliases '" + std::string(pair.canonical) +
                            "' and legacy '" + std::string(pair.legacy) + "'");
  });
  return out;
}

// The index counts from 0 while labels count from 1, so index 0 reports "Record #1". Records
// without a legacy key return before any editing.
void canonicalize_inventory_record_in_place(Value& rec, std::size_t i, std::vector<std::string>& conflicts) {
  if (!rec.is_map() || !holds_legacy_key(rec.as_map())) return;
  canonicalize_pairs(rec, [&](const StructuralAlias& pair) {
    // Runs while the record is being edited, but before the legacy key is erased, so the id can
    // still be read from it for the label.
    conflicts.push_back(record_label(i + 1, rec) + ": conflicting structural aliases '" + std::string(pair.canonical) +
                        "' and legacy '" + std::string(pair.legacy) + "'");
  });
}

std::vector<std::string> canonicalize_inventory_document_in_place(Value& document) {
  std::vector<std::string> conflicts;
  Value* inv = document.is_map() ? document.find("inventory") : nullptr;
  if (!inv || !inv->is_list()) return conflicts;
  List& records = inv->as_list();
  for (std::size_t i = 0; i < records.size(); ++i) {
    prefetch_records_ahead(records, i);
    canonicalize_inventory_record_in_place(records[i], i, conflicts);
  }
  return conflicts;
}

AliasCanonicalization canonicalize_inventory_document(const Value& document) {
  AliasCanonicalization out{document, {}};
  out.conflicts = canonicalize_inventory_document_in_place(out.value);
  return out;
}

}  // namespace tundrel
