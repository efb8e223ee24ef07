/*
 * Passes local API requests on to callbacks held by the host, converting paths and strings where
 * the two sides differ. Most forwarding methods call their callback without testing it, so
 * offers() has to be asked first.
 */
#include "app_gui/ui/local_api_host.h"

namespace tundrel {

// A handoff is offered exactly when its callback is set.
bool WindowLocalApiHost::offers(LocalApiHandoff handoff) const {
  switch (handoff) {
    case LocalApiHandoff::focus: return bool(callbacks_.focus_window);
    case LocalApiHandoff::switch_dataset: return bool(callbacks_.switch_dataset);
    case LocalApiHandoff::prefill_takeout: return bool(callbacks_.prefill_takeout);
    case LocalApiHandoff::prefill_add: return bool(callbacks_.prefill_add);
    case LocalApiHandoff::prefill_ai_prompt: return bool(callbacks_.prefill_ai_prompt);
    case LocalApiHandoff::stage_plan: return bool(callbacks_.stage_plan_items);
  }
  // Reached only by a value outside the cases above.
  return false;
}

std::string WindowLocalApiHost::current_dataset_path() const {
  // Without a callback the path is empty.
  return callbacks_.current_yaml_path ? callbacks_.current_yaml_path().string() : std::string();
}

std::string WindowLocalApiHost::switch_dataset(const std::string& yaml_path, std::string_view reason) {
  return callbacks_.switch_dataset(yaml_path, std::string(reason)).string();
}

bool WindowLocalApiHost::focus_window() { return callbacks_.focus_window(); }

void WindowLocalApiHost::prefill_takeout(const Value& prefill) { callbacks_.prefill_takeout(prefill); }

void WindowLocalApiHost::prefill_add(const Value& prefill) { callbacks_.prefill_add(prefill); }

void WindowLocalApiHost::prefill_ai_prompt(const std::string& prompt, bool focus) {
  // Tests the callback itself, so the prompt is dropped quietly when none is set.
  if (callbacks_.prefill_ai_prompt) callbacks_.prefill_ai_prompt(prompt, focus);
}

LocalApiStageOutcome WindowLocalApiHost::stage_plan_items(const Value& items, std::string_view mode,
                                                          const std::filesystem::path& yaml_path) {
  return callbacks_.stage_plan_items(items, mode, yaml_path);
}

}  // namespace tundrel
