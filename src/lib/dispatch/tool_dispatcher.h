// The one way a surface calls a tool: a dispatcher on the surface's channel
// (the window, the command line, the agent, the local API). It finds the tool
// in the registry, binds one parameter map the way its channel does, guards
// the dataset path, runs reads inside a per-thread read snapshot and sends
// writes through the write adapter, stamping its channel as the audit source.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/notice.h"
#include "lib/base/value.h"
#include "lib/dispatch/registry.h"

namespace tundrel {

namespace fs = std::filesystem;

class FileStore;

enum class ToolChannel {
  app_gui,    // the window: the registry's GUI bridge methods, their defaults and fixed arguments
  cli,        // tundrel-cli: every Tool API function, with its own parameters
  agent,      // the agent runner: its tools, writes executed by default
  local_api,  // the loopback API: reads only
};

// The audit source of a channel: "app_gui", "cli", "agent.react", "local_api".
std::string_view channel_source(ToolChannel channel);

// Whether a channel offers a tool.
bool channel_offers(ToolChannel channel, const ToolDescriptor& tool);

// A call bound for its channel and checked, not yet run.
struct PreparedCall {
  const ToolDescriptor* tool = nullptr;
  fs::path yaml_path;  // the guarded dataset path
  Value params;        // the tool's own parameters
  // Taken out of the parameters of a write tool.
  bool dry_run = false;
  std::string execution_mode;  // "" undecided
  std::optional<std::string> request_backup_path;
  // When set, the response the call gives without running: the dataset path
  // is not an existing managed dataset, or the arguments cannot be adapted.
  std::optional<Value> refusal;
};

class ToolDispatcher {
 public:
  // Every call goes to the session's store, which outlives the dispatcher.
  ToolDispatcher(FileStore& store, ToolChannel channel, std::optional<std::string> session_id = std::nullopt);

  FileStore& store() const noexcept { return *store_; }
  ToolChannel channel() const noexcept { return channel_; }
  std::string_view source() const noexcept { return channel_source(channel_); }
  bool offers(std::string_view tool) const;

  // Calls a tool with its parameters in one map (null: none). A write tool
  // also takes dry_run, execution_mode and request_backup_path from the map.
  // Faults of the calling code are thrown as std::invalid_argument: a tool
  // this channel does not offer, parameters that are not a mapping and, on
  // the window's channel, a required bridge parameter left out
  // ("<tool>() missing 1 required argument: 'x'"). Everything else is a Tool
  // API response: path guard refusals (inventory_path_not_allowed), request
  // backups that cannot be made (backup_create_failed, path.*), the tool's own.
  Value call_tool(std::string_view tool, const fs::path& yaml_path, const Value& params = Value()) const;

  // The two halves of call_tool, for a caller that looks at the bound call
  // before it runs (the command line's output guard, its preflight copy).
  PreparedCall prepare(std::string_view tool, const fs::path& yaml_path, const Value& params) const;
  Value run(const PreparedCall& call) const;

  // build_actor_context with its own session id.
  Value actor_context() const;
  const std::string& session_id() const noexcept { return session_id_; }
  // The read snapshot this dispatcher opens: "gui-read-" (the window's) or
  // "<source>-read-", then an identity of the object.
  const std::string& read_snapshot_name() const noexcept { return snapshot_name_; }

  // Plan store state passed to box renumbering (refused while items are staged).
  void set_staged_plan_items_probe(std::function<std::size_t(const fs::path&)> probe);

  // Asked before every write that is not a dry run or a preflight; a response
  // it gives is returned instead of writing (the window's migration lock).
  using WriteRefusal = std::function<std::optional<Value>(std::string_view tool)>;
  void set_write_refusal(WriteRefusal refusal) { write_refusal_ = std::move(refusal); }

  // Where the notices of its calls go (none: standard error); the plan
  // executor's writes use it too, from the worker thread.
  void set_notice_sink(NoticeSink sink) { notices_ = std::move(sink); }
  const NoticeSink& notice_sink() const noexcept { return notices_; }

 private:
  FileStore* store_;
  ToolChannel channel_;
  std::string session_id_;
  std::string snapshot_name_;
  std::function<std::size_t(const fs::path&)> staged_probe_;
  NoticeSink notices_;
  WriteRefusal write_refusal_;
};

}  // namespace tundrel
