/*
 * Turns the custom field schema in a document's meta into a cleaned list of definitions, answers
 * questions about that list, and brings a loaded document into one explicit form before it is
 * written. Definitions go from parse_custom_fields through the legacy field policy into
 * get_effective_fields, and the key, option and required-flag getters work on its result. Nothing
 * is cached, so each such call builds the list again from the meta and records it is given.
 * normalize_field_options_policy_data runs the same path on a copy of the document, and its order
 * matters: records and legacy keys are made canonical first, then options are collected from the
 * records, and last the definitions replace those in meta.
 */
#include "lib/document/field_definitions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iostream>
#include <string_view>
#include <unordered_set>

#include "lib/document/legacy_field_policy.h"
#include "lib/document/record_walk.h"
#include "lib/base/helpers.h"

namespace tundrel {

// Callers put copies of this value into their lists. parse_custom_fields changes the label on such
// a copy, so the constant keeps its own.
const Value DEFAULT_NOTE_FIELD = vmap({{"key", "note"},
                                       {"label", "Note"},
                                       {"type", "str"},
                                       {"default", Value()},
                                       {"required", false},
                                       {"multiline", true}});

namespace {

// Texts found by a view of them, without a string made for the lookup.
struct TextHash {
  using is_transparent = void;
  // A stored string converts to a view here, so it hashes the same as a view of equal text. The
  // set also needs a transparent equality, std::equal_to<>, before find accepts a view.
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
};

// Compared after trimming and lower-casing, so " Int " is accepted as "int". Any other name
// becomes "str" with a warning.
constexpr std::string_view kFieldTypes[] = {"str", "int", "float", "date"};

void warn(const std::string& line) { std::cerr << line << '\n'; }

std::string field_key(const Value& def) { return trimmed_str(def.get("key")); }

// A flag of a definition read with the strict table; an unreadable value is
// false and says so.
bool read_flag(const Value& item, std::string_view name, std::size_t index) {
  const Value& v = item.get(name);
  // An absent flag is an ordinary false and stays silent; only a value that is present but
  // unreadable is reported.
  if (v.is_null()) return false;
  auto parsed = parse_bool_strict(v);
  if (parsed) return *parsed;
  warn("warning: meta.custom_fields[" + std::to_string(index) + "] invalid " + std::string(name) + "=" + v.text() +
       ", treating as false");
  return false;
}

// Gives the first definition whose key is a string equal to the given one, with no trimming or
// case folding. The pointer leads into fields, so it is usable only while that list lives and is
// not changed.
const Value* find_field(const Value& fields, std::string_view key) {
  for (const Value& f : fields.as_list())
    if (f.get("key").is_string() && f.get("key").as_string() == key) return &f;
  return nullptr;
}

// Only a real boolean true counts; the text "true" gives false. That is enough for declared fields
// because parse_custom_fields has already passed their flags through read_flag.
bool flag_on(const Value& v) { return v.is_bool() && v.as_bool(); }

Value failure(std::string_view code, std::string_view message) {
  return vmap({{"ok", false}, {"error_code", code}, {"message", message}});
}

// Accepts an optional sign followed by ASCII digits only, so "12.0", "1e3" and "+-5" give nullopt.
// A number outside int64 also gives nullopt, through the error code of from_chars.
std::optional<std::int64_t> parse_whole_number(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // std::from_chars takes a leading minus but not a leading plus, so "+7" is passed on as "7".
  // Reading s[0] is valid because the test above has ruled out empty text.
  std::string buf(s[0] == '+' ? s.substr(1) : s);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), out);
  if (ec != std::errc() || p != buf.data() + buf.size()) return std::nullopt;
  return out;
}

std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The character test keeps out words such as "inf" and "nan", which from_chars would otherwise
  // accept as doubles.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  std::string buf(s[0] == '+' ? s.substr(1) : s);
  if (buf.empty() || buf[0] == '+') return std::nullopt;
  double out = 0;
  auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), out);
  // The whole text must be used up, so "1.5.2" fails after "1.5", and "1e999" fails as out of
  // range.
  if (ec != std::errc() || p != buf.data() + buf.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

}  // namespace

// The match is exact and case-sensitive, so callers trim first. "note" is not among these keys;
// code that has to protect it tests for it separately.
bool is_structural_field_key(std::string_view key) {
  for (auto k : STRUCTURAL_FIELD_KEYS)
    if (k == key) return true;
  for (auto k : LEGACY_STRUCTURAL_FIELD_KEYS)
    if (k == key) return true;
  return false;
}

Value parse_custom_fields(const Value& meta, const Value& explicit_list) {
  Value out = Value::make_list();
  const Value& raw = explicit_list.is_null() ? meta.get("custom_fields") : explicit_list;
  if (raw.is_null()) return out;
  if (!raw.is_list()) {
    warn(std::string("warning: meta.custom_fields must be a list, got ") + kind_name(raw.kind()));
    return out;
  }
  // The index in the later warnings counts positions in this normalized list, not in the raw one.
  Value items = normalize_legacy_custom_field_defs(raw).defs;
  std::vector<std::string> seen;
  const List& list = items.as_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Value& item = list[i];
    const std::string at = "warning: meta.custom_fields[" + std::to_string(i) + "] ";
    if (!item.is_map()) {
      warn(at + "is not a dict, skipping");
      continue;
    }
    std::string key = trimmed_str(item.get("key"));
    if (key.empty() || !is_unicode_identifier(key)) {
      warn(at + "has invalid key='" + key + "', skipping");
      continue;
    }
    if (is_structural_field_key(key)) {
      warn(at + "key='" + key + "' conflicts with structural field, skipping");
      continue;
    }
    // The first accepted definition of a key wins. Keys are compared after trimming, so "a" and "
    // a " are duplicates.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      warn(at + "duplicate key='" + key + "', skipping");
      continue;
    }
    // Recorded before the note branch, so a second "note" entry is also skipped as a duplicate.
    seen.push_back(key);

    const Value& label_v = item.get("label");
    // A null or blank label falls back to the key; a label that is not a string is kept as its
    // text.
    std::string label = (label_v.is_null() || (label_v.is_string() && is_blank(label_v.as_string())))
                            ? key
                            : label_v.text();
    // A declared note can change only its label. Its type, default, options and flags come from
    // DEFAULT_NOTE_FIELD, whatever the entry says.
    if (key == "note") {
      Value note = DEFAULT_NOTE_FIELD;
      note.set("label", Value(label));
      out.push_back(std::move(note));
      continue;
    }

    const Value& type_v = item.get("type");
    std::string type = type_v.is_null() ? std::string() : ascii_lower(trim_text(type_v.text()));
    if (type.empty()) type = "str";
    if (std::find(std::begin(kFieldTypes), std::end(kFieldTypes), type) == std::end(kFieldTypes)) {
      warn(at + "unknown type='" + type + "', defaulting to str");
      type = "str";
    }
    Value def = vmap({{"key", key}, {"label", label}, {"type", type}, {"default", item.get("default")},
                      {"required", read_flag(item, "required", i)}});
    const Value& opts = item.get("options");
    if (opts.is_list()) {
      Value options = Value::make_list();
      for (const Value& o : opts.as_list())
        if (auto t = field_option_text(o)) options.push_back(Value(*t));
      // When no usable option remains the key is left out, so a field without choices looks the
      // same whether its list was missing or empty.
      if (options.size() > 0) def.set("options", std::move(options));
    }
    if (read_flag(item, "multiline", i)) def.set("multiline", true);
    out.push_back(std::move(def));
  }
  return out;
}

// Lets the legacy policy combine the declared fields with what meta and the records show for the
// given phase, then makes sure that a note field exists. A note that is already in the list keeps
// its place.
Value get_effective_fields(const Value& meta, const Value& /*box*/, const Value& records, std::string_view phase) {
  Value declared = parse_custom_fields(meta);
  Value policy = resolve_legacy_field_policy(meta, records, declared, phase);
  Value fields = std::move(policy["effective_fields"]);
  if (!find_field(fields, "note")) {
    List& list = fields.as_list();
    auto cell = std::find_if(list.begin(), list.end(), [](const Value& f) {
      return f.get("key").is_string() && f.get("key").as_string() == "cell_line";
    });
    // The missing note goes right after cell_line, or to the front when there is none: [cell_line,
    // a] becomes [cell_line, note, a], and [a, b] becomes [note, a, b].
    list.insert(cell == list.end() ? list.begin() : cell + 1, DEFAULT_NOTE_FIELD);
  }
  return fields;
}

std::vector<std::string> effective_field_keys(const Value& meta, const Value& records) {
  std::vector<std::string> keys;
  const Value fields = get_effective_fields(meta, Value(), records);
  for (const Value& f : fields.as_list()) {
    std::string k = field_key(f);
    // A repeated key is kept once, at its first place, so the result can serve directly as a
    // display order.
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  return keys;
}

Value get_field_options(const Value& meta, std::string_view key, const Value& records, std::string_view phase) {
  Value fields = get_effective_fields(meta, Value(), records, phase);
  const Value* f = find_field(fields, normalize_legacy_field_key(Value(key)));
  if (!f || !f->get("options").is_list()) return Value::make_list();
  // Returned as a copy, since the list that f points into ends with this call.
  return f->get("options");
}

bool is_field_required(const Value& meta, std::string_view key, const Value& records, std::string_view phase) {
  Value fields = get_effective_fields(meta, Value(), records, phase);
  const Value* f = find_field(fields, normalize_legacy_field_key(Value(key)));
  // A key that matches no effective field counts as not required.
  return f && flag_on(f->get("required"));
}

// Keys come in field order and, unlike in effective_field_keys, repeated ones are not removed.
std::vector<std::string> get_required_field_keys(const Value& meta, const Value& records, std::string_view phase) {
  std::vector<std::string> keys;
  const Value fields = get_effective_fields(meta, Value(), records, phase);
  for (const Value& f : fields.as_list())
    if (flag_on(f.get("required"))) keys.push_back(field_key(f));
  return keys;
}

std::string get_display_key(const Value& meta, const Value& records) {
  const Value& stored = meta.get("display_key");
  // A stored key is returned as written, without trimming and without a check that such a field
  // exists.
  if (stored.is_string() && !is_blank(stored.as_string())) return std::string(stored.as_string());
  std::vector<std::string> keys = effective_field_keys(meta, records);
  // The first field other than note is preferred; note is the choice only when nothing else is
  // there.
  for (const auto& k : keys)
    if (k != "note") return k;
  return keys.empty() ? std::string("note") : keys.front();
}

// Works like get_display_key, except that cell_line is preferred wherever it stands. With fields
// [note, a, cell_line] the display key is "a" and the colour key is "cell_line".
std::string get_color_key(const Value& meta, const Value& records) {
  const Value& stored = meta.get("color_key");
  if (stored.is_string() && !is_blank(stored.as_string())) return std::string(stored.as_string());
  std::vector<std::string> keys = effective_field_keys(meta, records);
  if (std::find(keys.begin(), keys.end(), "cell_line") != keys.end()) return "cell_line";
  for (const auto& k : keys)
    if (k != "note") return k;
  return "note";
}

Value get_color_key_options(const Value& meta, const Value& records) {
  std::string key = get_color_key(meta, records);
  Value fields = get_effective_fields(meta, Value(), records);
  if (const Value* f = find_field(fields, key)) {
    const Value& opts = f->get("options");
    if (opts.is_list() && opts.size() > 0) return opts;
  }
  Value out = Value::make_list();
  // Reached when the field is unknown or has no options. For the colour key "cell_line" this reads
  // meta's "cell_line_options".
  const Value& legacy = meta.get(key + "_options");
  if (legacy.is_list()) {
    for (const Value& o : legacy.as_list())
      if (auto t = field_option_text(o)) out.push_back(Value(*t));
  }
  return out;
}

// Works on the trimmed text of the value, whatever its kind, so the number 5 and the text " 5 "
// both give the integer 5 for "int".
Value coerce_value(const Value& value, std::string_view type) {
  if (value.is_null()) return Value();
  const std::string full = value.text();
  const std::string text(trim_text(full));
  if (text.empty()) return Value();
  if (type == "int") {
    // Booleans are refused before their text is looked at, so a flag cannot pass as a number.
    auto n = value.is_bool() ? std::nullopt : parse_whole_number(text);
    if (!n) throw FieldValueError("invalid int: " + text);
    return Value(*n);
  }
  if (type == "float") {
    auto d = value.is_bool() ? std::nullopt : parse_decimal(text);
    if (!d) throw FieldValueError("invalid float: " + text);
    return Value(*d);
  }
  if (type == "date") {
    if (!Date::parse(text)) throw FieldValueError("invalid date: " + text);
    // A date is checked by parsing but kept as its trimmed text, not turned into another form.
    return Value(text);
  }
  return Value(text);
}

// The mere presence of the key is the issue, even when its value is null or an empty map; the kind
// of the value goes into the details.
Value unsupported_box_fields_issue(const Value& meta) {
  const Value* bf = meta.is_map() ? meta.find("box_fields") : nullptr;
  if (!bf) return Value();
  Value details = vmap({{"unsupported_meta_key", "box_fields"}, {"box_fields_type", kind_name(bf->kind())}});
  if (bf->is_map()) {
    Value boxes = Value::make_list();
    std::int64_t count = 0;
    for (const auto& e : bf->as_map()) {
      if (is_blank(e.key())) continue;
      ++count;
      // At most ten names are listed while count goes on: twelve boxes with non-blank names give
      // ten entries in boxes and a box_count of 12.
      if (boxes.size() < 10) boxes.push_back(Value(e.key()));
    }
    if (count > 0) {
      details.set("boxes", std::move(boxes));
      details.set("box_count", count);
    }
  }
  return vmap({{"error_code", "unsupported_box_fields"},
               {"message",
                "Unsupported dataset model: meta.box_fields is no longer supported. Use a single global "
                "meta.custom_fields schema."},
               {"details", std::move(details)}});
}

void ensure_supported_field_model(const Value& meta) {
  Value issue = unsupported_box_fields_issue(meta);
  if (issue.is_null()) return;
  throw TundrelError(std::string(issue.get("error_code").as_string()), std::string(issue.get("message").as_string()),
                     issue.get("details"));
}

std::string protected_custom_field_rename_target_reason(std::string_view key) {
  std::string_view k = trim_text(key);
  // Tested before the structural keys, on the trimmed text, so " note " gives "fixed_system_field"
  // and " box " gives "structural_field".
  for (auto f : FIXED_SYSTEM_FIELD_KEYS)
    if (f == k) return "fixed_system_field";
  if (is_structural_field_key(k)) return "structural_field";
  return {};
}

Value get_applicable_alias_map(const Value& meta) { return get_active_legacy_alias_map(meta); }

Value normalize_input_fields(const Value& fields, const Value& meta, Date today) {
  return normalize_legacy_input_fields(fields, meta, today);
}

// With no active aliases the record is left untouched and an unchanged report of the same shape is
// returned.
Value migrate_record_aliases(Value& record, const Value& meta) {
  if (get_active_legacy_alias_map(meta).size() == 0) {
    return vmap({{"changed", false}, {"conflicts", 0}, {"alias_changes", Value::make_list()}});
  }
  return canonicalize_record_legacy_fields(record);
}

Value split_record_fields(const Value& record, const Value& meta) {
  // The record is passed as a list of one, so the effective fields are worked out from this record
  // alone and not from the whole inventory.
  Value records = Value::make_list();
  records.push_back(record);
  std::vector<std::string> order = effective_field_keys(meta, records);
  Value alias_map = get_active_legacy_alias_map(meta);

  Value fields = Value::make_map();
  for (const auto& key : order) {
    const Value* v = record.find(key);
    // The alias map leads from alias to canonical key. When the canonical key holds nothing, the
    // first alias in map order that has a non-empty value supplies the field.
    if (!v || !is_non_empty_value(*v)) {
      v = nullptr;
      for (const auto& rule : alias_map.as_map()) {
        if (rule.value.as_string() != key) continue;
        const Value* a = record.find(rule.key());
        if (a && is_non_empty_value(*a)) {
          v = a;
          break;
        }
      }
    }
    if (v && is_non_empty_value(*v)) fields.set(key, *v);
  }

  Value legacy = Value::make_map();
  if (record.is_map()) {
    for (const auto& e : record.as_map()) {
      std::string_view k = e.key();
      if (is_structural_field_key(k)) continue;
      if (std::find(order.begin(), order.end(), k) != order.end()) continue;
      const Value* canonical = alias_map.find(k);
      // An alias is left out here once its canonical field is shown, whether the value came from
      // the alias or from the canonical key.
      if (canonical && fields.contains(canonical->as_string())) continue;
      if (!is_non_empty_value(e.value)) continue;
      legacy.set(k, e.value);
    }
  }
  Value field_order = Value::make_list();
  for (const auto& k : order) field_order.push_back(Value(k));
  return vmap({{"fields", std::move(fields)}, {"legacy_fields", std::move(legacy)}, {"field_order", std::move(field_order)}});
}

// Keys in order that the mapping lacks are passed over, and repeated ones are used once. With keys
// b, c, a and the order [c, x, c] the result is c, a, b.
std::vector<std::pair<std::string, Value>> ordered_field_items(const Value& mapping,
                                                               const std::vector<std::string>& order) {
  std::vector<std::pair<std::string, Value>> out;
  if (!mapping.is_map()) return out;
  std::vector<std::string> used;
  for (const auto& k : order) {
    if (std::find(used.begin(), used.end(), k) != used.end()) continue;
    if (const Value* v = mapping.find(k)) {
      out.emplace_back(k, *v);
      used.push_back(k);
    }
  }
  std::vector<std::pair<std::string, Value>> rest;
  for (const auto& e : mapping.as_map())
    if (std::find(used.begin(), used.end(), e.key()) == used.end()) rest.emplace_back(std::string(e.key()), e.value);
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& p : rest) out.push_back(std::move(p));
  return out;
}

// Does all its work on a copy, so doc stays as it was on failure as well as on success, and a
// failure result carries no partly changed data.
Value normalize_field_options_policy_data(const Value& doc) {
  if (!doc.is_map()) return failure("invalid_data", "YAML root must be a mapping.");
  if (!doc.get("inventory").is_list()) return failure("invalid_inventory", "YAML inventory must be a list.");

  // The private copy; each record goes through the legacy record step as it is
  // copied, while it is at hand, instead of in a walk of its own afterwards.
  Value data = Value::make_map();
  {
    Map& out = data.as_map();
    out.reserve(doc.size());
    bool records_seen = false;
    for (const auto& e : doc.as_map()) {
      // Entries keep their order in the copy. Only the first "inventory" entry goes through the
      // record step; the others are copied as they are.
      if (records_seen || e.key() != "inventory") {
        out.append(e.key(), e.value);
        continue;
      }
      records_seen = true;
      const List& source = e.value.as_list();
      List records;
      records.reserve(source.size());
      for (std::size_t i = 0; i < source.size(); ++i) {
        prefetch_records_ahead(source, i);
        canonicalize_record_alias(records.emplace_back(source[i]));
      }
      out.append(e.key(), Value(std::move(records)));
    }
  }
  // From here on meta must be a map, because the definitions are written into it at the end. A
  // missing one is added as the first entry, and one of another kind is replaced by an empty map.
  Value* meta_slot = data.find("meta");
  if (!meta_slot) {
    data.as_map().insert_at(0, "meta", Value::make_map());
  } else if (!meta_slot->is_map()) {
    *meta_slot = Value::make_map();
  }
  Value issue = unsupported_box_fields_issue(data.get("meta"));
  if (!issue.is_null()) {
    return vmap({{"ok", false},
                 {"error_code", issue.get("error_code")},
                 {"message", issue.get("message")},
                 {"details", issue.get("details")}});
  }

  // records_done tells this step that the record pass was already made during the copy above.
  Value canon = canonicalize_legacy_document_in_place(data, /*records_done=*/true);
  if (!canon.get("ok").as_bool()) {
    const Value& code = canon.get("error_code");
    const Value& message = canon.get("message");
    // A code or message that is empty or not a string is replaced by a fixed text, so the failure
    // still says something.
    return failure(code.is_string() && !code.as_string().empty() ? code.as_string() : "canonicalize_failed",
                   message.is_string() && !message.as_string().empty() ? message.as_string()
                                                                       : "Failed to canonicalize legacy fields.");
  }

  // Both references point into data, so data may be moved only after their last use, as the return
  // does.
  Value& meta = data["meta"];
  Value& inventory = data["inventory"];
  Value fields = get_effective_fields(meta, Value(), inventory, "write");
  for (Value& field : fields.as_list()) {
    const Value& raw_options = field.get("options");
    // Fields without options are free text: their record values are neither trimmed nor collected.
    if (!raw_options.is_list() || raw_options.size() == 0) continue;
    const std::string key = field_key(field);
    const bool required = flag_on(field.get("required"));

    std::optional<std::string> def;
    if (const Value& d = field.get("default"); !d.is_null()) {
      std::string t(trim_text(d.text()));
      if (!t.empty()) def = std::move(t);
    }
    std::vector<std::string> options;
    for (const Value& o : raw_options.as_list()) {
      if (o.is_null()) continue;
      std::string t(trim_text(o.text()));
      if (!t.empty() && std::find(options.begin(), options.end(), t) == options.end()) options.push_back(std::move(t));
    }
    // A default missing from the options goes to the front. Options [" A", "B", "A"] with default
    // "C" become [C, A, B].
    if (def && std::find(options.begin(), options.end(), *def) == options.end()) options.insert(options.begin(), *def);

    // Most records hold an option already trimmed: those are read in place,
    // without a text of their own, and found among the options by hash.
    std::unordered_set<std::string, TextHash, std::equal_to<>> known(options.begin(), options.end());
    // Adds a value seen in a record to the options unless it is there already. The list keeps the
    // order of first appearance and the set answers the lookups, so both must grow together.
    auto note = [&](std::string_view value) {
      if (known.find(value) == known.end()) {
        options.emplace_back(value);
        known.emplace(value);
      }
    };
    const List& walked = inventory.as_list();
    for (std::size_t i = 0; i < walked.size(); ++i) {
      prefetch_records_ahead(walked, i);
      Value& record = inventory.as_list()[i];
      if (!record.is_map()) continue;
      const Value* stored = record.find(key);
      // A view into the stored string or into other, so no text is made for a string value. It
      // must not be used after record.set has replaced the stored value.
      std::string_view value;
      std::string other;  // the text of a stored value that is not a string
      if (stored && !stored->is_null()) {
        if (stored->is_string()) {
          value = trim_text(stored->as_string());
        } else {
          other = std::string(trim_text(stored->text()));
          value = other;
        }
      }
      if (value.empty()) {
        // An empty value is filled in only when the field is required and has a default; otherwise
        // the record keeps what it had, even a blank string.
        if (!(required && def)) continue;
        if (!stored || !(stored->is_string() && stored->as_string() == *def)) record.set(key, Value(*def));
        note(*def);
      } else if (!(stored->is_string() && stored->as_string() == value)) {
        // Reached for values that are not strings or carry outer blanks: 5 is stored as "5" and "
        // D " as "D", so the record matches its option exactly.
        std::string text(value);  // the stored value goes away with the set
        record.set(key, Value(text));
        note(text);
      } else {
        note(value);
      }
    }

    Value list = Value::make_list();
    for (const auto& o : options) list.push_back(Value(o));
    field.set("options", std::move(list));
    if (def) field.set("default", Value(*def));
  }

  // Definitions are rebuilt from a fixed set of keys, so anything else on a field is dropped.
  // False flags, null defaults and empty option lists are left out, since the readers treat
  // absence the same way.
  Value defs = Value::make_list();
  for (const Value& f : fields.as_list()) {
    std::string key = field_key(f);
    const Value& label = f.get("label");
    const Value& type = f.get("type");
    Value def = vmap({{"key", key},
                      {"label", label.is_null() ? Value(key) : label},
                      {"type", type.is_null() ? Value("str") : type}});
    if (!f.get("default").is_null()) def.set("default", f.get("default"));
    if (flag_on(f.get("required"))) def.set("required", true);
    if (f.get("options").is_list() && f.get("options").size() > 0) def.set("options", f.get("options"));
    if (flag_on(f.get("multiline"))) def.set("multiline", true);
    defs.push_back(std::move(def));
  }
  // The effective list is what is stored, so the note field, and cell_line when the policy gave
  // one, become explicit definitions.
  meta.set("custom_fields", std::move(defs));
  // Removed only after the effective fields have been worked out and stored, so that a later read
  // takes the options and required flag from the definitions.
  meta.erase("cell_line_options");
  meta.erase("cell_line_required");
  return vmap({{"ok", true}, {"data", std::move(data)}});
}

}  // namespace tundrel
