/*
 * Turns a window's call with positional and keyword arguments into one parameter map and hands it
 * to call_tool. The write wrapper adds the execution mode and the request backup to a payload,
 * runs the given function and lets attach_request_backup finish the response. Rollback builds its
 * payload and goes through that same wrapper.
 */
#include "lib/dispatch/gui_bridge.h"

#include <stdexcept>
#include <utility>

#include "lib/dispatch/registry.h"
#include "lib/dispatch/write_adapter.h"

namespace tundrel {

Value GuiToolBridge::call(std::string_view method, const fs::path& yaml_path, const Value& args,
                          const Value& kwargs) const {
  // The lookup goes by tool name; method_name from the spec serves the error texts below.
  const ToolDescriptor* d = get_tool_descriptor(method);
  if (!d || !d->gui_bridge) throw std::invalid_argument("GuiToolBridge has no method " + std::string(method) + "()");
  const GuiBridgeSpec& binding = *d->gui_bridge;
  const std::string& m = binding.method_name;
  if (!args.is_null() && !args.is_list()) throw std::invalid_argument(m + "() positional arguments must be a list");
  if (!kwargs.is_null() && !kwargs.is_map()) throw std::invalid_argument(m + "() keyword arguments must be a mapping");

  // Positional arguments in order, then keywords: one parameter map.
  Value params = Value::make_map();
  if (args.is_list()) {
    const List& items = args.as_list();
    // This bound also keeps the index into positional_payload_args valid in the loop below. With
    // no positional names, as for takeout, even one argument is refused.
    if (items.size() > binding.positional_payload_args.size())
      throw std::invalid_argument(m + "() received too many positional arguments");
    for (std::size_t i = 0; i < items.size(); ++i) params.set(binding.positional_payload_args[i], items[i]);
  }
  if (kwargs.is_map())
    for (const auto& e : kwargs.as_map()) {
      // For list_empty_positions, args [3] with kwargs {box: 4} stops here rather than letting 4
      // replace 3.
      if (params.contains(e.key()))
        throw std::invalid_argument(m + "() got multiple values for argument '" + std::string(e.key()) + "'");
      params.set(e.key(), e.value);
    }
  return call_tool(method, yaml_path, params);
}

Value execute_bridge_write(const BridgeWriteFn& write_fn, const fs::path& yaml_path,
                           const std::optional<std::string>& request_backup_path, std::string_view execution_mode,
                           const Value& payload) {
  // A deep copy, so the caller's payload stays as it was; a payload that is no map counts as
  // empty.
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
  // The raw pointer is enough because the function runs inside this call and is not kept.
  BridgeWriteFn fn = [bridge](const fs::path& p, const Value& kwargs) {
    return bridge->call("rollback", p, Value(), kwargs);
  };
  return execute_bridge_write(fn, yaml_path, request_backup_path, execution_mode, payload);
}

}  // namespace tundrel
