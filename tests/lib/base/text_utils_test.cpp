/*
 * Pins down the small rules for reading loosely typed input: what counts as blank, which words are
 * booleans, and when a date equals a text. The tests are independent tables and checks with no
 * shared state. Many rows are near misses, such as 1 for true or "2024-1-2" for a date, so that
 * making a rule more lenient fails here.
 */
#include "lib/base/text_utils.h"

#include <gtest/gtest.h>

namespace tundrel {
namespace {

TEST(TextUtilsTest, TrimRemovesAsciiAndUnicodeSpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\nx\n", "x"},
      {"\u3000样本\u3000", "样本"},       // ideographic space
      {"\u00A0x\u2003", "x"},             // no-break space, em space
      {"样", "样"},                        // a multi-byte character is not split
      {"\u3000", ""},
      {"", ""},
      {"a\u3000b", "a\u3000b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_text(c.in), c.out) << c.in;
  // Blank means nothing is left after the Unicode trim, so U+3000 between spaces counts as blank.
  EXPECT_TRUE(is_blank(" \u3000 "));
  EXPECT_FALSE(is_blank(" x "));
}

// Blank text is where the two part: is_non_empty_value trims first and refuses it,
// is_present_value accepts it. 0, false and an empty list are real values, not gaps.
TEST(TextUtilsTest, EmptyAndPresentValues) {
  EXPECT_FALSE(is_non_empty_value(Value()));
  EXPECT_FALSE(is_non_empty_value("  "));
  EXPECT_TRUE(is_non_empty_value(0));
  EXPECT_TRUE(is_non_empty_value(false));
  EXPECT_TRUE(is_non_empty_value(vlist({})));
  EXPECT_FALSE(is_present_value(Value()));
  EXPECT_FALSE(is_present_value(""));
  EXPECT_TRUE(is_present_value(" "));
  EXPECT_TRUE(is_present_value(Date{2024, 1, 2}));
}

TEST(TextUtilsTest, StrictBooleans) {
  struct Case {
    Value in;
    std::optional<bool> out;
  };
  // Six words are read, in any letter case and after trimming. The numbers 1 and 0, the text "1"
  // and the short "y" give nullopt, so a caller can tell an unclear answer from false.
  const Case cases[] = {
      {true, true},          {false, false},        {"TRUE", true},        {" yes ", true},
      {"on", true},          {"False", false},      {"no", false},         {"OFF", false},
      {"", std::nullopt},    {"1", std::nullopt},   {1, std::nullopt},     {0, std::nullopt},
      {Value(), std::nullopt}, {"y", std::nullopt}, {vlist({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool_strict(c.in), c.out) << c.in.debug_string();
}

TEST(TextUtilsTest, DatesEqualTheirText) {
  const Date d{2024, 1, 2};
  EXPECT_TRUE(loosely_equal(d, Value("2024-01-02")));
  EXPECT_TRUE(loosely_equal(Value("2024-01-02"), d));
  EXPECT_FALSE(loosely_equal(d, Value("2024-01-03")));
  // The date is compared in its zero-padded form; the text is not parsed, so the same day written
  // differently is unequal.
  EXPECT_FALSE(loosely_equal(d, Value("2024-1-2")));
  // The rule reaches into nested lists and mappings, and the order of keys does not matter.
  EXPECT_TRUE(loosely_equal(vlist({vmap({{"date", d}, {"positions", vlist({1})}})}),
                            vlist({vmap({{"positions", vlist({1})}, {"date", "2024-01-02"}})})));
  EXPECT_FALSE(loosely_equal(vlist({1}), vlist({1, 2})));
  EXPECT_FALSE(loosely_equal(vmap({{"a", 1}}), vmap({{"b", 1}})));
  // Dates are the exception: a number equals neither a boolean nor its own text.
  EXPECT_FALSE(loosely_equal(Value(1), Value(true)));
  EXPECT_FALSE(loosely_equal(Value(1), Value("1")));
}

}  // namespace
}  // namespace tundrel
