/*
 * Builds the data map that plan-items notices carry and turns its sample back into lines of text.
 * The descriptions are made once, while the map is built, and plan_items_notice_details only joins
 * them.
 */
#include "app_gui/operations/plan_notice.h"

#include "app_gui/plan_item_desc.h"
#include "lib/base/helpers.h"

namespace tundrel {

Value build_plan_items_notice_data(std::string_view count_key, std::int64_t count, const Value& items,
                                   const Value& layout, std::optional<std::int64_t> total_count,
                                   const Value& extra) {
  Value data = Value::make_map();
  data.set(count_key, count);
  Value action_counts = Value::make_map();
  Value sample = Value::make_list();
  if (items.is_list()) {
    for (const Value& item : items.as_list()) {
      const std::string action = lower_trimmed(scalar_text(item.get("action")));
      // Indexing creates the entry on first use, so a null slot means the first item of that
      // action. Two adds and a move end as add 2, move 1.
      Value& slot = action_counts[action];
      slot = Value(slot.is_null() ? std::int64_t{1} : slot.as_int() + 1);
      // The limit holds for the descriptions alone; the counting above goes on over all items.
      if (sample.as_list().size() < PLAN_NOTICE_SAMPLE_LIMIT)
        sample.push_back(Value(build_localized_plan_item_desc(item, layout)));
    }
  }
  data.set("action_counts", std::move(action_counts));
  data.set("sample", std::move(sample));
  if (total_count) data.set("total_count", *total_count);
  // Written last, so a key in extra replaces a value set above under the same key.
  if (extra.is_map())
    for (const auto& entry : extra.as_map()) data.set(entry.key(), entry.value);
  return data;
}

std::string plan_items_notice_details(const Value& data) {
  std::string out;
  const Value& sample = data.get("sample");
  if (!sample.is_list()) return out;
  for (const Value& line : sample.as_list()) {
    if (!out.empty()) out += '\n';
    out += line.text();
  }
  return out;
}

}  // namespace tundrel
