/*
 * These tests pin down how a box layout is read and how positions and boxes are turned into text
 * and back. Layout values are read leniently, with fallbacks for bad or absent entries, while
 * typed positions and boxes are read strictly and raise an error that carries a code. Positions
 * count from 1, row by row, and the layout's indexing decides whether they appear as numbers or as
 * a letter and a column. Most tests are tables run in a loop, so a new case is one more row. The
 * last groups combine these steps into lists, box labels, tags and the standard display texts.
 */
#include "lib/document/box_layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tundrel {
namespace {

using Positions = std::vector<std::int64_t>;

// Both helpers default to nine by nine, which gives positions 1 to 81 and rows A to I. Many
// expected values below depend on that size.
Value alnum(std::int64_t rows = 9, std::int64_t cols = 9) {
  return vmap({{"rows", rows}, {"cols", cols}, {"indexing", "alphanumeric"}});
}
Value numeric(std::int64_t rows = 9, std::int64_t cols = 9) {
  return vmap({{"rows", rows}, {"cols", cols}, {"indexing", "numeric"}});
}

// The message of the PositionError thrown by f, with its code checked.
template <typename F>
std::string error_of(F&& f, const std::string& code = "invalid_position") {
  // Only PositionError is caught. Another exception type escapes to the test framework and fails
  // the test, so the type is checked along with the code and the message.
  try {
    f();
  } catch (const PositionError& e) {
    EXPECT_EQ(e.code(), code);
    return e.what();
  }
  // The empty result makes the caller's comparison fail as well, which prints the input that
  // should have been refused.
  ADD_FAILURE() << "no PositionError thrown";
  return {};
}

// --- Indexing -------------------------------------------------------------

TEST(BoxLayoutIndexing, NormalizeTrimsLowerCasesAndFallsBack) {
  struct Case {
    Value value;
    std::string expected;
  };
  // Surrounding blanks and letter case are ignored, but the whole word has to match, so "alpha"
  // falls back. Values that are not text fall back too.
  const std::vector<Case> cases = {
      {"numeric", "numeric"},       {" Alphanumeric ", "alphanumeric"}, {"NUMERIC", "numeric"},
      {"alpha", "numeric"},         {"", "numeric"},                    {Value(), "numeric"},
      {1, "numeric"},               {true, "numeric"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_box_layout_indexing(c.value), c.expected) << c.value.debug_string();
  }
  // The second argument is the fallback for an unknown word. It does not override a valid one:
  // "Numeric" stays numeric although the fallback says alphanumeric.
  EXPECT_EQ(normalize_box_layout_indexing("grid", "alphanumeric"), "alphanumeric");
  EXPECT_EQ(normalize_box_layout_indexing("Numeric", "alphanumeric"), "numeric");
}

// Validity accepts the same spellings as normalizing but reports a bad value and does not replace
// it. A caller that wants to refuse bad input has to ask here, because the normalized result hides
// the problem.
TEST(BoxLayoutIndexing, Validity) {
  EXPECT_TRUE(is_valid_box_layout_indexing("numeric"));
  EXPECT_TRUE(is_valid_box_layout_indexing(" ALPHANUMERIC\t"));
  EXPECT_FALSE(is_valid_box_layout_indexing("alpha"));
  EXPECT_FALSE(is_valid_box_layout_indexing(""));
  EXPECT_FALSE(is_valid_box_layout_indexing(Value()));
  EXPECT_FALSE(is_valid_box_layout_indexing(0));
}

// A value that is not a mapping counts as a layout without settings, even a list that holds the
// right word.
TEST(BoxLayoutIndexing, LayoutIndexingDefaultsToNumeric) {
  EXPECT_EQ(get_box_layout_indexing(Value()), "numeric");
  EXPECT_EQ(get_box_layout_indexing(vmap({{"indexing", "Alphanumeric"}})), "alphanumeric");
  EXPECT_EQ(get_box_layout_indexing(vmap({{"indexing", "letters"}})), "numeric");
  EXPECT_EQ(get_box_layout_indexing(vlist({"alphanumeric"})), "numeric");
}

// Rows are named with the letters A to Z, so 26 rows are the limit. The limit matters only for
// alphanumeric layouts: 30 rows are fine when numeric, or when no indexing is given. Rows written
// as text, such as "27", are counted as well.
TEST(BoxLayoutIndexing, AlphanumericLayoutsBeyondZAreReported) {
  EXPECT_EQ(alphanumeric_layout_issue(alnum(30, 2)),
            "Alphanumeric indexing supports at most 26 rows; this layout has 30 rows.");
  EXPECT_EQ(alphanumeric_layout_issue(vmap({{"rows", "27"}, {"indexing", " ALPHANUMERIC "}})),
            "Alphanumeric indexing supports at most 26 rows; this layout has 27 rows.");
  EXPECT_EQ(alphanumeric_layout_issue(alnum(26, 2)), std::nullopt);
  EXPECT_EQ(alphanumeric_layout_issue(numeric(30, 2)), std::nullopt);
  EXPECT_EQ(alphanumeric_layout_issue(vmap({{"rows", 30}})), std::nullopt);
  EXPECT_EQ(alphanumeric_layout_issue(Value()), std::nullopt);
}

// --- Layout reading ---------------------------------------------------------

TEST(BoxLayoutReading, RowsAndColsFallBackToNine) {
  struct Case {
    Value rows;
    std::int64_t expected;
  };
  // Anything that gives no positive whole number becomes 9. A number loses its fraction, so 1.9
  // gives 1, but the text "1.5" is not a whole number and falls back. Booleans fall back too and
  // are not read as 1 or 0.
  const std::vector<Case> cases = {
      {Value(), 9}, {0, 9},   {-3, 9},   {"x", 9},  {"", 9},      {true, 9}, {false, 9},
      {vlist({4}), 9}, {4, 4}, {"12", 12}, {" 7 ", 7}, {1.9, 1},   {"1.5", 9},
  };
  for (const auto& c : cases) {
    // The same raw value is used for both sizes, so one table covers the two readers.
    Value layout = vmap({{"rows", c.rows}, {"cols", c.rows}});
    EXPECT_EQ(get_rows(layout), c.expected) << c.rows.debug_string();
    EXPECT_EQ(get_cols(layout), c.expected) << c.rows.debug_string();
  }
}

// Each size falls back on its own, and a layout that is not a mapping gives the same 9 by 9 box
// with 81 slots.
TEST(BoxLayoutReading, BadRowsWithoutColsGiveNineByNine) {
  for (const Value& layout : {vmap({{"rows", 0}}), vmap({{"rows", "not a number"}}), Value(), vlist({1, 2}),
                              Value("9x9")}) {
    EXPECT_EQ(get_rows(layout), 9);
    EXPECT_EQ(get_cols(layout), 9);
    EXPECT_EQ(get_total_slots(layout), 81);
    EXPECT_EQ(get_position_range(layout), (std::pair<std::int64_t, std::int64_t>{1, 81}));
  }
}

TEST(BoxLayoutReading, TotalSlotsAndRange) {
  // Eight rows of twelve make 96 slots. The range includes both ends, so its upper end equals the
  // slot count.
  Value layout = vmap({{"rows", 8}, {"cols", 12}});
  EXPECT_EQ(get_total_slots(layout), 96);
  EXPECT_EQ(get_position_range(layout), (std::pair<std::int64_t, std::int64_t>{1, 96}));
  // Absurd dimensions saturate instead of overflowing.
  Value absurd = vmap({{"rows", std::int64_t{1} << 40}, {"cols", std::int64_t{1} << 40}});
  // The product would be 2 to the power of 80, far beyond a 64-bit integer. A wrapped result could
  // turn out small or negative and break range checks, so the largest value is returned.
  EXPECT_EQ(get_total_slots(absurd), std::numeric_limits<std::int64_t>::max());
}

TEST(BoxLayoutReading, BoxNumbers) {
  struct Case {
    const char* name;
    Value layout;
    Positions expected;
  };
  // A usable list wins, then box_count, then the configured range 1 to 5. From [3, "1", 3, 0, "x"]
  // the zero and the text are dropped and the repeated 3 is merged, leaving 1 and 3. A count that
  // is present but unusable gives no boxes, while a null count is treated as absent.
  const std::vector<Case> cases = {
      {"listed, cleaned and sorted", vmap({{"box_numbers", vlist({3, "1", 3, 0, "x"})}}), {1, 3}},
      {"bools and negatives dropped, floats truncated",
       vmap({{"box_numbers", vlist({true, -2, 2.7, " 4 "})}}), {2, 4}},
      {"listed wins over count", vmap({{"box_numbers", vlist({7, 2})}, {"box_count", 3}}), {2, 7}},
      {"empty list falls to count", vmap({{"box_numbers", Value::make_list()}, {"box_count", 4}}), {1, 2, 3, 4}},
      {"nothing valid listed falls to count", vmap({{"box_numbers", vlist({0, "x"})}, {"box_count", "2"}}), {1, 2}},
      {"count zero gives no boxes", vmap({{"box_count", 0}}), {}},
      {"count not a number gives no boxes", vmap({{"box_count", "many"}}), {}},
      {"count true gives no boxes", vmap({{"box_count", true}}), {}},
      {"neither gives the configured range", vmap({{"rows", 9}}), {1, 2, 3, 4, 5}},
      {"null count counts as absent", vmap({{"box_count", Value()}}), {1, 2, 3, 4, 5}},
      {"box_numbers not a list", vmap({{"box_numbers", "1,2"}}), {1, 2, 3, 4, 5}},
      {"no layout", Value(), {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_box_numbers(c.layout), c.expected) << c.name;
    // The count must agree with the list for every layout, also where duplicates or bad entries
    // were dropped.
    EXPECT_EQ(get_box_count(c.layout), static_cast<std::int64_t>(c.expected.size())) << c.name;
  }
}

// Boxes are listed one by one, so an unchecked count of a million million would exhaust memory.
// The count and the list have to stop at the same limit.
TEST(BoxLayoutReading, AbsurdBoxCountsAreCapped) {
  Value layout = vmap({{"box_count", std::int64_t{1000000000000}}});
  EXPECT_EQ(get_box_count(layout), MAX_BOX_COUNT);
  auto boxes = get_box_numbers(layout);
  ASSERT_EQ(static_cast<std::int64_t>(boxes.size()), MAX_BOX_COUNT);
  EXPECT_EQ(boxes.back(), MAX_BOX_COUNT);
}

// --- Positions shown ----------------------------------------------------------

TEST(BoxLayoutPositions, StoredToShown) {
  struct Case {
    Value layout;
    std::int64_t position;
    std::string expected;
  };
  // With twelve columns, position 13 has index 12, which is row 1 and column 0, shown as "B1". In
  // the layout of 30 rows by 2, position 52 is the last one in row Z. Positions below 1 have no
  // cell and are shown as plain numbers.
  const std::vector<Case> cases = {
      {numeric(), 1, "1"},        {numeric(), 81, "81"},     {Value(), 42, "42"},
      {alnum(), 1, "A1"},         {alnum(), 9, "A9"},        {alnum(), 10, "B1"},
      {alnum(), 81, "I9"},        {alnum(), 0, "0"},         {alnum(), -3, "-3"},
      {alnum(8, 12), 13, "B1"},   {alnum(8, 12), 96, "H12"},
      // Row index 26 has no letter: shown as a number.
      {alnum(30, 2), 52, "Z2"},   {alnum(30, 2), 53, "53"},  {alnum(30, 2), 60, "60"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pos_to_display(c.position, c.layout), c.expected) << c.position << " " << c.layout.debug_string();
  }
}

// Null and empty text give the placeholder, which is "?" unless the caller passes another. Whole
// numbers are converted, also when they come as text or float, and other values are shown as they
// are. True must not be taken for position 1.
TEST(BoxLayoutPositions, DisplayTextOfAnyValue) {
  const Value layout = alnum();
  EXPECT_EQ(position_display_text(Value(), layout), "?");
  EXPECT_EQ(position_display_text("", layout), "?");
  EXPECT_EQ(position_display_text(Value(), layout, "-"), "-");
  EXPECT_EQ(position_display_text(10, layout), "B1");
  EXPECT_EQ(position_display_text("10", layout), "B1");
  EXPECT_EQ(position_display_text(10.0, layout), "B1");
  EXPECT_EQ(position_display_text("B1", layout), "B1");
  EXPECT_EQ(position_display_text("abc", numeric()), "abc");
  EXPECT_EQ(position_display_text(true, layout), "True");
}

// --- Positions typed ----------------------------------------------------------

TEST(BoxLayoutPositions, ShownToStored) {
  struct Case {
    Value layout;
    std::string text;
    std::int64_t expected;
  };
  // The letter gives the row and the digits the column: " b3 " is row 1, so 1 * 9 + 3 = 12.
  // Blanks, lower case and leading zeros are accepted, so several spellings lead to one position.
  const std::vector<Case> cases = {
      {alnum(), "A1", 1},    {alnum(), "i9", 81},    {alnum(), " b3 ", 12}, {alnum(), "B01", 10},
      {alnum(8, 12), "H12", 96},                     {alnum(30, 2), "Z2", 52},
      {numeric(), "5", 5},   {numeric(), "+5", 5},   {numeric(), " 7 ", 7},
      // Numeric texts are not range-checked here; callers do that.
      {numeric(), "-3", -3}, {numeric(), "0", 0},    {Value(), "100", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_to_pos(c.text, c.layout), c.expected) << c.text;
  }
}

TEST(BoxLayoutPositions, ShownToStoredRefusals) {
  struct Case {
    Value layout;
    std::string text;
    std::string message;
  };
  // The message repeats the text after trimming but in its own letter case, so " j1 " is reported
  // as "j1". A very long column number is reported as out of range and must not overflow. A number
  // typed into an alphanumeric layout is refused, and so is a letter in a numeric one.
  const std::vector<Case> cases = {
      {alnum(), "", "Position cannot be empty"},
      {numeric(), "  ", "Position cannot be empty"},
      {alnum(), "J1", "Row out of range: J1"},
      {alnum(), " j1 ", "Row out of range: j1"},
      {alnum(), "A10", "Column out of range: A10"},
      // Column 0 must not slide back to the previous row's last slot (B0 would be A9).
      {alnum(), "B0", "Column out of range: B0"},
      {alnum(), "A0", "Column out of range: A0"},
      {alnum(), "B00", "Column out of range: B00"},
      {alnum(), "A99999999999999999999", "Column out of range: A99999999999999999999"},
      {alnum(), "A-1", "Invalid alphanumeric position: A-1"},
      {alnum(), "A", "Invalid alphanumeric position: A"},
      {alnum(), "A1.5", "Invalid alphanumeric position: A1.5"},
      {alnum(), "AB1", "Invalid alphanumeric position: AB1"},
      {alnum(), "1", "Position must use alphanumeric format like A1: 1"},
      {alnum(), "#1", "Position must use alphanumeric format like A1: #1"},
      {alnum(), "甲1", "Invalid row letter: 甲1"},
      {numeric(), "A1", "Position must be numeric like 1: A1"},
      {numeric(), "1.5", "Position must be numeric like 1: 1.5"},
      {numeric(), "#3", "Position must be numeric like 1: #3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)display_to_pos(c.text, c.layout); }), c.message) << c.text;
  }
}

// Showing a position and reading it back must give the same number for each slot. The alphanumeric
// layouts here stay within 26 rows, because a later row is shown as a plain number, which the
// alphanumeric reader refuses.
TEST(BoxLayoutPositions, EveryAddressableSlotRoundTrips) {
  for (const Value& layout : {alnum(), alnum(8, 12), alnum(26, 3), alnum(1, 1), numeric(), numeric(10, 10)}) {
    const auto [low, high] = get_position_range(layout);
    for (std::int64_t p = low; p <= high; ++p) {
      const std::string shown = pos_to_display(p, layout);
      ASSERT_EQ(display_to_pos(shown, layout), p) << shown << " " << layout.debug_string();
    }
  }
}

// Catching the base class must still give the code and the message, so general handlers need not
// know the specific type.
TEST(BoxLayoutPositions, PositionErrorIsATundrelError) {
  try {
    (void)display_to_pos("", Value());
    FAIL();
  } catch (const TundrelError& e) {
    EXPECT_EQ(e.code(), "invalid_position");
    EXPECT_STREQ(e.what(), "Position cannot be empty");
  }
}

// --- Parsing typed lists --------------------------------------------------------

TEST(BoxLayoutParse, TypedListsToSortedDistinctPositions) {
  const Value a = alnum();
  const Value n4 = numeric(4, 4);
  struct Case {
    const Value* layout;
    std::string text;
    Positions expected;
  };
  // Results are sorted and free of duplicates, whatever the typed order: "4-6,1-5" overlaps at 4
  // and 5 and gives 1 to 6. Empty parts between commas are skipped, so text made only of commas
  // gives an empty list and no error. Without a layout the default range 1 to 81 applies.
  const std::vector<Case> cases = {
      {nullptr, "3, 1-2,3", {1, 2, 3}},
      {nullptr, "1,,2", {1, 2}},
      {nullptr, " , ,", {}},
      {nullptr, "", {}},
      {nullptr, "5,5,5", {5}},
      {nullptr, "+5", {5}},
      {nullptr, "1 - 3", {1, 2, 3}},
      {nullptr, "+1-+2", {1, 2}},
      {nullptr, "2-2", {2}},
      {nullptr, "4-6,1-5", {1, 2, 3, 4, 5, 6}},
      {nullptr, "80-81,81", {80, 81}},
      {&a, "A1, a2 ,B1", {1, 2, 10}},
      {&a, "b1,B1,,", {10}},
      {&n4, "16,1-2", {1, 2, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_positions(c.text, c.layout), c.expected) << c.text;
  }
  // The list of all 81 positions is filled with 1 to 81, since slot i of the vector holds position
  // i + 1.
  Positions all(81);
  for (int i = 0; i < 81; ++i) all[i] = i + 1;
  EXPECT_EQ(parse_positions("1-81", nullptr), all);
  // A null pointer and a null layout value must both mean the default layout. The repeated range
  // also checks that duplicates are merged across ranges.
  EXPECT_EQ(parse_positions("1-81,1-81,40", Value()), all);
}

TEST(BoxLayoutParse, Refusals) {
  const Value a = alnum();
  const Value n4 = numeric(4, 4);
  // The example is added to errors about the form of the text. Errors about a position outside the
  // box come without it, because there the form was right.
  const std::string example = ". Example: '1,2,3' or '1-3' or 'A1,A2'";
  struct Case {
    const Value* layout;
    std::string text;
    std::string message;
  };
  // A range is split at its first dash, so "1--3" reads as 1 to -3 and fails because the end lies
  // before the start, while "1-3-5" leaves "3-5", which is no number. For "50-9000000000000000000"
  // the start is inside the box, so 82 is named as the first position outside, and without walking
  // through the range.
  const std::vector<Case> cases = {
      {nullptr, "5-3", "Invalid position format: Range end must be >= start: 5-3" + example},
      {nullptr, "82", "Position 82 out of range (1-81)"},
      {nullptr, "0", "Position 0 out of range (1-81)"},
      {nullptr, "0-3", "Position 0 out of range (1-81)"},
      {nullptr, "90,82", "Position 90 out of range (1-81)"},
      {&n4, "17", "Position 17 out of range (1-16)"},
      // A range is checked before it is expanded; the first position outside is named.
      {nullptr, "1-999999999", "Position 82 out of range (1-81)"},
      {nullptr, "50-9000000000000000000", "Position 82 out of range (1-81)"},
      {nullptr, "100-200", "Position 100 out of range (1-81)"},
      // A leading "-" is an incomplete range, not a negative position.
      {nullptr, "-3", "Invalid position format: Invalid range: -3" + example},
      {nullptr, "1-", "Invalid position format: Invalid range: 1-" + example},
      {nullptr, "1-x", "Invalid position format: Invalid range: 1-x" + example},
      {nullptr, "1-3-5", "Invalid position format: Invalid range: 1-3-5" + example},
      {nullptr, "1--3", "Invalid position format: Range end must be >= start: 1--3" + example},
      {nullptr, "A1", "Invalid position format: Position must be numeric like 1: A1" + example},
      {nullptr, "1.5", "Invalid position format: Position must be numeric like 1: 1.5" + example},
      // Every part is read before ranges are checked.
      {nullptr, "99,abc", "Invalid position format: Position must be numeric like 1: abc" + example},
      {&a, "A1-A3", "Invalid position format: Ranges are not supported in alphanumeric mode" + example},
      {&a, "1-3", "Invalid position format: Ranges are not supported in alphanumeric mode" + example},
      {&a, "J1", "Invalid position format: Row out of range: J1" + example},
      {&a, "A1,B0", "Invalid position format: Column out of range: B0" + example},
      {&a, "5", "Invalid position format: Position must use alphanumeric format like A1: 5" + example},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)parse_positions(c.text, c.layout); }), c.message) << c.text;
  }
}

// --- Boxes ------------------------------------------------------------------

TEST(BoxLayoutBoxes, LabelsBothWays) {
  // Labels belong to box numbers by place in the list, not by value: the first label goes to box 1
  // and the second to box 3. Box 5 has no label left and shows its number.
  const Value layout = vmap({{"box_numbers", vlist({1, 3, 5})}, {"box_labels", vlist({"Alpha", "Beta"})}});
  EXPECT_EQ(box_to_display(1, layout), "Alpha");
  EXPECT_EQ(box_to_display(3, layout), "Beta");
  EXPECT_EQ(box_to_display(5, layout), "5");  // list too short
  EXPECT_EQ(box_to_display(2, layout), "2");  // not a box number
  EXPECT_EQ(box_to_display(Value("3"), layout), "Beta");
  EXPECT_EQ(box_to_display(Value("x"), layout), "x");
  EXPECT_EQ(box_to_display(1, vmap({{"box_labels", Value::make_list()}})), "1");
  EXPECT_EQ(box_to_display(1, Value()), "1");

  // Reading tries the labels first and then a plain number. "7" is returned although the layout
  // has no such box, so a caller must check it against the box numbers before using it.
  EXPECT_EQ(display_to_box("Beta", layout), 3);
  EXPECT_EQ(display_to_box(" Alpha ", layout), 1);
  EXPECT_EQ(display_to_box("5", layout), 5);
  EXPECT_EQ(display_to_box("7", layout), 7);  // membership is the caller's check
  EXPECT_EQ(display_to_box(Value("Beta"), layout), 3);
  EXPECT_EQ(display_to_box(Value(4), layout), 4);
}

TEST(BoxLayoutBoxes, LabelsOnlyCountWhereABoxNumberExists) {
  // There are three labels for two boxes, so "Extra" belongs to no box and is refused as unknown.
  const Value layout = vmap({{"box_numbers", vlist({1, 2})}, {"box_labels", vlist({"10", "Two", "Extra"})}});
  EXPECT_EQ(display_to_box("10", layout), 1);  // a label wins over the number it looks like
  EXPECT_EQ(display_to_box("Two", layout), 2);
  EXPECT_EQ(error_of([&] { (void)display_to_box("Extra", layout); }, "invalid_box"), "Invalid box: Extra");
}

TEST(BoxLayoutBoxes, UnreadableBoxes) {
  // Unknown names, empty text and booleans raise the same error type as bad positions, but with
  // the code "invalid_box", so a caller can tell them apart.
  const Value layout = vmap({{"box_labels", vlist({"Alpha"})}});
  EXPECT_EQ(error_of([&] { (void)display_to_box("Gamma", layout); }, "invalid_box"), "Invalid box: Gamma");
  EXPECT_EQ(error_of([&] { (void)display_to_box("", layout); }, "invalid_box"), "Invalid box: ");
  EXPECT_EQ(error_of([&] { (void)display_to_box(Value(true), layout); }, "invalid_box"), "Invalid box: True");
}

TEST(BoxLayoutBoxes, TagsAndIdentityLabels) {
  // Tags are stored under the box number as text, and box 2 finds its tag whether it is given as 2
  // or "2". Each line break character becomes one blank, so "\r\n" leaves two, and a tag made only
  // of blanks and breaks ends up empty.
  const Value layout = vmap({{"box_tags", vmap({{"2", "Media"},
                                                {"3", "line1\nline2"},
                                                {"4", " \r\n "},
                                                {"5", "a\r\nb"},
                                                {"6", Value()}})}});
  struct Case {
    Value box;
    std::string tag;
    std::string identity;
  };
  const std::vector<Case> cases = {
      {2, "Media", "2 (Media)"},      {"2", "Media", "2 (Media)"}, {3, "line1 line2", "3 (line1 line2)"},
      {4, "", "4"},                   {5, "a  b", "5 (a  b)"},     {6, "", "6"},
      {1, "", "1"},                   {"x", "", "x"},              {Value(), "", "?"},
      {"", "", "?"},
  };
  // The identity label is the box number with the tag in brackets, or the number alone when the
  // tag is empty. A missing box gives "?", but its tag is empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(box_tag_text(c.box, layout), c.tag) << c.box.debug_string();
    EXPECT_EQ(box_identity_label(c.box, layout), c.identity) << c.box.debug_string();
  }
  EXPECT_EQ(box_identity_label(2, layout), "2 (Media)");
  // Tags given as a list are ignored. They are looked up by box number, not by place as labels
  // are.
  EXPECT_EQ(box_tag_text(2, vmap({{"box_tags", vlist({"Media"})}})), "");
}

// --- Standard texts ---------------------------------------------------------

TEST(BoxLayoutTexts, StandardTexts) {
  // The two layouts share the same tag and differ in their indexing, so the texts below show both
  // position styles with and without a tag.
  Value layout = alnum();
  layout.set("box_tags", vmap({{"2", "Media"}}));
  const Value num = vmap({{"box_tags", vmap({{"2", "Media"}})}});

  // Position 12 has index 11, which is row 1 and column 2, so it is shown as "B3". Null and empty
  // values become "?", and the words for box and position can be replaced, for example by another
  // language.
  EXPECT_EQ(format_box_position_display(2, 12, layout), "Box 2 (Media) Position B3");
  EXPECT_EQ(format_box_position_display(Value(1), Value("1"), num), "Box 1 Position 1");
  EXPECT_EQ(format_box_position_display(Value(), Value(), layout), "Box ? Position ?");
  EXPECT_EQ(format_box_position_display(Value(""), Value(3), layout, "盒", "位置"), "盒 ? 位置 A3");

  // The compact form joins the box identity and the position with a colon, or with the separator
  // passed last.
  EXPECT_EQ(format_box_position_compact(1, 1, layout), "1:A1");
  EXPECT_EQ(format_box_position_compact(2, 15, num), "2 (Media):15");
  EXPECT_EQ(format_box_position_compact(Value(3), Value(), num, " / "), "3 / ?");

  // Positions may come as a vector, a list value or a single value, and 7 alone is shown as a list
  // of one. No positions at all gives "[?]", so the brackets are never empty.
  EXPECT_EQ(format_box_positions_display(1, Positions{1, 2}, layout), "Box 1 Positions [A1, A2]");
  EXPECT_EQ(format_box_positions_display(Value(1), vlist({1, "2", Value()}), layout), "Box 1 Positions [A1, A2, ?]");
  EXPECT_EQ(format_box_positions_display(2, Positions{}, num), "Box 2 (Media) Positions [?]");
  EXPECT_EQ(format_box_positions_display(Value(2), Value(), num, "B", "P"), "B 2 (Media) P [?]");
  EXPECT_EQ(format_box_positions_display(Value(2), Value(7), num), "Box 2 (Media) Positions [7]");
}

}  // namespace
}  // namespace tundrel
