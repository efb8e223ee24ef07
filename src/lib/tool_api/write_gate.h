// The write gate every write tool passes before it loads the document:
// execution modes, calling channels, the request-level backup, the request
// validators; and what a write hands to the audit log (actor context, audit
// meta, the `details` of each operation).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/store/file_store.h"
#include "lib/tool_api/audit_meta.h"
#include "lib/tool_api/tool_context.h"
#include "lib/tool_api/tool_response.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// --- Execution modes and sources --------------------------------------------

// Trimmed and lower-cased; empty becomes "direct". The result may be outside
// the three modes (see is_valid_execution_mode).
std::string normalize_execution_mode(std::string_view mode);
bool is_valid_execution_mode(std::string_view normalized);

// Trimmed and lower-cased, neither empty nor "tool_api", and beginning with
// "agent", "app_gui" or "plan_executor".
bool is_plan_channel_source(std::string_view source);

// Gate step 3: a real execute-mode write from any source but the preflight
// needs a request-level backup reference.
bool requires_request_backup(std::string_view source, std::string_view normalized_mode, bool dry_run);

// --- Request validators -----------------------------------------------------

struct RequestCheck {
  std::optional<FailureInfo> issue;  // set: the request is refused
  Value normalized;                  // a map of what the validator normalised (may be null)
};
using RequestValidator = std::function<RequestCheck(const Value& payload)>;

// The built-in validator for a tool name, or an empty function. Payload keys:
//   tool_add_entry: stored_at, frozen_at, positions
//   tool_edit_entry: fields
//   tool_takeout, tool_move: date_str, entries, action (normalised: action_en)
//   tool_rollback: backup_path (normalised: backup_path, trimmed)
// The box-layout tools pass their own validator to the gate.
RequestValidator builtin_request_validator(std::string_view tool_name);

// --- The gate ---------------------------------------------------------------

// The steps in order, the first failure returned through the failure path
// (so audited): execution mode; plan-channel sources only in execute mode
// (dry runs pass); the request backup reference; the request validator
// (`validator` when given, else the built-in one for call.tool_name).
// Success: {ok true, execution_mode, normalized {request_backup_path, ...}},
// where request_backup_path is the absolute path under the dataset's backups/
// or null. A reference given where none is required is resolved and checked
// the same way, so a write never reports a restore point outside backups/.
Value validate_write_tool_call(const WriteCall& call, const Value& payload, const RequestValidator& validator = {});

// The request-level backup for an execute-mode write: nullopt for a dry run
// or another mode; the caller's path resolved under backups/ when given;
// otherwise a fresh backup (never served by the throttle) recorded by one
// "backup" audit event with backup_event_source (empty: "write_gate").
// Throws PathPolicyError for a path outside backups/, TundrelError
// ("backup_create_failed") when no backup could be made, IoError for a failed copy.
std::optional<fs::path> resolve_request_backup_path(FileStore& store, const fs::path& yaml_path,
                                                    std::string_view execution_mode,
                                                    bool dry_run,
                                                    const std::optional<std::string>& request_backup_path,
                                                    std::string_view backup_event_source = {});

// --- Actor context and audit meta -------------------------------------------

// The WriteOptions of a write that passed the gate: auto_backup from the
// context, backup_path from the gate's normalised request_backup_path, the
// loaded document as before_data and base (no lost update).
WriteOptions build_write_options(const WriteCall& call, const Value& gate_result, Value audit_meta,
                                 const LoadedDocument& loaded);

// --- Audit details of each operation (positions as internal integers) -------

// Keys trimmed (empty keys dropped), strings trimmed, null or empty values dropped.
Value clean_detail_fields(const Value& fields);
// {fields, legacy_fields} of a record as split by the field schema, cleaned.
Value record_detail_fields(const Value& record, const Value& meta);

Value add_entry_details(const std::vector<std::int64_t>& record_ids, std::int64_t box,
                        const std::vector<std::int64_t>& positions, const Value& frozen_at, const Value& fields,
                        const Value& legacy_fields = Value());
Value edit_entry_details(std::int64_t record_id, const Value& box, const Value& position, const Value& field_changes,
                         const Value& fields, const Value& legacy_fields);
// One entry of a takeout's `records`.
Value takeout_record_details(std::int64_t record_id, const Value& box, const Value& position, const Value& fields,
                             const Value& legacy_fields);
Value takeout_details(std::string_view date, const Value& records);
// One entry of a move's `moves`.
Value move_record_details(std::int64_t record_id, const Value& from_box, const Value& from_position,
                          const Value& to_box, const Value& to_position, const Value& fields,
                          const Value& legacy_fields);
// affected_record_ids are sorted ascending and made distinct here.
Value move_details(std::string_view date, const Value& moves, std::vector<std::int64_t> affected_record_ids);
Value set_box_tag_details(std::int64_t box, std::string_view tag_before, std::string_view tag_after);
Value set_box_layout_indexing_details(std::string_view indexing_before, std::string_view indexing_after);
// sub_op "add": added_boxes; otherwise removed_box, and renumber_mode and
// box_mapping when not null.
Value manage_boxes_details(std::string_view sub_op, std::int64_t box_count_before, std::int64_t box_count_after,
                           const Value& added_boxes, const Value& removed_box = Value(),
                           const Value& renumber_mode = Value(), const Value& box_mapping = Value());
// requested_backup and requested_from_event (a copy of the source event) when given.
Value rollback_details(const Value& requested_backup, const Value& requested_from_event);

}  // namespace tundrel
