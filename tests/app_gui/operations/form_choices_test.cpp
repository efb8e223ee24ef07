// The choices of an option field: the options cleaned, how far a typed text
// is from an option, the rows narrowed while typing, the hint rows and the
// popup height.
#include "app_gui/operations/form_choices.h"

#include <gtest/gtest.h>

#include "app_gui/i18n.h"

namespace tundrel {
namespace {

using Options = std::vector<std::string>;

// Both steps keep the order of the input: texts are trimmed and empty ones dropped, then a repeat
// that differs only in case gives way to the spelling met first. The Greek and umlaut rows need
// Unicode case folding, since an ASCII lower-casing would keep both forms.
TEST(FormChoicesTest, OptionsAreTrimmedAndRepeatsIgnoringCaseKeepTheFirstForm) {
  struct Case {
    const char* name;
    Value options;
    Options expected;
  };
  // In the numbers row, 1 and "1" both read as "1", so the second is a repeat and {"1", "2.5"} is
  // left. A bare "HeLa" that is not in a list gives no options, not a list of one.
  const Case cases[] = {
      {"trimmed, empty dropped", vlist({" HeLa ", "", "  ", "CHO"}), {"HeLa", "CHO"}},
      {"repeats ignoring case", vlist({"HeLa", "hela", "HELA", "CHO"}), {"HeLa", "CHO"}},
      {"non-ASCII case folding", vlist({"Ärzte", "ärzte", "Σίγμα", "σίγμα"}), {"Ärzte", "Σίγμα"}},
      {"numbers as text", vlist({1, "1", 2.5}), {"1", "2.5"}},
      {"not a list", Value("HeLa"), {}},
      {"null", Value(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_choice_options(c.options), c.expected) << c.name;
}

// A text equal to an option, ignoring case, is acceptable; a shorter start of an option is
// intermediate, so typing may go on; anything else is invalid. The allow_empty flag decides only
// the empty text: "x" stays invalid with it set.
TEST(FormChoicesTest, TypedTextIsAcceptableIntermediateOrRejected) {
  const Options options = {"HeLa", "HEK293", "CHO-K1"};
  struct Case {
    const char* text;
    bool allow_empty;
    ChoiceTextState expected;
  };
  // The option must start with the text, not the other way round: "cho-k" can still become
  // "CHO-K1", while "HeLa2" has already run past "HeLa". The text is not trimmed here, so the
  // leading space makes " HeLa" invalid.
  const Case cases[] = {
      {"", true, ChoiceTextState::acceptable},
      {"", false, ChoiceTextState::intermediate},
      {"HeLa", false, ChoiceTextState::acceptable},
      {"hela", false, ChoiceTextState::acceptable},
      {"he", false, ChoiceTextState::intermediate},
      {"HEK", false, ChoiceTextState::intermediate},
      {"cho-k", false, ChoiceTextState::intermediate},
      {"HeLa2", false, ChoiceTextState::invalid},
      {"x", true, ChoiceTextState::invalid},
      {" HeLa", false, ChoiceTextState::invalid},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choice_text_state(c.text, options, c.allow_empty), c.expected) << "'" << c.text << "'";
}

// Unlike the state check above, the filter trims the text first, so blanks alone show every row.
// It looks only at the start of an option: "k1" ends "CHO-K1" and still finds nothing. The rows
// left keep the order of the options.
TEST(FormChoicesTest, RowsNarrowToTheOptionsStartingWithTheText) {
  const Options options = {"HeLa", "HEK293", "CHO-K1", "hep G2"};
  struct Case {
    const char* text;
    Options expected;
  };
  const Case cases[] = {
      {"", {"HeLa", "HEK293", "CHO-K1", "hep G2"}},
      {"  ", {"HeLa", "HEK293", "CHO-K1", "hep G2"}},
      {"he", {"HeLa", "HEK293", "hep G2"}},
      {" HE ", {"HeLa", "HEK293", "hep G2"}},
      {"hek", {"HEK293"}},
      {"k1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_choice_options(c.text, options), c.expected) << "'" << c.text << "'";
}

TEST(FormChoicesTest, AValueIsMatchedToAnOptionExactlyFirstThenIgnoringCase) {
  // Two spellings of one name, which normalize_choice_options would reduce to one, are needed to
  // tell the two passes apart. "HeLa" must skip the earlier "hela" because the exact pass runs
  // first; "HELA" has no exact match and takes the first one that ignores case.
  const Options options = {"hela", "HeLa", "CHO"};
  EXPECT_EQ(match_choice_option("HeLa", options), std::optional<std::string>("HeLa"));
  EXPECT_EQ(match_choice_option("HELA", options), std::optional<std::string>("hela"));
  EXPECT_EQ(match_choice_option("cho", options), std::optional<std::string>("CHO"));
  EXPECT_EQ(match_choice_option("CHO-K1", options), std::nullopt);
}

TEST(FormChoicesTest, OnlyTheCellLineHasHintRows) {
  set_language("en");
  const Options hints = choice_hint_rows("cell_line");
  // Stops the test here when the count is wrong, as the next lines index both rows.
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0], t("operations.cellLineOptionsHintLine1"));
  EXPECT_EQ(hints[1], t("operations.cellLineOptionsHintLine2"));
  EXPECT_TRUE(choice_hint_rows("note").empty());
  EXPECT_TRUE(choice_hint_rows("short_name").empty());
}

TEST(FormChoicesTest, PopupHeightIsTheRowsPlusBothFrameEdges) {
  struct Case {
    // The frame is the thickness of one edge and counts twice: 4 rows of 20 and a frame of 1 give
    // 4 * 20 + 2 * 1 = 82.
    int rows, row_height, font_height, frame;
    int expected;
  };
  // With no row height, a row takes the larger of font height + 6 and 18. A font of 10 gives 16,
  // raised to 18, so three rows and a frame of 2 come to 3 * 18 + 4 = 58.
  const Case cases[] = {
      {4, 20, 14, 1, 82},   // the view's row height
      {4, 0, 14, 1, 82},    // none given: font height + 6
      {3, 0, 10, 2, 58},    // never below 18 a row
      {0, 20, 14, 1, 2},    // no rows: only the frame
  };
  for (const Case& c : cases)
    EXPECT_EQ(choice_popup_height(c.rows, c.row_height, c.font_height, c.frame), c.expected)
        << c.rows << " rows of " << c.row_height;
}

}  // namespace
}  // namespace tundrel
