/*
 * Runs incoming items through the plan gate against what the store already holds and adds the
 * accepted ones only when the gate reports ok and nothing blocked, handing back the gate's answer
 * either way.
 */
#include "lib/plan/plan_staging.h"

#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_executor.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

bool StageResult::staged() const { return truthy(gate.get("ok")) && !truthy(gate.get("blocked")); }

// The bridge is dereferenced, so it must not be null; stage_plan_items passes the address of its
// reference.
PlanPreflightFn executor_preflight() {
  return [](const fs::path& yaml_path, const Value& items, const GuiToolBridge* bridge) {
    return preflight_plan(bridge->store(), yaml_path, items, bridge);
  };
}

StageResult stage_plan_items(PlanStore& store, const Value& incoming, const std::filesystem::path& yaml_path,
                             const GuiToolBridge& bridge) {
  StageResult out;
  out.gate = validate_stage_request(store.list_items(), incoming, yaml_path, &bridge, true, executor_preflight());
  if (!out.staged()) return out;
  const Value& accepted = out.gate.get("accepted_items");
  if (accepted.is_list() && accepted.size() > 0) out.added = store.add(accepted);
  return out;
}

}  // namespace tundrel
