/*
 * Decides whether a write call may go on, settles its restore point, and builds the write options
 * and audit details. validate_write_tool_call checks mode, source, backup path and the tool's own
 * rules in that order; the first refusal ends the call and goes through failure_result, so it
 * takes the audited path. On success it returns a `normalized` map, from which build_write_options
 * takes the resolved backup path. resolve_request_backup_path stands apart: it reuses a given
 * restore point or makes a new one, and throws on failure. The *_details functions shape the audit
 * details, one layout per operation.
 */
#include "lib/tool_api/write_gate.h"

#include <algorithm>

#include "lib/base/errors.h"
#include "lib/document/field_definitions.h"
#include "lib/paths/path_policy.h"
#include "lib/platform/local_time.h"
#include "lib/platform/uuid.h"
#include "lib/document/schema_aliases.h"
#include "lib/base/helpers.h"
#include "lib/base/value_decoder.h"
#include "lib/validation/validation.h"
#include "lib/store/yaml_backup.h"

namespace tundrel {

namespace {

// A set issue is what marks a RequestCheck as a refusal; the normalized part stays null and is not
// read then.
RequestCheck refuse(std::string_view code, std::string message, Value details = Value()) {
  FailureInfo f;
  f.error_code = std::string(code);
  f.message = std::move(message);
  f.details = std::move(details);
  return RequestCheck{std::move(f), Value()};
}

template <class T>
RequestCheck refuse(std::string_view code, const Decoded<T>& read) {
  // Takes the text from the failed read itself, so call it only after `read` has tested false.
  return refuse(code, read.message());
}

std::string invalid_date_message(const Value& date) { return "Invalid date format: " + date.text(); }

bool is_date(const Value& v) { return validate_date(v); }

RequestCheck check_add_entry(const Value& payload) {
  const ValueField in(payload);
  // Both spellings of the date are folded into one value before the check, so the rules below see
  // a single date.
  const Value stored = coalesce_stored_at_value(in["stored_at"].value(), in["frozen_at"].value());
  // The date is judged before the positions: a request with a bad date and no positions is
  // answered with invalid_date.
  if (!validate_date(stored)) return refuse(error_codes::INVALID_DATE, invalid_date_message(stored));
  if (auto positions = in["positions"].non_empty().or_message("At least one position is required"); !positions)
    return refuse(error_codes::EMPTY_POSITIONS, positions);
  return {};
}

RequestCheck check_edit_entry(const Value& payload) {
  const ValueField fields = ValueField(payload)["fields"];
  if (auto given = fields.non_empty().or_message("At least one field must be provided"); !given)
    return refuse(error_codes::NO_FIELDS, given);
  if (!fields.object()) return {};  // the edit step reports the shape
  // Alias conflicts are looked for before the date is read, because get_input_stored_at should not
  // have to choose between contradicting names.
  AliasCanonicalization canonical = normalize_structural_alias_input_map(fields.value(), "fields");
  if (!canonical.conflicts.empty()) {
    Value texts = Value::make_list();
    for (const auto& c : canonical.conflicts) texts.push_back(c);
    // The response message shows only the first conflict. The full list goes into the details,
    // which failure_result hands to the audit event and not to the caller.
    return refuse(error_codes::INVALID_FIELD_ALIAS_CONFLICT, canonical.conflicts.front(),
                  vmap({{"errors", std::move(texts)}}));
  }
  Value stored = get_input_stored_at(fields.value());
  // An edit may leave the date alone, so null passes here; check_add_entry validates whatever it
  // gets.
  if (!stored.is_null() && !validate_date(stored))
    return refuse(error_codes::INVALID_DATE, invalid_date_message(stored));
  return {};
}

RequestCheck check_takeout_or_move(const Value& payload) {
  const ValueField in(payload);
  // Checks run in the order date, entries, action, and only the first failure is reported.
  if (!in["date_str"].satisfying(is_date))
    return refuse(error_codes::INVALID_DATE, invalid_date_message(in["date_str"].value()));
  if (auto entries = in["entries"].non_empty().or_message("No entries provided"); !entries)
    return refuse(error_codes::EMPTY_ENTRIES, entries);
  auto action = normalize_action(in["action"].value());
  if (!action) return refuse(error_codes::INVALID_ACTION, "Action must be takeout/move");
  // Hands the action on in its normalized form, so later steps can read action_en from the gate
  // result and need not parse the request's own wording again.
  return RequestCheck{std::nullopt, vmap({{"action_en", *action}})};
}

RequestCheck check_rollback(const Value& payload) {
  // "backup_path must be a non-empty string"
  auto path = ValueField(payload)["backup_path"].scalar_text();
  if (!path) return refuse(error_codes::MISSING_BACKUP_PATH, path);
  // The text that was read is returned under the same key and ends up in the gate's `normalized`
  // map.
  return RequestCheck{std::nullopt, vmap({{"backup_path", *path}})};
}

// The audit details of a refusal by the gate: op plus the non-null context.
Value gate_details(const WriteCall& call, const Value& context) { return failure_details(call.action, context); }

// `context` reaches only the audit event. Whatever the caller has to see must be in the message or
// in `extra`.
Value refuse_call(const WriteCall& call, std::string_view code, std::string message, const Value& context,
                  Value extra = Value()) {
  FailureInfo f;
  f.error_code = std::string(code);
  f.message = std::move(message);
  f.details = gate_details(call, context);
  f.extra = std::move(extra);
  return failure_result(call, f);
}

// `base` is a copy, so the caller's map stays unchanged. A side that is not a map counts as empty,
// and the result is always a map.
Value merge_maps(Value base, const Value& overlay) {
  if (!base.is_map()) base = Value::make_map();
  if (overlay.is_map())
    for (const auto& e : overlay.as_map()) base.set(e.key(), e.value);
  return base;
}

Value path_policy_failure(const WriteCall& call, const PathPolicyError& e, const Value& context) {
  FailureInfo f;
  f.error_code = e.code();
  f.message = e.what();
  // The audit event gets both what was requested and what the policy error reports; the response
  // itself gains only resolved_path.
  f.details = gate_details(call, merge_maps(context, e.details()));
  if (!e.resolved_path().empty()) f.extra = vmap({{"resolved_path", e.resolved_path()}});
  return failure_result(call, f);
}

}  // namespace

// --- Modes and sources ------------------------------------------------------

std::string normalize_execution_mode(std::string_view mode) {
  // A blank mode means direct. " Execute " becomes "execute", while an unknown word passes through
  // for is_valid_execution_mode to refuse.
  std::string out = lower_trimmed(mode);
  return out.empty() ? std::string(EXECUTION_MODE_DIRECT) : out;
}

bool is_valid_execution_mode(std::string_view normalized) {
  // Compares exactly, so pass the result of normalize_execution_mode; raw text with capitals or
  // spaces would not match.
  return std::find(std::begin(EXECUTION_MODES), std::end(EXECUTION_MODES), normalized) != std::end(EXECUTION_MODES);
}

bool is_plan_channel_source(std::string_view source) {
  std::string s = lower_trimmed(source);
  // A blank source and the plain tool API source are ruled out before the prefixes are tried, so a
  // direct caller is not bound to plan execution.
  if (s.empty() || s == SOURCE_TOOL_API) return false;
  // Matches prefixes, ignoring case and outer spaces: " App_GUI.main " counts as a plan channel. A
  // new source that begins with one of these words falls under the same rule.
  return s.starts_with("agent") || s.starts_with("app_gui") || s.starts_with("plan_executor");
}

bool requires_request_backup(std::string_view source, std::string_view normalized_mode, bool dry_run) {
  // Only a real write in execute mode needs a restore point. The mode is compared as given, so it
  // must be normalized already.
  if (dry_run || normalized_mode != EXECUTION_MODE_EXECUTE) return false;
  // The executor's preflight source is exempt even in execute mode; this too is a prefix test.
  return !lower_trimmed(source).starts_with(SOURCE_PLAN_EXECUTOR_PREFLIGHT);
}

// --- Validators -------------------------------------------------------------

RequestValidator builtin_request_validator(std::string_view tool_name) {
  // Takeout and move share one validator because their requests have the same shape. An unlisted
  // name gives an empty function, which the gate takes as "no further rules".
  if (tool_name == "tool_add_entry") return check_add_entry;
  if (tool_name == "tool_edit_entry") return check_edit_entry;
  if (tool_name == "tool_takeout" || tool_name == "tool_move") return check_takeout_or_move;
  if (tool_name == "tool_rollback") return check_rollback;
  return {};
}

// --- The gate ---------------------------------------------------------------

Value validate_write_tool_call(const WriteCall& call, const Value& payload, const RequestValidator& validator) {
  try {
    const ToolCallContext& ctx = call.ctx;

    // 1. Mode.
    const std::string mode = normalize_execution_mode(ctx.execution_mode);
    // The details record the mode as it was sent, not the normalized form, so the audit shows the
    // text that was refused.
    if (!is_valid_execution_mode(mode))
      return refuse_call(call, error_codes::INVALID_EXECUTION_MODE, "execution_mode must be direct/preflight/execute",
                         vmap({{"execution_mode", ctx.execution_mode}}));

    // 2. Plan channels write only while a plan executes; a dry run writes nothing.
    if (!ctx.dry_run && is_plan_channel_source(ctx.source) && mode != EXECUTION_MODE_EXECUTE)
      return refuse_call(call, error_codes::WRITE_REQUIRES_EXECUTE_MODE,
                         "Writes are only allowed during plan execution (save to Plan first, then click Execute).",
                         vmap({{"execution_mode", mode}, {"source", ctx.source}}));

    // 3. The restore point of the request.
    Value request_backup;
    // An absent path and a blank one are treated alike from here on.
    const std::string raw_backup = ctx.request_backup_path.value_or(std::string());
    const bool required = requires_request_backup(ctx.source, mode, ctx.dry_run);
    if (required && is_blank(raw_backup))
      return refuse_call(call, error_codes::MISSING_BACKUP_PATH, "Execute-mode write requires request_backup_path.",
                         vmap({{"execution_mode", mode}, {"source", ctx.source}}));
    // A given path is resolved even when none is required, as in direct mode, so a bad one is
    // refused early. A dry run skips this, and its normalized request_backup_path stays null.
    if (!ctx.dry_run && !is_blank(raw_backup)) {
      const Value context = vmap({{"request_backup_path", raw_backup}});
      try {
        auto resolved = resolve_dataset_backup_request_path(call.yaml_path, raw_backup, /*allow_empty=*/false);
        if (resolved) request_backup = Value(resolved->string());
      } catch (const PathPolicyError& e) {
        return path_policy_failure(call, e, context);
      }
    }

    // 4. The tool's own request rules.
    RequestValidator check = validator ? validator : builtin_request_validator(call.tool_name);
    // The key is present from the start, null when there is no restore point, so readers of the
    // result need not tell "missing" from "none".
    Value normalized = vmap({{"request_backup_path", request_backup}});
    if (check) {
      // A validator passed by the caller replaces the built-in one; the two are not combined.
      RequestCheck outcome = check(payload);
      if (outcome.issue) {
        FailureInfo f = *outcome.issue;
        // A validator may hand back an issue without a code or message; both are then replaced
        // together, as in FailureInfo::from_issue.
        if (f.error_code.empty() || f.message.empty()) {
          f.error_code = std::string(error_codes::VALIDATION_FAILED);
          f.message = std::string(WRITE_VALIDATION_FALLBACK_MESSAGE);
        }
        f.details = gate_details(call, f.details);
        return failure_result(call, f);
      }
      // Merged after the backup path, so a validator's values sit beside request_backup_path in
      // one map.
      if (outcome.normalized.is_map())
        for (const auto& e : outcome.normalized.as_map()) normalized.set(e.key(), e.value);
    }

    // 5.
    return vmap({{"ok", true}, {"execution_mode", mode}, {"normalized", std::move(normalized)}});
  } catch (...) {
    // Exceptions from the checks take the same audited path as a refusal, so a caller gets a
    // response map in both cases.
    FailureInfo f = failure_from_exception(call.tool_name, std::current_exception());
    f.details = gate_details(call, f.details);
    return failure_result(call, f);
  }
}

std::optional<fs::path> resolve_request_backup_path(FileStore& store, const fs::path& yaml_path,
                                                    std::string_view execution_mode,
                                                    bool dry_run,
                                                    const std::optional<std::string>& request_backup_path,
                                                    std::string_view backup_event_source) {
  // No restore point is made outside execute mode. The mode is normalized here, so raw text may be
  // passed.
  if (dry_run || normalize_execution_mode(execution_mode) != EXECUTION_MODE_EXECUTE) return std::nullopt;

  // Tests for empty, not blank: a text of spaces goes to the resolver and is refused below if
  // nothing comes back, instead of quietly starting a new backup.
  if (request_backup_path && !request_backup_path->empty()) {
    auto resolved = resolve_dataset_backup_request_path(yaml_path, *request_backup_path, /*allow_empty=*/true);
    if (!resolved || resolved->empty())
      throw PathPolicyError("path.invalid_input", "request_backup_path resolution returned empty path.");
    return resolved;
  }

  // A restore point must hold the document as it is now: never the throttle's older copy.
  auto taken = create_yaml_backup(store.inventories_root(), yaml_path, std::nullopt, std::nullopt, /*force=*/true);
  if (!taken || taken->empty())
    throw TundrelError("backup_create_failed", "Failed to create request-level backup before execute write.");
  // The normalized absolute path is both recorded and returned, so the event and the caller name
  // the file alike. The normalization is lexical: "a/../b.bak" loses "a/.." without a look at the
  // disk.
  fs::path backup = fs::absolute(*taken).lexically_normal();
  std::string_view source = trim_text(backup_event_source);
  // Appended only after the copy was made, so the event does not announce a backup that failed. A
  // blank source falls back to the default one.
  store.append_backup_event(yaml_path, backup, source.empty() ? DEFAULT_REQUEST_BACKUP_EVENT_SOURCE : source);
  return backup;
}

// --- Write options ----------------------------------------------------------

WriteOptions build_write_options(const WriteCall& call, const Value& gate_result, Value audit_meta,
                                 const LoadedDocument& loaded) {
  WriteOptions options;
  options.auto_backup = call.ctx.auto_backup;
  // Read from the gate's result and not from call.ctx, because the context still holds the raw
  // request text. Null leaves backup_path unset.
  const Value& backup = gate_result.get("normalized").get("request_backup_path");
  if (backup.is_string() && !is_blank(backup.as_string())) options.backup_path = fs::path(backup.as_string());
  options.audit_meta = std::move(audit_meta);
  // Points into `loaded`, so the loaded document must outlive these options.
  options.before_data = &loaded.document();
  options.expected_base = loaded.base;
  options.notices = call.ctx.notices;
  return options;
}

// --- Audit details ----------------------------------------------------------

Value clean_detail_fields(const Value& fields) {
  // Trims keys and string values and drops what is null or blank. {" note ": " x ", "tag": "  ",
  // "n": 0} becomes {"note": "x", "n": 0}: zero, false and empty lists are kept, since only
  // strings are tested for being blank.
  Value out = Value::make_map();
  if (!fields.is_map()) return out;
  for (const auto& e : fields.as_map()) {
    std::string_view key = trim_text(e.key());
    if (key.empty()) continue;
    if (e.value.is_null()) continue;
    if (e.value.is_string()) {
      std::string_view text = trim_text(e.value.as_string());
      if (text.empty()) continue;
      out.set(key, Value(text));
    } else {
      out.set(key, e.value);
    }
  }
  return out;
}

Value record_detail_fields(const Value& record, const Value& meta) {
  Value split = split_record_fields(record, meta);
  // Both keys are always present here, even with empty maps, while put_fields leaves empty ones
  // out.
  return vmap({{"fields", clean_detail_fields(split.get("fields"))},
               {"legacy_fields", clean_detail_fields(split.get("legacy_fields"))}});
}

namespace {

// fields and legacy_fields, each only when it has something after cleaning.
void put_fields(Value& details, const Value& fields, const Value& legacy_fields) {
  // Size is tested after cleaning, so a map holding only nulls and blanks adds no key.
  Value f = clean_detail_fields(fields);
  if (f.size() > 0) details.set("fields", std::move(f));
  Value l = clean_detail_fields(legacy_fields);
  if (l.size() > 0) details.set("legacy_fields", std::move(l));
}

}  // namespace

Value add_entry_details(const std::vector<std::int64_t>& record_ids, std::int64_t box,
                        const std::vector<std::int64_t>& positions, const Value& frozen_at, const Value& fields,
                        const Value& legacy_fields) {
  // `count` comes from record_ids, not positions: ids 4 and 5 give 2.
  Value out = vmap({{"op", "add_entry"},
                    {"record_ids", int_list(record_ids)},
                    {"count", static_cast<std::int64_t>(record_ids.size())},
                    {"box", box},
                    {"positions", int_list(positions)},
                    {"frozen_at", frozen_at}});
  put_fields(out, fields, legacy_fields);
  return out;
}

Value edit_entry_details(std::int64_t record_id, const Value& box, const Value& position, const Value& field_changes,
                         const Value& fields, const Value& legacy_fields) {
  // field_changes is always a map, so readers can iterate it even when nothing was passed.
  Value out = vmap({{"op", "edit_entry"},
                    {"record_id", record_id},
                    {"box", box},
                    {"position", position},
                    {"field_changes", field_changes.is_map() ? field_changes : Value::make_map()}});
  put_fields(out, fields, legacy_fields);
  return out;
}

// One item of the `records` list in takeout_details; it has no `op` because the enclosing map
// carries it.
Value takeout_record_details(std::int64_t record_id, const Value& box, const Value& position, const Value& fields,
                             const Value& legacy_fields) {
  Value out = vmap({{"record_id", record_id}, {"box", box}, {"position", position}});
  put_fields(out, fields, legacy_fields);
  return out;
}

Value takeout_details(std::string_view date, const Value& records) {
  Value list = records.is_list() ? records : Value::make_list();
  // Must be read before the list is moved into the map below; a moved-from list could no longer be
  // relied on for its size.
  const auto count = static_cast<std::int64_t>(list.size());
  return vmap({{"op", "takeout"}, {"date", date}, {"count", count}, {"records", std::move(list)}});
}

Value move_record_details(std::int64_t record_id, const Value& from_box, const Value& from_position,
                          const Value& to_box, const Value& to_position, const Value& fields,
                          const Value& legacy_fields) {
  // One item of the `moves` list in move_details, holding both slots so that the move can be
  // followed in either direction.
  Value out = vmap({{"record_id", record_id},
                    {"from_box", from_box},
                    {"from_position", from_position},
                    {"to_box", to_box},
                    {"to_position", to_position}});
  put_fields(out, fields, legacy_fields);
  return out;
}

Value move_details(std::string_view date, const Value& moves, std::vector<std::int64_t> affected_record_ids) {
  // std::unique removes only adjacent duplicates, so the sort has to come first: {9, 4, 9} becomes
  // {4, 9}. The vector is a copy, and the caller's order is untouched.
  std::sort(affected_record_ids.begin(), affected_record_ids.end());
  affected_record_ids.erase(std::unique(affected_record_ids.begin(), affected_record_ids.end()),
                            affected_record_ids.end());
  Value list = moves.is_list() ? moves : Value::make_list();
  // Counts moves, not affected records, so it can differ from the length of affected_record_ids.
  // As in takeout_details, it is taken before the move.
  const auto count = static_cast<std::int64_t>(list.size());
  return vmap({{"op", "move"},
               {"date", date},
               {"count", count},
               {"moves", std::move(list)},
               {"affected_record_ids", int_list(affected_record_ids)}});
}

Value set_box_tag_details(std::int64_t box, std::string_view tag_before, std::string_view tag_after) {
  return vmap({{"op", "set_box_tag"}, {"box", box}, {"tag_before", tag_before}, {"tag_after", tag_after}});
}

Value set_box_layout_indexing_details(std::string_view indexing_before, std::string_view indexing_after) {
  return vmap(
      {{"op", "set_box_layout_indexing"}, {"indexing_before", indexing_before}, {"indexing_after", indexing_after}});
}

Value manage_boxes_details(std::string_view sub_op, std::int64_t box_count_before, std::int64_t box_count_after,
                           const Value& added_boxes, const Value& removed_box, const Value& renumber_mode,
                           const Value& box_mapping) {
  Value out = vmap({{"op", "manage_boxes"},
                    {"sub_op", sub_op},
                    {"box_count_before", box_count_before},
                    {"box_count_after", box_count_after}});
  // Every sub_op other than "add" is written as a removal: removed_box is set even when null,
  // while renumber_mode and box_mapping appear only when given. Arguments of the other branch are
  // ignored.
  if (sub_op == "add") {
    out.set("added_boxes", added_boxes.is_list() ? added_boxes : Value::make_list());
  } else {
    out.set("removed_box", removed_box);
    if (!renumber_mode.is_null()) out.set("renumber_mode", renumber_mode);
    if (!box_mapping.is_null()) out.set("box_mapping", box_mapping);
  }
  return out;
}

Value rollback_details(const Value& requested_backup, const Value& requested_from_event) {
  Value out = vmap({{"op", "rollback"}});
  // Null arguments leave their key out, so a rollback without either has just `op`.
  if (!requested_backup.is_null()) out.set("requested_backup", requested_backup);
  if (!requested_from_event.is_null()) out.set("requested_from_event", requested_from_event);
  return out;
}

}  // namespace tundrel
