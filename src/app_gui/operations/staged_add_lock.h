// Which staged add a click on the grid shows in the add form: the signature
// of an add item (its box and positions) and the search for the item that
// answers an add prefill request. No widgets here.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

struct AddItemSignature {
  std::int64_t box = 0;
  std::vector<std::int64_t> positions;  // sorted, distinct
  friend bool operator==(const AddItemSignature&, const AddItemSignature&) = default;
};

// The positions of an add item: payload.positions, else its position; those
// that convert, sorted and distinct.
std::vector<std::int64_t> add_item_positions(const Value& item);

// None for an item that is not an add, or whose box or every position fails to convert.
std::optional<AddItemSignature> add_item_signature(const Value& item);

// The first staged add of `plan_items` with this signature, or null.
const Value* find_staged_add(const Value& plan_items, const AddItemSignature& signature);

// The staged add that answers an add prefill {box, position, positions,
// active_position}: an item of that box with exactly the requested positions
// at once; else the first one holding the active position (the request's, or
// the overview's active slot when it lies in the box); else the first one
// holding any requested position. Null without a box or a match.
const Value* find_staged_add_for_prefill(const Value& plan_items, const Value& request,
                                         std::optional<std::pair<std::int64_t, std::int64_t>> overview_active);

}  // namespace tundrel
