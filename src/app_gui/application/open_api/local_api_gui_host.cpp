/*
 * Runs one stage request from start to finish: the guard may refuse it, otherwise the gate judges
 * the items and the store takes what passed. The outcome then carries either a refusal or a gate
 * answer, with the store's count read last.
 */
#include "app_gui/application/open_api/local_api_gui_host.h"

#include "app_gui/application/gui_write_guard.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_gate.h"
#include "lib/plan/plan_staging.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

LocalApiStageOutcome stage_local_api_items(PlanStore& store, const GuiToolBridge& bridge, const GuiWriteGuard* guard,
                                           const Value& items, std::string_view mode,
                                           const std::filesystem::path& yaml_path) {
  LocalApiStageOutcome out;
  if (guard) {
    if (std::optional<Value> refused = guard->refusal("stage_plan")) {
      out.refusal = std::move(*refused);
      out.total_count = store.count();
      return out;
    }
  }
  if (mode == "replace") {
    out.gate = validate_stage_request(Value::make_list(), items, yaml_path, &bridge, true, executor_preflight());
    // A request that fails or is blocked skips the store, so the old plan survives a bad
    // replacement.
    if (truthy(out.gate.get("ok")) && !truthy(out.gate.get("blocked"))) {
      const Value& accepted = out.gate.get("accepted_items");
      store.replace_all(accepted.is_list() ? accepted : Value::make_list());
    }
  } else {
    out.gate = stage_plan_items(store, items, yaml_path, bridge).gate;
  }
  out.total_count = store.count();
  return out;
}

}  // namespace tundrel
