// Staging plan items into the shared plan store through the plan gate, all or
// nothing: the gate checks each item's shape and preflights the whole future
// plan (what is staged plus what comes) on an in-memory copy of the dataset;
// only when nothing is blocked do the accepted items enter the store. Every
// surface that stages (the window, the agent, the local API) comes here.
#pragma once

#include <cstddef>
#include <filesystem>

#include "lib/base/value.h"
#include "lib/plan/plan_gate.h"

namespace tundrel {

class GuiToolBridge;
class PlanStore;

struct StageResult {
  Value gate;             // validate_stage_request's answer
  std::size_t added = 0;  // items that entered the store
  bool staged() const;    // the gate let everything through
};

// The preflight the gate runs: the plan executor's, on the bridge's store.
PlanPreflightFn executor_preflight();

StageResult stage_plan_items(PlanStore& store, const Value& incoming, const std::filesystem::path& yaml_path,
                             const GuiToolBridge& bridge);

}  // namespace tundrel
