// What every Tool API call carries besides its own parameters.
//
// Tool calls have the shape
//   Value tool_xxx(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// where `request` is a map of the tool's own parameters. The calling channel,
// execution mode and request backup are fixed by the layer that makes the call
// (GUI bridge, agent runner, local API, plan executor, command line) and are
// never read from the request's own arguments: a caller must not be able to
// talk its way into execute mode by putting a key in its payload.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <utility>

#include "lib/base/notice.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// Execution modes and calling channels.
inline constexpr std::string_view EXECUTION_MODE_DIRECT = "direct";
inline constexpr std::string_view EXECUTION_MODE_PREFLIGHT = "preflight";
inline constexpr std::string_view EXECUTION_MODE_EXECUTE = "execute";
inline constexpr std::string_view EXECUTION_MODES[] = {EXECUTION_MODE_DIRECT, EXECUTION_MODE_PREFLIGHT,
                                                       EXECUTION_MODE_EXECUTE};

inline constexpr std::string_view SOURCE_TOOL_API = "tool_api";
inline constexpr std::string_view SOURCE_APP_GUI = "app_gui";
inline constexpr std::string_view SOURCE_PLAN_EXECUTOR_PREFLIGHT = "plan_executor.preflight";
inline constexpr std::string_view SOURCE_PLAN_EXECUTOR_EXECUTE = "plan_executor.execute";
inline constexpr std::string_view SOURCE_AGENT_REACT = "agent.react";
inline constexpr std::string_view DEFAULT_REQUEST_BACKUP_EVENT_SOURCE = "write_gate";

class FileStore;

// Made only with the store of the calling session: a tool never finds a store
// any other way. The store outlives the call.
struct ToolCallContext {
  explicit ToolCallContext(FileStore& store) noexcept : store_(&store) {}
  FileStore& store() const noexcept { return *store_; }

  std::string source = "tool_api";  // the calling channel
  std::string execution_mode;       // "" means "direct"
  std::optional<std::string> request_backup_path;
  Value actor_context;  // {session_id, trace_id}; null: the process session id and a fresh trace id
  bool dry_run = false;
  bool auto_backup = true;
  // How many plan items are staged for a dataset (the plan store's state);
  // box renumbering is refused while any are. Empty: nothing is staged.
  std::function<std::size_t(const fs::path&)> staged_plan_items;
  // Told of what the file store has to say on the way (backups taken,
  // capacity warnings); none: standard error.
  NoticeSink notices;

 private:
  FileStore* store_;
};

// One write call as the gate, the audit meta and the failure path see it.
// Tools fill it in once and update tool_input/before_data as they go.
struct WriteCall {
  explicit WriteCall(const ToolCallContext& context) : ctx(context) {}

  fs::path yaml_path;
  std::string action;     // the audit action ("add_entry", "takeout", ...)
  std::string tool_name;  // "tool_add_entry", ...
  ToolCallContext ctx;
  Value tool_input;                    // the request as the tool saw it, for the audit event
  const Value* before_data = nullptr;  // the document as loaded, once there is one
};

// A write call of `action` by the tool `tool_name` in the caller's context.
inline WriteCall make_write_call(const fs::path& yaml_path, std::string action, std::string tool_name,
                                 const ToolCallContext& ctx, Value tool_input = Value()) {
  WriteCall call(ctx);
  call.yaml_path = yaml_path;
  call.action = std::move(action);
  call.tool_name = std::move(tool_name);
  call.tool_input = std::move(tool_input);
  return call;
}

}  // namespace tundrel
