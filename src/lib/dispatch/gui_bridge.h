// The window's dispatcher: the tool dispatcher on the "app_gui" channel,
// offering one method per tool with a GUI bridge in the registry (the method
// name is the tool name). Its methods also take positional arguments, which
// fill the bridge's positional parameters in order.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"
#include "lib/dispatch/tool_dispatcher.h"

namespace tundrel {

namespace fs = std::filesystem;

class GuiToolBridge : public ToolDispatcher {
 public:
  explicit GuiToolBridge(FileStore& store, std::optional<std::string> session_id = std::nullopt)
      : ToolDispatcher(store, ToolChannel::app_gui, std::move(session_id)) {}

  // Calls the bridge method `method` with the dataset path, positional
  // arguments (a list, may be null) and keyword arguments (a map, may be
  // null). Binding errors ("<method>() missing 1 required argument: 'x'",
  // too many positionals, a keyword given twice, an unknown method) are
  // thrown as std::invalid_argument: they are faults of the calling code.
  // Everything else is a Tool API response.
  Value call(std::string_view method, const fs::path& yaml_path, const Value& args = Value(),
             const Value& kwargs = Value()) const;
  bool has_method(std::string_view method) const { return offers(method); }
};

// A bridge write method bound to a bridge: (dataset path, keyword arguments) -> response.
using BridgeWriteFn = std::function<Value(const fs::path&, const Value& kwargs)>;

// Calls `write_fn` with the payload plus execution_mode ("execute" when
// empty) and request_backup_path (when given); a successful response then
// reports the request backup as its backup_path.
Value execute_bridge_write(const BridgeWriteFn& write_fn, const fs::path& yaml_path,
                           const std::optional<std::string>& request_backup_path, std::string_view execution_mode,
                           const Value& payload);

// The bridge's rollback through execute_bridge_write: backup_path,
// execution_mode ("execute" when empty), the request backup when given and a
// copy of the source event when it is a non-empty mapping. A bridge without a
// rollback method gives {ok false, error_code "bridge_no_rollback",
// message "Bridge does not provide rollback()."}.
Value execute_bridge_rollback(const GuiToolBridge* bridge, const fs::path& yaml_path, const Value& backup_path,
                              const std::optional<std::string>& request_backup_path,
                              std::string_view execution_mode = "execute", const Value& source_event = Value());

}  // namespace tundrel
