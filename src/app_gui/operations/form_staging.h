// Staging plan items from the operations panel, all or nothing, in two steps:
// the gate (slow on big files, so it may run off the GUI thread on a snapshot
// of the plan) and applying its answer to the store with the notice that
// tells what happened. No widgets here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

class GuiToolBridge;
class PlanStore;

struct StageRequest {
  Value incoming;                 // the items to stage (a list)
  Value existing;                 // the plan the gate checks them against
  bool rollback_replaces = false; // one rollback alone replaces the plan
  std::filesystem::path path;
};

// The request for `incoming` over the store's plan as it is now.
StageRequest make_stage_request(const PlanStore& store, const Value& incoming, const std::filesystem::path& path);

// The gate's answer (validate_stage_request with the executor's preflight).
// Reads only the request, the dataset and the bridge: safe on any thread.
Value run_stage_gate(const StageRequest& request, const GuiToolBridge& bridge);

struct StageNotice {
  std::string code;
  std::string text;
  std::string level;
  int timeout_ms = 2000;
  std::string details;
  Value data;
};

struct StageOutcome {
  // "blocked", "replaced_by_rollback", "accepted", "already_staged" or "nothing".
  std::string status;
  std::size_t added = 0;          // items that entered the store
  std::string feedback;           // the lines for the feedback label (blocked only)
  std::optional<StageNotice> notice;
  Value preflight_report;         // the gate's report, to show by item (null when blocked)

  // {status, added, feedback, code, text, level, data} for listeners.
  Value to_value() const;
};

// Applies the gate's answer to the store: nothing when it blocked, else the
// plan replaced by the rollback or the accepted items added.
StageOutcome apply_stage_gate(PlanStore& store, const StageRequest& request, const Value& gate, const Value& layout);

// The first three messages, one per line, then "... +N" for the rest.
std::string stage_feedback_text(const std::vector<std::string>& messages);

inline constexpr std::size_t STAGE_FEEDBACK_LINES = 3;

}  // namespace tundrel
