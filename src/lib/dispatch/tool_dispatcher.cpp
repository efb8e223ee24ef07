/*
 * Turns a tool name, a dataset path and one parameter map into a Tool API response on behalf of
 * one channel. prepare settles what can be known before running: the tool, its bound parameters
 * and the guarded path. run then executes a read inside a read snapshot or hands a write to
 * invoke_write_tool. An unusable path or argument travels as a refusal inside the prepared call,
 * so run can answer it without touching the tool. The probe, the write refusal and the notice sink
 * are read during run, so they have to be set before it.
 */
#include "lib/dispatch/tool_dispatcher.h"

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lib/base/errors.h"
#include "lib/dispatch/write_adapter.h"
#include "lib/paths/inventory_paths.h"
#include "lib/store/file_store.h"
#include "lib/tool_api/write_gate.h"

namespace tundrel {

namespace {

// The counter is shared by the whole process and atomic, so dispatchers made on different threads
// still get distinct numbers, starting at 1.
std::string next_dispatcher_identity() {
  static std::atomic<unsigned long long> counter{0};
  return std::to_string(++counter);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out;
}

// The window's bridge methods fill what the caller left out from their
// defaults (copies) and refuse a call without a required parameter.
void bind_bridge_defaults(const GuiBridgeSpec& binding, Value& params) {
  // Defaults go in before the missing check; a key the caller already passed keeps its value.
  if (binding.defaults.is_map())
    for (const auto& e : binding.defaults.as_map())
      if (!params.contains(e.key())) params.set(e.key(), e.value);
  std::vector<std::string> missing;
  for (const auto& name : binding.required_args())
    if (!params.contains(name)) missing.push_back(name);
  const std::string& m = binding.method_name;
  if (missing.size() == 1) throw std::invalid_argument(m + "() missing 1 required argument: '" + missing[0] + "'");
  if (missing.size() > 1)
    throw std::invalid_argument(m + "() missing " + std::to_string(missing.size()) +
                                " required arguments: " + quoted_list(missing));
}

// Null and empty text both mean not given; other values are turned into text. Nothing is trimmed,
// so a single space counts as given.
std::optional<std::string> optional_text(const Value& v) {
  if (v.is_null()) return std::nullopt;
  std::string s = v.is_string() ? std::string(v.as_string()) : v.text();
  if (s.empty()) return std::nullopt;
  return s;
}

// Clears the snapshot this call opened, even when the tool throws.
struct SnapshotClear {
  // run declares this after its snapshot scope, so it is destroyed first and clears the snapshot
  // while the scope is still open.
  FileStore& store;
  std::string id;
  ~SnapshotClear() { store.clear_read_snapshot(id); }
};

}  // namespace

std::string_view channel_source(ToolChannel channel) {
  switch (channel) {
    case ToolChannel::app_gui:
      return SOURCE_APP_GUI;
    case ToolChannel::cli:
      return "cli";
    case ToolChannel::agent:
      return SOURCE_AGENT_REACT;
    case ToolChannel::local_api:
      return "local_api";
  }
  return SOURCE_TOOL_API;
}

bool channel_offers(ToolChannel channel, const ToolDescriptor& d) {
  switch (channel) {
    // The window goes by the bridge alone, which is why prepare and run can dereference gui_bridge
    // on that channel without testing it.
    case ToolChannel::app_gui:
      return d.gui_bridge.has_value();
    case ToolChannel::cli:
      return d.function && !d.is_migration;
    case ToolChannel::agent:
      return d.function && d.agent_enabled;
    case ToolChannel::local_api:
      return d.function && !d.is_migration && !d.write_api_attr;
  }
  return false;
}

// If the first dispatcher of a process is the window's, its snapshot is gui-read-1. The number
// keeps two dispatchers on one channel from sharing, and clearing, each other's snapshot.
ToolDispatcher::ToolDispatcher(FileStore& store, ToolChannel channel, std::optional<std::string> session_id)
    : store_(&store),
      channel_(channel),
      session_id_(session_id.value_or("")),
      snapshot_name_((channel == ToolChannel::app_gui ? std::string("gui") : std::string(channel_source(channel))) +
                     "-read-" + next_dispatcher_identity()) {}

bool ToolDispatcher::offers(std::string_view tool) const {
  const ToolDescriptor* d = get_tool_descriptor(tool);
  return d && channel_offers(channel_, *d);
}

Value ToolDispatcher::actor_context() const {
  return build_actor_context(session_id_.empty() ? Value() : Value(session_id_));
}

void ToolDispatcher::set_staged_plan_items_probe(std::function<std::size_t(const fs::path&)> probe) {
  staged_probe_ = std::move(probe);
}

PreparedCall ToolDispatcher::prepare(std::string_view tool, const fs::path& yaml_path, const Value& params) const {
  const ToolDescriptor* d = get_tool_descriptor(tool);
  if (!d || !channel_offers(channel_, *d))
    throw std::invalid_argument("The " + std::string(source()) + " channel offers no tool " + std::string(tool));
  if (!params.is_null() && !params.is_map())
    throw std::invalid_argument(d->name + "() parameters must be a mapping");

  PreparedCall call;
  call.tool = d;
  call.params = params.is_map() ? params : Value::make_map();
  const bool window = channel_ == ToolChannel::app_gui;
  // Binding comes before the path guard, so a missing window argument throws even when the path
  // would also be refused.
  if (window) bind_bridge_defaults(*d->gui_bridge, call.params);

  try {
    call.yaml_path = store_->assert_managed_path(yaml_path, /*must_exist=*/true);
  } catch (const std::exception& e) {
    call.refusal = vmap({{"ok", false}, {"error_code", "inventory_path_not_allowed"}, {"message", e.what()}});
    return call;
  }

  // Set after the defaults and the caller's own values, so a fixed argument overrides both.
  if (window && d->gui_bridge->fixed_kwargs.is_map())
    for (const auto& e : d->gui_bridge->fixed_kwargs.as_map()) call.params.set(e.key(), e.value);
  if (d->adapt_contract_args)
    if (auto bad = d->adapt_contract_args(call.params)) {
      call.refusal = std::move(*bad);
      return call;
    }

  // invoke_write_tool throws on a payload with execution_mode or request_backup_path, so they move
  // into the call's own fields. Each value is read before its key is erased, because the pointer
  // refers into the map.
  if (d->write_api_attr) {
    if (const Value* v = call.params.find("dry_run")) {
      call.dry_run = truthy(*v);
      call.params.erase("dry_run");
    }
    if (const Value* v = call.params.find("execution_mode")) {
      call.execution_mode = optional_text(*v).value_or("");
      call.params.erase("execution_mode");
    }
    if (const Value* v = call.params.find("request_backup_path")) {
      call.request_backup_path = optional_text(*v);
      call.params.erase("request_backup_path");
    }
  }
  return call;
}

Value ToolDispatcher::run(const PreparedCall& call) const {
  if (call.refusal) return *call.refusal;
  if (!call.tool) throw std::invalid_argument("A prepared call names no tool");
  const ToolDescriptor& d = *call.tool;

  if (!d.write_api_attr) {
    // The window names its read functions through the bridge.
    const ToolApiFn& fn = channel_ == ToolChannel::app_gui ? resolve_tool_api_callable(d.gui_bridge->tool_api_attr)
                                                           : d.function;
    ToolCallContext ctx(*store_);
    ctx.source = std::string(source());
    ctx.actor_context = actor_context();
    ctx.notices = notices_;
    // Inside an open snapshot (a refresh of the window) the call shares its document.
    if (!store_->current_read_snapshot_id().empty()) return fn(call.yaml_path, call.params, ctx);
    // With no snapshot open, the call opens its own and clears it afterwards; a shared one is left
    // to whoever opened it.
    ReadSnapshotScope scope(*store_, snapshot_name_);
    SnapshotClear clear{*store_, snapshot_name_};
    return fn(call.yaml_path, call.params, ctx);
  }

  // With dry_run false and an undecided mode the refusal is asked; dry_run true or mode preflight
  // skips it.
  if (write_refusal_ && !call.dry_run && call.execution_mode != "preflight") {
    if (std::optional<Value> refused = write_refusal_(d.name)) return *refused;
  }

  WriteInvocation inv(*store_);
  inv.source = std::string(source());
  inv.backup_event_source = inv.source;
  inv.actor_context = actor_context();
  inv.staged_plan_items = staged_probe_;
  inv.notices = notices_;
  inv.dry_run = call.dry_run;
  inv.execution_mode = call.execution_mode;
  inv.request_backup_path = call.request_backup_path;
  // The agent's direct writes execute unless asked for a dry run.
  inv.default_execute = channel_ == ToolChannel::agent;
  // Path and backup failures become responses; std::invalid_argument from the adapter, such as for
  // a payload carrying source, still reaches the caller.
  try {
    return invoke_write_tool(d.name, call.yaml_path, call.params, inv);
  } catch (const PathPolicyError& e) {
    Value out = vmap({{"ok", false}, {"error_code", e.code()}, {"message", e.what()}});
    if (!e.resolved_path().empty()) out.set("resolved_path", e.resolved_path());
    return out;
  } catch (const RequestBackupError& e) {
    return vmap({{"ok", false}, {"error_code", "backup_create_failed"}, {"message", e.what()}});
  }
}

Value ToolDispatcher::call_tool(std::string_view tool, const fs::path& yaml_path, const Value& params) const {
  return run(prepare(tool, yaml_path, params));
}

}  // namespace tundrel
