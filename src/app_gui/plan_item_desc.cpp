/*
 * Renders a plan item as one line in the current language by handing build_plan_item_desc a
 * translated action label and a function that looks up templates. Both lookups try a small fixed
 * table first and then fall back: an unknown action to its own capitalised name, an unlisted
 * template to a key put together at run time.
 */
#include "app_gui/plan_item_desc.h"

#include <array>
#include <utility>

#include "app_gui/i18n.h"
#include "lib/plan/plan_items.h"
#include "lib/base/text_utils.h"

namespace tundrel {

namespace {

struct LabelKey {
  std::string_view action;
  const char* key;
  const char* english;
};

constexpr std::array<LabelKey, 5> ACTION_LABELS{{
    {"takeout", tr_key("overview.takeout"), "Takeout"},
    {"move", tr_key("operations.move"), "Move"},
    {"add", tr_key("operations.add"), "Add"},
    {"edit", tr_key("operations.edit"), "Edit"},
    {"rollback", tr_key("operations.rollback"), "Rollback"},
}};

// The description templates by the key build_plan_item_desc asks for.
constexpr std::array<std::pair<std::string_view, const char*>, 7> TEMPLATE_KEYS{{
    {"itemDesc.rollbackWithPath", tr_key("agentToolRunner.itemDesc.rollbackWithPath")},
    {"itemDesc.rollbackLatest", tr_key("agentToolRunner.itemDesc.rollbackLatest")},
    {"itemDesc.add", tr_key("agentToolRunner.itemDesc.add")},
    {"itemDesc.default", tr_key("agentToolRunner.itemDesc.default")},
    {"itemDesc.defaultNoLabel", tr_key("agentToolRunner.itemDesc.defaultNoLabel")},
    {"itemDesc.moveTargetWithBox", tr_key("agentToolRunner.itemDesc.moveTargetWithBox")},
    {"itemDesc.moveTarget", tr_key("agentToolRunner.itemDesc.moveTarget")},
}};

std::string template_text(std::string_view key, std::string_view english, const Value& args) {
  for (const auto& [k, full] : TEMPLATE_KEYS)
    if (k == key) return fill_plan_template(tr(full, english), args);
  // The prefix is the one the table's keys carry, so an unlisted "itemDesc.other" is looked up as
  // "agentToolRunner.itemDesc.other".
  return fill_plan_template(tr("agentToolRunner." + std::string(key), english), args);
}

}  // namespace

std::string localized_plan_action_label(std::string_view action) {
  // Case and outer spaces do not matter: " Move " finds the label of "move". The fallback below
  // gets the trimmed text in its original case.
  std::string lowered = ascii_lower(trim_text(action));
  for (const LabelKey& l : ACTION_LABELS)
    if (l.action == lowered) return tr(l.key, l.english);
  return capitalized_action(trim_text(action));
}

std::string build_localized_plan_item_desc(const Value& item, const Value& layout) {
  const Value& action = item.get("action");
  // An action that is not a string becomes an empty view, which matches no entry in the table.
  std::string label = localized_plan_action_label(action.is_string() ? action.as_string() : std::string_view());
  return build_plan_item_desc(item, layout, label, template_text);
}

}  // namespace tundrel
