// Which staged add a click on the grid shows in the add form.
#include "app_gui/operations/staged_add_lock.h"

#include <gtest/gtest.h>

#include "lib/plan/plan_items.h"

namespace tundrel {
namespace {

// Builds the item with the real plan builder, so the signature is read from the same shape that
// staging produces. The positions may be a list or a single number; date and note are the same for
// each item and play no part in the matching.
Value add(std::int64_t box, const Value& positions) {
  return build_add_plan_item(Value(box), positions, Value("2026-01-02"), Value(), vmap({{"note", "x"}}));
}

TEST(StagedAddLockTest, TheSignatureIsTheBoxAndTheSortedDistinctPositions) {
  // The 4 given twice counts once and the order is lost: {6, 4, 5, 4} becomes {4, 5, 6}, so two
  // adds with the same slots compare equal however they were entered.
  EXPECT_EQ(add_item_signature(add(2, vlist({6, 4, 5, 4}))), (AddItemSignature{2, {4, 5, 6}}));
  Value single = add(1, Value(3));
  EXPECT_EQ(add_item_signature(single), (AddItemSignature{1, {3}}));

  // The item's own position when the payload lists none.
  Value no_list = single;
  no_list["payload"].set("positions", Value::make_list());
  EXPECT_EQ(add_item_signature(no_list), (AddItemSignature{1, {3}}));

  Value bad_box = add(1, Value(3));
  // A box that is not a number gives no signature at all, rather than one with a made-up box.
  bad_box.set("box", "left shelf");
  EXPECT_EQ(add_item_signature(bad_box), std::nullopt);
  Value takeout = build_record_plan_item(Value("takeout"), Value(1), Value(3), Value(1), Value("2026-01-02"));
  EXPECT_EQ(add_item_signature(takeout), std::nullopt) << "only adds have one";
}

// Each attempt looks only at adds in the requested box, and a later one runs only when those
// before it found nothing.
TEST(StagedAddLockTest, APrefillFindsTheExactItemThenTheActiveSlotThenAnyRequestedPosition) {
  // Items 1 and 2 both hold position 6, so a request naming 6 has two candidates and shows which
  // rule chose. The numbers beside the items are the indexes expected below.
  const Value plan = vlist({
      add(2, vlist({1, 2})),        // 0
      add(2, vlist({4, 5, 6})),     // 1
      add(2, vlist({6, 7})),        // 2
      add(3, vlist({4, 5, 6})),     // 3: another box
  });
  using Active = std::optional<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char* name;
    Value request;
    Active active;
    int expected;  // index in plan, -1: none
  };
  // For positions {5, 6} with active position 7, no item matches exactly and 7 picks item 2, where
  // "any requested position" would give item 1. For {2, 6}, the active slot 6 picks item 1; when
  // that slot lies in box 3 it is ignored, and position 2 leads to item 0. Without a box nothing
  // is found, even though the active slot is staged.
  const Case cases[] = {
      {"exact positions", vmap({{"box", 2}, {"position", 6}, {"positions", vlist({6, 7})}}), {}, 2},
      {"exact single", vmap({{"box", 2}, {"position", 5}}), {}, 1},
      {"the request's active position wins over any", vmap({{"box", 2}, {"positions", vlist({5, 6})}, {"active_position", 7}}), {}, 2},
      {"the overview's active slot in the box", vmap({{"box", 2}, {"positions", vlist({2, 6})}}), Active({2, 6}), 1},
      {"an active slot in another box is ignored", vmap({{"box", 2}, {"positions", vlist({2, 6})}}), Active({3, 6}), 0},
      {"any requested position", vmap({{"box", 2}, {"position", 7}, {"positions", vlist({7, 8})}}), {}, 2},
      {"other box", vmap({{"box", 3}, {"position", 5}}), {}, 3},
      {"nothing staged there", vmap({{"box", 2}, {"position", 9}}), {}, -1},
      {"no box", vmap({{"position", 5}}), Active({2, 5}), -1},
  };
  for (const Case& c : cases) {
    const Value* found = find_staged_add_for_prefill(plan, c.request, c.active);
    // The result points into the plan's own list, so subtracting the address of the first element
    // gives the index. This holds only while the plan is alive and unchanged.
    const int index = found ? static_cast<int>(found - &plan.as_list()[0]) : -1;
    EXPECT_EQ(index, c.expected) << c.name;
  }
}

TEST(StagedAddLockTest, AStagedAddIsFoundAgainByItsSignature) {
  const Value plan = vlist({add(1, vlist({1})), add(2, vlist({4, 5}))});
  // Comparing addresses proves that the element itself is returned and not a copy. The whole
  // signature has to agree, so {4} does not find the add holding {4, 5}.
  EXPECT_EQ(find_staged_add(plan, AddItemSignature{2, {4, 5}}), &plan.as_list()[1]);
  EXPECT_EQ(find_staged_add(plan, AddItemSignature{2, {4}}), nullptr);
}

}  // namespace
}  // namespace tundrel
