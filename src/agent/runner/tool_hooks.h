// Where a tool call can be looked at before and after it runs. The file and
// shell tools register their hooks here; the runner only calls them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

struct ToolHookContext {
  std::string tool_name;
  std::filesystem::path inventory_path;
  std::filesystem::path data_root;
  std::filesystem::path migrate_root;
  std::string trace_id;
};

struct BeforeHookOutcome {
  bool blocked = false;
  std::string message;                 // why, when blocked
  Value result = Value::make_map();    // merged into the blocked result
  Value payload_patch = Value::make_map();  // merged into the arguments otherwise
};

using BeforeHook = std::function<BeforeHookOutcome(const ToolHookContext&, const Value& arguments)>;
// Returns a mapping merged into the result (null: nothing to add).
using AfterHook = std::function<Value(const ToolHookContext&, const Value& arguments, const Value& result)>;

class ToolHookManager {
 public:
  void add_before(const std::string& tool, BeforeHook hook) { before_[tool].push_back(std::move(hook)); }
  void add_after(const std::string& tool, AfterHook hook) { after_[tool].push_back(std::move(hook)); }

  // The first blocking outcome, or the patches of all of them together.
  BeforeHookOutcome run_before(const ToolHookContext& ctx, const Value& arguments) const;
  // The result with every after-hook's mapping merged in.
  Value run_after(const ToolHookContext& ctx, const Value& arguments, Value result) const;

 private:
  std::map<std::string, std::vector<BeforeHook>> before_;
  std::map<std::string, std::vector<AfterHook>> after_;
};

}  // namespace tundrel
