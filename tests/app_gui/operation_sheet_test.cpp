/*
 * Checks the printable operation sheets as HTML text, from the inventory data down to the finished
 * page. Small builders make layouts, records and plan items; build_grid_state_for_print turns
 * records into boxes of cells, apply_operation_markers_to_grid lays a plan over them, and the
 * renderers draw either the grid sheet or the simple one. Expected strings are exact pieces of
 * markup, so a change to the templates has to be made here too. Tests that depend on the date use
 * a fixture with a pinned clock, and the language test restores English before it checks anything.
 */
#include "app_gui/operation_sheet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_gui/i18n.h"
#include "app_gui/theme_colors.h"
#include "app_gui/theme_tokens.h"
#include "lib/platform/local_time.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;

// The keys here are the ones meta_with names for display and colour: short_name gives a cell its
// text, cell_line its colour.
Value custom_fields() {
  return vlist({vmap({{"key", "short_name"}, {"label", "Name"}, {"type", "str"}}),
                vmap({{"key", "cell_line"}, {"label", "Cell line"}, {"type", "str"},
                      {"options", vlist({"K562", "HeLa", "HEK293T"})}}),
                vmap({{"key", "passage"}, {"label", "Passage"}, {"type", "int"}})});
}

Value layout_of(std::int64_t rows, std::int64_t cols, const char* indexing = "alphanumeric",
                std::int64_t box_count = 3) {
  return vmap({{"rows", rows}, {"cols", cols}, {"indexing", indexing}, {"box_count", box_count}});
}

Value meta_with(const Value& layout) {
  return vmap({{"display_key", "short_name"},
               {"color_key", "cell_line"},
               {"custom_fields", custom_fields()},
               {"box_layout", layout}});
}

// A null name or line leaves the key out of the record altogether, which differs from an empty
// string. Box and position are Values so that tests can pass numbers, display texts or null.
Value record(std::int64_t id, Value box, Value position, const char* name, const char* line) {
  Value r = vmap({{"id", id}, {"box", std::move(box)}, {"position", std::move(position)}});
  if (name) r.set("short_name", name);
  if (line) r.set("cell_line", line);
  return r;
}

// Box, position and record id stand at the top level for the grid, and the payload repeats the id
// and position and adds the date. A null label leaves the key out, and the simple sheet then shows
// "-" for the sample.
Value takeout(std::int64_t id, std::int64_t box, std::int64_t pos, Value label = Value()) {
  Value item = vmap({{"action", "takeout"}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
                     {"payload", vmap({{"record_id", id}, {"position", pos}, {"date_str", "2026-03-14"},
                                       {"action", "takeout"}})}});
  if (!label.is_null()) item.set("label", std::move(label));
  return item;
}

Value edit(std::int64_t id, std::int64_t box, std::int64_t pos, Value fields) {
  return vmap({{"action", "edit"}, {"box", box}, {"position", pos}, {"record_id", id},
               {"payload", vmap({{"record_id", id}, {"fields", std::move(fields)}})}});
}

// Without to_box the move stays in its own box. When it is given, it goes into both the item and
// the payload, as to_position does, so the two never disagree.
Value move(std::int64_t id, std::int64_t box, std::int64_t pos, Value to_pos, Value to_box = Value()) {
  Value payload = vmap({{"record_id", id}, {"position", pos}, {"date_str", "2026-03-14"}, {"action", "move"},
                        {"to_position", to_pos}});
  Value item = vmap({{"action", "move"}, {"box", box}, {"position", pos}, {"record_id", id},
                     {"to_position", to_pos}});
  if (!to_box.is_null()) {
    payload.set("to_box", to_box);
    item.set("to_box", to_box);
  }
  // The payload is moved in last, because to_box may still have to be added to it above.
  item.set("payload", std::move(payload));
  return item;
}

Value add(std::int64_t box, Value positions, Value fields) {
  // Read before positions is moved into the payload below. The item's own position is the first of
  // the list, or 1 when that is not a number.
  auto first = to_int(positions.at(0));
  return vmap({{"action", "add"}, {"box", box}, {"position", first.value_or(1)}, {"record_id", Value()},
               {"payload", vmap({{"box", box}, {"positions", std::move(positions)}, {"stored_at", "2026-03-14"},
                                 {"frozen_at", "2026-03-14"}, {"fields", std::move(fields)}})}});
}

// A rollback concerns no cell: box 0 is not a box and the record id is null, so it must add
// nothing to the grid or the active boxes.
Value rollback(const char* backup_path, Value source_event = Value()) {
  Value payload = vmap({{"backup_path", backup_path}});
  if (!source_event.is_null()) payload.set("source_event", std::move(source_event));
  return vmap({{"action", "rollback"}, {"box", 0}, {"position", 1}, {"record_id", Value()},
               {"payload", std::move(payload)}});
}

// Positions count from 1 and cells from 0, so position 5 is cells[4]. The result refers into state
// and must not outlive it; a box number that is not in the state gives the null value.
const Value& cell_at(const Value& state, std::int64_t box, std::int64_t pos) {
  for (const Value& b : state["boxes"].as_list())
    if (b["box_number"] == Value(box)) return b["cells"].at(static_cast<std::size_t>(pos - 1));
  return Value::null_value();
}

// Counts matches that do not overlap. The search moves on by the length of part, so part must not
// be empty.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Offset of each part, in order; fails when one is missing or out of order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    std::size_t found = text.find(part, at);
    // ASSERT returns from this helper only, so the calling test carries on. Later parts go
    // unchecked, as their starting offset would mean nothing.
    ASSERT_NE(found, std::string::npos) << "missing (or out of order): " << part;
    // The next search starts behind this match, so a text listed twice has to occur twice.
    at = found + part.size();
  }
}

// Gives the text from the opening tag up to the closing one, or an empty string when either is
// absent. Checks on colours and rules use it so that the same text in the body cannot satisfy
// them.
std::string style_of(const std::string& html) {
  std::size_t open = html.find("<style>");
  std::size_t close = html.find("</style>");
  return open == std::string::npos || close == std::string::npos ? "" : html.substr(open, close - open);
}

// Cuts off the head, whose style rules contain some of the same strings as the cells and rows. The
// tag must be written without attributes to be found.
std::string body_of(const std::string& html) {
  std::size_t at = html.find("<body>");
  return at == std::string::npos ? "" : html.substr(at);
}

class OperationSheetTest : public ::testing::Test {
 protected:
  // Pins the time to 14 March 2026, 09:30 local, for the length of each test. The dates expected
  // in titles and headers, such as 2026-03-14, come from here and not from the day of the run.
  platform::ScopedClockOverride clock_{
      std::make_shared<platform::FixedClock>(platform::local_time_point(2026, 3, 14, 9, 30))};
};

// --- Grid state ---------------------------------------------------------------

TEST_F(OperationSheetTest, GridStateHoldsEveryCellOfEveryBoxInTheGivenOrder) {
  // Two rows of three columns number the cells row by row: A1 to A3 are 1 to 3, B1 to B3 are 4 to
  // 6. So "B3" is 1 * 3 + 3 = 6, the cell that record 6 names by number.
  Value layout = layout_of(2, 3);
  layout.set("box_tags", vmap({{"2", "Media\nshelf 4"}}));
  Value records = vlist({
      record(1, 1, 2, "K-01", "K562"),
      record(2, "2", "B3", "H-07", "HeLa"),  // display texts, as the read tools give them
      record(3, 1, 5, nullptr, "HEK293T"),   // no display value: the cell shows its position
      record(4, 1, "Z9", "lost", "K562"),    // unreadable position: left out
      record(5, Value(), Value(), "gone", "K562"),
      record(6, 2, 6, "H-08", "HeLa"),  // same cell as record 2: the later one wins
  });
  Value state = build_grid_state_for_print(meta_with(layout), layout, records, {2, 1});

  EXPECT_EQ(state["rows"], Value(2));
  EXPECT_EQ(state["cols"], Value(3));
  EXPECT_EQ(state["display_key"], Value("short_name"));
  EXPECT_FALSE(state.contains("active_boxes"));
  ASSERT_EQ(state["boxes"].size(), 2u);
  // Boxes come in the order asked for, {2, 1}, and not sorted by number.
  EXPECT_EQ(state["boxes"].at(0)["box_number"], Value(2));
  // The line break in the tag has become a space, so the tag fits on one line of the heading.
  EXPECT_EQ(state["boxes"].at(0)["box_tag"], Value("Media shelf 4"));
  EXPECT_EQ(state["boxes"].at(1)["box_label"], Value("1"));

  std::size_t occupied = 0;
  for (const Value& box : state["boxes"].as_list()) {
    ASSERT_EQ(box["cells"].size(), 6u);
    for (const Value& cell : box["cells"].as_list()) occupied += truthy(cell["is_occupied"]) ? 1 : 0;
  }
  // Six records fill three cells: 2 and 5 in box 1, and 6 in box 2, which two records share. The
  // unreadable position and the record without a box add none.
  EXPECT_EQ(occupied, 3u);

  const Value& k = cell_at(state, 1, 2);
  // Comparing the whole map also shows that the cell holds no further keys, such as a marker.
  EXPECT_EQ(k, vmap({{"box", 1}, {"position", 2}, {"display_pos", "A2"}, {"is_occupied", true}, {"id", 1},
                     {"label", "K-01"}, {"color", cell_color("K562")}}));
  EXPECT_EQ(cell_at(state, 2, 6)["id"], Value(6));
  EXPECT_EQ(cell_at(state, 2, 6)["label"], Value("H-08"));
  EXPECT_EQ(cell_at(state, 1, 5)["label"], Value("B2"));
  EXPECT_EQ(cell_at(state, 1, 5)["color"], Value(cell_color("HEK293T")));
  // An empty cell keeps its position text but has no id, label or colour key at all.
  EXPECT_EQ(cell_at(state, 1, 1), vmap({{"box", 1}, {"position", 1}, {"display_pos", "A1"}, {"is_occupied", false}}));
}

TEST_F(OperationSheetTest, GridStateFromADocumentDrawsEveryBoxOfTheLayout) {
  // This overload gets no list of boxes, so the box count of 3 in the layout decides. Boxes 1 and
  // 2 are drawn although the only record is in box 3.
  Value layout = layout_of(2, 2, "numeric", 3);
  Value doc = vmap({{"meta", meta_with(layout)}, {"inventory", vlist({record(1, 3, 4, "x", "HeLa")})}});
  Value state = build_grid_state_for_print(doc);
  ASSERT_EQ(state["boxes"].size(), 3u);
  EXPECT_EQ(cell_at(state, 3, 4)["display_pos"], Value("4"));
  EXPECT_TRUE(truthy(cell_at(state, 3, 4)["is_occupied"]));
}

// --- Markers ------------------------------------------------------------------

TEST_F(OperationSheetTest, MarkersGoIntoTheirCells) {
  Value layout = layout_of(9, 9);
  // The base has no records, so each key the cases look for can only come from the markers.
  Value base = build_grid_state_for_print(meta_with(layout), layout, vlist({}), {1, 2, 3});

  struct Expect {
    std::int64_t box, pos;
    Value marker;  // {operation_marker, move_id, preview_label} as the cell should hold them
  };
  struct Case {
    const char* name;
    Value items;
    Value active;
    std::vector<Expect> cells;
  };
  // An empty map means that the cell must hold none of the three marker keys.
  const Value none = vmap({});
  // Moves take their number from their place among the moves, not among all items: with a takeout
  // between them, the two moves are still 1 and 2. In the replacement case, move 5 to 6 is
  // followed by a takeout at 5 and an edit at 6, so both ends lose their move marker. Boxes 3, 1,
  // 3 and 2 in the sorting case come out as 1, 2, 3.
  std::vector<Case> cases = {
      {"add with a preview label in every position",
       vlist({add(1, vlist({4, 5, 6}), vmap({{"short_name", "  NewClone "}}))}),
       vlist({1}),
       {{1, 4, vmap({{"operation_marker", "add"}, {"preview_label", "NewClone"}})},
        {1, 5, vmap({{"operation_marker", "add"}, {"preview_label", "NewClone"}})},
        {1, 6, vmap({{"operation_marker", "add"}, {"preview_label", "NewClone"}})},
        {1, 7, none}}},
      {"add without positions takes the item position; a blank name gives no preview",
       vlist({vmap({{"action", "add"}, {"box", 2}, {"position", 9},
                    {"payload", vmap({{"positions", vlist({})}, {"fields", vmap({{"short_name", " "}})}})}})}),
       vlist({2}),
       {{2, 9, vmap({{"operation_marker", "add"}})}}},
      {"moves are numbered from 1; a cross-box target joins the active boxes",
       vlist({move(10, 1, 5, 7, 3), takeout(11, 2, 1), move(12, 1, 8, 9)}),
       vlist({1, 2, 3}),
       {{1, 5, vmap({{"operation_marker", "move-source"}, {"move_id", 1}})},
        {3, 7, vmap({{"operation_marker", "move-target"}, {"move_id", 1}})},
        {2, 1, vmap({{"operation_marker", "takeout"}})},
        {1, 8, vmap({{"operation_marker", "move-source"}, {"move_id", 2}})},
        {1, 9, vmap({{"operation_marker", "move-target"}, {"move_id", 2}})}}},
      {"a move without a target marks only its source",
       vlist({vmap({{"action", "move"}, {"box", 1}, {"position", 3}, {"to_box", 2}, {"payload", vmap({})}})}),
       vlist({1, 2}),
       {{1, 3, vmap({{"operation_marker", "move-source"}, {"move_id", 1}})}}},
      {"a later marker replaces an earlier one, with its move number",
       vlist({move(10, 1, 5, 6), takeout(10, 1, 5), edit(13, 1, 6, vmap({{"passage", 4}}))}),
       vlist({1}),
       {{1, 5, vmap({{"operation_marker", "takeout"}})}, {1, 6, vmap({{"operation_marker", "edit"}})}}},
      {"active boxes are sorted and distinct; box 0 and non-numbers are not boxes",
       vlist({takeout(1, 3, 1), takeout(2, 1, 1), takeout(3, 3, 2), rollback("/b/x.yaml"),
              vmap({{"action", "edit"}, {"box", "three"}, {"position", 1}}), edit(4, 2, 2, vmap({}))}),
       vlist({1, 2, 3}),
       {{3, 1, vmap({{"operation_marker", "takeout"}})}, {2, 2, vmap({{"operation_marker", "edit"}})}}},
      {"markers outside the drawn boxes still make their box active",
       vlist({takeout(1, 7, 1)}),
       vlist({7}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same base, so applying markers must return a new state and leave
    // its input unchanged; otherwise one case would leak into the next.
    Value state = apply_operation_markers_to_grid(base, c.items);
    EXPECT_EQ(state["active_boxes"], c.active);
    for (const Expect& e : c.cells) {
      const Value& cell = cell_at(state, e.box, e.pos);
      // Only keys that are present are copied, so the comparison fails on a surplus key as well as
      // on a missing one. That is how a move_id left behind under a later takeout would show up.
      Value got = vmap({});
      for (const char* key : {"operation_marker", "move_id", "preview_label"})
        if (cell.contains(key)) got.set(key, cell[key]);
      EXPECT_EQ(got, e.marker) << "box " << e.box << " position " << e.pos;
    }
  }
}

TEST_F(OperationSheetTest, ApplyingMarkersAgainForgetsTheEarlierPlan) {
  Value layout = layout_of(9, 9);
  Value base = build_grid_state_for_print(meta_with(layout), layout, vlist({}), {1, 2});
  // Marks 5 in box 1 and 6 in box 2. The second plan is applied to this result and not to the
  // base, so it has to clear both ends of the move and the old active boxes before it sets its
  // own.
  Value first = apply_operation_markers_to_grid(base, vlist({move(1, 1, 5, 6, 2)}));
  Value second = apply_operation_markers_to_grid(first, vlist({takeout(2, 2, 9)}));
  EXPECT_EQ(second["active_boxes"], vlist({2}));
  EXPECT_FALSE(cell_at(second, 1, 5).contains("operation_marker"));
  EXPECT_FALSE(cell_at(second, 1, 5).contains("move_id"));
  EXPECT_FALSE(cell_at(second, 2, 6).contains("operation_marker"));
  EXPECT_EQ(cell_at(second, 2, 9)["operation_marker"], Value("takeout"));
}

// --- Geometry -------------------------------------------------------------------

TEST(SheetGridGeometryTest, SizesFollowTheColumnCount) {
  struct Case {
    std::int64_t cols;
    std::int64_t used_cols;
    double cell_mm;
    int cell_px, gap_px, font, empty_font, marker_font;
  };
  // The uncapped widths share one total: 9 * 7.2 + 8 * 0.6, 10 * 6.42 + 9 * 0.6 and 12 * 5.25 + 11
  // * 0.6 all give 69.6 mm. One column would get all of it and is cut to 8.8; thirty would get
  // 1.74 and are raised to 2.6. Pixels agree with 96 to the inch, rounded: 7.2 mm is 27.2 and
  // becomes 27, 5.25 mm is 19.8 and becomes 20.
  const Case cases[] = {
      {9, 9, 7.2, 27, 2, 8, 6, 6},
      {12, 12, 5.25, 20, 2, 6, 5, 4},
      {0, 9, 7.2, 27, 2, 8, 6, 6},    // not positive: as 9
      {-3, 9, 7.2, 27, 2, 8, 6, 6},
      {1, 1, 8.8, 33, 2, 8, 6, 6},    // capped at 8.8 mm
      {30, 30, 2.6, 10, 2, 6, 5, 4},  // floored at 2.6 mm and 10 px
      {10, 10, 6.42, 24, 2, 7, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    SheetGridGeometry g = sheet_grid_geometry(c.cols);
    EXPECT_EQ(g.cols, c.used_cols);
    // The width is the result of a division, so it is compared with a tolerance, while the gap is
    // a plain constant.
    EXPECT_NEAR(g.cell_mm, c.cell_mm, 1e-9);
    EXPECT_DOUBLE_EQ(g.gap_mm, 0.6);
    EXPECT_EQ(g.cell_px, c.cell_px);
    EXPECT_EQ(g.gap_px, c.gap_px);
    EXPECT_EQ(g.cell_font_px, c.font);
    EXPECT_EQ(g.empty_font_px, c.empty_font);
    EXPECT_EQ(g.marker_font_px, c.marker_font);
  }
}

TEST_F(OperationSheetTest, TheGridCarriesPrintAndScreenSizes) {
  for (std::int64_t cols : {9, 12}) {
    Value layout = layout_of(8, cols, "numeric", 1);
    Value state = build_grid_state_for_print(meta_with(layout), layout, vlist({}), {1});
    std::string html = render_grid_html(state);
    SheetGridGeometry g = sheet_grid_geometry(cols);
    SCOPED_TRACE(cols);
    EXPECT_NE(html.find("--cols: " + std::to_string(cols) + ";"), std::string::npos);
    // Written out and not taken from g, because the number format matters too: 7.2 and 5.25 appear
    // without trailing zeros.
    EXPECT_NE(html.find(cols == 9 ? "--cell-mm: 7.2mm;" : "--cell-mm: 5.25mm;"), std::string::npos);
    EXPECT_NE(html.find("--gap-mm: 0.6mm;"), std::string::npos);
    EXPECT_NE(html.find("--cell-px: " + std::to_string(g.cell_px) + "px;"), std::string::npos);
    EXPECT_NE(html.find("--cell-font: " + std::to_string(g.cell_font_px) + "px;"), std::string::npos);
    // The space after "cell" keeps out class names that merely begin with it. Eight rows give 72
    // cells for 9 columns and 96 for 12, empty ones included.
    EXPECT_EQ(count_of(html, "<div class=\"cell "), static_cast<std::size_t>(8 * cols));
  }
}

TEST_F(OperationSheetTest, EachMarkerKeepsItsOwnColoursInTheRenderedSheet) {
  Value layout = layout_of(9, 9);
  Value state = build_grid_state_for_print(meta_with(layout), layout, vlist({}), {1});
  Value items = vlist({add(1, vlist({2}), vmap({})), takeout(1, 1, 1), edit(2, 1, 3, vmap({})), move(3, 1, 4, 5)});
  // Reads the style sheet of the finished page, where the theme colours have already been put in.
  // A marker colour changed by that step would no longer match the rules below.
  const std::string style = style_of(render_operation_sheet_with_grid(items, state, vlist({})));
  struct Case {
    const char* marker;
    const char* color;
    const char* shadow;
  } cases[] = {
      {"add", "#22c55e", "rgba(34, 197, 94, 0.25)"},
      {"takeout", "#ef4444", "rgba(239, 68, 68, 0.25)"},
      {"edit", "#06b6d4", "rgba(6, 182, 212, 0.28)"},
      {"move-source", "#63b3ff", "rgba(99, 179, 255, 0.2)"},
      {"move-target", "#63b3ff", "rgba(99, 179, 255, 0.35)"},
  };
  // Both move markers share a border colour and differ only in the strength of the shadow, 0.2
  // against 0.35, so the whole rule is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    EXPECT_NE(style.find(std::string(".cell[data-operation=\"") + c.marker + "\"] { border: 2px solid " + c.color +
                         "; box-shadow: inset 0 0 0 2px " + c.shadow + "; }"),
              std::string::npos)
        << style;
  }
}

// --- Grid section ---------------------------------------------------------------

TEST(SheetBoxTitleTest, ABoxPrefixIsDroppedOnlyWhenSomethingFollows) {
  struct Case {
    const char* label;
    const char* title;
  };
  // The prefix matches in either case and needs no space behind it, so "boxA" gives "A". When
  // nothing is left after it, the label itself stays, trimmed and in its own case: "box   " gives
  // "box". "Inbox 2" shows that the word has to stand at the start.
  const Case cases[] = {
      {"Box 3", "3"},      {"BOX  Media ", "Media"}, {"boxA", "A"},           {"Box", "Box"},
      {"box   ", "box"},   {"3", "3"},               {"Inbox 2", "Inbox 2"}, {"Freezer 2", "Freezer 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(sheet_box_title(c.label), c.title) << c.label;
}

TEST_F(OperationSheetTest, GridSectionDrawsOnlyTheActiveBoxesWithHeadersAndMarkers) {
  Value layout = layout_of(9, 9);
  // Labels go by place in the list, so the third belongs to box 3, while tags are keyed by box
  // number.
  layout.set("box_labels", vlist({"Box A", "Box B", "Rack 3"}));
  layout.set("box_tags", vmap({{"3", "Media"}}));
  Value records = vlist({record(1, 3, 5, "K-01", "K562"), record(2, 1, 5, "H-01", "HeLa")});
  Value base = build_grid_state_for_print(meta_with(layout), layout, records, {1, 2, 3});

  // The base has no active_boxes key, which means draw everything. That differs from an empty
  // list, which draws nothing, as the rollback further down shows.
  std::string all = render_grid_html(base);  // no plan applied: every box
  EXPECT_EQ(count_of(all, "class=\"grid-box\""), 3u);

  Value one = apply_operation_markers_to_grid(base, vlist({takeout(1, 3, 5)}));
  std::string html = render_grid_html(one);
  EXPECT_EQ(count_of(html, "class=\"grid-box\""), 1u);
  // The heading puts BOX before the title. "Rack 3" has no prefix to drop and stays whole; "Box A"
  // becomes "BOX A" and not "BOX Box A".
  EXPECT_NE(html.find(">BOX Rack 3<"), std::string::npos);
  EXPECT_NE(html.find("title=\"Media\">Media<"), std::string::npos);
  EXPECT_NE(html.find(">#3<"), std::string::npos);
  EXPECT_NE(html.find("Visual Guide - Box Layout"), std::string::npos);
  EXPECT_NE(html.find("data-operation=\"takeout\" data-move-id=\"\"><span class=\"cell-text\">K-01</span>"
                      "<span class=\"marker-label\">OUT</span>"),
            std::string::npos);
  EXPECT_NE(html.find("--record-color: " + cell_color("K562") + ";"), std::string::npos);
  // Cells without a marker must carry no data-operation attribute, not even an empty one. Counting
  // in the whole text works here because this renderer returns only the grid, without the style
  // rules that use the same attribute.
  EXPECT_EQ(count_of(html, "data-operation="), 1u);

  Value moved = apply_operation_markers_to_grid(base, vlist({move(2, 1, 5, 7, 2)}));
  html = render_grid_html(moved);
  EXPECT_EQ(count_of(html, "class=\"grid-box\""), 2u);
  // The target cell is empty and the move gives no preview, so it shows its position: 7 in the
  // first row of nine is A7.
  expect_in_order(html, {">BOX A<", "data-operation=\"move-source\" data-move-id=\"1\"", ">M1-FROM<", ">BOX B<",
                         "data-operation=\"move-target\" data-move-id=\"1\"", ">A7<", ">M1-TO<"});

  Value adds = apply_operation_markers_to_grid(base, vlist({add(2, vlist({1, 2, 3}), vmap({{"short_name", "New"}}))}));
  html = render_grid_html(adds);
  // One add item marks three cells, and each of them repeats the preview name.
  EXPECT_EQ(count_of(html, "<span class=\"cell-text add-preview\">New</span><span class=\"marker-label\">ADD</span>"),
            3u);

  // A rollback leaves the list of active boxes empty, so the section disappears entirely instead
  // of leaving a heading without boxes.
  EXPECT_EQ(render_grid_html(apply_operation_markers_to_grid(base, vlist({rollback("/b/x.yaml")}))), "");
  EXPECT_EQ(render_grid_html(Value()), "");
  EXPECT_EQ(render_grid_html(vmap({{"boxes", vlist({})}})), "");
}

// --- Escaping ---------------------------------------------------------------------

TEST_F(OperationSheetTest, EveryTextFromTheDataIsEscaped) {
  // Covers the five characters in one string. An ampersand escaped after the others would turn
  // &lt; into &amp;lt;, so the result also fixes the order.
  EXPECT_EQ(html_escape("<a href=\"x\">Tom's & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt;");

  const std::string evil = "<script>alert('x')</script>";
  const std::string evil_escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;";
  Value layout = layout_of(9, 9);
  layout.set("box_labels", vlist({"Box \"1\" <b>", "Box 2"}));
  layout.set("box_tags", vmap({{"1", "tag \"q\" 'a' <i>"}}));
  Value records = vlist({record(1, 1, 1, evil.c_str(), "HeLa")});
  Value state = build_grid_state_for_print(meta_with(layout), layout, records, {1, 2});
  // The same hostile text takes several routes: a record label, an item label, an add field and a
  // table row. The add name also begins with a quote and a bracket, which would end an attribute
  // and its tag if written as it is.
  Value items = vlist({takeout(1, 1, 1, evil.c_str()),
                       add(1, vlist({2}), vmap({{"short_name", "\"><img src=x>"}, {"note", evil}})),
                       rollback("/backups/<evil>.yaml", vmap({{"timestamp", "t'1"}, {"action", "<x>"}}))});
  Value rows = vlist({vmap({{"action", evil}, {"target", "Box 1 · A1"}, {"changes", "a<b"},
                            {"changes_detail", "line 'one'"}, {"status", "Blocked"},
                            {"status_detail", "\"why\""}, {"status_blocked", true}})});

  std::string grid = render_operation_sheet_with_grid(items, apply_operation_markers_to_grid(state, items), rows);
  std::string simple = render_operation_sheet(items, layout);
  for (const std::string* html : {&grid, &simple}) {
    std::string body = body_of(*html);
    EXPECT_EQ(body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(body.find("<img"), std::string::npos);
    EXPECT_EQ(body.find("<evil>"), std::string::npos);
    EXPECT_EQ(body.find("<x>"), std::string::npos);
    // Finding the escaped form shows that the text was kept and converted, not just dropped.
    EXPECT_NE(body.find(evil_escaped), std::string::npos);
  }
  // From here on each check covers one place of output: the tag's title attribute, the box
  // heading, the preview, a table cell, the two detail attributes and the backup name. The
  // attributes need the quotes escaped, the element texts the brackets.
  EXPECT_NE(grid.find("title=\"tag &quot;q&quot; &#39;a&#39; &lt;i&gt;\""), std::string::npos);
  EXPECT_NE(grid.find(">BOX &quot;1&quot; &lt;b&gt;<"), std::string::npos);
  EXPECT_NE(grid.find("&quot;&gt;&lt;img src=x&gt;"), std::string::npos);
  EXPECT_NE(grid.find(">a&lt;b<"), std::string::npos);
  EXPECT_NE(grid.find("title=\"line &#39;one&#39;\""), std::string::npos);
  EXPECT_NE(grid.find("class=\"status-blocked\" title=\"&quot;why&quot;\""), std::string::npos);
  // Only the file name of the backup path is shown, without its directory.
  EXPECT_NE(grid.find("backup=&lt;evil&gt;.yaml"), std::string::npos);
  // The page's own fitting script is the only script element.
  EXPECT_EQ(count_of(grid, "<script"), 1u);
  EXPECT_EQ(count_of(simple, "<script"), 0u);
}

TEST_F(OperationSheetTest, AColourThatIsNotAColourNeverReachesTheStyleAttribute) {
  // The state is written by hand, because build_grid_state_for_print computes its own colours and
  // would not let such a value in. The second cell has no colour at all, to compare the two cases.
  Value state = vmap({{"cols", 2}, {"boxes", vlist({vmap({{"box_number", 1}, {"box_label", "1"}, {"cells", vlist({
      vmap({{"box", 1}, {"position", 1}, {"display_pos", "1"}, {"is_occupied", true}, {"label", "a"},
            {"color", "red; background: url(http://x)"}}),
      vmap({{"box", 1}, {"position", 2}, {"display_pos", "2"}, {"is_occupied", true}, {"label", "b"}}),
  })}})})}});
  std::string html = render_grid_html(state);
  EXPECT_EQ(html.find("url("), std::string::npos);
  const std::string missing = resolve_theme_token("sheet-grid-border", ThemeMode::Light, "#8fa4ba");
  // Two matches mean that the malformed colour and the absent one end in the same fallback, and
  // that the bad value is replaced whole, with no part of it kept.
  EXPECT_EQ(count_of(html, "--record-color: " + missing + ";"), 2u);
}

// --- Theme colours ----------------------------------------------------------------

TEST(SheetThemeColorsTest, OnlyTheStyleSheetTakesTheThemeColours) {
  const std::string muted = resolve_theme_token("status-muted", ThemeMode::Light);
  ASSERT_FALSE(muted.empty());
  ASSERT_NE(muted, "#9ca3af");  // the light theme has its own muted colour, so the test sees a change
  // The default "#fff" is used when the theme has no such token, so the check for .b holds either
  // way.
  const std::string bg = resolve_theme_token("sheet-bg", ThemeMode::Light, "#fff");

  // The same colour texts stand in the style element and in the body, so one call shows both what
  // is replaced and what is left. The longer values #ffffff and #fffa begin with #fff and must be
  // matched whole.
  std::string html =
      "<html><head><style>.a { color: #9ca3af; } .b { background: #fff; } .c { color: #ffffff; }"
      " .d { color: #fffa; } .e { background: rgba(0, 0, 0, 0.7); }</style></head>"
      "<body><p>#9ca3af #fff rgba(0, 0, 0, 0.7)</p></body></html>";
  std::string out = apply_sheet_theme_colors(html);
  std::string style = style_of(out);
  EXPECT_NE(style.find(".a { color: " + muted + "; }"), std::string::npos) << style;
  EXPECT_NE(style.find(".b { background: " + bg + "; }"), std::string::npos) << style;
  EXPECT_NE(style.find(".c { color: #ffffff; }"), std::string::npos) << style;  // not "#fff" + "fff"
  EXPECT_NE(style.find(".d { color: #fffa; }"), std::string::npos) << style;
  EXPECT_NE(style.find(resolve_theme_token("sheet-grid-overlay-bg", ThemeMode::Light, "x")), std::string::npos);
  EXPECT_NE(out.find("<body><p>#9ca3af #fff rgba(0, 0, 0, 0.7)</p></body>"), std::string::npos);
  // Without a style element there is nothing to replace, and the input comes back as it was.
  EXPECT_EQ(apply_sheet_theme_colors("<p>#fff</p>"), "<p>#fff</p>");
}

TEST_F(OperationSheetTest, RecordTextsThatLookLikeColoursSurviveARenderedSheet) {
  const std::string muted = resolve_theme_token("status-muted", ThemeMode::Light);
  Value layout = layout_of(9, 9);
  // The record's name is itself one of the colour texts the theme step replaces in the style
  // sheet.
  Value records = vlist({record(1, 1, 1, "#9ca3af", "HeLa")});
  Value state = build_grid_state_for_print(meta_with(layout), layout, records, {1});
  Value items = vlist({takeout(1, 1, 1), add(1, vlist({2}), vmap({{"short_name", "#fff"}, {"note", "#9ca3af"}}))});
  // The state is passed without any markers, yet the add preview is found below: the sheet lays
  // the items over the grid itself.
  std::string grid = render_operation_sheet_with_grid(items, state, vlist({}));
  std::string simple = render_operation_sheet(items, layout);
  EXPECT_NE(body_of(grid).find(">#9ca3af</span>"), std::string::npos);
  EXPECT_NE(body_of(grid).find("add-preview\">#fff</span>"), std::string::npos);
  EXPECT_NE(body_of(simple).find("<td>#9ca3af</td>"), std::string::npos);
  // The style sheet has to lose the old colour in the same page whose body keeps it; otherwise the
  // body checks would also pass if nothing had been replaced.
  EXPECT_EQ(style_of(grid).find("#9ca3af"), std::string::npos);
  EXPECT_NE(style_of(grid).find(muted), std::string::npos);
}

// --- Grid sheet -----------------------------------------------------------------

TEST_F(OperationSheetTest, FallbackRowsDescribeEachAction) {
  Value alpha = layout_of(9, 9);
  std::vector<Value> eight;
  // Eight positions are two more than the list shows: six are printed, and the rest becomes "...
  // +2".
  for (int p = 1; p <= 8; ++p) eight.push_back(Value(p));
  struct Case {
    const char* name;
    Value item;
    Value layout;
    Value expected;  // the keys to compare
  };
  // Without a layout, positions are printed as plain numbers; with the alphanumeric one, 5 becomes
  // A5. Empty field values are left out of the changes, so the blank note of the eight-position
  // add does not appear. A value that is missing altogether is shown as "-".
  std::vector<Case> cases = {
      {"takeout", takeout(5, 1, 5), Value(),
       vmap({{"action_norm", "takeout"}, {"action", "TAKEOUT"}, {"target", "Box 1 Position 5"},
             {"date", "2026-03-14"}, {"changes", "-"}, {"status", "Ready"}, {"status_blocked", false}})},
      {"cross-box move", move(5, 1, 5, 7, 2), Value(),
       vmap({{"action", "MOVE"}, {"target", "Box 1 Position 5 -> Box 2 Position 7"}})},
      {"move in the box, alphanumeric", move(5, 1, 5, 7), alpha,
       vmap({{"target", "Box 1 Position A5 -> Box 1 Position A7"}})},
      {"add of eight positions", add(2, Value(List(eight)), vmap({{"short_name", "K"}, {"note", ""}, {"passage", 5}})),
       Value(),
       vmap({{"action", "ADD"}, {"target", "Box 2 Positions [1, 2, 3, 4, 5, 6, ... +2]"}, {"date", "2026-03-14"},
             {"changes", "short_name=K; passage=5"}})},
      {"add of two positions", add(2, vlist({3, 4}), vmap({})), Value(),
       vmap({{"target", "Box 2 Positions [3, 4]"}, {"changes", "-"}})},
      {"edit without a date", edit(5, 1, 5, vmap({{"passage", 6}})), Value(),
       vmap({{"action", "EDIT"}, {"date", "-"}, {"changes", "passage=6"}})},
      {"rollback with its source event",
       rollback("/data/backups/inventory.2026-03-01.yaml",
                vmap({{"timestamp", "2026-03-01T10:00:00"}, {"action", "add_entry"}})),
       Value(),
       vmap({{"action", "ROLLBACK"}, {"target", "-"}, {"date", "-"},
             {"changes", "source=2026-03-01T10:00:00 add_entry; backup=inventory.2026-03-01.yaml"}})},
      {"rollback without anything", rollback(""), Value(), vmap({{"changes", "-"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value row = build_sheet_fallback_row(c.item, c.layout);
    // Walks the expected keys only, so a case names just what it is about and the row may hold
    // more.
    for (const auto& entry : c.expected.as_map()) EXPECT_EQ(row[entry.key()], entry.value) << entry.key();
  }
}

TEST_F(OperationSheetTest, GridSheetMergesTheTableRowsOverTheFallback) {
  Value layout = layout_of(9, 9);
  Value records = vlist({record(1, 3, 5, "K-01", "K562"), record(2, 1, 4, "H-01", "HeLa")});
  Value state = build_grid_state_for_print(meta_with(layout), layout, records, {1, 2, 3});
  // Boxes 1 and 3 are touched, by the move and the takeout. Box 2 is in the state but has to stay
  // off the page.
  Value items = vlist({takeout(1, 3, 5), move(2, 1, 4, 6), rollback("/b/inventory.bak.yaml")});
  // Rows belong to items by index. There are two for three items: the first is nearly full, the
  // second has only a status, and the rollback has none, so each degree of falling back occurs
  // once.
  Value rows = vlist({
      vmap({{"action", "Takeout (ID 1)"}, {"target", "Box 3 · A5"}, {"date", ""}, {"changes", "K-01"},
            {"changes_detail", "K-01"}, {"status", "Blocked"}, {"status_detail", "record moved"},
            {"status_blocked", true}}),
      vmap({{"target", ""}, {"status", "Ready"}, {"status_blocked", false}}),
  });
  std::string html = render_operation_sheet_with_grid(items, state, rows);

  EXPECT_NE(html.find("<title>Cryo Operation Preview &amp; Guide - 2026-03-14</title>"), std::string::npos);
  EXPECT_NE(html.find("Date: <strong>2026-03-14</strong>"), std::string::npos);
  EXPECT_NE(html.find("Total: <strong>3 operations</strong>"), std::string::npos);
  EXPECT_NE(html.find("href=\"" + std::string(PRODUCT_WEB_URL) + "\""), std::string::npos);
  EXPECT_NE(html.find(">Tundrel<"), std::string::npos);
  EXPECT_NE(html.find("Intelligent sample inventory for biology labs."), std::string::npos);
  // The counts cover all five actions, with a zero for those that the plan does not use.
  expect_in_order(html, {"class=\"grid-section\"", ">BOX 1<", ">BOX 3<", "Takeout: 1", "Move: 1", "Add: 0",
                         "Edit: 0", "Rollback: 1", "<table class=\"ops\">", "Completed by:", "Verified by:",
                         "Notes:"});
  EXPECT_EQ(html.find(">BOX 2<"), std::string::npos);  // untouched box
  // Row 1: the table row wins where it has values; the blank date falls back to the item's.
  expect_in_order(html, {"<td>Takeout (ID 1)</td><td class=\"mono\">Box 3 · A5</td><td>2026-03-14</td>"
                         "<td>K-01</td><td class=\"status-blocked\" title=\"record moved\">Blocked</td>",
                         // Row 2: a blank target is filled from the item.
                         "<td>MOVE</td><td class=\"mono\">Box 1 Position 4 -&gt; Box 1 Position 6</td>",
                         // Row 3 has no table row at all.
                         "<td>ROLLBACK</td><td class=\"mono\">-</td><td>-</td><td>backup=inventory.bak.yaml</td>"
                         "<td>Ready</td>"});
  // The closing quote limits the count to class attributes; the selector in the style sheet has
  // none after the name. Only the first row is blocked.
  EXPECT_EQ(count_of(html, "status-blocked\""), 1u);
  EXPECT_NE(html.find("<script>"), std::string::npos);
}

TEST_F(OperationSheetTest, GridSheetOfARollbackAloneHasNoGridButListsIt) {
  Value layout = layout_of(9, 9);
  Value state = build_grid_state_for_print(meta_with(layout), layout, vlist({}), {1});
  // Box 1 exists in the state, but the plan touches no box. The table and the count must still
  // show the rollback, since nothing else on the page would.
  std::string html = render_operation_sheet_with_grid(vlist({rollback("/b/x.yaml")}), state, vlist({}));
  EXPECT_EQ(html.find("class=\"grid-section\""), std::string::npos);
  EXPECT_NE(html.find("<td>ROLLBACK</td>"), std::string::npos);
  EXPECT_NE(html.find("Rollback: 1"), std::string::npos);
}

TEST_F(OperationSheetTest, WithoutItemsOrGridStateTheGridSheetIsTheSimpleOne) {
  Value layout = layout_of(9, 9);
  Value state = build_grid_state_for_print(meta_with(layout), layout, vlist({}), {1});
  Value items = vlist({takeout(1, 1, 5)});
  // With nothing to list, the state is ignored and the result is the empty page, character for
  // character.
  EXPECT_EQ(render_operation_sheet_with_grid(vlist({}), state, vlist({})), render_operation_sheet(vlist({})));
  EXPECT_EQ(render_operation_sheet_with_grid(items, Value(), vlist({})), render_operation_sheet(items));
  // A state without boxes counts as no state. The layout has to be passed on, or the positions
  // would fall back to plain numbers.
  EXPECT_EQ(render_operation_sheet_with_grid(items, vmap({}), vlist({}), layout),
            render_operation_sheet(items, layout));
}

// --- Simple sheet -----------------------------------------------------------------

TEST_F(OperationSheetTest, SimpleSheetGroupsSortsAndNumbersTheOperations) {
  Value layout = layout_of(9, 9);
  // The items are out of print order on purpose. Sections come as takeout, move, add, edit,
  // rollback, and the takeouts change places because box 1 goes before box 2.
  Value items = vlist({
      add(2, vlist({1, 2}), vmap({{"short_name", "K-new"}, {"cell_line", "K562"}, {"passage", 3},
                                  {"note", "thawed 3/12"}})),
      takeout(21, 2, 5, "labelled"),
      takeout(22, 1, 9),
      move(23, 1, 2, 3),
      move(24, 1, 5, 7, 2),
      rollback("/b/x.yaml"),
      vmap({{"action", "archive"}, {"box", 1}, {"position", 1}}),
      edit(25, 3, 1, vmap({{"box", 4}, {"stored_at", "2026-01-01"}, {"short_name", ""}, {"passage", 8}})),
  });
  std::string html = render_operation_sheet(items, layout);

  EXPECT_NE(html.find("<title>Cryo Operation Sheet - 2026-03-14</title>"), std::string::npos);
  // The total counts all items given, the unknown action included, so it says 8 while only seven
  // rows are numbered.
  EXPECT_NE(html.find("Total: <strong>8 operations</strong>"), std::string::npos);
  // The numbers run on across sections: takeouts get op1 and op2, moves op3 and op4, then one each
  // for add, edit and rollback. A target box is named only when it differs from the source, so the
  // first move reads "A2 &rarr; A3". The add's sample text stops after two values and leaves out
  // passage 3. In the edit, box and stored_at are skipped and the name is blank, so passage 8 is
  // what remains.
  expect_in_order(html, {
      // takeout, sorted by box then position
      "action-section action-takeout", ">TAKEOUT<", ">2 operations<", ">Take out from storage<",
      "<td>1</td><td class=\"done\"><input type=\"checkbox\" id=\"op1\"></td><td class=\"mono\">Box1:A9</td>"
      "<td><div>-</div><div class=\"sample-id\">ID: 22</div></td>",
      "<td>2</td>", "id=\"op2\"", "Box2:A5", "<div>labelled</div><div class=\"sample-id\">ID: 21</div>",
      // move
      "action-section action-move", ">2 operations<",
      "id=\"op3\"", "<td class=\"mono\">Box1:A2 &rarr; A3</td>",
      "id=\"op4\"", "<td class=\"mono\">Box1:A5 &rarr; Box2:A7<span class=\"cross-box\">[CROSS-BOX]</span></td>",
      // add
      "action-section action-add", ">1 operations<", "id=\"op5\"", "Box2:A1, A2",
      "<div>K-new / K562</div><div class=\"sample-id\">ID: NEW</div>", "<td>thawed 3/12</td>",
      "Time: _______", "Init: _______",
      // edit: structural keys are not the sample
      "action-section action-edit", "id=\"op6\"", "<div>8</div><div class=\"sample-id\">ID: 25</div>",
      "action-section action-rollback", "id=\"op7\"",
      "Completed by:",
  });
  EXPECT_EQ(html.find("id=\"op8\""), std::string::npos);  // the unknown action is not listed
  EXPECT_EQ(html.find("archive"), std::string::npos);
  EXPECT_EQ(count_of(html, "[CROSS-BOX]"), 1u);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST_F(OperationSheetTest, SimpleSheetPositionsFollowTheLayout) {
  Value items = vlist({takeout(1, 1, 5), move(2, 1, 14, 16, 2)});
  struct Case {
    Value layout;
    std::vector<std::string> locations;
  };
  // With nine columns, position 14 is five cells into the second row, B5, and 16 is B7. No layout
  // gives the same plain numbers as the numeric one. The "<" at the end of each text makes sure
  // the number stops there.
  const Case cases[] = {
      {Value(), {"Box1:5<", "Box1:14 &rarr; Box2:16<"}},
      {layout_of(9, 9, "numeric"), {"Box1:5<", "Box1:14 &rarr; Box2:16<"}},
      {layout_of(9, 9), {"Box1:A5<", "Box1:B5 &rarr; Box2:B7<"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.debug_string());
    std::string html = render_operation_sheet(items, c.layout);
    for (const std::string& loc : c.locations) EXPECT_NE(html.find(loc), std::string::npos) << loc;
  }
}

TEST_F(OperationSheetTest, SimpleSheetOfNoItemsIsTheEmptyPage) {
  // A null value is treated like an empty list. The title of this page carries no date, unlike
  // that of a sheet with operations.
  for (const Value& items : {vlist({}), Value()}) {
    std::string html = render_operation_sheet(items);
    EXPECT_NE(html.find("<title>Cryo Operation Sheet</title>"), std::string::npos);
    EXPECT_NE(html.find("<p class=\"empty-message\">No operations to display.</p>"), std::string::npos);
    EXPECT_EQ(html.find("action-section"), std::string::npos);
    EXPECT_EQ(html.find("<table"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
  }
}

TEST_F(OperationSheetTest, TheSheetsSpeakTheCurrentLanguage) {
  // The language is global to the process, so all three pages are rendered first and English is
  // set again before the checks. Tests that run later then see the texts they expect.
  ASSERT_TRUE(set_language("zh-CN"));
  Value layout = layout_of(9, 9);
  Value state = build_grid_state_for_print(meta_with(layout), layout, vlist({}), {1, 2});
  Value items = vlist({takeout(1, 1, 5), move(2, 1, 6, 7, 2)});
  std::string grid = render_operation_sheet_with_grid(items, state, vlist({}), layout);
  std::string simple = render_operation_sheet(items, layout);
  std::string empty = render_operation_sheet(vlist({}));
  ASSERT_TRUE(set_language("en"));

  EXPECT_NE(grid.find("<html lang=\"zh-CN\">"), std::string::npos);
  // The Chinese texts use full-width colons, so the punctuation has to come from the translation
  // and not from the template.
  expect_in_order(grid, {"冻存操作预览与指引 - 2026-03-14", "合计：", "2 项操作", "可视化指引 - 盒内布局", "取出：1",
                         "移动：1", "<th>操作</th>", "就绪", "操作人："});
  expect_in_order(simple, {"冻存操作单 - 2026-03-14", ">取出<", ">1 项操作<", ">从冻存位置取出<", "ID：1",
                           "时间：_______", ">移动<", "[跨盒]"});
  EXPECT_NE(empty.find("没有可显示的操作。"), std::string::npos);
  // Writes the page only when the variable is set, so an ordinary run leaves no files behind.
  if (const char* out = std::getenv("TUNDREL_SHEET_PREVIEW_DIR")) test::write_file(fs::path(out) / "sheet-zh.html", simple);
}

// --- A realistic page -------------------------------------------------------------

// Renders a plan of the kind a lab stages on a morning round. With
// TUNDREL_SHEET_PREVIEW_DIR set, the pages are also written there to be
// looked at in a browser.
TEST_F(OperationSheetTest, ARealisticPlanDrawsItsBoxesAndListsEveryOperation) {
  Value layout = layout_of(9, 9, "alphanumeric", 4);
  layout.set("box_tags", vmap({{"1", "K562 stocks"}, {"2", "HeLa / CRISPR clones, shelf 3, rack B"}}));
  const char* lines[] = {"K562", "HeLa", "HEK293T"};
  Value records = Value::make_list();
  std::int64_t id = 1;
  for (std::int64_t box = 1; box <= 4; ++box) {
    for (std::int64_t pos = 1; pos <= 81; ++pos) {
      // Leaves about every fifth cell empty, shifted from box to box. In box 1 these are positions
      // 1, 6, 11 and so on, in box 2 they are 2, 7, 12. The cells the plan takes from, 2, 3 and 12
      // in box 1 and 4 in box 2, are all filled; changing the formula can empty them.
      if ((pos * 7 + box * 3) % 5 == 0) continue;
      const char* line = lines[(pos + box) % 3];
      // The first four characters and a running number: the first record is K562-101, and HEK293T
      // is cut to HEK2.
      std::string name = std::string(line).substr(0, 4) + "-" + std::to_string(100 + id);
      // A name far too long for a cell, to show how the page copes with one. In box 1 it belongs
      // to a record that the plan takes out, so it also shares its cell with a marker.
      if (pos == 12) name = "pLenti-CRISPRv2-sgTP53-clone7";
      records.push_back(record(id++, box, pos, name.c_str(), line));
    }
  }
  Value state = build_grid_state_for_print(meta_with(layout), layout, records, {1, 2, 3, 4});
  // Looks up the id from the state, as ids depend on how many cells were skipped before. An empty
  // cell has no id and gives 0.
  auto occupied_id = [&](std::int64_t box, std::int64_t pos) { return to_int(cell_at(state, box, pos)["id"]).value_or(0); };
  // An empty cell in box 2 for the add.
  std::vector<std::int64_t> free;
  for (std::int64_t pos = 1; pos <= 81 && free.size() < 3; ++pos)
    if (!truthy(cell_at(state, 2, pos)["is_occupied"])) free.push_back(pos);
  // Stops the test here if cells are lacking, because free[0] to free[2] are used below without
  // another check.
  ASSERT_EQ(free.size(), 3u);

  Value items = vlist({
      takeout(occupied_id(1, 2), 1, 2),
      takeout(occupied_id(1, 12), 1, 12),
      move(occupied_id(1, 3), 1, 3, free[0], 2),
      add(2, vlist({free[1], free[2]}), vmap({{"short_name", "HeLa-sgB2"}, {"cell_line", "HeLa"},
                                             {"note", "from flask 3"}})),
      edit(occupied_id(2, 4), 2, 4, vmap({{"passage", 12}})),
  });
  Value marked = apply_operation_markers_to_grid(state, items);
  // Boxes 3 and 4 hold records but no operation, so they are not active and the page draws two
  // boxes instead of four.
  EXPECT_EQ(marked["active_boxes"], vlist({1, 2}));
  // One row for five items: the first takeout is shown as blocked, and the other four take their
  // row from the item itself.
  Value rows = vlist({vmap({{"status", "Blocked"}, {"status_detail", "Record is already taken out"},
                            {"status_blocked", true}})});
  std::string grid = render_operation_sheet_with_grid(items, marked, rows, layout);
  std::string simple = render_operation_sheet(items, layout);

  EXPECT_EQ(count_of(grid, "class=\"grid-box\""), 2u);
  // Only the body is counted, since the style rules in the head contain data-operation= as well.
  // The state already had its markers when it was passed in, and the count of seven shows that
  // they are not doubled.
  EXPECT_EQ(count_of(body_of(grid), "data-operation="), 7u);  // 2 takeouts, move source and target, 2 adds, 1 edit
  // One checkbox for each item: the add with two positions is a single line here, although it
  // marks two cells in the grid.
  EXPECT_EQ(count_of(simple, "type=\"checkbox\""), 5u);

  if (const char* out = std::getenv("TUNDREL_SHEET_PREVIEW_DIR")) {
    test::write_file(fs::path(out) / "sheet.html", grid);
    test::write_file(fs::path(out) / "sheet-simple.html", simple);
  }
}

}  // namespace
}  // namespace tundrel
