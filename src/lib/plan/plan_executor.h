// The plan executor: turns staged plan items into Tool API writes, one write
// per action (per date for takeouts and moves), in a fixed order of phases.
// Preflight runs the same code path against an in-memory copy of the dataset;
// execute runs it against the real dataset after one request-level backup.
//
// Item reports carry `item` (a copy of the plan item) and `item_index` (its
// index in the list handed in): callers match reports to items by the index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/store/file_store.h"  // FileStore::clear_write_through_cache(): the operations panel calls it when a run ends
#include "lib/dispatch/gui_bridge.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// These work on the session's store. A null bridge means a bridge over that
// store without a session of its own; a bridge over another store is a fault
// of the caller (std::invalid_argument).

// Validates a plan without touching the dataset. The report has ok, blocked,
// items, stats {total, ok, blocked} and summary.
Value preflight_plan(FileStore& store, const fs::path& yaml_path, const Value& items, const GuiToolBridge* bridge,
                     const std::optional<std::string>& date_str = std::nullopt);

// Runs a plan in "execute" or "preflight" mode (any other mode is "execute").
// The report adds stats.remaining, backup_path and remaining_items, and in
// execute mode dataset_version (the version of the file the run left).
Value run_plan(FileStore& store, const fs::path& yaml_path, const Value& items, const GuiToolBridge* bridge,
               const std::optional<std::string>& date_str = std::nullopt, std::string_view mode = "execute");

// After a failed run: restores the run's backup (report.backup_path), unless
// the dataset holds a change the run did not make (an item refused with
// write_conflict, or a file other than the version the run left, which
// execute reports carry as dataset_version): then nothing is restored, so that
// change is kept. Gives {attempted, ok, message, backup_path, left_applied (the
// plan items that stay applied), error_code when it has one}.
Value restore_plan_run_backup(FileStore& store, const GuiToolBridge* bridge, const fs::path& yaml_path,
                              const Value& report, const std::optional<std::string>& request_backup_path = std::nullopt);

// {total_count, ok_count, blocked_count, fail_count, applied_count,
//  rollback_attempted, rollback_ok, rollback_message}.
Value summarize_plan_execution(const Value& report, const Value& rollback_outcome = Value());

// The item reports with blocked true.
Value collect_blocked_items(const Value& report);

// The source document of a preflight: the store's current-version cache, one
// parsed document per (path, file version), shared by the preflights of every thread.
ValuePtr load_plan_source_document(FileStore& store, const fs::path& yaml_path);
void clear_plan_source_document_cache(FileStore& store);

}  // namespace tundrel
