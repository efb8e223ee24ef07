// Every error_code a Tool API call may answer with, in one list. Lower case
// with underscores; path-policy codes are dotted. The GUI chooses its text by
// these codes, so a code is never renamed.
#pragma once

#include <string_view>

namespace tundrel::error_codes {

// --- Shared by the write tools: the gate, loading, the write ----------------
inline constexpr std::string_view INVALID_EXECUTION_MODE = "invalid_execution_mode";
inline constexpr std::string_view WRITE_REQUIRES_EXECUTE_MODE = "write_requires_execute_mode";
inline constexpr std::string_view MISSING_BACKUP_PATH = "missing_backup_path";
inline constexpr std::string_view PATH_INVALID_INPUT = "path.invalid_input";
inline constexpr std::string_view PATH_BACKUP_SCOPE_DENIED = "path.backup_scope_denied";
inline constexpr std::string_view LOAD_FAILED = "load_failed";
inline constexpr std::string_view UNSUPPORTED_BOX_FIELDS = "unsupported_box_fields";
inline constexpr std::string_view INVALID_DATA = "invalid_data";
inline constexpr std::string_view INVALID_INVENTORY = "invalid_inventory";
inline constexpr std::string_view CANONICALIZE_FAILED = "canonicalize_failed";
inline constexpr std::string_view NORMALIZE_FAILED = "normalize_failed";
inline constexpr std::string_view DEPRECATED_FIELD_ALIAS_REMOVED = "deprecated_field_alias_removed";
inline constexpr std::string_view INTEGRITY_VALIDATION_FAILED = "integrity_validation_failed";
inline constexpr std::string_view WRITE_FAILED = "write_failed";
inline constexpr std::string_view VALIDATION_FAILED = "validation_failed";
inline constexpr std::string_view RECORD_NOT_FOUND = "record_not_found";
inline constexpr std::string_view POSITION_NOT_FOUND = "position_not_found";
inline constexpr std::string_view FROM_MISMATCH = "from_mismatch";
// The request validators.
inline constexpr std::string_view INVALID_DATE = "invalid_date";
inline constexpr std::string_view EMPTY_POSITIONS = "empty_positions";
inline constexpr std::string_view NO_FIELDS = "no_fields";
inline constexpr std::string_view INVALID_FIELD_ALIAS_CONFLICT = "invalid_field_alias_conflict";
inline constexpr std::string_view EMPTY_ENTRIES = "empty_entries";
inline constexpr std::string_view INVALID_ACTION = "invalid_action";

// --- Every tool ---------------------------------------------------------------
// A request that is not the tool's own parameters, or a parameter of the wrong shape.
inline constexpr std::string_view INVALID_TOOL_INPUT = "invalid_tool_input";
// An exception that escaped a tool body: a fault of the program, not of the request.
inline constexpr std::string_view INTERNAL_ERROR = "internal_error";

// --- Reads ----------------------------------------------------------------------
inline constexpr std::string_view INVALID_OUTPUT_PATH = "invalid_output_path";
inline constexpr std::string_view EXPORT_FAILED = "export_failed";
inline constexpr std::string_view INVALID_MODE = "invalid_mode";
inline constexpr std::string_view INVALID_RECORD_ID = "invalid_record_id";
inline constexpr std::string_view INVALID_DATE_RANGE = "invalid_date_range";
inline constexpr std::string_view INVALID_LIMIT = "invalid_limit";
inline constexpr std::string_view INVALID_OFFSET = "invalid_offset";
inline constexpr std::string_view NOT_FOUND = "not_found";

// --- Reads and writes of positions and boxes -------------------------------------
inline constexpr std::string_view INVALID_POSITION = "invalid_position";
inline constexpr std::string_view INVALID_BOX = "invalid_box";
inline constexpr std::string_view INVALID_COUNT = "invalid_count";

// --- Add and edit -------------------------------------------------------------------
inline constexpr std::string_view POSITION_CONFLICT = "position_conflict";
inline constexpr std::string_view FORBIDDEN_FIELDS = "forbidden_fields";
inline constexpr std::string_view MISSING_REQUIRED_FIELDS = "missing_required_fields";
inline constexpr std::string_view INVALID_FIELD_OPTIONS = "invalid_field_options";
inline constexpr std::string_view BATCH_VALIDATION_FAILED = "batch_validation_failed";

// --- Box management -------------------------------------------------------------------
inline constexpr std::string_view INVALID_OPERATION = "invalid_operation";
inline constexpr std::string_view INVALID_RENUMBER_MODE = "invalid_renumber_mode";
inline constexpr std::string_view RENUMBER_MODE_REQUIRED = "renumber_mode_required";
inline constexpr std::string_view MIN_BOX_COUNT = "min_box_count";
inline constexpr std::string_view BOX_NOT_EMPTY = "box_not_empty";
inline constexpr std::string_view INVALID_TAG = "invalid_tag";
inline constexpr std::string_view INVALID_INDEXING = "invalid_indexing";
inline constexpr std::string_view INVALID_META = "invalid_meta";
inline constexpr std::string_view INVALID_BOX_LAYOUT = "invalid_box_layout";
// Renumbering refused because plan items staged for the dataset still name the old boxes.
inline constexpr std::string_view PLAN_ITEMS_STAGED = "plan_items_staged";

// --- Rollback ---------------------------------------------------------------------------
inline constexpr std::string_view ROLLBACK_BACKUP_INVALID = "rollback_backup_invalid";
inline constexpr std::string_view ROLLBACK_FAILED = "rollback_failed";
inline constexpr std::string_view BACKUP_LOAD_FAILED = "backup_load_failed";
inline constexpr std::string_view PATH_NOT_FOUND = "path.not_found";
inline constexpr std::string_view PATH_NOT_FILE = "path.not_file";

// --- The GUI bridge and the request-level backup ------------------------------------------
inline constexpr std::string_view INVENTORY_PATH_NOT_ALLOWED = "inventory_path_not_allowed";
inline constexpr std::string_view BACKUP_CREATE_FAILED = "backup_create_failed";
inline constexpr std::string_view BRIDGE_NO_ROLLBACK = "bridge_no_rollback";

}  // namespace tundrel::error_codes
