// Restoring a dataset from one of its backups.
//
// request: {backup_path, source_event}. backup_path is taken relative to the
// dataset's `backups` directory, or absolute; source_event is the audit event
// the rollback undoes (optional). The calling channel, mode, request backup
// and dry run come from the context.
//
// Whatever the channel, preflight included, only a backup inside the
// dataset's own `backups` directory is restored: a rollback must never pull
// an arbitrary file over a dataset.
#pragma once

#include <filesystem>

#include "lib/tool_api/tool_context.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

Value tool_rollback(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);

// The entries of an audit event whose values are neither null nor empty.
Value reduce_source_event(const Value& event);

}  // namespace tundrel
