#include "app_gui/application/box_layout_bridge.h"

#include <string>

#include "lib/dispatch/gui_bridge.h"

namespace tundrel {

namespace {

BoxLayoutBridge::Operation bridge_operation(const GuiToolBridge& bridge, std::string method) {
  return [&bridge, method = std::move(method)](const fs::path& yaml_path, const Value& params, bool dry_run,
                                               const std::string& execution_mode) {
    Value kwargs = params.is_map() ? params : Value::make_map();
    kwargs.set("dry_run", dry_run);
    if (!execution_mode.empty()) kwargs.set("execution_mode", execution_mode);
    return bridge.call(method, yaml_path, Value(), kwargs);
  };
}

}  // namespace

BoxLayoutBridge box_layout_bridge_for(const GuiToolBridge& bridge) {
  BoxLayoutBridge out;
  out.manage_boxes = bridge_operation(bridge, "manage_boxes");
  out.set_box_tag = bridge_operation(bridge, "set_box_tag");
  out.set_box_layout_indexing = bridge_operation(bridge, "set_box_layout_indexing");
  return out;
}

}  // namespace tundrel
