// The plan item line in the current language: the plan table, the operation
// results and the agent's staging messages show items through this.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

// The translated name of a plan action ("takeout" -> "取出"); another action
// shows its name with a capital first letter.
std::string localized_plan_action_label(std::string_view action);

// build_plan_item_desc with the translated action label and templates
// ("agentToolRunner.itemDesc.*", English when a key is missing).
std::string build_localized_plan_item_desc(const Value& item, const Value& layout = Value());

}  // namespace tundrel
