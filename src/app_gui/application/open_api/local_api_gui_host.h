// What the local API asks of the window. The controller calls every method
// on the GUI thread (through the MainThreadDispatcher), so an implementation
// may touch widgets; none of them writes the inventory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

class GuiToolBridge;
class GuiWriteGuard;
class PlanStore;

enum class LocalApiHandoff { focus, switch_dataset, prefill_takeout, prefill_add, prefill_ai_prompt, stage_plan };

// What became of a stage request.
struct LocalApiStageOutcome {
  // Refused before the gate (migration mode): the Tool API response of the refusal.
  Value refusal;
  // validate_stage_request's answer (null when refused).
  Value gate;
  // Items in the plan store afterwards.
  std::size_t total_count = 0;
  bool refused() const { return !refusal.is_null(); }
};

class LocalApiGuiHost {
 public:
  virtual ~LocalApiGuiHost() = default;

  // Whether the window offers a hand-off now (the AI panel may be absent).
  virtual bool offers(LocalApiHandoff handoff) const = 0;

  // True when stage_plan_items may run on the request's own thread (the plan
  // store, the gate and the guard are thread-safe): then a big dataset's
  // preflight never holds the GUI thread. Otherwise it runs on the GUI thread.
  virtual bool stages_on_any_thread() const { return false; }

  // The dataset the window has open ("" when none).
  virtual std::string current_dataset_path() const = 0;

  // Switches through the dataset session with this reason; gives the path
  // actually opened. A failure is thrown.
  virtual std::string switch_dataset(const std::string& yaml_path, std::string_view reason) = 0;
  // Restores, raises and activates the window; true when it did.
  virtual bool focus_window() = 0;
  // The operations panel's takeout form ({record_id, box, position} as given).
  virtual void prefill_takeout(const Value& prefill) = 0;
  // The operations panel's add form ({box, position, positions}).
  virtual void prefill_add(const Value& prefill) = 0;
  // The AI panel's input, not run, the plan left as it is; with focus the
  // panel focuses its prompt box.
  virtual void prefill_ai_prompt(const std::string& prompt, bool focus) = 0;

  // Stages items (their source already "api") for the dataset at yaml_path:
  // mode "merge" adds to the plan, "replace" makes them the whole plan. The
  // window does it with stage_local_api_items below.
  virtual LocalApiStageOutcome stage_plan_items(const Value& items, std::string_view mode,
                                                const std::filesystem::path& yaml_path) = 0;
};

// Staging as the window does it: refused while migration mode is on (when a
// guard is given); otherwise the plan gate with a preflight of the whole
// future plan, then, when nothing is blocked, the store becomes the accepted
// items ("replace") or gets them added ("merge"). All or nothing.
LocalApiStageOutcome stage_local_api_items(PlanStore& store, const GuiToolBridge& bridge, const GuiWriteGuard* guard,
                                           const Value& items, std::string_view mode,
                                           const std::filesystem::path& yaml_path);

}  // namespace tundrel
