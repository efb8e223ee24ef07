/*
 * Checks which grid cells a filter leaves visible and which colour values the filter can offer.
 * The fixture writes a dataset to disk, takes the bridge's stats response for it and reads that
 * into the data from which each test builds cell states. The filter tests pass those states to
 * cell_visible with filters from make_grid_filter. For staged adds, markers built from a plan are
 * laid over the cell state first, so the order is plan, markers, state, filter.
 */
#include "app_gui/overview/overview_filter.h"

#include <gtest/gtest.h>

#include "app_gui/i18n.h"
#include "app_gui/overview/operation_markers.h"
#include "app_gui/overview/overview_fixture.h"

namespace tundrel::overview {
namespace {

using test::OverviewDatasetTest;
using test::overview_document;
using test::overview_record;
using test::standard_records;

class OverviewFilterTest : public OverviewDatasetTest {
 protected:
  OverviewFilterTest() {
    // The tests below match and compare text, so the language is fixed before the data is built.
    set_language("en");
    Value records = standard_records();
    // Box 2, position 3. The label starts with a capital Ä, so the lower-case keyword "ärzte"
    // finds it only if case is folded beyond ASCII.
    records.push_back(overview_record(8, 2, 3, vmap({{"stored_at", "2024-05-06"}, {"cell_line", "Vero"},
                                                     {"short_name", "Ärzte-Linie"}})));
    // A record with an empty colour value; it occupies a cell but must add nothing to the list of
    // colour values.
    records.push_back(overview_record(9, 3, 9, vmap({{"stored_at", "2024-05-07"}, {"cell_line", ""}})));
    write(overview_document(records));
    response = stats();
    data = read_overview_data(response);
  }
  // A null marker stands for a cell with no staged operation.
  CellState state(std::int64_t box, std::int64_t position, const OperationMarker* marker = nullptr) const {
    return build_cell_state(data, CellKey{box, position}, marker);
  }

  Value response;
  OverviewData data;
};

TEST(GridFilterTest, TheKeywordIsTrimmedAndLowerCased) {
  EXPECT_EQ(make_grid_filter("  HeLa \t", std::nullopt, std::nullopt, true).keyword, "hela");
  // U+3000 is the ideographic space, several bytes long in UTF-8, so trimming and lower-casing
  // both have to work on characters rather than bytes.
  EXPECT_EQ(make_grid_filter("\u3000ÄRZTE\u3000", std::nullopt, std::nullopt, true).keyword, "ärzte");
  const GridFilter f = make_grid_filter("", 3, "K562", false);
  EXPECT_EQ(f.keyword, "");
  EXPECT_EQ(f.box, 3);
  EXPECT_EQ(f.color_value, "K562");
  EXPECT_FALSE(f.include_empty);
}

TEST_F(OverviewFilterTest, EachConditionHidesWhatItShould) {
  const CellState hela = state(2, 81);    // HeLa, "Deep"
  // Records 1 and 7 both sit at box 1, position 1. The later one wins, so this cell is K562
  // although record 1 there is HeLa.
  const CellState k562 = state(1, 1);     // K562, "Later"
  const CellState vero = state(2, 3);     // Vero, "Ärzte-Linie"
  const CellState empty = state(1, 2);
  struct Case {
    const char* name;
    GridFilter filter;
    bool hela, k562, vero, empty;
  };
  // The conditions add up: "hela" with box 1 shows nothing, because the HeLa cell is in box 2. A
  // colour or a keyword also hides the empty cell while include_empty is true, unless the keyword
  // matches the empty cell's own text. The colour compares exactly, the keyword without regard to
  // case.
  const Case cases[] = {
      {"nothing chosen", make_grid_filter("", std::nullopt, std::nullopt, true), true, true, true, true},
      {"box 2", make_grid_filter("", 2, std::nullopt, true), true, false, true, false},
      {"colour", make_grid_filter("", std::nullopt, "HeLa", true), true, false, false, false},
      {"colour, exact value", make_grid_filter("", std::nullopt, "hela", true), false, false, false, false},
      {"no empty cells", make_grid_filter("", std::nullopt, std::nullopt, false), true, true, true, false},
      {"keyword in a value", make_grid_filter("DEEP", std::nullopt, std::nullopt, true), true, false, false, false},
      {"keyword beyond ASCII", make_grid_filter("ärzte", std::nullopt, std::nullopt, true), false, false, true, false},
      {"keyword in a location", make_grid_filter("1:a1", std::nullopt, std::nullopt, true), false, true, false, false},
      {"keyword for empty cells", make_grid_filter("empty", std::nullopt, std::nullopt, true), false, false, false, true},
      {"keyword and box", make_grid_filter("hela", 1, std::nullopt, true), false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cell_visible(c.filter, hela), c.hela) << c.name;
    EXPECT_EQ(cell_visible(c.filter, k562), c.k562) << c.name;
    EXPECT_EQ(cell_visible(c.filter, vero), c.vero) << c.name;
    EXPECT_EQ(cell_visible(c.filter, empty), c.empty) << c.name;
  }
}

// An add staged for 4, 5 and 6 with a display value: the three empty cells
// show it in the occupied font, and the keyword finds them by it.
TEST_F(OverviewFilterTest, APendingAddIsFoundByItsPreview) {
  // The item itself names only position 4; the payload lists 4, 5 and 6, and each of them must get
  // a marker.
  const Value plan = vlist({vmap({{"action", "add"}, {"box", 2}, {"position", 4},
                                  {"payload", vmap({{"positions", vlist({4, 5, 6})},
                                                    {"fields", vmap({{"short_name", " Fresh batch "}}) }})}})});
  // The fixture's display key is short_name, so the preview comes from that field, with its outer
  // spaces trimmed.
  const MarkerMap markers = build_operation_markers(plan, data.display_key);
  const GridFilter filter = make_grid_filter("fresh", std::nullopt, std::nullopt, true);
  // The range also covers position 3, where record 8 is stored, so an occupied cell with another
  // label is shown to stay hidden.
  for (std::int64_t p = 1; p <= 9; ++p) {
    auto it = markers.find(CellKey{2, p});
    const CellState s = state(2, p, it == markers.end() ? nullptr : &it->second);
    const bool staged = p >= 4 && p <= 6;
    EXPECT_EQ(cell_visible(filter, s), staged) << p;
    if (staged) {
      EXPECT_EQ(s.display_label_full, "Fresh batch") << p;
      EXPECT_TRUE(s.occupied_font) << p;
      EXPECT_EQ(choose_cell_label(s, base_cell_size(9, 9)).text, "Fresh batch") << p;
    }
  }
  // Empty cells are still empty to the colour filter and the empty-cell switch.
  const CellState pending = state(2, 4, &markers.at(CellKey{2, 4}));
  EXPECT_FALSE(cell_visible(make_grid_filter("", std::nullopt, std::nullopt, false), pending));
}

TEST_F(OverviewFilterTest, ColourValuesAreTheDistinctNonEmptyOnes) {
  // HeLa and K562 each occur in several records but are listed once, and record 9's empty value is
  // left out.
  EXPECT_EQ(color_filter_values(data), (std::vector<std::string>{"HeLa", "K562", "Vero"}));
  OverviewData no_key = data;
  no_key.color_key = "";
  EXPECT_TRUE(color_filter_values(no_key).empty());
  // A result with no content must still be readable and simply offer no colours.
  const OverviewData bare = read_overview_data(vmap({{"ok", true}, {"result", vmap({})}}));
  EXPECT_TRUE(color_filter_values(bare).empty());
}

}  // namespace
}  // namespace tundrel::overview
