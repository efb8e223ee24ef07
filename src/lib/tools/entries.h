// The write tools that create records and change their fields: one add, one
// edit, and their batch forms, which apply many adds or edits with one load,
// one validation and one write (all or nothing).
//
// Requests are maps of the tools' own parameters:
//   tool_add_entry:          box, positions, frozen_at or stored_at (stored_at wins), fields
//   tool_edit_entry:         record_id, fields
//   tool_batch_add_entries:  entries (maps of box, positions, stored_at/frozen_at, fields)
//   tool_batch_edit_entries: entries (maps of record_id, fields)
// The calling channel, mode, backups and dry run come from the context. The
// batch tools have no dry run: a dry-run context is refused like an unknown
// keyword, so a caller asking for a dry run never gets a write.
//
// A refused batch names each refused entry in `entry_errors` (see
// tool_response.h), besides entry_results and blocked_items; a candidate that
// fails the final validation gives each line to the entries of its records.
//
// A request key that is not one of the tool's own parameters is a fault of
// the caller, not of the user: the answer is an invalid_tool_input failure
// ("Unexpected keyword arguments: " and the sorted names), given before
// anything runs and never audited.
#pragma once

#include <filesystem>

#include "lib/tool_api/tool_context.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

Value tool_add_entry(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
Value tool_edit_entry(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
Value tool_batch_add_entries(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
Value tool_batch_edit_entries(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);

}  // namespace tundrel
