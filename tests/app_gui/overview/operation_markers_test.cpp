/*
 * Checks how a plan, a list of edit items, becomes a map from box and position to the one marker
 * shown on that cell. Most tests build items with the two helpers below, run them through
 * build_operation_markers and look cells up in the result. Its second argument names the field
 * whose value becomes the preview of an add. The later tests compare two such maps for changed
 * cells and turn marker types into badge texts and theme colours.
 */
#include "app_gui/overview/operation_markers.h"

#include <gtest/gtest.h>

#include <vector>

#include "app_gui/theme_tokens.h"
#include "lib/plan/plan_items.h"

namespace tundrel::overview {

// gtest finds PrintTo by argument-dependent lookup, which does not look into the unnamed
// namespace, so both printers stand outside it.
inline void PrintTo(const CellKey& k, std::ostream* os) { *os << "(" << k.box << "," << k.position << ")"; }
inline void PrintTo(const OperationMarker& m, std::ostream* os) {
  *os << m.type << " #" << m.move_id << " '" << m.preview_label << "'";
}

namespace {

// Box and position are Values rather than ints so that a test can also pass null, a bool or text.
// The entries of extra land at the top level of the item, beside action.
Value item(const char* action, Value box, Value position, Value extra = Value::make_map()) {
  Value out = vmap({{"action", action}, {"box", std::move(box)}, {"position", std::move(position)}});
  for (const auto& e : extra.as_map()) out.set(e.key(), e.value);
  return out;
}

// A null to_box leaves the key out altogether, and the target then falls in the source box:
// move(1, 2, 30) marks {1, 30}. A null to_position is still stored, as null.
Value move(int box, int position, Value to_position, Value to_box = Value()) {
  Value extra = vmap({{"to_position", std::move(to_position)}});
  if (!to_box.is_null()) extra.set("to_box", std::move(to_box));
  return item("move", box, position, std::move(extra));
}

TEST(OperationMarkersTest, MovesAreNumberedInPlanOrderCountingMovesOnly) {
  // The takeout and the edit use up no number, so the moves get 1 and 2 although they stand second
  // and fourth. The last move names box 3, which puts its target at {3, 5}.
  Value plan = vlist({item("takeout", 1, 1), move(1, 2, 30), item("edit", 1, 3), move(2, 4, 5, 3)});
  MarkerMap markers = build_operation_markers(plan, "note");
  const MarkerMap expected = {
      {{1, 1}, {"takeout", 0, ""}},     {{1, 2}, {"move-source", 1, ""}}, {{1, 3}, {"edit", 0, ""}},
      {{1, 30}, {"move-target", 1, ""}}, {{2, 4}, {"move-source", 2, ""}}, {{3, 5}, {"move-target", 2, ""}},
  };
  EXPECT_EQ(markers, expected);
  // The badges follow the map's key order, box first and then position, not the plan's. M1T
  // therefore comes after EDT: {1, 30} sorts behind {1, 3}.
  const char* badges[] = {"OUT", "M1F", "EDT", "M1T", "M2F", "M2T"};
  std::size_t i = 0;
  for (const auto& [key, marker] : markers) EXPECT_EQ(marker_badge_text(marker), badges[i++]) << key.position;
}

TEST(OperationMarkersTest, AMoveWithoutAUsableTargetMarksOnlyItsSource) {
  struct Case {
    Value to_position, to_box;
    std::optional<CellKey> target;
  };
  // Null, 0 and "x" give no target, while the text "7" reads as 7. A to_box of 0 or -1 falls back
  // to the source box 4, and "6" reads as box 6.
  const Case cases[] = {
      {Value(), Value(), std::nullopt},  {0, Value(), std::nullopt},   {"x", Value(), std::nullopt},
      {"7", Value(), CellKey{4, 7}},     {7, 0, CellKey{4, 7}},         {7, -1, CellKey{4, 7}},
      {7, "6", CellKey{6, 7}},
  };
  for (const Case& c : cases) {
    MarkerMap markers = build_operation_markers(vlist({move(4, 1, c.to_position, c.to_box)}), "");
    EXPECT_EQ(markers.at(CellKey{4, 1}), (OperationMarker{"move-source", 1, ""}));
    // The size shows that an unusable target leaves no stray marker under some other key.
    EXPECT_EQ(markers.size(), c.target ? 2u : 1u) << c.to_position.debug_string();
    if (c.target) {
      EXPECT_EQ(markers.at(*c.target), (OperationMarker{"move-target", 1, ""}));
    }
  }
}

TEST(OperationMarkersTest, ALaterItemOnTheSameCellWins) {
  // A cell holds a single marker and the plan's order decides which. Trying both orders rules out
  // a fixed ranking of edit and takeout.
  MarkerMap markers = build_operation_markers(vlist({item("takeout", 1, 5), item("edit", 1, 5)}), "");
  EXPECT_EQ(markers.at(CellKey{1, 5}).type, "edit");
  markers = build_operation_markers(vlist({item("edit", 1, 5), item("takeout", 1, 5)}), "");
  EXPECT_EQ(markers.at(CellKey{1, 5}).type, "takeout");
  // A move target over a takeout, and back.
  markers = build_operation_markers(vlist({item("takeout", 1, 5), move(1, 4, 5)}), "");
  EXPECT_EQ(markers.at(CellKey{1, 5}), (OperationMarker{"move-target", 1, ""}));
}

TEST(OperationMarkersTest, AnAddMarksEveryListedPositionWithItsPreview) {
  // Only 4, "5" and 6 convert to positions; 0, -3, true and "B2" are dropped, which leaves three
  // markers. The preview comes out trimmed, "  HeLa  " as "HeLa".
  Value add = item("add", 2, 4,
                   vmap({{"payload", vmap({{"positions", vlist({4, "5", 6, 0, -3, true, "B2"})},
                                           {"fields", vmap({{"cell_line", "  HeLa  "}, {"note", "n"}})}})}}));
  MarkerMap markers = build_operation_markers(vlist({add}), "cell_line");
  ASSERT_EQ(markers.size(), 3u);
  for (std::int64_t p : {4, 5, 6}) EXPECT_EQ(markers.at(CellKey{2, p}), (OperationMarker{"add", 0, "HeLa"})) << p;
  EXPECT_EQ(marker_badge_text(markers.at(CellKey{2, 4})), "ADD");

  // Without positions the item's own position; no display key or a null value: no preview.
  Value single = item("add", 2, 9, vmap({{"payload", vmap({{"fields", vmap({{"cell_line", Value()}})}})}}));
  EXPECT_EQ(build_operation_markers(vlist({single}), "cell_line").at(CellKey{2, 9}), (OperationMarker{"add", 0, ""}));
  EXPECT_EQ(build_operation_markers(vlist({add}), "").at(CellKey{2, 5}).preview_label, "");
  // A number under the display key shows as its text.
  Value numeric = item("add", 1, 1, vmap({{"payload", vmap({{"fields", vmap({{"passage", 12}})}})}}));
  EXPECT_EQ(build_operation_markers(vlist({numeric}), "passage").at(CellKey{1, 1}).preview_label, "12");
}

TEST(OperationMarkersTest, ItemsThatDoNotConvertAreSkippedAndCountNoMove) {
  // Before the final move stand a plain string, box 0, position "A1", box true, a move with a null
  // box, an unknown action and a capitalised "Takeout", since actions match by exact case. Only
  // move(1, 6, 7) is left, with its two cells.
  Value plan = vlist({"not a mapping", item("takeout", 0, 1), item("takeout", 1, "A1"), item("edit", true, 2),
                      item("move", Value(), 3, vmap({{"to_position", 4}})), item("rollback", 1, 9),
                      item("Takeout", 1, 8), move(1, 6, 7)});
  MarkerMap markers = build_operation_markers(plan, "");
  ASSERT_EQ(markers.size(), 2u);
  // The skipped move counted nothing: the first real move is still M1.
  EXPECT_EQ(markers.at(CellKey{1, 6}), (OperationMarker{"move-source", 1, ""}));
  // A plan that is no list gives an empty map.
  EXPECT_EQ(build_operation_markers(Value("x"), "").size(), 0u);
}

TEST(OperationMarkersTest, ItemsFromThePlanFactoryMarkTheirCells) {
  // The factory takes position before box: 5, 2 ends up at {2, 5}, and the move's 9, 3 at {3, 9}.
  // Its capitalised "Takeout" does mark the cell, unlike in the hand-built item above, so the
  // factory's item must carry the lower-case action.
  Value takeout = build_record_plan_item("Takeout", 12, 5, 2, "2025-03-14", Value(), Value(), "context_menu", "Takeout");
  Value moved = build_record_plan_item("move", 13, 6, 2, "2025-03-14", 9, 3, "overview_drag", "Move");
  Value add = build_add_plan_item(4, vlist({7, 8}), "2025-03-14", Value(), vmap({{"cell_line", "K562"}}));
  MarkerMap markers = build_operation_markers(vlist({takeout, moved, add}), "cell_line");
  EXPECT_EQ(markers.at(CellKey{2, 5}).type, "takeout");
  EXPECT_EQ(markers.at(CellKey{4, 7}), (OperationMarker{"add", 0, "K562"}));
  EXPECT_EQ(markers.at(CellKey{4, 8}), (OperationMarker{"add", 0, "K562"}));
  EXPECT_EQ(markers.at(CellKey{2, 6}), (OperationMarker{"move-source", 1, ""}));
  EXPECT_EQ(markers.at(CellKey{3, 9}), (OperationMarker{"move-target", 1, ""}));
}

TEST(OperationMarkersTest, ChangedKeysAreTheAddedRemovedAndAlteredCells) {
  MarkerMap before = build_operation_markers(vlist({item("takeout", 1, 1), item("edit", 1, 2), move(1, 3, 4)}), "");
  MarkerMap after = build_operation_markers(vlist({item("takeout", 1, 1), item("takeout", 1, 2), item("edit", 1, 9)}), "");
  // {1, 1} is a takeout in both maps and stays out. {1, 2} turns from edit to takeout, {1, 3} and
  // {1, 4} lose their move, {1, 9} is new. The keys are expected in ascending order.
  EXPECT_EQ(changed_marker_keys(before, after), (std::vector<CellKey>{{1, 2}, {1, 3}, {1, 4}, {1, 9}}));
  EXPECT_TRUE(changed_marker_keys(after, after).empty());
  EXPECT_EQ(changed_marker_keys({}, after).size(), after.size());
  // A move renumbered by an earlier move is a change of both its cells.
  MarkerMap one = build_operation_markers(vlist({move(1, 3, 4)}), "");
  MarkerMap two = build_operation_markers(vlist({move(2, 1, 2), move(1, 3, 4)}), "");
  // The move from 3 to 4 goes from number 1 to 2, so its markers differ although its cells are the
  // same; the other two keys are simply new.
  EXPECT_EQ(changed_marker_keys(one, two), (std::vector<CellKey>{{1, 3}, {1, 4}, {2, 1}, {2, 2}}));
}

TEST(OperationMarkersTest, BadgesAndColours) {
  struct Case {
    OperationMarker marker;
    const char* badge;
    const char* token;
    const char* fallback;
  };
  // The move number sits between M and F for the source or T for the target, and 0 shows as a
  // question mark. Both ends of a move share one colour token.
  const Case cases[] = {
      {{"add", 0, "x"}, "ADD", "marker-add", "#22c55e"},
      {{"takeout", 0, ""}, "OUT", "marker-takeout", "#ef4444"},
      {{"edit", 0, ""}, "EDT", "marker-edit", "#06b6d4"},
      {{"move-source", 3, ""}, "M3F", "marker-move", "#63b3ff"},
      {{"move-target", 12, ""}, "M12T", "marker-move", "#63b3ff"},
      {{"move-source", 0, ""}, "M?F", "marker-move", "#63b3ff"},
      {{"move-target", 0, ""}, "M?T", "marker-move", "#63b3ff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marker_badge_text(c.marker), c.badge);
    for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
      const std::string color = marker_color(c.marker.type, mode);
      EXPECT_EQ(color, resolve_theme_token(c.token, mode, c.fallback)) << c.marker.type;
      // Matching the token is not enough: the resolved text must also parse as a colour in both
      // themes.
      EXPECT_TRUE(parse_color(color)) << color;
    }
  }
  // An unknown type gives empty text for badge and colour alike, not a default marker look.
  EXPECT_EQ(marker_badge_text({"rollback", 0, ""}), "");
  EXPECT_EQ(marker_color("rollback"), "");
  // The two themes give the add marker different greens, so the token is read and not the fallback alone.
  EXPECT_NE(marker_color("add", ThemeMode::Dark), marker_color("add", ThemeMode::Light));
}

}  // namespace
}  // namespace tundrel::overview
