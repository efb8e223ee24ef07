#include "lib/dispatch/gui_bridge.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/paths/inventory_paths.h"
#include "lib/dispatch/registry.h"
#include "lib/dispatch/write_adapter.h"
#include "lib/tool_api/write_gate.h"

namespace tundrel {

namespace {

std::string next_bridge_identity() {
  static std::atomic<unsigned long long> counter{0};
  return std::to_string(++counter);
}

const GuiBridgeSpec* find_bridge_method(std::string_view method) {
  for (const ToolDescriptor* d : iter_gui_bridge_descriptors())
    if (d->gui_bridge->method_name == method) return &*d->gui_bridge;
  return nullptr;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out;
}

// Positional arguments in order, then keywords, then copies of the defaults.
Value bind_arguments(const GuiBridgeSpec& method_def, const Value& args, const Value& kwargs) {
  const std::string& m = method_def.method_name;
  if (!args.is_null() && !args.is_list()) throw std::invalid_argument(m + "() positional arguments must be a list");
  if (!kwargs.is_null() && !kwargs.is_map()) throw std::invalid_argument(m + "() keyword arguments must be a mapping");

  Value bound = Value::make_map();
  if (args.is_list()) {
    const List& items = args.as_list();
    if (items.size() > method_def.positional_payload_args.size())
      throw std::invalid_argument(m + "() received too many positional arguments");
    for (std::size_t i = 0; i < items.size(); ++i) bound.set(method_def.positional_payload_args[i], items[i]);
  }
  if (kwargs.is_map())
    for (const auto& e : kwargs.as_map()) {
      if (bound.contains(e.key()))
        throw std::invalid_argument(m + "() got multiple values for argument '" + std::string(e.key()) + "'");
      bound.set(e.key(), e.value);
    }
  if (method_def.defaults.is_map())
    for (const auto& e : method_def.defaults.as_map())
      if (!bound.contains(e.key())) bound.set(e.key(), e.value);

  std::vector<std::string> missing;
  for (const auto& name : method_def.required_args())
    if (!bound.contains(name)) missing.push_back(name);
  if (missing.size() == 1) throw std::invalid_argument(m + "() missing 1 required argument: '" + missing[0] + "'");
  if (missing.size() > 1)
    throw std::invalid_argument(m + "() missing " + std::to_string(missing.size()) +
                                " required arguments: " + quoted_list(missing));
  return bound;
}

std::optional<std::string> optional_text(const Value& v) {
  if (v.is_null()) return std::nullopt;
  std::string s = v.is_string() ? std::string(v.as_string()) : v.text();
  if (s.empty()) return std::nullopt;
  return s;
}

// Clears the snapshot this call opened, even when the tool throws.
struct SnapshotClear {
  std::string id;
  ~SnapshotClear() { clear_read_snapshot(id); }
};

}  // namespace

GuiToolBridge::GuiToolBridge(std::optional<std::string> session_id)
    : session_id_(session_id.value_or("")), snapshot_name_("gui-read-" + next_bridge_identity()) {}

bool GuiToolBridge::has_method(std::string_view method) const { return find_bridge_method(method) != nullptr; }

Value GuiToolBridge::actor_context() const {
  return build_actor_context(session_id_.empty() ? Value() : Value(session_id_));
}

void GuiToolBridge::set_staged_plan_items_probe(std::function<std::size_t(const fs::path&)> probe) {
  staged_probe_ = std::move(probe);
}

Value GuiToolBridge::call(std::string_view method, const fs::path& yaml_path, const Value& args,
                          const Value& kwargs) const {
  const GuiBridgeSpec* method_def = find_bridge_method(method);
  if (!method_def) throw std::invalid_argument("GuiToolBridge has no method " + std::string(method) + "()");
  Value bound = bind_arguments(*method_def, args, kwargs);

  fs::path guarded;
  try {
    guarded = assert_allowed_inventory_yaml_path(yaml_path, /*must_exist=*/true);
  } catch (const std::exception& e) {
    return vmap({{"ok", false}, {"error_code", "inventory_path_not_allowed"}, {"message", e.what()}});
  }

  if (method_def->fixed_kwargs.is_map())
    for (const auto& e : method_def->fixed_kwargs.as_map()) bound.set(e.key(), e.value);

  if (method_def->strategy == "read") {
    const ToolApiFn& fn = resolve_tool_api_callable(method_def->tool_api_attr);
    ToolCallContext ctx;
    ctx.source = std::string(SOURCE_APP_GUI);
    ctx.actor_context = actor_context();
    ctx.notices = notices_;
    if (!current_read_snapshot_id().empty()) return fn(guarded, bound, ctx);
    ReadSnapshotScope scope(snapshot_name_);
    SnapshotClear clear{snapshot_name_};
    return fn(guarded, bound, ctx);
  }

  WriteInvocation inv;
  inv.source = std::string(SOURCE_APP_GUI);
  inv.backup_event_source = std::string(SOURCE_APP_GUI);
  inv.actor_context = actor_context();
  inv.staged_plan_items = staged_probe_;
  inv.notices = notices_;
  if (const Value* v = bound.find("dry_run")) {
    inv.dry_run = truthy(*v);
    bound.erase("dry_run");
  }
  if (const Value* v = bound.find("execution_mode")) {
    inv.execution_mode = optional_text(*v).value_or("");
    bound.erase("execution_mode");
  }
  if (const Value* v = bound.find("request_backup_path")) {
    inv.request_backup_path = optional_text(*v);
    bound.erase("request_backup_path");
  }
  try {
    return invoke_write_tool(method_def->method_name, guarded, bound, inv);
  } catch (const PathPolicyError& e) {
    Value out = vmap({{"ok", false}, {"error_code", e.code()}, {"message", e.what()}});
    if (!e.resolved_path().empty()) out.set("resolved_path", e.resolved_path());
    return out;
  } catch (const RequestBackupError& e) {
    return vmap({{"ok", false}, {"error_code", "backup_create_failed"}, {"message", e.what()}});
  }
}

Value execute_bridge_write(const BridgeWriteFn& write_fn, const fs::path& yaml_path,
                           const std::optional<std::string>& request_backup_path, std::string_view execution_mode,
                           const Value& payload) {
  Value kwargs = payload.is_map() ? payload : Value::make_map();
  kwargs.set("execution_mode", execution_mode.empty() ? std::string(EXECUTION_MODE_EXECUTE) : std::string(execution_mode));
  const bool has_backup = request_backup_path && !request_backup_path->empty();
  if (has_backup) kwargs.set("request_backup_path", *request_backup_path);
  Value response = write_fn(yaml_path, kwargs);
  return attach_request_backup(std::move(response), has_backup ? request_backup_path : std::nullopt);
}

Value execute_bridge_rollback(const GuiToolBridge* bridge, const fs::path& yaml_path, const Value& backup_path,
                              const std::optional<std::string>& request_backup_path, std::string_view execution_mode,
                              const Value& source_event) {
  if (!bridge || !bridge->has_method("rollback"))
    return vmap({{"ok", false}, {"error_code", "bridge_no_rollback"}, {"message", "Bridge does not provide rollback()."}});
  Value payload = vmap({{"backup_path", backup_path}});
  if (source_event.is_map() && source_event.size() > 0) payload.set("source_event", source_event);
  BridgeWriteFn fn = [bridge](const fs::path& p, const Value& kwargs) {
    return bridge->call("rollback", p, Value(), kwargs);
  };
  return execute_bridge_write(fn, yaml_path, request_backup_path, execution_mode, payload);
}

}  // namespace tundrel
