/*
 * Checks a whole inventory document against the strict import rules and returns the findings as
 * errors and warnings. validate_inventory_document runs the stages in order: root and layout
 * first, then field declarations, selector keys and boxes in use, and last the rules for single
 * records and the conflicts between them. A failed root stage ends the run, because the later
 * stages read meta and its layout as mappings. The helpers append lines to a shared error list and
 * go on after a bad item, so one run reports as much as it can. The record rules themselves come
 * from validation.cpp; here they are only filled with the document's own ranges, fields and
 * options.
 */
#include "lib/validation/import_check.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "lib/document/box_layout.h"
#include "lib/base/errors.h"
#include "lib/document/field_definitions.h"
#include "lib/document/legacy_field_policy.h"
#include "lib/document/schema_aliases.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// Caps the key list in a message: eleven allowed keys are written as the first eight followed by "
// ... total 11".
constexpr std::size_t kSelectorKeysShown = 8;

// The kind is tested before as_int() is read, and no conversion is tried, so a number written as
// text does not pass.
bool positive_int(const Value& v) { return v.is_int() && v.as_int() > 0; }

// Null means the flag was left out and counts as false. A value that parse_bool_strict cannot read
// gives nullopt, which the callers here turn into false with value_or.
std::optional<bool> flag(const Value& v) {
  if (v.is_null()) return false;
  return parse_bool_strict(v);
}

// Tags are optional, so an absent or null value passes. A tag entry yields at most one error,
// since each failed test but the last moves on to the next entry.
void check_box_tags(const Value& layout, std::vector<std::string>& errors) {
  const Value* tags = layout.find("box_tags");
  if (!tags || tags->is_null()) return;
  if (!tags->is_map()) {
    errors.push_back("meta.box_layout.box_tags must be an object");
    return;
  }
  // Membership is tested against the numbers the layout yields even when box_numbers itself is
  // faulty. If it yields none, the test below is skipped, so a broken layout does not also make
  // its tags fail.
  const BoxNumbers boxes = layout_box_numbers(&layout);
  for (const auto& entry : tags->as_map()) {
    const std::string key(trim_text(entry.key()));
    // The digits test comes before the parse, so a sign, a decimal point or inner blanks in the
    // key are refused whatever parse_int_text accepts. Blanks around the key are dropped first, so
    // " 3 " names box 3.
    const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto box = digits ? parse_int_text(key) : std::nullopt;
    if (!box || *box <= 0) {
      errors.push_back("meta.box_layout.box_tags key '" + std::string(entry.key()) + "' must be a positive integer");
      continue;
    }
    if (!boxes.empty() && !boxes.contains(*box)) {
      errors.push_back("meta.box_layout.box_tags key '" + std::string(entry.key()) + "' is not in declared box_numbers (" +
                       boxes.joined() + ")");
      continue;
    }
    const std::string at = "meta.box_layout.box_tags[" + std::to_string(*box) + "]";
    const std::string tag = entry.value.is_null() ? std::string() : entry.value.text();
    // Line breaks are looked for in the untrimmed text. A tag ending in a newline is therefore
    // refused as not single-line, although trimming would have removed the newline.
    if (tag.find_first_of("\r\n") != std::string::npos) {
      errors.push_back(at + " must be a single-line string");
      continue;
    }
    std::string_view trimmed = trim_text(tag);
    if (trimmed.empty()) {
      errors.push_back(at + " must be a non-empty string");
      continue;
    }
    // Length is counted in characters after trimming, not in bytes, so a tag in a multi-byte
    // script gets the same room: 80 characters pass and 81 do not.
    if (utf8_length(trimmed) > BOX_TAG_MAX_LENGTH)
      errors.push_back(at + " must be <= " + std::to_string(BOX_TAG_MAX_LENGTH) + " characters");
  }
}

// Checks count and list separately and then against each other. Gaps between box numbers are fine:
// box_count 3 with [1, 3, 5] passes.
void check_box_numbers(const Value& layout, std::vector<std::string>& errors) {
  const Value& count = layout.get("box_count");
  const bool count_ok = positive_int(count);
  if (!count_ok) errors.push_back("meta.box_layout.box_count is required and must be a positive integer");

  const Value& numbers = layout.get("box_numbers");
  if (!numbers.is_list() || numbers.size() == 0) {
    errors.push_back("meta.box_layout.box_numbers is required and must be a non-empty list of positive integers");
    return;
  }
  // Holds the numbers that passed, so the order and count tests below are not disturbed by entries
  // already reported.
  std::vector<std::int64_t> accepted;
  std::set<std::int64_t> seen;
  const List& items = numbers.as_list();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string at = "meta.box_layout.box_numbers[" + std::to_string(i) + "]";
    if (!positive_int(items[i])) {
      errors.push_back(at + " must be a positive integer");
      continue;
    }
    const std::int64_t n = items[i].as_int();
    // insert() reports through its second member whether the number was new. A repeat is left out
    // of the accepted list, so box_count 3 with [1, 2, 2] gives the duplicate error and also a
    // mismatch of 3 against 2 items.
    if (!seen.insert(n).second) {
      errors.push_back(at + " duplicates value " + std::to_string(n));
      continue;
    }
    accepted.push_back(n);
  }
  if (!std::is_sorted(accepted.begin(), accepted.end()))
    errors.push_back("meta.box_layout.box_numbers must be sorted in ascending order");
  // The comparison needs a usable count and at least one accepted number; otherwise the errors
  // already added say what is wrong.
  if (count_ok && !accepted.empty() && count.as_int() != static_cast<std::int64_t>(accepted.size())) {
    errors.push_back("meta.box_layout mismatch: box_count=" + std::to_string(count.as_int()) + " but box_numbers has " +
                     std::to_string(accepted.size()) + " item(s)");
  }
}

// Expects the keys in the order they should be shown; the cut is made from the end.
std::string selector_list_text(const std::vector<std::string>& keys) {
  std::vector<std::string> shown(keys.begin(), keys.begin() + std::min(keys.size(), kSelectorKeysShown));
  std::string out = join_texts(shown, ", ");
  if (keys.size() > kSelectorKeysShown) out += " ... total " + std::to_string(keys.size());
  return out;
}

// Allowed selectors are cell_line when the policy stages it, note in any case, and the keys of the
// valid custom field definitions. Entries must come from validate_custom_fields_contract, so a
// definition refused there cannot be selected here.
void check_selector_keys(const Value& meta, const Value& policy, const Value& entries,
                         std::vector<std::string>& errors) {
  std::vector<std::string> allowed;
  if (policy.get("staging_cell_line").as_bool()) allowed.emplace_back("cell_line");
  allowed.emplace_back("note");
  for (const Value& e : entries.as_list()) {
    std::string key(e.get("key").as_string());
    // A declared note is already in the list, and the search keeps it from being named twice in
    // the messages.
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) allowed.push_back(std::move(key));
  }
  const std::string list = selector_list_text(allowed);
  for (std::string_view name : {"display_key", "color_key"}) {
    const Value* v = meta.find(name);
    if (!v || v->is_null()) continue;
    const std::string at = "meta." + std::string(name);
    if (!v->is_string()) {
      errors.push_back(at + " must be a string key; allowed keys: " + list);
      continue;
    }
    std::string_view raw = v->as_string();
    std::string_view trimmed = trim_text(raw);
    if (trimmed.empty()) {
      errors.push_back(at + " must not be empty; allowed keys: " + list);
    } else if (trimmed.size() != raw.size()) {
      // Surrounding blanks are refused rather than dropped, because the document would keep the
      // untrimmed key. The message quotes both forms to show the difference.
      errors.push_back(at + "=" + python_repr(*v) + " has leading/trailing whitespace; use " +
                       python_repr(Value(trimmed)));
    } else if (std::find(allowed.begin(), allowed.end(), raw) == allowed.end()) {
      errors.push_back(at + "=" + python_repr(*v) + " is invalid; allowed keys: " + list);
    }
  }
}

// Collects the unknown keys of each record in a sorted set, then writes one summary line, a
// limited number of record lines and a count of the rest.
void check_undeclared_record_keys(const List& records, const Value& policy, const Value& entries,
                                  std::vector<std::string>& errors) {
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // string for each key of each record.
  std::set<std::string, std::less<>> allowed;
  for (auto k : STRUCTURAL_FIELD_KEYS) allowed.emplace(k);
  for (auto k : DOCUMENT_DEFAULT_FIELD_KEYS) allowed.emplace(k);
  for (const Value& e : entries.as_list()) allowed.emplace(e.get("key").as_string());
  for (const Value& k : policy.get("staging_input_keys").as_list()) allowed.emplace(k.as_string());

  std::set<std::string> all;
  std::vector<std::string> per_record;
  std::size_t records_with_keys = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Value& rec = records[i];
    if (!rec.is_map()) continue;
    std::set<std::string> keys;
    for (const auto& entry : rec.as_map()) {
      // Canonicalisation turns the legacy structural names into the canonical ones.
      if (entry.key() == "frozen_at" || entry.key() == "thaw_events") continue;
      std::string_view key = trim_text(entry.key());
      if (allowed.find(key) == allowed.end()) keys.emplace(key);
    }
    if (keys.empty()) continue;
    // Counts records beyond the listing limit too. With 25 affected records, 20 get a line of
    // their own and the last line reads "... and 5 more".
    ++records_with_keys;
    all.insert(keys.begin(), keys.end());
    if (per_record.size() < MAX_UNSUPPORTED_RECORDS_LISTED) {
      per_record.push_back(record_label(i + 1, rec) + ": unsupported field(s): " +
                           join_texts(std::vector<std::string>(keys.begin(), keys.end()), ", "));
    }
  }
  if (all.empty()) return;
  errors.push_back("Unsupported inventory field(s): " +
                   join_texts(std::vector<std::string>(all.begin(), all.end()), ", ") +
                   ". Declare them in meta.custom_fields first.");
  // The summary line goes first. Moving the strings out leaves the size of per_record unchanged,
  // so the comparison after this loop still counts the listed records.
  for (auto& line : per_record) errors.push_back(std::move(line));
  if (records_with_keys > per_record.size()) {
    errors.push_back("... and " + std::to_string(records_with_keys - per_record.size()) +
                     " more record(s) with unsupported field(s)");
  }
}

// Names each undeclared box once, in ascending order, however many records use it. A box that is
// not a positive integer is left to the record rules.
void check_boxes_in_use(const List& records, const BoxNumbers& boxes, std::vector<std::string>& errors) {
  if (boxes.empty()) return;
  std::set<std::int64_t> undeclared;
  for (const Value& rec : records) {
    if (!rec.is_map()) continue;
    const Value& box = rec.get("box");
    if (positive_int(box) && !boxes.contains(box.as_int())) undeclared.insert(box.as_int());
  }
  if (undeclared.empty()) return;
  std::vector<std::string> used;
  for (std::int64_t b : undeclared) used.push_back(std::to_string(b));
  errors.push_back("Inventory uses undeclared boxes: " + join_texts(used, ",") +
                   ". Declared boxes are: " + boxes.joined() +
                   ". Update meta.box_layout.box_numbers/box_count to match inventory.");
}

// Builds the rules check_records applies. Fields with options become option_fields, which give
// warnings, while required keys give errors; a required field with options is entered in both.
RecordRules document_record_rules(const Value& meta, const Value& layout, const Value& entries) {
  RecordRules rules;
  rules.position_range = get_position_range(layout);
  BoxNumbers boxes = layout_box_numbers(&layout);
  // The text must be taken before boxes is moved into the test below. The test owns its numbers,
  // so it stays usable after this function returns; with no declared numbers it accepts every
  // positive box.
  rules.box_rule = boxes.empty() ? std::string("positive integer") : boxes.joined();
  rules.box_test = [boxes = std::move(boxes)](std::int64_t b) { return b > 0 && (boxes.empty() || boxes.contains(b)); };
  // The event actions a hand-written or generated document may use.
  rules.action_normalizer = normalize_import_action;
  rules.today = platform::local_today();

  std::vector<std::string> required;
  for (const Value& e : entries.as_list())
    if (e.get("required").as_bool()) required.emplace_back(e.get("key").as_string());
  // Sorting makes the order of the missing-field errors independent of the order of the
  // definitions. The three structural keys still come first.
  std::sort(required.begin(), required.end());
  rules.required_keys = {"id", "box", "stored_at"};
  rules.required_keys.insert(rules.required_keys.end(), required.begin(), required.end());

  // Records do not change which fields have options, so one policy serves them all.
  const Value policy = resolve_legacy_field_policy(meta, Value(), Value(), "import");
  // A cell_line already required by a definition must not be appended again, or a record without
  // it would be reported twice.
  const bool cell_line_listed =
      std::find(rules.required_keys.begin(), rules.required_keys.end(), "cell_line") != rules.required_keys.end();
  for (const Value& def : policy.get("effective_fields").as_list()) {
    const std::string key(def.get("key").as_string());
    // An unreadable flag counts as not required here, as it does in
    // validate_custom_fields_contract.
    const bool def_required = flag(def.get("required")).value_or(false);
    if (key == "cell_line" && !cell_line_listed && policy.get("has_legacy_meta").as_bool() && def_required)
      rules.required_keys.emplace_back("cell_line");
    if (key == "note") continue;  // note is always plain text
    const Value& raw = def.get("options");
    if (!raw.is_list()) continue;
    std::vector<std::string> options;
    for (const Value& o : raw.as_list())
      if (auto t = field_option_text(o)) options.push_back(std::move(*t));
    // Options that field_option_text rejects are dropped. If none is left, the field is treated as
    // free text instead of one that allows nothing.
    if (!options.empty()) rules.option_fields.emplace_back(key, def_required, std::move(options));
  }
  return rules;
}

// Expects rules built for the same document. The index passed on counts from 0, while the message
// for a non-object adds 1, so the first record is "Record #1".
void check_records(const List& records, const RecordRules& rules, ValidationResult& out) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Value& rec = records[i];
    if (!rec.is_map()) {
      out.add_error("Record #" + std::to_string(i + 1) + ": must be an object");
      continue;
    }
    // Canonicalising changes the record, so it is done on a copy and the caller's document stays
    // as it was. Records without this key skip the cost of copying; the legacy names frozen_at and
    // thaw_events are resolved later without one.
    if (rec.contains("parent_cell_line")) {
      Value copy = rec;
      canonicalize_record_legacy_fields(copy);
      validate_record_fields(copy, i, rules, out);
    } else {
      validate_record_fields(rec, i, rules, out);
    }
  }
}

// Duplicate ids keep their usual text, while slot conflicts are worded anew to say that both
// records come from the imported data. Only texts are passed on here, without the structured
// details.
void check_import_conflicts(const Value& inventory, ValidationResult& out) {
  for (auto& m : check_duplicate_ids(inventory)) out.add_error(std::move(m.text));
  for (const PositionConflict& c : find_position_conflicts(inventory)) {
    out.add_error("Import data internal conflict: Box " + std::to_string(c.box) + " Position " +
                  std::to_string(c.position) + " is occupied by multiple records within the import data: " +
                  describe_conflict_records(inventory, c));
  }
}

}  // namespace

// Gathers errors as long as the next check has something to read. A root, meta or box_layout of
// the wrong shape ends the stage, since what lies below it cannot be examined.
std::vector<std::string> validate_root_and_layout(const Value& document) {
  std::vector<std::string> errors;
  if (!document.is_map()) {
    errors.push_back("YAML root must be an object");
    return errors;
  }
  for (auto key : DOCUMENT_ALLOWED_TOP_LEVEL_KEYS)
    if (!document.contains(key)) errors.push_back("Missing top-level key: '" + std::string(key) + "'");
  std::vector<std::string> other;
  for (const auto& entry : document.as_map()) {
    if (std::find(DOCUMENT_ALLOWED_TOP_LEVEL_KEYS.begin(), DOCUMENT_ALLOWED_TOP_LEVEL_KEYS.end(), entry.key()) ==
        DOCUMENT_ALLOWED_TOP_LEVEL_KEYS.end())
      other.emplace_back(entry.key());
  }
  if (!other.empty()) {
    // Sorted so that the message does not depend on the order of the keys in the document.
    std::sort(other.begin(), other.end());
    errors.push_back("Unsupported top-level key(s): " + join_texts(other, ", "));
  }

  const Value& meta = document.get("meta");
  if (!meta.is_map()) {
    errors.push_back("'meta' must be an object");
    return errors;
  }
  const Value& layout = meta.get("box_layout");
  if (!layout.is_map()) {
    errors.push_back("meta.box_layout must be an object");
    return errors;
  }
  if (!positive_int(layout.get("rows"))) errors.push_back("meta.box_layout.rows must be a positive integer");
  if (!positive_int(layout.get("cols"))) errors.push_back("meta.box_layout.cols must be a positive integer");
  check_box_numbers(layout, errors);
  check_box_tags(layout, errors);
  const Value& indexing = layout.get("indexing");
  // A blank indexing text counts as not given, the same as null, and passes.
  const bool indexing_given = !indexing.is_null() && !(indexing.is_string() && is_blank(indexing.as_string()));
  if (indexing_given && !is_valid_box_layout_indexing(indexing))
    errors.push_back("meta.box_layout.indexing must be 'numeric' or 'alphanumeric'");
  if (auto issue = alphanumeric_layout_issue(layout)) errors.push_back(*issue);
  return errors;
}

// Returns the errors together with the definitions that passed. A definition with an error has no
// entry, so the later stages treat its key as undeclared.
CustomFieldsContract validate_custom_fields_contract(const Value& meta) {
  CustomFieldsContract out;
  if (!meta.is_map()) return out;
  if (meta.contains("box_fields")) {
    out.errors.emplace_back(unsupported_box_fields_issue(meta).get("message").as_string());
    return out;
  }
  const Value* raw = meta.find("custom_fields");
  if (!raw || raw->is_null()) return out;
  if (!raw->is_list()) {
    out.errors.push_back("meta.custom_fields must be a list");
    return out;
  }
  // Indexes in the messages below refer to this normalised list.
  const Value defs = normalize_legacy_custom_field_defs(*raw).defs;
  std::vector<std::string> seen;
  const List& items = defs.as_list();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    const std::string at = "meta.custom_fields[" + std::to_string(i) + "]";
    if (!item.is_map()) {
      out.errors.push_back(at + " must be an object");
      continue;
    }
    const std::string key = trimmed_str(item.get("key"));
    if (key.empty()) {
      out.errors.push_back(at + " missing 'key'");
      continue;
    }
    if (!is_unicode_identifier(key)) {
      out.errors.push_back(at + " key='" + key + "' must be a valid identifier");
      continue;
    }
    if (is_structural_field_key(key)) {
      out.errors.push_back(at + " key='" + key + "' conflicts with structural field");
      continue;
    }
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      out.errors.push_back(at + " duplicate key='" + key + "'");
      continue;
    }
    // The key is remembered before its type is checked, so a second definition of a key whose
    // first one had a bad type is still reported as a duplicate.
    seen.push_back(key);
    if (key == "note") {
      // Whatever the definition says, note is entered as optional plain text; its type, required
      // flag and options are not looked at.
      out.entries.push_back(vmap({{"key", "note"}, {"required", false}, {"type", "str"}}));
      continue;
    }
    const Value& type_value = item.get("type");
    // Blanks and letter case do not matter, so " Int " is read as "int", and a missing or blank
    // type becomes "str".
    std::string type = type_value.is_null() ? std::string() : ascii_lower(trim_text(type_value.text()));
    if (type.empty()) type = "str";
    if (std::find(DOCUMENT_VALID_FIELD_TYPES.begin(), DOCUMENT_VALID_FIELD_TYPES.end(), type) ==
        DOCUMENT_VALID_FIELD_TYPES.end()) {
      out.errors.push_back(at + " key='" + key + "' has unsupported type='" + type + "'");
      continue;
    }
    Value entry = vmap({{"key", key}, {"required", flag(item.get("required")).value_or(false)}, {"type", type}});
    const Value& options = item.get("options");
    // The options key is set whenever the definition has a list, even if no option in it is
    // usable.
    if (options.is_list()) {
      Value texts = Value::make_list();
      for (const Value& o : options.as_list())
        if (auto t = field_option_text(o)) texts.push_back(Value(*t));
      entry.set("options", std::move(texts));
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

ValidationResult validate_inventory_document(const Value& document, bool skip_record_validation) {
  ValidationResult out;
  const Value& inventory = document.get("inventory");
  // Alias conflicts are added first but do not end the run, so they appear along with the findings
  // of whatever stages follow.
  for (auto& c : structural_alias_conflicts(inventory)) out.add_error(std::move(c));

  std::vector<std::string> stage = validate_root_and_layout(document);
  // From here on meta and box_layout are known to be mappings, which the reads below count on.
  if (!stage.empty()) {
    for (auto& e : stage) out.add_error(std::move(e));
    return out;
  }
  if (!inventory.is_list()) {
    out.add_error("'inventory' must be a list");
    return out;
  }
  const Value& meta = document.get("meta");
  const Value& layout = meta.get("box_layout");
  const List& records = inventory.as_list();

  std::vector<std::string> errors;
  CustomFieldsContract contract = validate_custom_fields_contract(meta);
  // Takes only the error lines out of the contract; its entries are still needed by the checks and
  // the record rules below.
  errors = std::move(contract.errors);
  const Value policy = resolve_legacy_field_policy(meta, inventory, Value(), "import");
  check_selector_keys(meta, policy, contract.entries, errors);
  check_undeclared_record_keys(records, policy, contract.entries, errors);
  check_boxes_in_use(records, layout_box_numbers(&layout), errors);
  for (auto& e : errors) out.add_error(std::move(e));

  // Duplicate ids and slot conflicts lie behind this exit too, so a run with the flag set says
  // nothing about them.
  if (skip_record_validation) return out;
  const RecordRules rules = document_record_rules(meta, layout, contract.entries);
  check_records(records, rules, out);
  check_import_conflicts(inventory, out);
  return out;
}

}  // namespace tundrel
