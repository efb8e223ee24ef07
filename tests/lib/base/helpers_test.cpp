// The shared small helpers, side by side where two of them are close: each
// row shows what tells them apart.
#include "lib/base/helpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tundrel {
namespace {

// Five readers that agree on plain text and part on the rest. For 12, string_or_empty gives ""
// because it takes text values alone, while scalar_text gives "12". For a list, scalar_text gives
// "" too, while str_or_empty writes it out in Python style, as it does True for a boolean.
TEST(HelpersTest, TextsOfValues) {
  const std::string ideographic_space = "\xE3\x80\x80";  // U+3000, typed by Chinese input methods
  struct Case {
    const char* name;
    Value value;
    // One expected text per reader, in the order of the checks below. The trimmed columns differ
    // from their untrimmed partners in the rows with outer blanks alone.
    std::string str_or_empty, string_or_empty, scalar_text, trimmed_str, trimmed_scalar_text;
  } cases[] = {
      {"null", Value(), "", "", "", "", ""},
      {"text", " a b ", " a b ", " a b ", " a b ", "a b", "a b"},
      {"Unicode blanks", ideographic_space + "x" + ideographic_space, ideographic_space + "x" + ideographic_space,
       ideographic_space + "x" + ideographic_space, ideographic_space + "x" + ideographic_space, "x", "x"},
      {"integer", 12, "12", "", "12", "12", "12"},
      {"real", 2.0, "2.0", "", "2.0", "2.0", "2.0"},
      {"boolean", true, "True", "", "True", "True", "True"},
      {"list", vlist({1, "a"}), "[1, 'a']", "", "", "[1, 'a']", ""},
      {"mapping", vmap({{"k", 1}}), "{'k': 1}", "", "", "{'k': 1}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(str_or_empty(c.value), c.str_or_empty);
    EXPECT_EQ(string_or_empty(c.value), c.string_or_empty);
    EXPECT_EQ(scalar_text(c.value), c.scalar_text);
    EXPECT_EQ(trimmed_str(c.value), c.trimmed_str);
    EXPECT_EQ(trimmed_scalar_text(c.value), c.trimmed_scalar_text);
  }
  // The trim has to remove Unicode and ASCII blanks in a mixed run: U+3000 and a space in front, a
  // tab behind.
  EXPECT_EQ(lower_trimmed(ideographic_space + " ExECute\t"), "execute");
  EXPECT_EQ(lower_trimmed("ÄB"), "Äb");  // ASCII letters only
}

TEST(HelpersTest, WhichWhiteSpaceATrimRemoves) {
  const std::string ideographic_space = "\xE3\x80\x80";
  // The second row separates the ASCII trims: \v and \f go with trim_ascii_space but stay with
  // trim_space_tab_newline, which does remove \r. The third row separates both from trim_text, the
  // one that knows U+3000.
  struct Case {
    std::string text;
    std::string ascii_space, space_tab_newline, unicode;
  } cases[] = {
      {" \t a \r\n", "a", "a", "a"},
      {"\v\fa\f", "a", "\v\fa\f", "a"},
      {ideographic_space + "a", ideographic_space + "a", ideographic_space + "a", "a"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      {"a b", "a b", "a b", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_ascii_space(c.text), c.ascii_space);
    EXPECT_EQ(trim_space_tab_newline(c.text), c.space_tab_newline);
    EXPECT_EQ(trim_text(c.text), c.unicode);
  }
  for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(is_ascii_space(c)) << int(c);
  // The length 4 is needed because the text holds a NUL, at which the constructor would otherwise
  // stop. The last byte, 0x85, lies outside ASCII and is negative where char is signed.
  for (char c : std::string("a\0_\x85", 4)) EXPECT_FALSE(is_ascii_space(c)) << int(c);
}

// The tests are not opposites of each other. An empty list is true for both is_null_or_empty and
// is_non_empty_value, and blank text is false for both. is_true takes the boolean alone, neither 1
// nor the text "true".
TEST(HelpersTest, TestsOfValues) {
  struct Case {
    const char* name;
    Value value;
    bool is_true, null_or_empty, non_empty_value, present_value;
  } cases[] = {
      {"null", Value(), false, true, false, false},
      {"empty text", "", false, true, false, false},
      {"blank text", "  ", false, false, false, true},  // blank is empty only to is_non_empty_value
      {"empty list", Value::make_list(), false, true, true, true},
      {"empty mapping", Value::make_map(), false, true, true, true},
      {"false", false, false, false, true, true},
      {"true", true, true, false, true, true},
      {"the text true", "true", false, false, true, true},
      {"1", 1, false, false, true, true},
      {"0", 0, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_true(c.value), c.is_true);
    EXPECT_EQ(is_null_or_empty(c.value), c.null_or_empty);
    EXPECT_EQ(is_non_empty_value(c.value), c.non_empty_value);
    EXPECT_EQ(is_present_value(c.value), c.present_value);
  }
}

TEST(HelpersTest, ListsAndJoins) {
  // Order and duplicates are kept: the helper builds a list, not a set.
  EXPECT_EQ(int_list({3, 1, 3}), vlist({3, 1, 3}));
  EXPECT_EQ(int_list({}), Value::make_list());
  EXPECT_EQ(string_list({"b", "a"}), vlist({"b", "a"}));
  // The separator goes between items, so one item has none and no items give "".
  EXPECT_EQ(join_texts({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join_texts({"a"}, "; "), "a");
  EXPECT_EQ(join_texts({}, ", "), "");
  EXPECT_TRUE(contains_text({"note", "cell_line"}, "cell_line"));
  // Whole entries are compared and letter case counts.
  EXPECT_FALSE(contains_text({"note"}, "Note"));
}

TEST(HelpersTest, WholeNumbers) {
  struct Case {
    const char* name;
    Value value;
    // nullopt means the value is no whole number, which keeps that apart from a real 0.
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"integer", 7, 7},         {"whole real", 7.0, 7},        {"negative real", -3.0, -3},
      {"text", " 12 ", 12},      {"fraction", 1.5, std::nullopt}, {"fraction text", "1.5", std::nullopt},
      {"true", true, std::nullopt}, {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
      {"null", Value(), std::nullopt}, {"word", "x", std::nullopt},
  };
  // Numbers and text follow different rules: 7.0 is whole and gives 7, and " 12 " is read after
  // trimming, but a boolean is refused and does not count as 1. Infinity must be turned down
  // before any cast, since converting it to an integer is undefined in C++.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole_number(c.value), c.expected);
  }
}

TEST(HelpersTest, Utf8Length) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  // Six bytes, two characters: the length counts code points, not bytes.
  EXPECT_EQ(utf8_length("取出"), 2u);
  EXPECT_EQ(utf8_length("a\xF0\x9F\x98\x80"), 2u);  // an emoji is one code point
}

}  // namespace
}  // namespace tundrel
