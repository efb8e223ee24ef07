// The dataset's audit log: `audit/events.jsonl` beside the document, one JSON
// object per line, numbered by a monotonic `audit_seq`, only ever appended to.
// The newest events and the next number are found by reading from the end, so
// both cost the same for a log of any length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

inline constexpr const char* AUDIT_DIR_NAME = "audit";
inline constexpr const char* AUDIT_LOG_NAME = "events.jsonl";
inline constexpr const char* DEFAULT_AUDIT_ACTION = "write_yaml";
inline constexpr const char* DEFAULT_AUDIT_SOURCE = "lib.yaml_ops.write_yaml";
inline constexpr const char* DEFAULT_AUDIT_STATUS = "success";
// Size of the blocks the log is read in from its end.
inline constexpr std::size_t AUDIT_REVERSE_BLOCK_SIZE = 64 * 1024;

// The functions that take a dataset path need it to be a managed dataset path
// under the given inventories root (InventoryPathError otherwise).

// `audit/events.jsonl` in the dataset directory; nothing is created.
fs::path get_audit_log_path(const fs::path& inventories_root, const fs::path& dataset_path);

// The value as a positive integer (an int, a float truncated, an integer
// text); nullopt for anything else (bools, zero, negatives, blanks, null).
std::optional<std::int64_t> coerce_audit_seq(const Value& value);

// Builds the event (every field, `audit_seq` from the log), appends it as one
// line and gives the log's path. The documents are read only for their
// `meta.inventory_instance_id` (after first, else before) and never stored.
// backup_path empty means null. audit_meta may hold action, source, details,
// session_id, trace_id, tool_name, tool_input, status and error; any
// `audit_seq` in it is ignored. Throws IoError (or JsonError for details that
// JSON cannot hold) when nothing could be appended.
//
// Appenders of one log, in this process or another, are serialised by a lock
// on the log file itself, so numbers are unique and lines never interleave.
fs::path append_audit_event(const fs::path& inventories_root, const fs::path& dataset_path,
                            const Value& before_document, const Value& after_document, const fs::path& backup_path,
                            const std::vector<std::string>& warnings, const Value& audit_meta);

// What an event reads of a document (its instance id), as a document of its
// own: it stands for a document that is no longer at hand.
Value audit_identity_of(const Value& document);

// The event as it would be written, before its `audit_seq` (for tests and previews).
Value build_audit_event(const fs::path& inventories_root, const fs::path& dataset_path, const Value& before_document,
                        const Value& after_document, const fs::path& backup_path,
                        const std::vector<std::string>& warnings, const Value& audit_meta);

// The number the next event of this log file gets (1 for a missing or unreadable log).
std::int64_t next_audit_seq(const fs::path& log_file);

// Every non-empty line of a file, trimmed and made valid UTF-8, from the last
// to the first; visit returns false to stop. A missing file visits nothing.
// Throws IoError when the file exists but cannot be read.
void for_each_line_reverse(const fs::path& file, const std::function<bool(std::string_view)>& visit);

// The dataset's events newest first: lines that are not JSON objects are
// skipped, and so are events whose `yaml_path` names another dataset file.
// visit returns false to stop early.
void for_each_audit_event_reverse(const fs::path& inventories_root, const fs::path& dataset_path,
                                  const std::function<bool(const Value&)>& visit);

// Up to limit events newest first (none: all of them).
std::vector<Value> read_audit_events_reverse(const fs::path& inventories_root, const fs::path& dataset_path,
                                             std::optional<std::size_t> limit = std::nullopt);

}  // namespace tundrel
