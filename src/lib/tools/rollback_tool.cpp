/*
 * Puts a dataset's YAML file back to the state held in one of its backups. The tool rejects
 * unknown parameters, then runs the rest inside the guarded write call: gate, read of the current
 * document, path check, backup check, and only then the store's rollback. Each step relies on the
 * ones before it, so the order matters. The current document, when it loads, supplies the before
 * data and the layout used to show positions. Failures of the path, the backup or the rollback
 * itself also list other backups the caller could pick.
 */
#include "lib/tools/rollback_tool.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/document/field_definitions.h"
#include "lib/store/file_store.h"
#include "lib/paths/path_policy.h"
#include "lib/base/helpers.h"
#include "lib/tool_api/position_render.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tool_api/write_gate.h"
#include "lib/store/yaml_backup.h"

namespace tundrel {

namespace {

using error_codes::INVALID_TOOL_INPUT;
using error_codes::ROLLBACK_BACKUP_INVALID;
using error_codes::ROLLBACK_FAILED;

bool is_preflight_source(std::string_view source) {
  // The match is on a prefix after trimming and lowercasing, so " Plan_Executor.Preflight.x"
  // counts as a preflight source too.
  return ascii_lower(trim_text(source)).rfind("plan_executor.preflight", 0) == 0;
}

// Up to five other backups of the dataset, newest first; null when there are none.
Value alternative_backups(const FileStore& store, const fs::path& yaml_path, const fs::path& exclude) {
  std::vector<BackupListEntry> found;
  try {
    found = list_alternative_backups(store.inventories_root(), yaml_path, exclude);
  } catch (const std::exception&) {
    // The list is only an extra on a failure already being reported, so an error while listing
    // yields null rather than replacing that failure.
    return Value();
  }
  if (found.empty()) return Value();
  Value out = Value::make_list();
  for (const auto& b : found) out.push_back(vmap({{"path", b.path.string()}, {"mtime", b.mtime}}));
  return out;
}

}  // namespace

// Drops null and empty entries at the top level only; nested values are kept as they are. A
// non-mapping gives null, while a mapping with nothing left gives an empty mapping, which
// tool_rollback later treats as null.
Value reduce_source_event(const Value& event) {
  if (!event.is_map()) return Value();
  Value out = Value::make_map();
  for (const auto& e : event.as_map())
    if (!is_null_or_empty(e.value)) out.set(e.key(), e.value);
  return out;
}

Value tool_rollback(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  if (!request.is_null() && !request.is_map())
    return tool_failure(INVALID_TOOL_INPUT, "request must be a mapping of the tool's parameters");
  if (request.is_map()) {
    std::vector<std::string> unexpected;
    for (const auto& e : request.as_map())
      if (e.key() != "backup_path" && e.key() != "source_event") unexpected.emplace_back(e.key());
    if (!unexpected.empty()) {
      // Sorting makes the message independent of the order of the request: keys "b" then "a" give
      // "Unexpected keyword arguments: a, b".
      std::sort(unexpected.begin(), unexpected.end());
      std::string text = "Unexpected keyword arguments: ";
      for (std::size_t i = 0; i < unexpected.size(); ++i) text += (i ? ", " : "") + unexpected[i];
      return tool_failure(INVALID_TOOL_INPUT, text);
    }
  }
  const Value& raw_backup = request.get("backup_path");
  const Value source_event = reduce_source_event(request.get("source_event"));

  WriteCall call = make_write_call(yaml_path, "rollback", "tool_rollback", ctx);
  // The input is recorded before the gate runs, so backup_path is kept here as the caller sent it,
  // not in its normalized form.
  call.tool_input = vmap({{"backup_path", raw_backup},
                          {"source_event", source_event},
                          {"dry_run", ctx.dry_run},
                          {"execution_mode", ctx.execution_mode.empty() ? Value() : Value(ctx.execution_mode)},
                          {"request_backup_path", ctx.request_backup_path ? Value(*ctx.request_backup_path) : Value()}});

  // Declared outside the lambda because call.before_data is set to point into this document; the
  // owner has to live until the guarded call has returned.
  ValuePtr current_ptr;
  const Value* current_doc = &Value::null_value();
  return run_write_tool_guarded(call, [&]() -> Value {
    Value gate = validate_write_tool_call(call, vmap({{"backup_path", raw_backup}}));
    if (!gate.get("ok").as_bool()) return gate;
    const std::string backup_text(gate.get("normalized").get("backup_path").as_string());
    const Value& request_backup = gate.get("normalized").get("request_backup_path");

    // The current document only gives context (layout, before data); a broken
    // file is exactly what a rollback may be repairing.
    try {
      current_ptr = ctx.store().load_yaml(yaml_path, READONLY);
      if (current_ptr && current_ptr->is_map()) {
        current_doc = current_ptr.get();
        call.before_data = current_doc;
      }
    } catch (const std::exception&) {
    }
    // Bound only after the load attempt, so it refers to the loaded mapping, or to the shared null
    // value if loading failed or gave no mapping.
    const Value& current = *current_doc;
    if (current.is_map()) {
      // This check applies only to a readable current document; a broken one skips it and can
      // still be rolled back.
      Value unsupported = unsupported_box_fields_issue(current.get("meta"));
      if (!unsupported.is_null()) return failure_result(call, FailureInfo::from_issue(unsupported));
    }

    // Failures of the backup check: audited, except in a dry run.
    auto refuse = [&](FailureInfo f, bool audited) {
      // Sets the details for both outcomes, so callers fill in only the code, message and extra.
      f.details = failure_details("rollback", vmap({{"backup_path", backup_text}}));
      if (audited && !ctx.dry_run) return failure_result(call, f);
      return format_positions_in_payload(failure_response(f), document_layout(current));
    };

    fs::path backup;
    try {
      const fs::path resolved = resolve_dataset_backup_read_path(yaml_path, backup_text);
      const fs::path given(backup_text);
      // Resolving runs first in either case, since it throws on a policy violation. A relative
      // path then uses the resolved result; an absolute one keeps its own spelling, tidied as
      // text, so "/a/b/../c.yaml" becomes "/a/c.yaml".
      backup = given.is_absolute() ? fs::absolute(given).lexically_normal() : resolved;
    } catch (const PathPolicyError& e) {
      FailureInfo f;
      f.error_code = e.code();
      f.message = e.what();
      f.extra = vmap({{"backup_path", backup_text}});
      if (!e.resolved_path().empty()) f.extra.set("resolved_path", e.resolved_path());
      Value alternatives = alternative_backups(ctx.store(), yaml_path, e.resolved_path());
      if (!alternatives.is_null()) f.extra.set("alternative_backups", alternatives);
      // A preflight works on a temporary copy: a missing file there is not an audited refusal.
      const bool existence = f.error_code == error_codes::PATH_NOT_FOUND || f.error_code == error_codes::PATH_NOT_FILE;
      // Only a missing path or non-file combined with a preflight source goes unaudited; any other
      // policy error from a preflight is still audited unless this is a dry run.
      return refuse(std::move(f), !(existence && is_preflight_source(ctx.source)));
    }

    Value check = validate_backup_file(backup);
    // Anything but a boolean true counts as invalid, including an absent "valid" key.
    if (!check.get("valid").is_bool() || !check.get("valid").as_bool()) {
      FailureInfo f;
      std::string code = check.get("error_code").is_string() ? std::string(check.get("error_code").as_string()) : "";
      if (code.empty()) code = std::string(error_codes::BACKUP_LOAD_FAILED);
      // An empty code has already become BACKUP_LOAD_FAILED; an integrity failure gets the
      // rollback's own code, and other codes pass through unchanged.
      if (code == "backup_integrity_failed") code = std::string(ROLLBACK_BACKUP_INVALID);
      f.error_code = code;
      f.message = check.get("error").is_string() && !check.get("error").as_string().empty()
                      ? std::string(check.get("error").as_string())
                      : "Backup validation failed";
      f.extra = vmap({{"backup_path", backup.string()}});
      Value alternatives = alternative_backups(ctx.store(), yaml_path, backup);
      if (!alternatives.is_null()) f.extra.set("alternative_backups", alternatives);
      return refuse(std::move(f), true);
    }

    // A dry run stops here, after every check but before the store is touched, so it reports the
    // same refusals as a real run.
    if (ctx.dry_run)
      return vmap({{"ok", true}, {"dry_run", true}, {"result", vmap({{"requested_backup", backup.string()}})}});

    std::optional<fs::path> snapshot_request;
    // Stays empty unless the gate returned a string, leaving the store without a requested
    // snapshot path.
    if (request_backup.is_string()) snapshot_request = fs::path(std::string(request_backup.as_string()));
    const Value details =
        rollback_details(Value(backup.string()), source_event.is_map() && source_event.size() > 0 ? source_event : Value());
    Value restored;
    try {
      // The success audit data is built beforehand and handed to the store with the rollback; if
      // the store throws, the handler below reports a failure instead.
      restored = ctx.store().rollback_yaml(yaml_path, backup, snapshot_request,
                                           build_audit_meta(call, "success", details), ctx.notices);
    } catch (const std::exception& e) {
      FailureInfo f;
      f.error_code = std::string(ROLLBACK_FAILED);
      f.message = std::string("Rollback failed: ") + e.what();
      f.details = failure_details("rollback", vmap({{"backup_path", backup.string()}}));
      f.extra = vmap({{"backup_path", backup.string()}});
      Value alternatives = alternative_backups(ctx.store(), yaml_path, backup);
      if (!alternatives.is_null()) f.extra.set("alternative_backups", alternatives);
      return failure_result(call, f);
    }
    Value result = vmap({{"restored_from", restored.get("restored_from")},
                         {"snapshot_before_rollback", restored.get("snapshot_before_rollback")}});
    // backup_path names the snapshot side, not the restored file: the requested backup path if
    // there was one, otherwise the snapshot the store reports.
    Value response = vmap({{"ok", true},
                           {"dry_run", false},
                           {"result", result},
                           {"backup_path", request_backup.is_string() ? request_backup
                                                                      : restored.get("snapshot_before_rollback")}});
    if (restored.get("warnings").is_list() && restored.get("warnings").size() > 0)
      response.set("warnings", restored.get("warnings"));
    // Positions are rendered with the layout of the document read before the rollback, not that of
    // the restored one.
    return format_positions_in_payload(std::move(response), document_layout(current));
  });
}

}  // namespace tundrel
