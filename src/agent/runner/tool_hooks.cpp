/*
 * Runs the hooks registered for a tool name in the order they were added, each seeing the changes
 * of those before it.
 */
#include "agent/runner/tool_hooks.h"

namespace tundrel {

BeforeHookOutcome ToolHookManager::run_before(const ToolHookContext& ctx, const Value& arguments) const {
  BeforeHookOutcome merged;
  auto it = before_.find(ctx.tool_name);
  if (it == before_.end()) return merged;
  Value args = arguments;
  for (const auto& hook : it->second) {
    BeforeHookOutcome one = hook(ctx, args);
    // Patches gathered from earlier hooks are dropped, since only the blocking outcome goes back.
    if (one.blocked) return one;
    if (one.payload_patch.is_map()) {
      for (const auto& e : one.payload_patch.as_map()) {
        merged.payload_patch.set(e.key(), e.value);
        // Patches the local copy for the next hook; for a key set twice, the later hook wins.
        if (args.is_map()) args.set(e.key(), e.value);
      }
    }
  }
  return merged;
}

Value ToolHookManager::run_after(const ToolHookContext& ctx, const Value& arguments, Value result) const {
  auto it = after_.find(ctx.tool_name);
  if (it == after_.end()) return result;
  for (const auto& hook : it->second) {
    Value extra = hook(ctx, arguments, result);
    if (extra.is_map() && result.is_map())
      for (const auto& e : extra.as_map()) result.set(e.key(), e.value);
  }
  return result;
}

}  // namespace tundrel
