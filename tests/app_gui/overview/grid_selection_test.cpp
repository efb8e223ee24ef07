#include "app_gui/overview/grid_selection.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tundrel::overview {

inline void PrintTo(const CellKey& k, std::ostream* os) { *os << "(" << k.box << "," << k.position << ")"; }

namespace {

KeySet keys(std::int64_t box, std::vector<std::int64_t> positions) {
  KeySet out;
  for (auto p : positions) out.insert(CellKey{box, p});
  return out;
}

// Boxes 1 and 2 of 9 x 9; the test marks cells occupied or hidden.
class GridSelectionTest : public ::testing::Test {
 protected:
  GridSelectionTest() { sel.set_shape(9, 9, {1, 2}); }
  std::set<CellKey> occupied;
  std::set<CellKey> hidden;
  GridSelection sel{[this](const CellKey& k) { return !occupied.count(k); },
                    [this](const CellKey& k) { return !hidden.count(k); }};
};

TEST(CellKeyTest, OnlyTwoPositiveIntegersNormalise) {
  struct Case {
    Value box, position;
    std::optional<CellKey> expected;
  };
  const Case cases[] = {
      {1, 5, CellKey{1, 5}},     {"3", "12", CellKey{3, 12}}, {2.0, 7, CellKey{2, 7}}, {0, 5, std::nullopt},
      {1, -2, std::nullopt},     {true, 5, std::nullopt},     {1, false, std::nullopt}, {"A1", 1, std::nullopt},
      {Value(), 1, std::nullopt}, {1, vlist({1}), std::nullopt}, {"", 3, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_cell_key(c.box, c.position), c.expected) << c.box.debug_string() << " " << c.position.debug_string();
}

TEST_F(GridSelectionTest, SetActiveReportsTheOldAndNewCellOnlyOnAChange) {
  EXPECT_EQ(sel.set_active(CellKey{1, 3}), keys(1, {3}));
  EXPECT_EQ(sel.set_active(CellKey{1, 4}), keys(1, {3, 4}));
  EXPECT_EQ(sel.set_active(CellKey{1, 4}), KeySet{});
  EXPECT_EQ(sel.set_active(std::nullopt), keys(1, {4}));
  EXPECT_FALSE(sel.active());
}

TEST_F(GridSelectionTest, ReplaceKeepsTheEmptyKeysOfTheFirstValidBox) {
  occupied = {{1, 4}};
  sel.replace_empty({{0, 9}, {1, 3}, {1, 4}, {2, 5}, {1, 6}}, std::nullopt, std::nullopt);
  EXPECT_EQ(sel.empty_keys(), keys(1, {3, 6}));
  // No given or current active among them: the greatest, which also anchors.
  EXPECT_EQ(sel.active(), (CellKey{1, 6}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 6}));

  // The current active and anchor stay when still among the keys; given ones win.
  sel.replace_empty({{1, 2}, {1, 3}, {1, 6}}, std::nullopt, std::nullopt);
  EXPECT_EQ(sel.active(), (CellKey{1, 6}));
  sel.replace_empty({{1, 2}, {1, 3}, {1, 6}}, CellKey{1, 2}, CellKey{1, 3});
  EXPECT_EQ(sel.active(), (CellKey{1, 3}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 2}));
  // A given key outside the kept set is ignored.
  const KeySet changed = sel.replace_empty({{1, 7}, {1, 8}}, CellKey{1, 2}, CellKey{1, 4});
  EXPECT_EQ(sel.active(), (CellKey{1, 8}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 8}));
  EXPECT_EQ(changed, keys(1, {2, 3, 6, 7, 8}));

  // Nothing kept: nothing active.
  sel.replace_empty({{1, 4}}, std::nullopt, std::nullopt);
  EXPECT_TRUE(sel.empty_keys().empty());
  EXPECT_FALSE(sel.active());
  EXPECT_FALSE(sel.anchor());
}

TEST_F(GridSelectionTest, ClearResetAndSelectedState) {
  sel.replace_empty({{1, 2}, {1, 3}}, CellKey{1, 2}, CellKey{1, 3});
  EXPECT_TRUE(sel.is_selected(CellKey{1, 2}));
  EXPECT_FALSE(sel.is_selected(CellKey{1, 4}));

  EXPECT_EQ(sel.clear_empty(true, false), keys(1, {2, 3}));
  EXPECT_FALSE(sel.anchor());
  ASSERT_EQ(sel.active(), (CellKey{1, 3}));
  // An active cell with an empty set is selected.
  EXPECT_TRUE(sel.is_selected(CellKey{1, 3}));

  sel.replace_empty({{1, 5}}, std::nullopt, std::nullopt);
  sel.clear_empty(false, false);
  EXPECT_EQ(sel.anchor(), (CellKey{1, 5}));
  sel.clear_empty(false, true);
  EXPECT_FALSE(sel.active());
  EXPECT_EQ(sel.anchor(), (CellKey{1, 5}));

  sel.replace_empty({{1, 5}, {1, 6}}, std::nullopt, std::nullopt);
  EXPECT_EQ(sel.reset(), keys(1, {5, 6}));
  EXPECT_FALSE(sel.active());
  EXPECT_FALSE(sel.anchor());
  EXPECT_TRUE(sel.empty_keys().empty());
}

TEST_F(GridSelectionTest, AnOccupiedActiveCellIsSelectedBesideASetAnEmptyOneOutsideItIsNot) {
  occupied = {{1, 9}};
  sel.replace_empty({{1, 2}}, std::nullopt, std::nullopt);
  sel.set_active(CellKey{1, 9});
  EXPECT_TRUE(sel.is_selected(CellKey{1, 9}));
  EXPECT_EQ(sel.edge_mask(CellKey{1, 9}), EDGE_TOP | EDGE_RIGHT | EDGE_BOTTOM | EDGE_LEFT);
  sel.set_active(CellKey{1, 8});
  EXPECT_FALSE(sel.is_selected(CellKey{1, 8}));
  EXPECT_EQ(sel.edge_mask(CellKey{1, 8}), 0u);
}

TEST_F(GridSelectionTest, PruneDropsCellsThatFilledUp) {
  sel.replace_empty({{1, 2}, {1, 3}, {1, 4}}, CellKey{1, 2}, CellKey{1, 4});
  EXPECT_EQ(sel.prune(), KeySet{});  // nothing changed, nothing to repaint

  occupied = {{1, 4}, {1, 2}};
  sel.prune();
  EXPECT_EQ(sel.empty_keys(), keys(1, {3}));
  EXPECT_EQ(sel.active(), (CellKey{1, 3}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 3}));

  occupied.insert({1, 3});
  EXPECT_EQ(sel.prune(), keys(1, {3}));
  EXPECT_TRUE(sel.empty_keys().empty());
  EXPECT_FALSE(sel.anchor());
  EXPECT_EQ(sel.active(), (CellKey{1, 3}));  // the active slot is the panel's to clear
}

TEST_F(GridSelectionTest, PruneKeepsAnAnchorThatIsStillEmpty) {
  sel.replace_empty({{1, 5}}, CellKey{1, 5}, CellKey{1, 5});
  sel.clear_empty(false, false);
  sel.prune();
  EXPECT_EQ(sel.anchor(), (CellKey{1, 5}));
  occupied = {{1, 5}};
  sel.prune();
  EXPECT_FALSE(sel.anchor());
}

// Reading the masks of an L-shaped run in a 9-column box: 1, 2, 3 on the top
// row and 12 below 3.
TEST_F(GridSelectionTest, EdgeMasksOutlineARunAsOneShape) {
  sel.replace_empty({{1, 1}, {1, 2}, {1, 3}, {1, 12}}, std::nullopt, std::nullopt);
  struct Case {
    std::int64_t position;
    unsigned mask;
    const char* text;
  };
  const Case cases[] = {
      {1, EDGE_TOP | EDGE_BOTTOM | EDGE_LEFT, "top,bottom,left"},
      {2, EDGE_TOP | EDGE_BOTTOM, "top,bottom"},
      {3, EDGE_TOP | EDGE_RIGHT, "top,right"},
      {12, EDGE_RIGHT | EDGE_BOTTOM | EDGE_LEFT, "right,bottom,left"},
      {4, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sel.edge_mask(CellKey{1, c.position}), c.mask) << c.position;
    EXPECT_EQ(edges_text(sel.edge_mask(CellKey{1, c.position})), c.text) << c.position;
  }
  // Position 9 ends the first row: its right neighbour is outside the grid, not position 10.
  sel.replace_empty({{1, 9}, {1, 10}}, std::nullopt, std::nullopt);
  EXPECT_EQ(sel.edge_mask(CellKey{1, 9}), EDGE_TOP | EDGE_RIGHT | EDGE_BOTTOM | EDGE_LEFT);
  // The same position in another box is not a neighbour.
  EXPECT_EQ(sel.edge_mask(CellKey{2, 9}), 0u);
  EXPECT_EQ(edges_text(EDGE_TOP | EDGE_RIGHT | EDGE_BOTTOM | EDGE_LEFT), "top,right,bottom,left");
}

TEST_F(GridSelectionTest, NavigationStepsOverHiddenCellsAndStopsAtTheBoxEdge) {
  hidden = {{1, 11}};
  sel.set_active(CellKey{1, 10});
  struct Case {
    const char* direction;
    std::optional<CellKey> expected;
  };
  const Case cases[] = {
      {"right", CellKey{1, 12}},  // 11 is hidden
      {"left", CellKey{1, 10}},   // first column: stays
      {"up", CellKey{1, 1}},
      {"down", CellKey{1, 19}},
      {"sideways", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sel.navigation_target(c.direction), c.expected) << c.direction;

  sel.set_active(CellKey{1, 81});
  EXPECT_EQ(sel.navigation_target("right"), (CellKey{1, 81}));
  EXPECT_EQ(sel.navigation_target("down"), (CellKey{1, 81}));
  // Every cell beyond hidden: the box edge comes first.
  hidden = {{1, 80}, {1, 79}, {1, 78}, {1, 77}, {1, 76}, {1, 75}, {1, 74}, {1, 73}};
  EXPECT_EQ(sel.navigation_target("left"), (CellKey{1, 81}));
}

TEST_F(GridSelectionTest, NavigationWithoutAVisibleActiveCellStartsAtTheFirstVisibleCell) {
  EXPECT_EQ(sel.navigation_target("down"), (CellKey{1, 1}));
  for (std::int64_t p = 1; p <= 81; ++p) hidden.insert({1, p});
  hidden.insert({2, 1});
  EXPECT_EQ(sel.navigation_target("left"), (CellKey{2, 2}));
  sel.set_active(CellKey{1, 40});  // hidden
  EXPECT_EQ(sel.navigation_target("right"), (CellKey{2, 2}));
  for (std::int64_t p = 1; p <= 81; ++p) hidden.insert({2, p});
  EXPECT_EQ(sel.navigation_target("right"), std::nullopt);
}

// Shift from 3 to 12 in a 9-column box: positions 3..12 in reading order,
// without the occupied and the hidden ones; the anchor stays, 12 is active.
TEST_F(GridSelectionTest, ShiftSelectsARunInPositionOrderSkippingOccupiedAndHidden) {
  occupied = {{1, 5}};
  hidden = {{1, 10}};
  sel.select_alone(CellKey{1, 3});
  const KeySet changed = sel.shift_select(CellKey{1, 12});
  EXPECT_EQ(sel.empty_keys(), keys(1, {3, 4, 6, 7, 8, 9, 11, 12}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 3}));
  EXPECT_EQ(sel.active(), (CellKey{1, 12}));
  EXPECT_EQ(changed, keys(1, {3, 4, 6, 7, 8, 9, 11, 12}));

  // Backwards from the same anchor shrinks the run and keeps the anchor.
  sel.shift_select(CellKey{1, 1});
  EXPECT_EQ(sel.empty_keys(), keys(1, {1, 2, 3}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 3}));
  EXPECT_EQ(sel.active(), (CellKey{1, 1}));
}

TEST_F(GridSelectionTest, ShiftWithoutAUsableAnchorSelectsTheCellAlone) {
  // No anchor.
  sel.shift_select(CellKey{1, 7});
  EXPECT_EQ(sel.empty_keys(), keys(1, {7}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 7}));

  // Anchor in another box.
  sel.shift_select(CellKey{2, 12});
  EXPECT_EQ(sel.empty_keys(), keys(2, {12}));
  EXPECT_EQ(sel.anchor(), (CellKey{2, 12}));
  EXPECT_EQ(sel.active(), (CellKey{2, 12}));

  // Anchor no longer empty.
  occupied = {{2, 12}};
  sel.shift_select(CellKey{2, 15});
  EXPECT_EQ(sel.empty_keys(), keys(2, {15}));
  EXPECT_EQ(sel.anchor(), (CellKey{2, 15}));
}

TEST_F(GridSelectionTest, ShiftKeepsAnAnchorAFilterHides) {
  sel.select_alone(CellKey{1, 2});
  hidden = {{1, 2}};
  sel.shift_select(CellKey{1, 4});
  EXPECT_EQ(sel.empty_keys(), keys(1, {3, 4}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 2}));
}

TEST_F(GridSelectionTest, CtrlAddsAndRemovesWithinOneBox) {
  sel.select_alone(CellKey{1, 3});
  sel.ctrl_toggle(CellKey{1, 7});
  sel.ctrl_toggle(CellKey{1, 5});
  EXPECT_EQ(sel.empty_keys(), keys(1, {3, 5, 7}));
  EXPECT_EQ(sel.active(), (CellKey{1, 5}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 3}));

  // Removing the active cell: the greatest remaining key becomes active.
  const KeySet changed = sel.ctrl_toggle(CellKey{1, 5});
  EXPECT_EQ(sel.empty_keys(), keys(1, {3, 7}));
  EXPECT_EQ(sel.active(), (CellKey{1, 7}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 3}));
  EXPECT_EQ(changed, keys(1, {3, 5, 7}));

  // Removing the anchor clears it; the replace rules then anchor on the active cell.
  sel.ctrl_toggle(CellKey{1, 3});
  EXPECT_EQ(sel.empty_keys(), keys(1, {7}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 7}));

  // Removing the last one leaves nothing selected.
  sel.ctrl_toggle(CellKey{1, 7});
  EXPECT_TRUE(sel.empty_keys().empty());
  EXPECT_FALSE(sel.active());
}

TEST_F(GridSelectionTest, CtrlInAnotherBoxStartsAfreshThere) {
  sel.select_alone(CellKey{1, 3});
  sel.ctrl_toggle(CellKey{1, 4});
  const KeySet changed = sel.ctrl_toggle(CellKey{2, 8});
  EXPECT_EQ(sel.empty_keys(), keys(2, {8}));
  EXPECT_EQ(sel.active(), (CellKey{2, 8}));
  EXPECT_EQ(sel.anchor(), (CellKey{2, 8}));
  EXPECT_TRUE(changed.count(CellKey{1, 3}) && changed.count(CellKey{1, 4}) && changed.count(CellKey{2, 8}));

  // With no anchor at all, the added cell anchors.
  sel.reset();
  sel.ctrl_toggle(CellKey{2, 9});
  EXPECT_EQ(sel.anchor(), (CellKey{2, 9}));
}

TEST_F(GridSelectionTest, SelectAloneReplacesEverything) {
  sel.select_alone(CellKey{1, 3});
  sel.shift_select(CellKey{1, 6});
  const KeySet changed = sel.select_alone(CellKey{1, 20});
  EXPECT_EQ(sel.empty_keys(), keys(1, {20}));
  EXPECT_EQ(sel.anchor(), (CellKey{1, 20}));
  EXPECT_EQ(sel.active(), (CellKey{1, 20}));
  EXPECT_EQ(changed, keys(1, {3, 4, 5, 6, 20}));
}

}  // namespace
}  // namespace tundrel::overview
