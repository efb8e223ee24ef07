// The window's side of the local API: what other programs on this computer
// may ask of the open window (focus, switch the dataset, prefill a form,
// stage plan items for review). It never writes the inventory. It reaches
// the window through callbacks, so it does not depend on the window's class.
#pragma once

#include <functional>

#include "app_gui/application/open_api/local_api_gui_host.h"

namespace tundrel {

struct WindowLocalApiCallbacks {
  std::function<std::filesystem::path()> current_yaml_path;
  // Throws when the switch cannot be made (a plan running, a bad dataset).
  std::function<std::filesystem::path(const std::filesystem::path&, const std::string& reason)> switch_dataset;
  std::function<bool()> focus_window;
  std::function<void(const Value&)> prefill_takeout;
  std::function<void(const Value&)> prefill_add;
  // Empty while the AI panel takes no prompts.
  std::function<void(const std::string& prompt, bool focus)> prefill_ai_prompt;
  std::function<LocalApiStageOutcome(const Value& items, std::string_view mode, const std::filesystem::path& path)>
      stage_plan_items;
};

class WindowLocalApiHost : public LocalApiGuiHost {
 public:
  explicit WindowLocalApiHost(WindowLocalApiCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  bool offers(LocalApiHandoff handoff) const override;
  // The window stages through the thread-safe plan store and gate.
  bool stages_on_any_thread() const override { return bool(callbacks_.stage_plan_items); }
  std::string current_dataset_path() const override;
  std::string switch_dataset(const std::string& yaml_path, std::string_view reason) override;
  bool focus_window() override;
  void prefill_takeout(const Value& prefill) override;
  void prefill_add(const Value& prefill) override;
  void prefill_ai_prompt(const std::string& prompt, bool focus) override;
  LocalApiStageOutcome stage_plan_items(const Value& items, std::string_view mode,
                                        const std::filesystem::path& yaml_path) override;

 private:
  WindowLocalApiCallbacks callbacks_;
};

}  // namespace tundrel
