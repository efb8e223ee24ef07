/*
 * Reduces each staged add to its box and a sorted, distinct list of positions, then scans the plan
 * in order for the item that fits. Items and requests pass through the same conversion, so the
 * order and repetition of positions do not affect a match. The searches return pointers into the
 * caller's plan, which must stay alive and unchanged while they are used.
 */
#include "app_gui/operations/staged_add_lock.h"

#include <algorithm>

#include "lib/plan/plan_items.h"

namespace tundrel {

namespace {

std::vector<std::int64_t> sorted_distinct(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// A lone value is treated as a list of one, and entries that do not convert drop out: [3, "1", 3]
// gives {1, 3}.
std::vector<std::int64_t> converted(const Value& values) {
  std::vector<std::int64_t> out;
  if (values.is_list()) {
    for (const Value& v : values.as_list())
      if (auto n = to_int(v)) out.push_back(*n);
  } else if (auto n = to_int(values)) {
    out.push_back(*n);
  }
  return sorted_distinct(std::move(out));
}

bool is_add(const Value& item) { return normalize_plan_action(item.get("action")) == "add"; }

// Needs ascending positions, which sorted_distinct provides.
bool holds(const std::vector<std::int64_t>& positions, std::int64_t position) {
  return std::binary_search(positions.begin(), positions.end(), position);
}

}  // namespace

std::vector<std::int64_t> add_item_positions(const Value& item) {
  const Value& listed = item.get("payload").get("positions");
  // A non-empty list decides alone: if nothing in it converts, the result is empty and the item's
  // `position` is not consulted.
  if (listed.is_list() && listed.size() > 0) return converted(listed);
  return converted(item.get("position"));
}

std::optional<AddItemSignature> add_item_signature(const Value& item) {
  if (!item.is_map() || !is_add(item)) return std::nullopt;
  auto box = to_int(item.get("box"));
  if (!box) return std::nullopt;
  std::vector<std::int64_t> positions = add_item_positions(item);
  if (positions.empty()) return std::nullopt;
  return AddItemSignature{*box, std::move(positions)};
}

const Value* find_staged_add(const Value& plan_items, const AddItemSignature& signature) {
  if (!plan_items.is_list()) return nullptr;
  for (const Value& item : plan_items.as_list())
    if (add_item_signature(item) == signature) return &item;
  return nullptr;
}

const Value* find_staged_add_for_prefill(const Value& plan_items, const Value& request,
                                         std::optional<std::pair<std::int64_t, std::int64_t>> overview_active) {
  if (!plan_items.is_list() || !request.is_map()) return nullptr;
  auto box = to_int(request.get("box"));
  if (!box) return nullptr;
  std::vector<std::int64_t> requested;
  if (request.get("positions").is_list()) requested = converted(request.get("positions"));
  // Unlike in add_item_positions, a request list in which nothing converts falls back to the
  // single position.
  if (requested.empty()) requested = converted(request.get("position"));

  std::optional<std::int64_t> active = to_int(request.get("active_position"));
  // Only a missing or null active position hands over to the overview's slot. A value that is
  // present but does not convert leaves no active position at all.
  if (!request.contains("active_position") || request.get("active_position").is_null()) {
    active.reset();
    if (overview_active && overview_active->first == *box) active = overview_active->second;
  }

  // Partial matches are held until the scan ends, because a later item may still match exactly.
  // For positions {2, 3} with 3 active and items {2}, {3, 4}, {2, 3}, the third is returned;
  // without it, {3, 4} in `front` wins over {2} in `back`, although {2} came first.
  const Value* front = nullptr;
  const Value* back = nullptr;
  for (const Value& item : plan_items.as_list()) {
    std::optional<AddItemSignature> signature = add_item_signature(item);
    if (!signature || signature->box != *box) continue;
    if (!requested.empty() && signature->positions == requested) return &item;
    if (active && holds(signature->positions, *active)) {
      if (!front) front = &item;
      continue;
    }
    if (!back && std::any_of(requested.begin(), requested.end(),
                             [&](std::int64_t p) { return holds(signature->positions, p); }))
      back = &item;
  }
  return front ? front : back;
}

}  // namespace tundrel
