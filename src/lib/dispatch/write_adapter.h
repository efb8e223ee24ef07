// The caller's half of every write: the execution mode, the request-level
// backup taken (or checked) before the tool runs, the tool found through the
// registry, the actor context, and the request backup reported as the
// response's backup_path. It never validates or writes the document itself.
//
// The calling channel (`source`) is always given by the layer that calls;
// nothing here defaults to "write directly", and a payload never carries
// source, execution_mode or request_backup_path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/tool_api/tool_context.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// "Failed to create request backup: " + cause. Code "backup_create_failed".
class RequestBackupError : public TundrelError {
 public:
  explicit RequestBackupError(const std::string& cause);
};

// What prepare_write_tool_kwargs decides for a write call.
struct PreparedWrite {
  bool dry_run = false;
  std::string execution_mode;  // "" when undecided (the tool treats it as "direct")
  std::optional<std::string> request_backup_path;  // absolute, under the dataset's backups/
  bool auto_backup_off = false;                    // true when a request backup exists
  // The prepared values applied over a context (dry_run, execution_mode,
  // request_backup_path, auto_backup false when a request backup exists).
  void apply_to(ToolCallContext& ctx) const;
};

// Throws RequestBackupError (file-system error or no backup made) or the
// PathPolicyError of a caller's path outside backups/, unchanged.
PreparedWrite prepare_write_tool_kwargs(FileStore& store, const fs::path& yaml_path, bool dry_run = false,
                                        std::string_view execution_mode = {},
                                        const std::optional<std::string>& request_backup_path = std::nullopt,
                                        std::string_view backup_event_source = {}, bool default_execute = false);

// The response, or for a successful mapping response a copy whose backup_path
// is the given path.
Value attach_request_backup(Value response, const std::optional<std::string>& request_backup_path);

// Internal positions to the display text write tools accept. Throw
// std::invalid_argument with "<field> is required" / "<field> is invalid: <value>".
std::string to_tool_position(const Value& value, const Value& layout, std::string_view field_name = "position");
Value to_tool_positions(const Value& values, const Value& layout, std::string_view field_name = "positions");

// How one write call is made: the session's store, the channel and the
// common write parameters.
struct WriteInvocation {
  explicit WriteInvocation(FileStore& store) noexcept : store_(&store) {}
  FileStore& store() const noexcept { return *store_; }

  std::string source;            // required: the calling channel ("app_gui", "cli", ...)
  Value actor_context;           // null: a fresh build_actor_context()
  bool dry_run = false;
  std::string execution_mode;    // "" undecided
  std::optional<std::string> request_backup_path;
  std::string backup_event_source;  // "" means: the source
  bool default_execute = false;
  std::optional<bool> auto_backup;  // overrides the payload's auto_backup when set
  // Plan store state for box renumbering (see StagedPlanItemsProbe).
  std::function<std::size_t(const fs::path&)> staged_plan_items;
  NoticeSink notices;  // passed on as ToolCallContext::notices

 private:
  FileStore* store_;
};

// Runs one registry write tool. Throws std::invalid_argument for
// "Unknown write tool: <name>", "Tool is not write-capable: <name>",
// "Failed to resolve <function>", an empty source; RequestBackupError /
// PathPolicyError from preparation. The payload is the tool's own
// parameters; an `auto_backup` key in it is taken into the context.
Value invoke_write_tool(std::string_view tool_name, const fs::path& yaml_path, const Value& payload,
                        const WriteInvocation& invocation);

// The execute-shaped preflight form: dry_run false, mode "execute",
// auto_backup false, no request backup, source "plan_executor.preflight" by default.
Value call_preflight_tool(FileStore& store, std::string_view tool_name, const fs::path& yaml_path, const Value& payload,
                          const Value& actor_context = Value(),
                          std::string_view source = "plan_executor.preflight");

// The batch tools with one request backup prepared as for a real write.
// `entries` is the list of entry payloads.
Value batch_add_entries(const fs::path& yaml_path, const Value& entries, const WriteInvocation& invocation);
Value batch_edit_entries(const fs::path& yaml_path, const Value& entries, const WriteInvocation& invocation);

// One function per write tool: the tool's own parameters as the payload,
// run through invoke_write_tool. (A namespace of their own: `move` and
// friends must not shadow the standard names inside tundrel.)
namespace write_calls {
// stored_at and frozen_at are passed only when given.
Value add_entry(const fs::path& yaml_path, const Value& box, const Value& positions, const Value& fields,
                const WriteInvocation& invocation, const std::optional<std::string>& stored_at = std::nullopt,
                const std::optional<std::string>& frozen_at = std::nullopt);
Value edit_entry(const fs::path& yaml_path, const Value& record_id, const Value& fields,
                 const WriteInvocation& invocation);
Value takeout(const fs::path& yaml_path, const Value& entries, const Value& date_str,
              const WriteInvocation& invocation);
Value move(const fs::path& yaml_path, const Value& entries, const Value& date_str, const WriteInvocation& invocation);
Value rollback(const fs::path& yaml_path, const Value& backup_path, const Value& source_event,
               const WriteInvocation& invocation);
Value manage_boxes(const fs::path& yaml_path, const Value& operation, const WriteInvocation& invocation,
                   const Value& count = Value(1), const Value& box = Value(), const Value& renumber_mode = Value());
Value set_box_tag(const fs::path& yaml_path, const Value& box, const Value& tag, const WriteInvocation& invocation);
Value set_box_layout_indexing(const fs::path& yaml_path, const Value& indexing, const WriteInvocation& invocation);
}  // namespace write_calls

}  // namespace tundrel
