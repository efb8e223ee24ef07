/*
 * Adapts a tool dispatcher to the three callbacks of the box-layout workflow. Each callback
 * differs only in the tool name it captures and merges the run options into the tool's arguments
 * before calling.
 */
#include "app_gui/application/box_layout_bridge.h"

#include <string>

#include "lib/dispatch/tool_dispatcher.h"

namespace tundrel {

namespace {

BoxLayoutBridge::Operation bridge_operation(const ToolDispatcher& dispatcher, std::string tool) {
  return [&dispatcher, tool = std::move(tool)](const fs::path& yaml_path, const Value& params, bool dry_run,
                                               const std::string& execution_mode) {
    Value kwargs = params.is_map() ? params : Value::make_map();
    // Set after the request's parameters, so the caller's dry_run argument decides, not a key
    // inside the request.
    kwargs.set("dry_run", dry_run);
    if (!execution_mode.empty()) kwargs.set("execution_mode", execution_mode);
    return dispatcher.call_tool(tool, yaml_path, kwargs);
  };
}

}  // namespace

BoxLayoutBridge box_layout_bridge_for(const ToolDispatcher& dispatcher) {
  BoxLayoutBridge out;
  out.manage_boxes = bridge_operation(dispatcher, "manage_boxes");
  out.set_box_tag = bridge_operation(dispatcher, "set_box_tag");
  out.set_box_layout_indexing = bridge_operation(dispatcher, "set_box_layout_indexing");
  return out;
}

}  // namespace tundrel
