/*
 * Adds records to a dataset's inventory and edits stored ones, singly or as a batch that is
 * written whole or not at all. A call passes the write gate, loads a read-only snapshot, changes
 * and validates a normalised copy (the candidate) and gives that copy to the store; the snapshot
 * stays as the "before" of the audit. plan_add checks an add without touching the candidate, while
 * apply_edit changes the candidate in place and undoes a refused change. The batch tools run these
 * same functions entry after entry on one candidate, so later entries see what earlier ones did.
 */
#include "lib/tools/entries.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/store/audit_log.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/store/file_store.h"
#include "lib/document/legacy_field_policy.h"
#include "lib/document/record_walk.h"
#include "lib/platform/local_time.h"
#include "lib/paths/runtime_config.h"
#include "lib/document/schema_aliases.h"
#include "lib/base/helpers.h"
#include "lib/tool_api/position_render.h"
#include "lib/tool_api/record_search.h"
#include "lib/tool_api/tool_inputs.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tool_api/write_gate.h"
#include "lib/validation/validation.h"

namespace tundrel {

namespace {

using error_codes::INVALID_TOOL_INPUT;
using error_codes::INVALID_POSITION;
using error_codes::INVALID_BOX;
using error_codes::POSITION_CONFLICT;
using error_codes::FORBIDDEN_FIELDS;
using error_codes::MISSING_REQUIRED_FIELDS;
using error_codes::INVALID_FIELD_OPTIONS;
using error_codes::BATCH_VALIDATION_FAILED;

// --- Small helpers ----------------------------------------------------------

// An integer parameter: an integer, or a text holding one. Bools and reals are refused.
std::optional<std::int64_t> integer_param(const Value& v) {
  if (v.is_int()) return v.as_int();
  // Blanks around the number are dropped before parsing, so a text " 7 " names box 7.
  if (v.is_string()) return parse_int_text(trim_text(v.as_string()));
  return std::nullopt;
}

// Takes the list by value: the sort gives a stable message, while the caller's list keeps its own
// order for the details. {"note", "cell"} gives "cell, note".
std::string join_sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i];
  return out;
}

// An empty result covers both a field without an options list and a list with no usable text. The
// callers read it as "any value is allowed".
std::vector<std::string> option_texts(const Value& field) {
  std::vector<std::string> out;
  const Value& options = field.get("options");
  if (!options.is_list()) return out;
  for (const Value& o : options.as_list())
    if (auto t = field_option_text(o)) out.push_back(std::move(*t));
  return out;
}

// The backup a write reports: the effective one, or null.
Value backup_value(const std::optional<fs::path>& backup) {
  return backup ? Value(backup->string()) : Value();
}

// --- Loading ----------------------------------------------------------------

// The read-only snapshot of the dataset, or the load failure.
std::optional<FailureInfo> load_document(FileStore& store, const fs::path& yaml_path, LoadedDocument& loaded) {
  // The caller may use the loaded document only when this gives nullopt; on a failure nothing has
  // been assigned to it here.
  try {
    loaded = store.load_yaml_with_base(yaml_path, /*readonly=*/true);
    return std::nullopt;
  } catch (const std::exception& e) {
    return make_failure(error_codes::LOAD_FAILED, std::string("Failed to load YAML file: ") + e.what(),
                        vmap({{"load_error", e.what()}}));
  }
}

// The failure path for a failure whose details do not name the operation yet.
Value failure_with_op(const WriteCall& call, FailureInfo f) {
  // The operation name comes from the call, because adds, edits and batches all share this path.
  f.details = failure_details(call.action, f.details);
  return failure_result(call, f);
}

// A private copy of the document with its field options normalised.
std::optional<FailureInfo> normalize_document(const Value& doc, Value& out) {
  Value normalized = normalize_field_options_policy_data(doc);
  // Only an explicit true lets the data through; a missing or non-boolean ok counts as a failure.
  if (!normalized.get("ok").is_bool() || !normalized.get("ok").as_bool()) {
    FailureInfo f = FailureInfo::from_issue(normalized);
    // The general validation code is replaced by one of its own, so a caller can tell that the
    // stored field options could not be normalised, and not that its add or edit was bad. Other
    // codes pass through unchanged.
    if (f.error_code == error_codes::VALIDATION_FAILED) {
      f.error_code = std::string(error_codes::NORMALIZE_FAILED);
      f.message = "Failed to normalize field options policy.";
    }
    return f;
  }
  out = std::move(normalized["data"]);
  return std::nullopt;
}

// The edit's working copy: canonical structural names only, so changing a
// stored date changes the one key the file will hold and a stale legacy copy
// cannot turn the write into an alias conflict.
std::optional<FailureInfo> prepare_edit_document(const Value& doc, Value& out) {
  if (doc.is_map()) {
    // The conflicts are looked for in the document as loaded. Once the names are made canonical
    // below, two differing copies of one value could no longer be told apart.
    std::vector<std::string> conflicts = structural_alias_conflicts(doc.get("inventory"));
    if (!conflicts.empty()) {
      FailureInfo f = make_failure(error_codes::INTEGRITY_VALIDATION_FAILED, "Edit blocked: structural alias conflict");
      f.errors = string_list(conflicts);
      return f;
    }
  }
  // Normalising comes first because it fills the copy that is then canonicalised in place; the
  // loaded snapshot is not changed.
  if (auto f = normalize_document(doc, out)) return f;
  canonicalize_inventory_document_in_place(out);
  return std::nullopt;
}

// --- Add --------------------------------------------------------------------

struct AddPlan {
  // When this is set the plan was refused part-way, and the other members hold only what the
  // checks had filled in by then.
  std::optional<FailureInfo> failure;
  std::int64_t box = 0;
  std::vector<std::int64_t> positions;
  // Runs parallel to the positions: ids[i] is the new record at positions[i].
  std::vector<std::int64_t> ids;
  Value stored;    // the stored date as given
  Value fields;    // the accepted field values
  Value warnings;  // alias warnings (a list)
  Value records;   // the new records
};

// The occupied slots of a batch's candidate, so that each entry need not scan
// every record. Only a sure "free" is trusted: when any record holds a box or
// position that is not a plain integer, every entry scans as a single add does.
struct SlotIndex {
  // The standard library has no hash for a pair, so box and position are mixed into one number:
  // box 2, position 5 gives 2 * 1000003 + 5 = 2000011. Two slots with the same hash cost only
  // time, since the set still compares the whole pair.
  struct Hash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& slot) const noexcept {
      return std::hash<std::int64_t>()(slot.first * 1'000'003 + slot.second);
    }
  };
  // Goes from true to false at the first record that cannot be indexed and does not come back
  // during the batch.
  bool exact = true;
  std::unordered_set<std::pair<std::int64_t, std::int64_t>, Hash> occupied;

  void add(const Value& record) {
    const Value& position = record.get("position");
    // A record without a position takes up no slot, so it is passed over before its box is looked
    // at and cannot make the index inexact.
    if (position.is_null()) return;
    const Value& box = record.get("box");
    if (!box.is_int() || !position.is_int()) {
      exact = false;
      return;
    }
    occupied.emplace(box.as_int(), position.as_int());
  }
  bool all_free(std::int64_t box, const std::vector<std::int64_t>& positions) const {
    // A false answer here means "not known", not "occupied". The caller then scans the inventory,
    // which also yields the conflicting records for the failure.
    if (!exact) return false;
    for (auto p : positions)
      if (occupied.count({box, p})) return false;
    return true;
  }
};

// What an add checks against the document it adds to, in order; on success
// the new records, ids from next_id on. `effective`: the staging-phase fields.
AddPlan plan_add(const Value& document, const Value& effective, const Value& box_raw, const Value& positions_raw,
                 const Value& stored, const Value& fields_raw, std::int64_t next_id,
                 const SlotIndex* slots = nullptr) {
  AddPlan plan;
  plan.stored = stored;
  const Value& meta = document.get("meta");
  const Value& layout = document_layout(document);
  // The box and positions go into each failure as the caller gave them, before any parsing, so the
  // caller can recognise its own input.
  Value context = vmap({{"box", box_raw}, {"positions", positions_raw}});
  // Stores the failure in the plan and gives back a copy of the plan, so a check can refuse with a
  // single return. Extra details are set after the context and replace a context entry of the same
  // name.
  auto fail = [&](std::string_view code, std::string message, Value extra_details = Value()) {
    Value details = context;
    if (extra_details.is_map())
      for (const auto& e : extra_details.as_map()) details.set(e.key(), e.value);
    plan.failure = make_failure(code, std::move(message), failure_details("add_entry", details));
    return plan;
  };

  // 1-2. Positions.
  try {
    // Bad input shows up as an exception here. It is caught on the spot so that it becomes an
    // invalid-position failure with the add's details and not a general error of the tool.
    plan.positions = normalize_positions_input(positions_raw, layout);
  } catch (const std::exception& e) {
    return fail(INVALID_POSITION, e.what());
  }
  if (plan.positions.empty()) return fail(error_codes::EMPTY_POSITIONS, "At least one position is required");
  // Both ends belong to the range: with 1-81, position 81 passes and 82 is refused. One bad
  // position refuses the whole add.
  const auto [low, high] = get_position_range(layout);
  for (auto p : plan.positions)
    if (p < low || p > high)
      return fail(INVALID_POSITION, "Position must be between " + std::to_string(low) + "-" + std::to_string(high));

  // 3. Box.
  std::optional<std::int64_t> box = integer_param(box_raw);
  // The box is looked up in the list of numbers and not compared with a lowest and highest one,
  // because box numbers may have gaps. With boxes 1, 2 and 4, box 3 is refused.
  const std::vector<std::int64_t> boxes = get_box_numbers(layout);
  if (!box || std::find(boxes.begin(), boxes.end(), *box) == boxes.end())
    return fail(INVALID_BOX, "Box must be within " + format_box_constraint(layout));
  plan.box = *box;

  // 4. Occupied slots.
  Value conflicts = slots && slots->all_free(plan.box, plan.positions)
                        ? Value::make_list()
                        : check_position_conflicts(document.get("inventory"), plan.box, plan.positions);
  if (conflicts.size() > 0) {
    // The returned copy is dropped on purpose: the conflicting records still have to be put in the
    // failure's extra part, beside the details, before the plan goes back.
    fail(POSITION_CONFLICT, "Position conflict", vmap({{"conflict_count", static_cast<std::int64_t>(conflicts.size())}}));
    plan.failure->extra = vmap({{"conflicts", std::move(conflicts)}});
    return plan;
  }

  // 5. Field aliases.
  if (!fields_raw.is_null() && !fields_raw.is_map()) return fail(INVALID_TOOL_INPUT, "fields must be an object");
  // Null fields are taken as an empty map, so leaving them out is judged by the required-field
  // check below and not refused as a wrong type.
  Value input = fields_raw.is_map() ? fields_raw : Value::make_map();
  Value normalized = normalize_input_fields(input, meta, platform::local_today());
  if (!normalized.get("ok").as_bool())
    return fail(error_codes::DEPRECATED_FIELD_ALIAS_REMOVED, std::string(normalized.get("message").as_string()),
                vmap({{"alias_hits", normalized.get("alias_hits")}}));
  plan.warnings = normalized.get("warnings").is_list() ? normalized.get("warnings") : Value::make_list();
  plan.fields = std::move(normalized["fields"]);

  // 6. Declared fields only.
  std::vector<std::string> keys;
  // The declared keys in their declared order. They serve as the allowed list here and later
  // decide which keys each new record gets.
  for (const Value& f : effective.as_list()) keys.emplace_back(f.get("key").as_string());
  std::vector<std::string> forbidden;
  for (const auto& e : plan.fields.as_map())
    if (!contains_text(keys, e.key())) forbidden.emplace_back(e.key());
  if (!forbidden.empty())
    return fail(FORBIDDEN_FIELDS, "These fields are not allowed for add_entry: " + join_sorted(forbidden),
                vmap({{"forbidden", string_list(forbidden)}, {"allowed", string_list(keys)}}));

  // 7. Required fields.
  std::vector<std::string> missing;
  for (const Value& f : effective.as_list()) {
    if (!truthy(f.get("required"))) continue;
    std::string key(f.get("key").as_string());
    // A value made of blanks counts as missing, just like one that was not given. All missing keys
    // are gathered before refusing, so the caller can mend them in one go.
    if (trimmed_str(plan.fields.get(key)).empty()) missing.push_back(key);
  }
  if (!missing.empty())
    return fail(MISSING_REQUIRED_FIELDS, "Missing required fields: " + join_sorted(missing),
                vmap({{"missing", string_list(missing)}}));

  // 8. Options: the trimmed option itself is what is kept.
  for (const Value& f : effective.as_list()) {
    std::vector<std::string> options = option_texts(f);
    if (options.empty()) continue;
    std::string key(f.get("key").as_string());
    // Points into the plan's own fields, so that the trimmed text can replace the given one below.
    Value* given = plan.fields.find(key);
    if (!given) continue;
    std::string text = trimmed_str(*given);
    // A blank value is let through without being an option; for a required field the step before
    // has already refused it.
    if (text.empty()) continue;
    if (!contains_text(options, text))
      return fail(INVALID_FIELD_OPTIONS, "'" + key + "' must come from predefined options",
                  vmap({{"field", key}, {"value", *given}, {"options", string_list(options)}}));
    *given = Value(text);
  }

  // The new records, in position order.
  plan.records = Value::make_list();
  for (std::size_t i = 0; i < plan.positions.size(); ++i) {
    // The ids run on without a gap: next_id 41 with positions 3, 4 and 7 gives ids 41, 42 and 43.
    const std::int64_t id = next_id + static_cast<std::int64_t>(i);
    plan.ids.push_back(id);
    Value rec = vmap({{"id", id}, {"box", plan.box}, {"position", plan.positions[i]}, {"frozen_at", stored}});
    // Each declared field gets a key in the record, blank when no value was given. Keys already
    // there are skipped, so a declared field that shares a name with the id, box, position or
    // stored date cannot overwrite it.
    for (const auto& key : keys)
      if (!rec.contains(key)) rec.set(key, Value(trimmed_str(plan.fields.get(key))));
    plan.records.push_back(std::move(rec));
  }
  return plan;
}

// Pairs each new id with its slot. It depends on ids and positions having the same length, which
// holds for a plan without a failure.
Value created_list(const AddPlan& plan) {
  Value out = Value::make_list();
  for (std::size_t i = 0; i < plan.ids.size(); ++i)
    out.push_back(vmap({{"id", plan.ids[i]}, {"box", plan.box}, {"position", plan.positions[i]}}));
  return out;
}

// Shows the checked values, not the request's: positions as numbers, fields with aliases resolved
// and options trimmed.
Value add_preview(const AddPlan& plan) {
  return vmap({{"new_ids", int_list(plan.ids)},
               {"count", static_cast<std::int64_t>(plan.ids.size())},
               {"box", plan.box},
               {"positions", int_list(plan.positions)},
               {"frozen_at", plan.stored},
               {"fields", plan.fields},
               {"created", created_list(plan)}});
}

// new_id is the first id, handy when a single position was asked for; an add of several positions
// is read from new_ids or created.
Value add_result(const AddPlan& plan) {
  return vmap({{"new_id", plan.ids.empty() ? Value() : Value(plan.ids.front())},
               {"new_ids", int_list(plan.ids)},
               {"count", static_cast<std::int64_t>(plan.ids.size())},
               {"created", created_list(plan)},
               {"records", plan.records}});
}

// The input recorded for an add that went through. It holds the checked values, unlike the raw
// request kept for failures.
Value add_success_input(const AddPlan& plan) {
  return vmap({{"box", plan.box}, {"positions", int_list(plan.positions)}, {"frozen_at", plan.stored},
               {"fields", plan.fields}});
}

Value add_details(const AddPlan& plan) {
  return add_entry_details(plan.ids, plan.box, plan.positions, plan.stored, plan.fields);
}

Value staging_fields(const Value& document) {
  return get_effective_fields(document.get("meta"), Value(), document.get("inventory"), "staging");
}

// The new records go to the end of the candidate's inventory.
std::optional<FailureInfo> append_records(Value& candidate, const Value& records, const Value& context) {
  // The inventory has to be a list already. A missing one is refused and not created, since new
  // records in a fresh list would hide that the document is damaged.
  Value* inventory = candidate.find("inventory");
  if (!inventory || !inventory->is_list())
    return make_failure(error_codes::INTEGRITY_VALIDATION_FAILED, std::string(INTEGRITY_FALLBACK_MESSAGE),
                        failure_details("add_entry", context));
  for (const Value& r : records.as_list()) inventory->push_back(r);
  return std::nullopt;
}

// The record a batch entry names, for its entry_errors: an integer id or null.
Value entry_record_id(const Value& entry) {
  // An entry may be anything the caller put in the list, so its shape is tested before a key is
  // read.
  if (!entry.is_map()) return Value();
  std::optional<std::int64_t> id = integer_param(entry.get("record_id"));
  return id ? Value(*id) : Value();
}

// The first position of a batch entry as given, for blocked_items.
Value first_position(const Value& positions) {
  // The value is handed on unparsed: [5, 6] gives 5, a bare 5 gives 5 and an empty list gives
  // null.
  if (positions.is_list()) return positions.size() > 0 ? positions.at(0) : Value();
  return positions;
}

// The number in brackets is the entry's place in the request, counted from 0. Failures of entries
// 0 and 3 read "2 entries failed validation (entry[0]: ...; entry[3]: ...)".
std::string blocked_message(std::string_view what, const std::vector<std::pair<std::size_t, std::string>>& failed) {
  std::string details;
  for (const auto& [index, message] : failed) {
    if (!details.empty()) details += "; ";
    details += "entry[" + std::to_string(index) + "]: " + (message.empty() ? "Validation failed" : message);
  }
  return std::string(what) + " blocked: " + std::to_string(failed.size()) + " entries failed validation (" + details +
         ")";
}

Value rendered(Value response, const Value& document) {
  return format_positions_in_payload(std::move(response), document_layout(document));
}

// The candidate is given away to the write, which keeps it as the written
// document: the response is rendered with a copy of its layout, taken before.
Value rendered_by_layout(Value response, const Value& layout) {
  return format_positions_in_payload(std::move(response), layout);
}

// Failures the batch tools return without an audit event of their own.
Value unaudited_failure(const FailureInfo& f, const Value& document) {
  return rendered(failure_response(f), document);
}

// The further events of a batch: same documents, no backup. Losing one must not undo the write.
void append_entry_event(const WriteCall& call, const Value& before, const Value& after, const Value& meta) {
  try {
    append_audit_event(call.ctx.store().inventories_root(), call.yaml_path, before, after, fs::path(), {}, meta);
  } catch (const std::exception& e) {
    std::cerr << "warning: audit event of " << call.tool_name << " not appended: " << e.what() << "\n";
  }
}

// --- Edit -------------------------------------------------------------------

// The checks of one batch's candidate, entry after entry: what
// validate_data_or_error gives, from an index of the candidate's records
// gathered at the first check and kept up to date as entries are applied and
// undone, so each entry does not walk every record again.
class BatchChecks {
 public:
  // Keeps a reference, so the candidate must outlive this object, and any check must come before
  // the candidate is moved into the write.
  explicit BatchChecks(const Value& candidate) : candidate_(candidate) {}

  // The record at this place of the inventory changed.
  void record_changed(std::size_t index) {
    // Before the first check there is no index to update; that check builds it from the candidate
    // as it stands then. Afterwards a change that is not reported here would leave the index out
    // of step with the record.
    if (recheck_) recheck_->record_changed(index);
  }

  std::optional<FailureInfo> validate_or_error(const Value& changed_ids) {
    return validation_outcome(
        [this](const Value& scope) {
          // Built at the first check and kept for the rest of the batch. A batch whose edits are
          // all refused before validation does not pay for it.
          if (!recheck_) recheck_ = std::make_unique<InventoryRecheck>(candidate_);
          return recheck_->validate(scope);
        },
        INTEGRITY_VALIDATION_PREFIX, changed_ids);
  }

 private:
  const Value& candidate_;
  std::unique_ptr<InventoryRecheck> recheck_;
};

struct EditContext {
  Value effective;                   // staging-phase fields
  std::vector<std::string> editable;  // every key an edit may set
};

// Works out the fields and editable keys from the document. A batch does this once for all its
// entries, which works because an edit changes records and leaves the meta section alone.
EditContext edit_context(const Value& document) {
  EditContext ec;
  const Value& meta = document.get("meta");
  const Value& records = document.get("inventory");
  ec.effective = get_effective_fields(meta, Value(), records, "staging");
  // Both names of the stored date are put in by hand, so the date can be edited whether or not the
  // field definitions list it.
  ec.editable = {"stored_at", "frozen_at"};
  for (const Value& f : ec.effective.as_list()) {
    std::string k(f.get("key").as_string());
    if (!contains_text(ec.editable, k)) ec.editable.push_back(std::move(k));
  }
  // Adds the input keys that the legacy policy gives for this dataset, so values under those keys
  // can be edited although they are not among the declared fields.
  Value policy = resolve_legacy_field_policy(meta, records, Value(), "staging");
  for (const Value& k : policy.get("staging_input_keys").as_list())
    if (k.is_string() && !contains_text(ec.editable, k.as_string())) ec.editable.emplace_back(k.as_string());
  return ec;
}

// With a failure set, the remaining members are not a result and must not be reported.
struct EditOutcome {
  std::optional<FailureInfo> failure;
  Value before;
  Value after;
  Value fields;  // the normalised values as set
  Value warnings;
  Value details;
};

// One record's edit in the candidate. A refused edit leaves the candidate as it was.
// checks: the batch's, told of every change made here; null checks the candidate whole.
EditOutcome apply_edit(Value& candidate, std::int64_t record_id, const Value& fields_raw, const EditContext& ec,
                       BatchChecks* checks = nullptr) {
  EditOutcome out;
  // Moves the outcome out, so a check has to return this directly and not touch the outcome again.
  auto fail = [&](std::string_view code, std::string message, Value context = Value()) {
    Value details = vmap({{"record_id", record_id}});
    if (context.is_map())
      for (const auto& e : context.as_map()) details.set(e.key(), e.value);
    out.failure = make_failure(code, std::move(message), failure_details("edit_entry", details));
    return std::move(out);
  };

  // 1.
  Value* inventory = candidate.find("inventory");
  RecordMatch match = inventory ? find_record_by_id(*inventory, record_id) : RecordMatch{};
  // A document without an inventory ends here as well, because the match is then left empty.
  if (!match) return fail(error_codes::RECORD_NOT_FOUND, "Record ID=" + std::to_string(record_id) + " not found");
  // A reference into the candidate itself: what is set on it below is the edit, with no copying
  // back afterwards.
  Value& record = inventory->as_list()[*match.index];
  if (!record.is_map())
    return fail(error_codes::INTEGRITY_VALIDATION_FAILED, std::string(INTEGRITY_FALLBACK_MESSAGE));

  // 2.
  if (!fields_raw.is_map() || fields_raw.size() == 0)
    return fail(INVALID_TOOL_INPUT, "fields must be a non-empty object");

  // 3.
  const Value& meta = candidate.get("meta");
  Value normalized = normalize_input_fields(fields_raw, meta, platform::local_today());
  if (!normalized.get("ok").as_bool())
    return fail(error_codes::DEPRECATED_FIELD_ALIAS_REMOVED, std::string(normalized.get("message").as_string()),
                vmap({{"alias_hits", normalized.get("alias_hits")}}));
  out.warnings = normalized.get("warnings").is_list() ? normalized.get("warnings") : Value::make_list();
  // A structural value may come under more than one name, and this folds the names into the
  // canonical one that the candidate uses. On a conflict the message carries the first text and
  // the details carry them all.
  AliasCanonicalization folded = normalize_structural_alias_input_map(normalized.get("fields"), "fields");
  if (!folded.conflicts.empty())
    return fail(error_codes::INVALID_FIELD_ALIAS_CONFLICT, folded.conflicts.front(),
                vmap({{"errors", string_list(folded.conflicts)}}));
  Value fields = std::move(folded.value);

  // 4.
  std::vector<std::string> forbidden;
  // Runs after the aliases are folded, so it judges the names that would be stored. All refused
  // keys are collected for one answer.
  for (const auto& e : fields.as_map())
    if (!contains_text(ec.editable, e.key())) forbidden.emplace_back(e.key());
  if (!forbidden.empty())
    return fail(FORBIDDEN_FIELDS, "These fields are not editable: " + join_sorted(forbidden),
                vmap({{"forbidden", string_list(forbidden)}, {"allowed", string_list(ec.editable)}}));

  // 5.
  for (auto& e : fields.as_map()) {
    const Value* def = nullptr;
    for (const Value& f : ec.effective.as_list())
      if (f.get("key").as_string() == e.key()) {
        def = &f;
        break;
      }
    if (!def) continue;  // the stored date and legacy keys are stored as given
    const std::string key(e.key());
    const std::string text = trimmed_str(e.value);
    // Only keys present in the request are looked at. A required field that the edit leaves out
    // keeps its stored value; what is refused is an attempt to blank it.
    if (truthy(def->get("required")) && text.empty())
      return fail(INVALID_FIELD_OPTIONS, "'" + key + "' is required and cannot be empty", vmap({{"field", key}}));
    std::vector<std::string> options = option_texts(*def);
    // A blank text passes for an optional field even when it has options, which is how such a
    // field is cleared.
    if (!options.empty() && !text.empty() && !contains_text(options, text))
      return fail(INVALID_FIELD_OPTIONS, "'" + key + "' must come from predefined options",
                  vmap({{"field", key}, {"value", e.value}, {"options", string_list(options)}}));
    const Value& type = def->get("type");
    // A field definition without a type counts as text.
    const bool text_type = type.is_null() || (type.is_string() && type.as_string() == "str");
    // Text fields and fields with options are stored as trimmed text. Other types keep the value
    // as given, so a number 5 in a non-text field without options stays a number and does not turn
    // into "5".
    if (!options.empty() || text_type) e.value = Value(text);
  }

  // 6. Set, validate, and undo on refusal.
  struct Old {
    std::string key;
    // Tells a key that was absent from one that held null. The undo erases the first and sets the
    // second back to null.
    bool present;
    Value value;
  };
  std::vector<Old> old;
  Value before = Value::make_map();
  Value after = Value::make_map();
  Value changes = Value::make_map();
  // The old values are all saved before the first one is changed, both for the undo and for the
  // before and after sections of the answer.
  for (const auto& e : fields.as_map()) {
    const Value* current = record.find(e.key());
    old.push_back({std::string(e.key()), current != nullptr, current ? *current : Value()});
    before.set(e.key(), current ? *current : Value());
    after.set(e.key(), e.value);
    changes.set(e.key(), vmap({{"before", current ? *current : Value()}, {"after", e.value}}));
  }
  // All values are set before the check, so values that are valid only together can be changed in
  // one edit.
  for (const auto& e : fields.as_map()) record.set(e.key(), e.value);
  // Must come before the check, which would otherwise judge the record by its old indexed state.
  if (checks) checks->record_changed(*match.index);
  const Value changed = vlist({record_id});
  if (auto f = checks ? checks->validate_or_error(changed)
                      : validate_data_or_error(candidate, INTEGRITY_VALIDATION_PREFIX, changed)) {
    // In a batch the next entry works on this same candidate, so a refused edit must leave no
    // trace in it: old values go back and keys that the edit introduced are erased.
    for (auto it = old.rbegin(); it != old.rend(); ++it) {
      if (it->present)
        record.set(it->key, std::move(it->value));
      else
        record.erase(it->key);
    }
    // The record changed again through the undo. Without this second notice the index would keep
    // the refused values and could fail later entries for them.
    if (checks) checks->record_changed(*match.index);
    out.failure = std::move(*f);
    // Only the details are replaced; the errors found by the validation stay in the failure.
    out.failure->details = failure_details("edit_entry", vmap({{"record_id", record_id}}));
    return out;
  }

  // 7.
  Value split = record_detail_fields(record, meta);
  // The box and position are read from the record after the edit, while the changes carry the old
  // and new value of each key.
  out.details = edit_entry_details(record_id, record.get("box"), record.get("position"), changes, split.get("fields"),
                                   split.get("legacy_fields"));
  // Both sections go into one map because the alias step works on it in place; they are taken out
  // again right after.
  Value sections = vmap({{"before", std::move(before)}, {"after", std::move(after)}});
  expand_structural_aliases_in_sections(sections);
  out.before = std::move(sections["before"]);
  out.after = std::move(sections["after"]);
  out.fields = std::move(fields);
  return out;
}

// Leaves the key out altogether when there is nothing to warn about, so a response has no empty
// warnings list.
void put_warnings(Value& response, const Value& warnings) {
  if (warnings.is_list() && warnings.size() > 0) response.set("warnings", warnings);
}


}  // namespace

// --- tool_add_entry -----------------------------------------------------------

Value tool_add_entry(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  if (auto refused = check_tool_keywords(request, {"box", "positions", "frozen_at", "stored_at", "fields"})) return *refused;
  const Value& box = request.get("box");
  const Value& positions = request.get("positions");
  // The two names of the stored date become one value here. The plan uses that value, and the
  // recorded input shows it under both names.
  const Value stored = coalesce_stored_at_value(request.get("stored_at"), request.get("frozen_at"));
  const Value& fields = request.get("fields");

  WriteCall call = make_write_call(yaml_path, "add_entry", "tool_add_entry", ctx);
  call.tool_input = vmap({{"box", box},
                          {"positions", positions},
                          {"stored_at", stored},
                          {"frozen_at", stored},
                          {"fields", fields.is_null() ? Value::make_map() : fields},
                          {"dry_run", ctx.dry_run},
                          {"execution_mode", ctx.execution_mode.empty() ? Value() : Value(ctx.execution_mode)},
                          {"request_backup_path", ctx.request_backup_path ? Value(*ctx.request_backup_path) : Value()}});

  // Declared outside the guarded body because the call keeps a pointer into it: the document must
  // still exist if the guard reports an error after the body was left.
  LoadedDocument loaded;
  return run_write_tool_guarded(call, [&]() -> Value {
    // The gate receives both date names as they were sent, since the merged value no longer shows
    // which of them the caller used.
    Value gate = validate_write_tool_call(
        call, vmap({{"stored_at", request.get("stored_at")}, {"frozen_at", request.get("frozen_at")},
                    {"positions", positions}}));
    if (!gate.get("ok").as_bool()) return gate;

    if (auto f = load_document(call.ctx.store(), yaml_path, loaded)) return failure_with_op(call, *f);
    call.before_data = &loaded.document();
    Value candidate;
    if (auto f = normalize_document(loaded.document(), candidate)) return failure_with_op(call, *f);

    // The plan is checked against the normalised candidate, the same document that the records are
    // then added to, and not against the raw snapshot.
    AddPlan plan = plan_add(candidate, staging_fields(candidate), box, positions, stored, fields,
                            get_next_id(candidate.get("inventory")));
    if (plan.failure) return failure_result(call, *plan.failure);

    Value response = vmap({{"ok", true}, {"dry_run", ctx.dry_run}, {"preview", add_preview(plan)},
                           {"result", add_result(plan)}});
    // A dry run ends after the plan's checks. The candidate has not been changed yet, and the
    // check of the whole document below belongs to the real write.
    if (ctx.dry_run) {
      put_warnings(response, plan.warnings);
      return rendered(std::move(response), candidate);
    }

    const Value context = vmap({{"record_ids", int_list(plan.ids)}, {"box", plan.box},
                                {"positions", int_list(plan.positions)}});
    if (auto f = append_records(candidate, plan.records, context)) return failure_result(call, *f);
    // Runs on the candidate with the new records already in it, so problems between new and stored
    // records show up before anything reaches the file.
    if (auto f = validate_data_or_error(candidate, INTEGRITY_VALIDATION_PREFIX, int_list(plan.ids))) {
      f->details = failure_details("add_entry", context);
      return failure_result(call, *f);
    }

    // The success event is built from call.tool_input, so the checked values replace the raw
    // request there. The raw request is set aside first, and a failed write puts it back so the
    // failure reports what the caller asked for.
    Value failure_input = call.tool_input;
    call.tool_input = add_success_input(plan);
    const Value layout = document_layout(candidate);
    std::optional<fs::path> backup;
    try {
      backup = call.ctx.store().write_yaml(std::move(candidate), yaml_path,
                          build_write_options(call, gate, build_audit_meta(call, "success", add_details(plan)), loaded));
    } catch (const std::exception& e) {
      call.tool_input = std::move(failure_input);
      return failure_result(call, make_failure(error_codes::WRITE_FAILED, std::string("Add failed: ") + e.what(),
                                               failure_details("add_entry", context)));
    }
    response.set("backup_path", backup_value(backup));
    put_warnings(response, plan.warnings);
    return rendered_by_layout(std::move(response), layout);
  });
}

// --- tool_edit_entry ----------------------------------------------------------

Value tool_edit_entry(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  if (auto refused = check_tool_keywords(request, {"record_id", "fields"})) return *refused;
  const Value& record_id_raw = request.get("record_id");
  const Value& fields = request.get("fields");

  WriteCall call = make_write_call(yaml_path, "edit_entry", "tool_edit_entry", ctx);
  call.tool_input = vmap({{"record_id", record_id_raw},
                          {"fields", fields},
                          {"dry_run", ctx.dry_run},
                          {"execution_mode", ctx.execution_mode.empty() ? Value() : Value(ctx.execution_mode)},
                          {"request_backup_path", ctx.request_backup_path ? Value(*ctx.request_backup_path) : Value()}});

  LoadedDocument loaded;
  return run_write_tool_guarded(call, [&]() -> Value {
    Value gate = validate_write_tool_call(call, vmap({{"fields", fields}}));
    if (!gate.get("ok").as_bool()) return gate;

    if (auto f = load_document(call.ctx.store(), yaml_path, loaded)) return failure_with_op(call, *f);
    // From here on failures can refer to the stored document; the ones above had none to show.
    call.before_data = &loaded.document();
    Value candidate;
    if (auto f = prepare_edit_document(loaded.document(), candidate)) return failure_with_op(call, *f);

    std::optional<std::int64_t> record_id = integer_param(record_id_raw);
    if (!record_id)
      return failure_result(call, make_failure(INVALID_TOOL_INPUT, "record_id must be an integer",
                                               failure_details("edit_entry", vmap({{"record_id", record_id_raw}}))));

    // The fields and the candidate both come from the prepared copy, so the edit is checked by the
    // same names it is stored under. The integrity check happens inside as well, which means a dry
    // run of an edit includes it.
    EditOutcome edit = apply_edit(candidate, *record_id, fields, edit_context(candidate));
    if (edit.failure) return failure_result(call, *edit.failure);

    // One section serves both outcomes: it is the preview of a dry run and the result of a real
    // write.
    Value section = vmap({{"record_id", *record_id}, {"before", edit.before}, {"after", edit.after}});
    if (ctx.dry_run) {
      Value response = vmap({{"ok", true}, {"dry_run", true}, {"preview", std::move(section)}});
      put_warnings(response, edit.warnings);
      return rendered(std::move(response), candidate);
    }

    // Taken before the write, because the candidate is moved away there and has no layout to read
    // afterwards.
    const Value layout = document_layout(candidate);
    std::optional<fs::path> backup;
    try {
      backup = call.ctx.store().write_yaml(std::move(candidate), yaml_path,
                          build_write_options(call, gate, build_audit_meta(call, "success", edit.details), loaded));
    } catch (const std::exception& e) {
      return failure_result(call, make_failure(error_codes::WRITE_FAILED, std::string("Edit failed: ") + e.what(),
                                               failure_details("edit_entry", vmap({{"record_id", *record_id}}))));
    }
    Value response = vmap({{"ok", true}, {"result", std::move(section)}, {"backup_path", backup_value(backup)}});
    put_warnings(response, edit.warnings);
    return rendered_by_layout(std::move(response), layout);
  });
}

// --- Batch tools --------------------------------------------------------------------

// The batch tools have no dry run. A caller that asks for one must not get a
// real write instead: the flag is refused like any unknown keyword.
namespace {

std::optional<Value> refuse_batch_dry_run(const ToolCallContext& ctx) {
  if (!ctx.dry_run) return std::nullopt;
  return tool_failure(INVALID_TOOL_INPUT, "Unexpected keyword arguments: dry_run");
}

WriteCall batch_write_call(const fs::path& yaml_path, const char* action, const char* tool_name,
                           const ToolCallContext& ctx, const Value& entries) {
  WriteCall call = make_write_call(yaml_path, action, tool_name, ctx);
  call.ctx.dry_run = false;
  call.tool_input = vmap({{"entries", entries},
                          {"request_backup_path", ctx.request_backup_path ? Value(*ctx.request_backup_path) : Value()}});
  return call;
}

// What both batch tools do before their entries: the request's own checks,
// the gate, the shape of `entries` and the one load. `body` gets the call, the
// gate's answer, the entries and the loaded document, inside the guarded write.
template <class Body>
Value run_batch_tool(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx,
                     const char* action, const char* tool_name, Body body) {
  if (auto refused = check_tool_keywords(request, {"entries"})) return *refused;
  if (auto refused = refuse_batch_dry_run(ctx)) return *refused;
  const Value& entries = request.get("entries");
  // An empty list succeeds at once without gate, load or write. The batch bodies count on this:
  // with no failed entry they have at least one finished entry to take from the front.
  if (entries.is_list() && entries.size() == 0)
    return vmap({{"ok", true}, {"entry_results", Value::make_list()}, {"count", 0}});

  WriteCall call = batch_write_call(yaml_path, action, tool_name, ctx, entries);
  LoadedDocument loaded;
  return run_write_tool_guarded(call, [&]() -> Value {
    Value gate = validate_write_tool_call(call, Value::make_map());
    if (!gate.get("ok").as_bool()) return gate;

    // Once the gate has passed, the recorded input is cut down to the entries; the requested
    // backup path was needed for the gate only.
    call.tool_input = vmap({{"entries", entries}});
    // The type is checked after the gate, so this refusal goes through failure_result like other
    // failures of the write, while the empty list above returns early.
    if (!entries.is_list())
      return failure_result(call, make_failure(INVALID_TOOL_INPUT, "entries must be a list", failure_details(action)));
    if (auto f = load_document(call.ctx.store(), yaml_path, loaded)) return failure_with_op(call, *f);
    call.before_data = &loaded.document();
    return body(call, gate, entries, loaded);
  });
}

}  // namespace

// --- tool_batch_add_entries -----------------------------------------------------

Value tool_batch_add_entries(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  // The action is the one a single add uses, so failures and events of a batch carry the same
  // operation name.
  return run_batch_tool(yaml_path, request, ctx, "add_entry", "tool_batch_add_entries",
                        [&](WriteCall& call, const Value& gate, const Value& entries,
                            const LoadedDocument& loaded) -> Value {
    Value candidate;
    if (auto f = normalize_document(loaded.document(), candidate)) return failure_with_op(call, *f);

    // Computed once for the batch; the entries add records but do not change the field
    // definitions.
    const Value effective = staging_fields(candidate);
    std::int64_t next_id = get_next_id(candidate.get("inventory"));
    Value entry_results = Value::make_list();
    Value blocked = Value::make_list();
    std::vector<std::pair<std::size_t, std::string>> failed;
    std::vector<EntryError> entry_errors;
    std::vector<AddPlan> plans;
    std::vector<std::size_t> plan_entries;  // the entry index of each plan
    std::vector<std::int64_t> all_ids;
    SlotIndex slots;
    slots.occupied.reserve(candidate.get("inventory").size());
    // This reference is used in the loop below and not after it, because the entries then append
    // to the same list and may move its storage.
    const List& present = candidate.get("inventory").as_list();
    for (std::size_t i = 0; i < present.size(); ++i) {
      prefetch_records_ahead(present, i);
      slots.add(present[i]);
    }

    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Value& entry = entries.at(i);
      const auto index = static_cast<std::int64_t>(i);
      AddPlan plan;
      if (!entry.is_map()) {
        plan.failure = make_failure(INVALID_TOOL_INPUT, "entry must be an object", failure_details("add_entry"));
      } else {
        // The plan is made against the candidate with the earlier entries' records in it. If entry
        // 0 takes box 1, position 5, entry 1 asking for the same slot gets a position conflict
        // although the slot is free in the file.
        plan = plan_add(candidate, effective, entry.get("box"), entry.get("positions"),
                        coalesce_stored_at_value(entry.get("stored_at"), entry.get("frozen_at")), entry.get("fields"),
                        next_id, &slots);
        if (!plan.failure) {
          // The index and the candidate must grow together. The index only says that a slot may be
          // taken; the scan that follows has to find the record in the candidate.
          for (const Value& r : plan.records.as_list()) slots.add(r);
          Value context = vmap({{"record_ids", int_list(plan.ids)}, {"box", plan.box}});
          if (auto f = append_records(candidate, plan.records, context)) plan.failure = std::move(f);
        }
      }
      if (plan.failure) {
        const FailureInfo& f = *plan.failure;
        entry_results.push_back(vmap({{"ok", false}, {"index", index}, {"error_code", f.error_code},
                                      {"message", f.message}}));
        blocked.push_back(vmap({{"record_id", entry.get("record_id")},
                                {"box", entry.get("box")},
                                {"position", first_position(entry.get("positions"))},
                                {"error_code", f.error_code},
                                {"message", f.message}}));
        failed.emplace_back(i, f.message);
        entry_errors.push_back({i, f.error_code, f.message, entry_record_id(entry)});
        // Works on a copy, so the entry's own input is reported for this failure while the shared
        // call keeps the whole batch. The answer is dropped, since the caller gets one response
        // for all entries.
        WriteCall entry_call = call;
        entry_call.tool_input = entry;
        (void)failure_result(entry_call, f);
        // The loop goes on after a failure so that one answer names all bad entries.
        continue;
      }
      // Only an accepted entry uses up ids. From 10, an entry with two positions takes 10 and 11,
      // a refused one takes none, and the next accepted one starts at 12.
      next_id += static_cast<std::int64_t>(plan.ids.size());
      all_ids.insert(all_ids.end(), plan.ids.begin(), plan.ids.end());
      entry_results.push_back(vmap({{"ok", true}, {"index", index}, {"created", created_list(plan)},
                                    {"new_ids", int_list(plan.ids)},
                                    {"count", static_cast<std::int64_t>(plan.ids.size())}}));
      plans.push_back(std::move(plan));
      plan_entries.push_back(i);
    }

    // One failed entry blocks the whole batch: the candidate is given up and nothing is written.
    // The entry results still list the good entries beside the bad ones.
    if (!failed.empty()) {
      FailureInfo f = make_failure(BATCH_VALIDATION_FAILED, blocked_message("Batch add", failed));
      f.extra = vmap({{"entry_results", std::move(entry_results)}, {"blocked_items", std::move(blocked)}});
      attach_entry_errors(f, entry_errors);
      return unaudited_failure(f, candidate);
    }
    if (auto f = validate_data_or_error(candidate, INTEGRITY_VALIDATION_PREFIX, int_list(all_ids))) {
      // Errors of the whole-document check name records, while the caller knows entries. The
      // function given here leads from a record id to the plan that made it and on to that plan's
      // place in the request.
      attach_entry_errors(*f, integrity_entry_errors(*f, [&](std::int64_t id) {
        std::vector<std::size_t> out;
        for (std::size_t p = 0; p < plans.size(); ++p)
          if (std::find(plans[p].ids.begin(), plans[p].ids.end(), id) != plans[p].ids.end())
            out.push_back(plan_entries[p]);
        return out;
      }));
      return unaudited_failure(*f, candidate);
    }

    // Each plan is recorded as if it were a single add. The first one's event goes with the write,
    // and the others are appended after it.
    WriteCall success = call;
    success.tool_name = "tool_add_entry";
    // A first plan is there: empty lists were answered earlier, and a failed entry would have
    // ended the batch above.
    success.tool_input = add_success_input(plans.front());
    const Value layout = document_layout(candidate);
    // Taken now because the events appended after the write need it, and by then the candidate has
    // been moved away.
    const Value identity = audit_identity_of(candidate);
    std::optional<fs::path> backup;
    try {
      backup = call.ctx.store().write_yaml(
          std::move(candidate), yaml_path,
          build_write_options(success, gate, build_audit_meta(success, "success", add_details(plans.front())), loaded));
    } catch (const std::exception& e) {
      // Uses the batch's own call and not the success copy, so a failed write is reported for the
      // batch tool with all its entries.
      return failure_result(call, make_failure(error_codes::WRITE_FAILED, std::string("Batch add failed: ") + e.what(),
                                               failure_details("add_entry", vmap({{"record_ids", int_list(all_ids)}}))));
    }
    // Starts at 1 because plan 0 was recorded with the write: a batch of three gives one event
    // there and two here.
    for (std::size_t i = 1; i < plans.size(); ++i) {
      success.tool_input = add_success_input(plans[i]);
      append_entry_event(success, loaded.document(), identity,
                         build_audit_meta(success, "success", add_details(plans[i])));
    }
    // The count is of new records, not of entries: two entries with three positions and one
    // position give 4.
    return rendered_by_layout(vmap({{"ok", true}, {"entry_results", std::move(entry_results)},
                                    {"count", static_cast<std::int64_t>(all_ids.size())},
                                    {"backup_path", backup_value(backup)}}),
                              layout);
  });
}

// --- tool_batch_edit_entries ----------------------------------------------------

Value tool_batch_edit_entries(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return run_batch_tool(yaml_path, request, ctx, "edit_entry", "tool_batch_edit_entries",
                        [&](WriteCall& call, const Value& gate, const Value& entries,
                            const LoadedDocument& loaded) -> Value {
    Value candidate;
    if (auto f = prepare_edit_document(loaded.document(), candidate)) return failure_with_op(call, *f);
    const EditContext ec = edit_context(candidate);
    // Shared by all entries and by the final check, so the index is built once. It refers to the
    // candidate, which therefore stays in place until the write.
    BatchChecks checks(candidate);

    // What is still needed of an applied edit once its entry result is built: the id to trace
    // errors, and the fields and details for its audit event.
    struct Done {
      std::int64_t record_id;
      Value fields;
      Value details;
    };
    std::vector<Done> done;
    Value entry_results = Value::make_list();
    Value blocked = Value::make_list();
    std::vector<std::pair<std::size_t, std::string>> failed;
    std::vector<EntryError> entry_errors;
    std::vector<std::size_t> done_entries;  // the entry index of each done edit

    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Value& entry = entries.at(i);
      const auto index = static_cast<std::int64_t>(i);
      std::optional<FailureInfo> failure;
      EditOutcome edit;
      std::optional<std::int64_t> record_id;
      if (!entry.is_map()) {
        failure = make_failure(INVALID_TOOL_INPUT, "entry must be an object");
      } else if (!(record_id = integer_param(entry.get("record_id")))) {
        failure = make_failure(INVALID_TOOL_INPUT, "record_id must be an integer");
      } else {
        // Entries are applied in order to one candidate. When two entries edit the same record,
        // the second shows the first one's value as its "before".
        edit = apply_edit(candidate, *record_id, entry.get("fields"), ec, &checks);
        failure = std::move(edit.failure);
      }
      if (failure) {
        Value item = vmap({{"ok", false}, {"index", index}, {"error_code", failure->error_code},
                           {"message", failure->message}});
        if (!failure->details.is_null()) item.set("details", failure->details);
        if (!failure->errors.is_null()) {
          Value texts = Value::make_list();
          // Error items may be something other than text; they are turned into text so the entry's
          // list is uniform.
          for (const Value& e : failure->errors.as_list()) texts.push_back(e.is_string() ? e : Value(e.text()));
          item.set("errors", std::move(texts));
        }
        if (!failure->errors_detail.is_null()) item.set("errors_detail", failure->errors_detail);
        entry_results.push_back(std::move(item));
        blocked.push_back(vmap({{"record_id", entry.get("record_id")},
                                {"box", entry.get("box")},
                                {"position", entry.get("position")},
                                {"error_code", failure->error_code},
                                {"message", failure->message}}));
        failed.emplace_back(i, failure->message);
        // The parsed id is used when there is one. Otherwise the entry is looked at again, which
        // gives null for an entry that is no object or has no integer id.
        entry_errors.push_back({i, failure->error_code, failure->message,
                                record_id ? Value(*record_id) : entry_record_id(entry)});
        continue;
      }
      Value item = vmap({{"ok", true}, {"index", index}, {"record_id", *record_id}, {"before", edit.before},
                         {"after", edit.after}});
      put_warnings(item, edit.warnings);
      entry_results.push_back(std::move(item));
      done.push_back({*record_id, std::move(edit.fields), std::move(edit.details)});
      done_entries.push_back(i);
    }

    if (!failed.empty()) {
      FailureInfo f = make_failure(BATCH_VALIDATION_FAILED, blocked_message("Batch edit", failed));
      f.extra = vmap({{"entry_results", std::move(entry_results)}, {"blocked_items", std::move(blocked)}});
      attach_entry_errors(f, entry_errors);
      return unaudited_failure(f, candidate);
    }
    // A record edited by two entries is listed twice, once for each.
    Value ids = Value::make_list();
    for (const auto& d : done) ids.push_back(d.record_id);
    // Each edit was checked with its own id alone. This check takes all the changed ids together,
    // on the candidate just as it will be written.
    if (auto f = checks.validate_or_error(ids)) {
      attach_entry_errors(*f, integrity_entry_errors(*f, [&](std::int64_t id) {
        std::vector<std::size_t> out;
        // Gives all entries that edited the record and not just the last, since the fault may lie
        // in any of them.
        for (std::size_t d = 0; d < done.size(); ++d)
          if (done[d].record_id == id) out.push_back(done_entries[d]);
        return out;
      }));
      return unaudited_failure(*f, candidate);
    }

    WriteCall success = call;
    success.tool_name = "tool_edit_entry";
    // The recorded input has the normalised fields, the same form a single edit's values have when
    // they are stored.
    auto entry_input = [](const Done& d) { return vmap({{"record_id", d.record_id}, {"fields", d.fields}}); };
    success.tool_input = entry_input(done.front());
    const Value layout = document_layout(candidate);
    const Value identity = audit_identity_of(candidate);
    std::optional<fs::path> backup;
    try {
      backup = call.ctx.store().write_yaml(
          std::move(candidate), yaml_path,
          build_write_options(success, gate, build_audit_meta(success, "success", done.front().details), loaded));
    } catch (const std::exception& e) {
      return failure_result(call, make_failure(error_codes::WRITE_FAILED, std::string("Batch edit failed: ") + e.what(),
                                               failure_details("edit_entry", vmap({{"record_ids", ids}}))));
    }
    // The first edit was recorded with the write, so the loop starts with the second. Each event
    // gets its own input and details but shares the batch's documents before and after.
    for (std::size_t i = 1; i < done.size(); ++i) {
      success.tool_input = entry_input(done[i]);
      append_entry_event(success, loaded.document(), identity,
                         build_audit_meta(success, "success", done[i].details));
    }
    // Here the count is of applied edits, so a record edited twice counts as two.
    return rendered_by_layout(vmap({{"ok", true}, {"entry_results", std::move(entry_results)},
                                    {"count", static_cast<std::int64_t>(done.size())},
                                    {"backup_path", backup_value(backup)}}),
                              layout);
  });
}

}  // namespace tundrel
