#include "app_gui/overview/overview_cells.h"

#include <gtest/gtest.h>

#include <functional>

#include "app_gui/i18n.h"
#include "app_gui/overview/grid_selection.h"
#include "app_gui/overview/overview_fixture.h"
#include "app_gui/theme_colors.h"

namespace tundrel::overview {
namespace {

using test::OverviewDatasetTest;
using test::overview_document;
using test::overview_layout;
using test::overview_record;
using test::standard_records;

// The standard records plus A5 of box 1 with every field and a key that is no
// field, and A9 of box 3 without a colour value.
Value cell_records() {
  Value records = standard_records();
  records.push_back(overview_record(8, 1, 5, vmap({{"stored_at", "2024-05-06"}, {"cell_line", "HeLa"},
                                                   {"short_name", "H-8"}, {"passage", 4}, {"note", "thawed once"},
                                                   {"origin", "Lab 2"}})));
  records.push_back(overview_record(9, 3, 9, vmap({{"stored_at", "2024-05-07"}, {"short_name", "plain"}})));
  return records;
}

class OverviewCellsTest : public OverviewDatasetTest {
 protected:
  OverviewCellsTest() {
    set_language("en");
    write(overview_document(cell_records()));
    load();
  }
  void load() {
    response = stats();
    data = read_overview_data(response);
    build_color_palette(data.color_options);
  }
  CellState state(std::int64_t box, std::int64_t position, const OperationMarker* marker = nullptr) const {
    return build_cell_state(data, CellKey{box, position}, marker);
  }
  static std::string line(const char* key, const std::string& value) { return t(key) + ": " + value; }

  Value response;
  OverviewData data;
};

TEST_F(OverviewCellsTest, AnOccupiedCellShowsItsRecord) {
  const CellState s = state(1, 5);
  EXPECT_FALSE(s.is_empty);
  EXPECT_EQ(s.record_id, 8);
  EXPECT_EQ(s.position_label, "A5");
  EXPECT_EQ(s.display_label_full, "H-8");
  EXPECT_EQ(s.display_key_value, "H-8");
  EXPECT_EQ(s.color_key_value, "HeLa");
  EXPECT_EQ(s.color, COLOR_CYCLE[0]);  // the first option's colour
  EXPECT_EQ(state(1, 12).color, COLOR_CYCLE[1]);
  EXPECT_TRUE(s.occupied_font);
  // The display and colour fields first, then the other fields in definition order, then the date.
  EXPECT_EQ(s.tooltip, line("overview.tooltipId", "8") + "\n" + line("overview.tooltipPos", "1:A5") +
                           "\nShort name: H-8\nCell line: HeLa\nNote: thawed once\nPassage: 4\n" +
                           line("overview.tooltipDate", "2024-05-06"));
  // Data without the label list reads the labels from the definitions.
  OverviewData unlabelled = data;
  unlabelled.field_labels.clear();
  EXPECT_EQ(build_cell_state(unlabelled, CellKey{1, 5}, nullptr).tooltip, s.tooltip);
  // Box, position, location, display position, date, then the values other than the structural ones.
  EXPECT_EQ(s.search_text, "1 5 1:a5 a5 2024-05-06 hela h-8 4 thawed once lab 2");
}

TEST_F(OverviewCellsTest, OccupiedCellsWithoutADisplayOrColourValue) {
  // B3: no short name, so the label is the position and the tooltip has no display line.
  const CellState b3 = state(1, 12);
  EXPECT_EQ(b3.display_label_full, "B3");
  EXPECT_EQ(b3.display_key_value, "");
  EXPECT_EQ(b3.tooltip, line("overview.tooltipId", "2") + "\n" + line("overview.tooltipPos", "1:B3") +
                            "\nCell line: K562\n" + line("overview.tooltipDate", "2024-02-03"));

  // A9 of box 3: no colour value, the neutral colour.
  const CellState a9 = state(3, 9);
  EXPECT_EQ(a9.color, NEUTRAL_CELL_COLOR);
  EXPECT_EQ(a9.color_key_value, "");

  // A tagged box shows its tag in the location; an id that is no number shows as it is and counts as 0.
  EXPECT_NE(state(2, 81).tooltip.find(line("overview.tooltipPos", "2 (Media):I9")), std::string::npos);
  EXPECT_EQ(state(2, 81).search_text.rfind("2 81 2 (media):i9 i9 2023-05-06", 0), 0u);
  const CellState odd = state(3, 2);
  EXPECT_EQ(odd.record_id, 0);
  EXPECT_EQ(odd.tooltip.substr(0, odd.tooltip.find('\n')), line("overview.tooltipId", "x7"));
}

TEST_F(OverviewCellsTest, AnEmptyCellAndAPendingAdd) {
  const CellState plain = state(1, 2);
  EXPECT_TRUE(plain.is_empty);
  EXPECT_FALSE(plain.record_id);
  EXPECT_EQ(plain.display_label_full, "A2");
  EXPECT_EQ(plain.color, "");
  EXPECT_FALSE(plain.occupied_font);
  EXPECT_EQ(plain.tooltip, t("overview.emptyCellTooltip", vmap({{"box", "1"}, {"position", "A2"}})));
  EXPECT_EQ(plain.search_text, "empty box 1 position 2 a2");

  const OperationMarker add{"add", 0, "New Line"};
  const CellState pending = state(1, 2, &add);
  EXPECT_EQ(pending.display_label_full, "New Line");
  EXPECT_EQ(pending.display_key_value, "New Line");
  EXPECT_EQ(pending.color_key_value, "");
  EXPECT_TRUE(pending.occupied_font);
  EXPECT_EQ(pending.search_text, "empty box 1 position 2 a2 new line");

  // Only an add with a preview changes an empty cell; an add does not relabel an occupied one.
  const OperationMarker bare_add{"add", 0, ""};
  const OperationMarker takeout{"takeout", 0, "ignored"};
  EXPECT_EQ(state(1, 2, &bare_add).display_label_full, "A2");
  EXPECT_FALSE(state(1, 2, &takeout).occupied_font);
  EXPECT_EQ(state(1, 5, &add).display_label_full, "H-8");
}

TEST_F(OverviewCellsTest, NumericPositionsAndTheCompactForm) {
  write(overview_document(cell_records(), overview_layout("numeric")));
  load();
  const CellState s = state(1, 12);
  EXPECT_EQ(s.position_label, "12");
  EXPECT_EQ(s.display_label_full, "12");
  EXPECT_EQ(s.search_text.rfind("1 12 1:12 12 ", 0), 0u);
  EXPECT_EQ(state(2, 3).search_text, "empty box 2 position 3 3");
}

TEST_F(OverviewCellsTest, TheLabelFollowsTheCellSize) {
  const OperationMarker add{"add", 0, "New Line"};
  struct Case {
    CellState state;
    int side;
    CellLabel expected;
  };
  CellState blank = state(1, 5);
  blank.display_label_full = "   ";
  const Case cases[] = {
      {state(1, 5), base_cell_size(9, 9), {"A5", false}},                          // 41 px
      {state(1, 5), zoomed_cell_size(base_cell_size(9, 9), 1.2), {"A5", false}},  // 49 px
      {state(1, 5), zoomed_cell_size(base_cell_size(9, 9), 1.3), {"H-8", true}},  // 53 px
      {state(1, 5), FULL_LABEL_MIN_SIDE, {"H-8", true}},
      {state(1, 12), 80, {"B3", false}},  // the full label is the position: not wrapped
      {blank, 80, {"A5", false}},
      {state(1, 2, &add), 20, {"New Line", false}},  // empty cells always show the full label
      {state(1, 2), 80, {"A2", false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_cell_label(c.state, c.side), c.expected) << c.state.position_label << " at " << c.side;
}

TEST_F(OverviewCellsTest, AccessibleNames) {
  EXPECT_EQ(cell_accessible_name(data, state(1, 5)),
            t("overview.cellAccessibleRecord", vmap({{"box", "1"}, {"position", "A5"}, {"id", "8"}, {"label", "H-8"}})));
  EXPECT_EQ(cell_accessible_name(data, state(1, 2)),
            t("overview.cellAccessibleEmpty", vmap({{"box", "1"}, {"position", "A2"}})));
  EXPECT_EQ(cell_accessible_name(data, state(1, 5)), "Box 1, position A5: 8 H-8");
  EXPECT_EQ(cell_accessible_name(data, state(1, 12)), "Box 1, position B3: 2");
  ASSERT_TRUE(set_language("zh-CN"));
  EXPECT_NE(cell_accessible_name(data, state(1, 2)), "Box 1, position A2: empty");
}

TEST_F(OverviewCellsTest, TheSignatureChangesExactlyWithWhatTheCellShows) {
  const OperationMarker move{"move-source", 1, ""};
  const OperationMarker other_move{"move-source", 2, ""};
  const OperationMarker add{"add", 0, "x"};
  struct Args {
    const char* name;
    CellKey key;
    bool selected = false, active = false;
    unsigned edges = 0;
    const OperationMarker* marker = nullptr;
  };
  const CellKey a5{1, 5};
  const RenderSignature base = render_signature(data, a5, false, false, 0, nullptr);
  EXPECT_EQ(base.record, *data.record_at(a5));
  EXPECT_TRUE(render_signature(data, CellKey{1, 2}, false, false, 0, nullptr).record.is_null());
  EXPECT_TRUE(render_signature_matches(base, data, a5, false, false, 0, nullptr));

  const Args changes[] = {
      {"selected", a5, true},
      {"active", a5, false, true},
      {"edges", a5, false, false, EDGE_TOP},
      {"marker", a5, false, false, 0, &move},
      {"preview", a5, false, false, 0, &add},
      {"another cell", CellKey{1, 12}},
  };
  for (const Args& c : changes) {
    EXPECT_FALSE(render_signature(data, c.key, c.selected, c.active, c.edges, c.marker) == base) << c.name;
    EXPECT_FALSE(render_signature_matches(base, data, c.key, c.selected, c.active, c.edges, c.marker)) << c.name;
  }
  // Markers compared both ways, the move id included.
  const RenderSignature moved = render_signature(data, a5, false, false, 0, &move);
  EXPECT_TRUE(render_signature_matches(moved, data, a5, false, false, 0, &move));
  EXPECT_FALSE(render_signature_matches(moved, data, a5, false, false, 0, &other_move));
  EXPECT_FALSE(render_signature_matches(moved, data, a5, false, false, 0, nullptr));
  EXPECT_FALSE(moved == render_signature(data, a5, false, false, 0, &other_move));
}

// A reload of the same file repaints nothing; a change to one record repaints
// its cell only; a record with its keys in another order looks the same.
TEST_F(OverviewCellsTest, SignaturesAcrossReloads) {
  auto all_keys = [&] {
    std::vector<CellKey> keys;
    for (std::int64_t box : data.box_numbers)
      for (std::int64_t p = 1; p <= data.rows * data.cols; ++p) keys.push_back(CellKey{box, p});
    return keys;
  };
  std::map<CellKey, RenderSignature> before;
  auto remember = [&] {
    before.clear();
    for (const CellKey& k : all_keys()) before[k] = render_signature(data, k, false, false, 0, nullptr);
  };
  // Reloads the document and gives the cells whose signature changed since the last remember().
  auto reload_changes = [&](const Value& doc) {
    write(doc);
    load();
    std::vector<CellKey> out;
    for (const CellKey& k : all_keys()) {
      const bool same = before.count(k) && before.at(k) == render_signature(data, k, false, false, 0, nullptr);
      if (before.count(k)) {
        EXPECT_EQ(same, render_signature_matches(before.at(k), data, k, false, false, 0, nullptr)) << k.position;
      }
      if (!same) out.push_back(k);
    }
    remember();
    return out;
  };
  remember();

  EXPECT_TRUE(reload_changes(overview_document(cell_records())).empty());

  Value records = cell_records();
  records.as_list()[7].set("note", "thawed twice");
  EXPECT_EQ(reload_changes(overview_document(records)), (std::vector<CellKey>{{1, 5}}));
  EXPECT_EQ(reload_changes(overview_document(cell_records())), (std::vector<CellKey>{{1, 5}}));

  // The same record with its keys reversed.
  records = cell_records();
  Value reversed = Value::make_map();
  const Map& m = records.as_list()[7].as_map();
  for (auto it = m.entries().rbegin(); it != m.entries().rend(); ++it) reversed.set(it->key(), it->value);
  records.as_list()[7] = reversed;
  EXPECT_TRUE(reload_changes(overview_document(records)).empty());

  // Another indexing, or another display key, changes every cell.
  const std::size_t cells = all_keys().size();
  EXPECT_EQ(reload_changes(overview_document(cell_records(), overview_layout("numeric"))).size(), cells);
  Value doc = overview_document(cell_records(), overview_layout("numeric"));
  doc["meta"].set("display_key", "passage");
  EXPECT_EQ(reload_changes(doc).size(), cells);
}

TEST(CellSizesTest, CellAndFontSizes) {
  const std::pair<std::pair<int, int>, int> bases[] = {
      {{9, 9}, 41}, {{20, 20}, 30}, {{10, 12}, 31}, {{5, 5}, 45}, {{26, 26}, 30}, {{1, 1}, 45}, {{0, 0}, 45}};
  for (const auto& [shape, size] : bases) EXPECT_EQ(base_cell_size(shape.first, shape.second), size) << shape.first;

  const std::pair<double, int> zooms[] = {{1.0, 41}, {1.3, 53}, {1.2, 49}, {0.2, 12}, {3.0, 123}, {0.5, 20}};
  for (const auto& [zoom, size] : zooms) EXPECT_EQ(zoomed_cell_size(41, zoom), size) << zoom;

  const std::pair<double, std::pair<int, int>> fonts[] = {
      {1.0, {13, 12}}, {1.3, {16, 15}}, {0.5, {9, 8}}, {0.2, {9, 8}}, {3.0, {39, 36}}, {0.7, {9, 8}}};
  for (const auto& [zoom, sizes] : fonts) EXPECT_EQ(zoomed_font_sizes(zoom), sizes) << zoom;
}

TEST(SearchLowerTest, LowersBeyondAscii) {
  EXPECT_EQ(search_lower("HeLa K562"), "hela k562");
  EXPECT_EQ(search_lower("ÄRZTE Ωmega"), "ärzte ωmega");
  EXPECT_EQ(search_lower("细胞 ABC"), "细胞 abc");
  EXPECT_EQ(search_lower(""), "");
}

}  // namespace
}  // namespace tundrel::overview
