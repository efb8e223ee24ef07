/*
 * Moves the old field name parent_cell_line to cell_line in definitions, input fields, records and
 * whole documents, and decides when a cell_line field has to exist although none is declared. The
 * policy function only reads: it merges the declared fields, looks for traces of cell lines in
 * meta and records, and returns its findings as a map. The document function settles meta and
 * inventory, renames definitions, converts records, then asks the policy whether to add a field,
 * and last erases the old meta keys. Where both names hold a value, the one under cell_line is
 * kept.
 */
#include "lib/document/legacy_field_policy.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "lib/base/helpers.h"

namespace tundrel {

namespace {

constexpr std::string_view kAlias = "parent_cell_line";
constexpr std::string_view kCanonical = "cell_line";

}  // namespace

// An unknown phase counts as "runtime" and raises no error, so a misspelt "schema" would let
// record values bring in a cell_line field.
std::string normalize_legacy_policy_phase(std::string_view phase) {
  for (auto p : LEGACY_POLICY_PHASES)
    if (p == phase) return std::string(p);
  return "runtime";
}

// The key is trimmed before it is compared, so an alias with blanks around it maps too. Any other
// key comes back trimmed but not renamed.
std::string normalize_legacy_field_key(const Value& key) {
  std::string k = trimmed_str(key);
  if (k == kAlias) return std::string(kCanonical);
  return k;
}

// An empty map switches aliasing off, which happens when custom_fields itself declares
// parent_cell_line. Of the functions here, only the input normaliser acts on this map; the record
// and document functions rename without asking it.
Value get_active_legacy_alias_map(const Value& meta) {
  Value map = Value::make_map();
  const Value& fields = meta.get("custom_fields");
  if (fields.is_list()) {
    for (const Value& item : fields.as_list())
      if (item.is_map() && trimmed_str(item.get("key")) == kAlias) return map;  // a real field of that name
  }
  map.set(kAlias, Value(kCanonical));
  return map;
}

// Renames alias keys but leaves repeated keys in place. The output has one entry for each input
// entry, in the same order, so the index in a rename is valid for both lists; the document
// function relies on this to tell which definitions came from the alias. Defs that are not a list
// give two empty lists.
LegacyFieldDefsNormalization normalize_legacy_custom_field_defs(const Value& defs) {
  LegacyFieldDefsNormalization out{Value::make_list(), Value::make_list()};
  if (!defs.is_list()) return out;
  const List& items = defs.as_list();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    if (item.is_map() && trimmed_str(item.get("key")) == kAlias) {
      Value copy = item;
      copy.set("key", Value(kCanonical));
      out.defs.push_back(std::move(copy));
      out.renames.push_back(vmap({{"index", static_cast<std::int64_t>(i)}, {"alias", kAlias}, {"canonical", kCanonical}}));
    } else {
      out.defs.push_back(item);
    }
  }
  return out;
}

// Null, false and blank text mean that there is no option. Other values are turned into text, so
// the number 0 remains an option.
std::optional<std::string> field_option_text(const Value& item) {
  if (item.is_null()) return std::nullopt;
  if (item.is_bool() && !item.as_bool()) return std::nullopt;
  if (item.is_string() && is_blank(item.as_string())) return std::nullopt;
  return item.text();
}

Value legacy_meta_cell_line_definition(const Value& meta) {
  Value def = vmap({{"key", kCanonical}, {"label", "Cell Line"}, {"type", "str"}});
  const Value& raw = meta.get("cell_line_options");
  std::vector<std::string> options;
  // A list replaces the default options even when it is empty, and the definition then has no
  // options key. The defaults apply only when the value is absent or is not a list.
  if (raw.is_list()) {
    for (const Value& item : raw.as_list()) {
      auto text = field_option_text(item);
      if (!text) continue;
      std::string t(trim_text(*text));
      // Duplicates are compared after trimming and the first one keeps its place: "A", " A ",
      // null, "B" give A and B.
      if (!t.empty() && !contains_text(options, t)) options.push_back(std::move(t));
    }
  } else {
    for (auto o : DEFAULT_CELL_LINE_OPTIONS) options.emplace_back(o);
  }
  if (!options.empty()) def.set("options", string_list(options));
  const Value& req = meta.get("cell_line_required");
  bool required = false;
  if (!req.is_null()) {
    auto parsed = parse_bool_strict(req);
    if (parsed) {
      required = *parsed;
    } else {
      std::cerr << "warning: meta.cell_line_required invalid value=" << req.text() << ", treating as false\n";
    }
  }
  // Only a required field gets the two keys; otherwise both are absent rather than set to false.
  if (required) {
    def.set("required", true);
    def.set("default", Value(DEFAULT_UNKNOWN_CELL_LINE));
  }
  return def;
}

// Used when only the records point to cell lines: there are no old meta keys to supply options or
// a required flag, so the definition has neither.
Value legacy_inventory_cell_line_definition() {
  return vmap({{"key", kCanonical}, {"label", "Cell Line"}, {"type", "str"}});
}

Value resolve_legacy_field_policy(const Value& meta, const Value& records, const Value& declared_fields,
                                  std::string_view phase_in) {
  const std::string phase = normalize_legacy_policy_phase(phase_in);
  // Only a null argument falls back to meta. An empty list is not null and means that no fields
  // are declared.
  const Value& source = declared_fields.is_null() ? meta.get("custom_fields") : declared_fields;

  // 1. Declared fields, keys canonicalised, first of each key kept, except that
  //    a definition under the canonical key itself beats an earlier alias one.
  Value declared = Value::make_list();
  std::vector<std::string> declared_keys;
  // Parallel to declared and declared_keys; tells whether the definition now kept came in under
  // the alias, and so may still be replaced.
  std::vector<bool> from_alias;
  if (source.is_list()) {
    for (const Value& item : source.as_list()) {
      if (!item.is_map()) continue;
      std::string raw = trimmed_str(item.get("key"));
      std::string key = normalize_legacy_field_key(item.get("key"));
      if (key.empty()) continue;
      Value copy = item;
      copy.set("key", Value(key));
      auto it = std::find(declared_keys.begin(), declared_keys.end(), key);
      if (it == declared_keys.end()) {
        declared.push_back(std::move(copy));
        declared_keys.push_back(key);
        // Both texts are trimmed, so they differ only when the alias was renamed.
        from_alias.push_back(raw != key);
      } else {
        std::size_t idx = static_cast<std::size_t>(it - declared_keys.begin());
        // With an alias definition followed by two cell_line ones, the second takes the place of
        // the first and clears the flag, so the third is dropped.
        if (from_alias[idx] && raw == key) {
          declared.as_list()[idx] = std::move(copy);
          from_alias[idx] = false;
        }
      }
    }
  }

  // 2-4. Flags.
  Value explicit_cell_line;
  for (const Value& d : declared.as_list())
    if (d.get("key").as_string() == kCanonical) {
      explicit_cell_line = d;
      break;
    }
  const bool has_explicit = !explicit_cell_line.is_null();
  const bool has_legacy_meta = meta.contains("cell_line_options") || meta.contains("cell_line_required");
  bool has_legacy_inventory = false;
  if (records.is_list()) {
    for (const Value& r : records.as_list()) {
      if (!r.is_map()) continue;
      // One non-empty value under either name is enough, so records count both before and after
      // their conversion.
      if (is_non_empty_value(r.get(kCanonical)) || is_non_empty_value(r.get(kAlias))) {
        has_legacy_inventory = true;
        break;
      }
    }
  }
  const bool custom_fields_missing = !meta.contains("custom_fields");
  const bool runtime_cell_line = has_explicit || has_legacy_meta || has_legacy_inventory;
  const bool write_cell_line = runtime_cell_line;
  // Staging also accepts cell lines when meta has no custom_fields key at all; an empty list is
  // present and does not have this effect.
  const bool staging_cell_line = runtime_cell_line || custom_fields_missing;
  // What the records hold has no influence on the schema flag.
  const bool schema_cell_line = has_explicit || has_legacy_meta;

  // 5. The reason for a synthetic cell_line field.
  Value reason;
  // The old meta keys come before record values, since they can supply options and the required
  // flag. In the schema phase records give no reason, in keeping with schema_cell_line.
  if (!has_explicit) {
    if (has_legacy_meta) {
      reason = "legacy_meta";
    } else if (phase != "schema" && has_legacy_inventory) {
      reason = "legacy_inventory";
    }
  }

  // 6-7. Effective fields and key lists.
  Value effective = Value::make_list();
  // The synthetic field goes ahead of the declared ones. It cannot repeat a key, because a reason
  // is set only when no cell_line field is declared.
  if (!reason.is_null()) {
    effective.push_back(reason.as_string() == "legacy_meta" ? legacy_meta_cell_line_definition(meta)
                                                            : legacy_inventory_cell_line_definition());
  }
  for (const Value& d : declared.as_list()) effective.push_back(d);
  std::vector<std::string> effective_keys;
  for (const Value& d : effective.as_list()) effective_keys.emplace_back(d.get("key").as_string());
  std::vector<std::string> staging_keys = effective_keys;
  if (staging_cell_line) {
    for (auto k : {kCanonical, kAlias})
      if (!contains_text(staging_keys, k)) staging_keys.emplace_back(k);
  }
  // Hidden keys are accepted on staging input without being effective fields. With a declared note
  // field and old meta keys, the effective keys are cell_line and note; staging adds
  // parent_cell_line, which is then the only hidden key.
  std::vector<std::string> hidden;
  for (auto k : {kCanonical, kAlias})
    if (contains_text(staging_keys, k) && !contains_text(effective_keys, k)) hidden.emplace_back(k);

  Value out = Value::make_map();
  out.set("phase", Value(phase));
  out.set("declared_fields", std::move(declared));
  out.set("declared_keys", string_list(declared_keys));
  out.set("effective_fields", std::move(effective));
  out.set("effective_keys", string_list(effective_keys));
  out.set("explicit_cell_line", std::move(explicit_cell_line));
  out.set("runtime_cell_line", runtime_cell_line);
  out.set("schema_cell_line", schema_cell_line);
  out.set("staging_cell_line", staging_cell_line);
  out.set("write_cell_line", write_cell_line);
  out.set("has_legacy_meta", has_legacy_meta);
  out.set("has_legacy_inventory", has_legacy_inventory);
  out.set("custom_fields_missing", custom_fields_missing);
  out.set("synthetic_reason", std::move(reason));
  out.set("staging_input_keys", string_list(staging_keys));
  out.set("hidden_staging_input_keys", string_list(hidden));
  out.set("alias_map", get_active_legacy_alias_map(meta));
  return out;
}

// Converts a copy of the input and reports each alias it met. Fields that are not a map pass
// through unchanged, with ok true and no hits.
Value normalize_legacy_input_fields(const Value& fields, const Value& meta, Date today) {
  Value out = fields;
  Value warnings = Value::make_list();
  Value hits = Value::make_list();
  std::string hit_text;
  const std::string end = ALIAS_COMPAT_END_DATE.to_string();
  if (out.is_map()) {
    Value alias_map = get_active_legacy_alias_map(meta);
    for (const auto& rule : alias_map.as_map()) {
      std::string_view alias = rule.key();
      std::string_view canonical = rule.value.as_string();
      Value* v = out.find(alias);
      if (!v) continue;
      // The value is taken out before the erase, which destroys the entry that v points to. The
      // canonical field is looked up only afterwards, so that its pointer is still good when it is
      // tested.
      Value alias_value = std::move(*v);
      out.erase(alias);
      const Value* current = out.find(canonical);
      const char* behavior = "ignored";
      // The alias value is used only when cell_line is absent or empty. An empty cell_line beside
      // an alias of "A" becomes "A"; a cell_line of "B" stays and the alias is reported as
      // ignored.
      if (!current || !is_non_empty_value(*current)) {
        out.set(canonical, std::move(alias_value));
        behavior = "mapped";
      }
      hits.push_back(vmap({{"alias", alias}, {"canonical", canonical}, {"behavior", behavior}}));
      warnings.push_back(Value("deprecated_field_alias: " + std::string(alias) + " -> " + std::string(canonical) +
                               "; support ends " + end));
      if (!hit_text.empty()) hit_text += ", ";
      hit_text += std::string(alias) + "->" + std::string(canonical);
    }
  }
  // The end date itself is still accepted. From the next day on a single hit fails the call, even
  // one whose value was ignored; the converted fields are returned all the same.
  if (hits.size() > 0 && today > ALIAS_COMPAT_END_DATE) {
    return vmap({{"ok", false},
                 {"error_code", "deprecated_field_alias_removed"},
                 {"message", "Deprecated field aliases are no longer accepted: " + hit_text + ". Support ended on " +
                                 end + "."},
                 {"fields", std::move(out)},
                 {"warnings", std::move(warnings)},
                 {"alias_hits", std::move(hits)}});
  }
  return vmap({{"ok", true}, {"fields", std::move(out)}, {"warnings", std::move(warnings)}, {"alias_hits", std::move(hits)}});
}

// Leaves the record without the alias key and tells what became of its value. Anything but a map,
// or a record without the alias, is left alone and reported as unchanged.
Value canonicalize_record_legacy_fields(Value& record) {
  Value out = vmap({{"changed", false}, {"conflicts", 0}, {"alias_changes", Value::make_list()}});
  if (!record.is_map()) return out;
  Map& map = record.as_map();
  std::size_t alias_index = map.index_of(kAlias);
  if (alias_index == Map::npos) return out;
  const Value& alias_value = map.entry(alias_index).value;
  const Value* canonical = map.find(kCanonical);
  const bool alias_full = is_non_empty_value(alias_value);
  const bool canonical_full = canonical && is_non_empty_value(*canonical);
  std::int64_t conflicts = 0;
  const char* action = "dropped_empty_alias";
  if (alias_full && !canonical_full) {
    action = "mapped";
    if (!canonical) {
      // Renamed where it stands, so the record keeps its key order.
      map.entry(alias_index).set_key(kCanonical);
    } else {
      // Here cell_line exists but is empty: its entry takes over the value, and the alias entry is
      // removed only after the value has been moved out of it.
      Value moved = std::move(map.entry(alias_index).value);
      map.set(kCanonical, std::move(moved));
      map.erase(kAlias);
    }
  } else {
    // The comparison has to come before the erase, since alias_value refers into the entry being
    // removed. Two full values that differ, such as "A" under the alias and "B" under cell_line,
    // count as one conflict, and "B" stays.
    if (alias_full && canonical_full && !loosely_equal(alias_value, *canonical)) {
      action = "dropped_conflict";
      conflicts = 1;
    }
    map.erase(kAlias);
  }
  out.set("changed", true);
  out.set("conflicts", conflicts);
  out["alias_changes"].push_back(vmap({{"alias", kAlias}, {"canonical", kCanonical}, {"action", action}}));
  return out;
}

// For callers that need only the conversion: the result, with its conflict count, is discarded.
void canonicalize_record_alias(Value& record) {
  if (record.is_map() && record.as_map().contains(kAlias)) canonicalize_record_legacy_fields(record);
}

// With records_done the caller vouches that no record still holds the alias: the records are not
// walked for it, and the summary shows none changed. The other steps run as usual.
Value canonicalize_legacy_document_in_place(Value& document, bool records_done) {
  if (!document.is_map()) {
    return vmap({{"ok", false}, {"error_code", "invalid_data"}, {"message", "YAML root must be a mapping."}});
  }
  bool changed = false;
  Value* meta_slot = document.find("meta");
  if (!meta_slot) {
    // A new meta is put at the front of the document, ahead of the keys already there.
    document.as_map().insert_at(0, "meta", Value::make_map());
    changed = true;
  } else if (!meta_slot->is_map()) {
    *meta_slot = Value::make_map();
    changed = true;
  }
  Value* inv_slot = document.find("inventory");
  // Only an inventory with content of another kind is refused; an absent or null one becomes an
  // empty list below. By this point meta may already have been added or replaced, so a failure can
  // leave the document changed.
  if (inv_slot && !inv_slot->is_null() && !inv_slot->is_list()) {
    // Replacing it with an empty list would write a file without its records.
    return vmap({{"ok", false}, {"error_code", "invalid_inventory"}, {"message", "YAML inventory must be a list."}});
  }
  if (!inv_slot || !inv_slot->is_list()) {
    document.set("inventory", Value::make_list());
    changed = true;
  }
  // Both are looked up afresh, because the insertions above may have moved the entries that the
  // earlier pointers refer to. No key is added to the document's top level after this, so the
  // references stay good.
  Value& meta = *document.find("meta");
  Value& inventory = *document.find("inventory");

  // 2. Field definitions: alias keys renamed, repeated keys removed.
  Value field_renames = Value::make_list();
  if (Value* cf = meta.find("custom_fields"); cf && cf->is_list()) {
    auto norm = normalize_legacy_custom_field_defs(*cf);
    field_renames = norm.renames;
    // Positions of the definitions that were renamed, needed because after the rename their key no
    // longer shows it.
    std::set<std::size_t> renamed;
    for (const Value& r : norm.renames.as_list()) renamed.insert(static_cast<std::size_t>(r.get("index").as_int()));
    Value kept = Value::make_list();
    std::vector<std::string> keys;      // parallel to kept (empty for items without a key)
    std::vector<bool> kept_from_alias;  // parallel to kept
    bool dropped = false;
    const List& defs = norm.defs.as_list();
    // For parent_cell_line, note, cell_line, note the result is the third definition in the first
    // place, then the first note: a definition written as cell_line replaces one that came from
    // the alias, and other repeats are dropped.
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const Value& item = defs[i];
      std::string key = item.is_map() ? trimmed_str(item.get("key")) : std::string();
      bool alias = renamed.count(i) > 0;
      if (!key.empty()) {
        auto it = std::find(keys.begin(), keys.end(), key);
        if (it != keys.end()) {
          std::size_t idx = static_cast<std::size_t>(it - keys.begin());
          if (kept_from_alias[idx] && !alias) {
            kept.as_list()[idx] = item;
            kept_from_alias[idx] = false;
          }
          dropped = true;
          continue;
        }
      }
      // Items without a key are all kept, since empty keys are not compared. Their empty string
      // still goes into keys, which holds the three lists in step.
      kept.push_back(item);
      keys.push_back(key);
      kept_from_alias.push_back(alias);
    }
    if (dropped || norm.renames.size() > 0) {
      *cf = std::move(kept);
      changed = true;
    }
  }

  // 3. Records.
  std::int64_t records_changed = 0;
  std::int64_t conflict_count = 0;
  // The set yields each id once, in ascending order. A changed record whose id is not an integer
  // is missing here but still counted and listed in alias_changes.
  std::set<std::int64_t> changed_ids;
  Value alias_changes = Value::make_list();
  List no_records;
  for (Value& rec : records_done ? no_records : inventory.as_list()) {
    // Most records hold no alias: they are passed over without building a result.
    if (!rec.is_map() || !rec.as_map().contains(kAlias)) continue;
    Value r = canonicalize_record_legacy_fields(rec);
    if (!r.get("changed").as_bool()) continue;
    ++records_changed;
    conflict_count += r.get("conflicts").as_int();
    const Value& id = rec.get("id");
    if (id.is_int()) changed_ids.insert(id.as_int());
    for (const Value& c : r.get("alias_changes").as_list()) {
      Value entry = vmap({{"record_id", id}});
      for (const auto& e : c.as_map()) entry.set(e.key(), e.value);
      alias_changes.push_back(std::move(entry));
    }
  }
  if (records_changed > 0) changed = true;

  // 4. A cell_line field, first, for legacy meta or records with cell-line values.
  Value policy = resolve_legacy_field_policy(meta, inventory, Value(), "write");
  if (policy.get("explicit_cell_line").is_null() && policy.get("write_cell_line").as_bool()) {
    Value fields = Value::make_list();
    fields.push_back(policy.get("synthetic_reason") == Value("legacy_meta") ? legacy_meta_cell_line_definition(meta)
                                                                             : legacy_inventory_cell_line_definition());
    const Value& existing = meta.get("custom_fields");
    // The existing definitions follow the new field in their old order. If custom_fields is absent
    // or not a list, the new field is its only entry.
    if (existing.is_list()) {
      for (const Value& item : existing.as_list()) {
        if (item.is_map() && normalize_legacy_field_key(item.get("key")) == kCanonical) continue;
        fields.push_back(item);
      }
    }
    meta.set("custom_fields", std::move(fields));
    changed = true;
  }

  // 5. The legacy meta keys are read, never written.
  if (meta.erase("cell_line_options")) changed = true;
  if (meta.erase("cell_line_required")) changed = true;

  Value ids = Value::make_list();
  for (auto id : changed_ids) ids.push_back(id);
  Value summary = vmap({{"custom_field_alias_changes", std::move(field_renames)},
                        {"alias_records_changed", records_changed},
                        {"alias_changed_record_ids", std::move(ids)},
                        {"alias_conflict_count", conflict_count},
                        {"alias_changes", std::move(alias_changes)}});
  return vmap({{"ok", true}, {"changed", changed}, {"summary", std::move(summary)}});
}

// Converts the caller's document itself and on success also returns it under data. A failure comes
// back as the in-place function gave it, without a data key, so ok must be checked first.
Value canonicalize_legacy_document(Value& document) {
  Value result = canonicalize_legacy_document_in_place(document);
  if (!result.get("ok").as_bool()) return result;
  Value out = Value::make_map();
  out.set("ok", true);
  out.set("data", document);
  out.set("changed", result.get("changed"));
  out.set("summary", result.get("summary"));
  return out;
}

}  // namespace tundrel
