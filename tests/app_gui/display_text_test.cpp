/*
 * Checks the two helpers that turn values into short display text: a sorted position list and
 * one-line JSON with a length limit. Both are plain functions from a value to a string, so each
 * check stands alone.
 */
#include "app_gui/display_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tundrel {
namespace {

TEST(DisplayTextTest, PositionsSortedAndJoined) {
  struct Case {
    Value positions;
    const char* expected;
  };
  // Numbers sort by value and come before texts: B2, 10, A1, 2 gives 2, 10, A1, B2. Null and an
  // empty list both give an empty string, and a lone number counts as a list of one.
  const Case cases[] = {
      {Value(), ""},
      {vlist({}), ""},
      {vlist({12, 3, 7}), "3, 7, 12"},
      {vlist({"B2", 10, "A1", 2}), "2, 10, A1, B2"},
      {Value(5), "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(positions_to_text(c.positions), c.expected) << c.positions.debug_string();
}

TEST(DisplayTextTest, CompactJsonIsOneSortedLineCutAtTheLimit) {
  EXPECT_EQ(compact_json(vmap({{"b", 1}, {"a", vlist({"x", Value()})}})), R"({"a":["x",null],"b":1})");
  EXPECT_EQ(compact_json(Value("冻存管")), "\"冻存管\"") << "non-ASCII kept";
  EXPECT_EQ(compact_json(Value("two\nlines")), R"("two\nlines")") << "JSON escapes its own line breaks";
  // What JSON cannot hold shows in its plain form, line breaks as blanks.
  EXPECT_EQ(compact_json(Value(std::nan(""))), "nan");
  EXPECT_EQ(compact_json(vlist({std::nan(""), "a\r\nb\nc"})).find('\n'), std::string::npos);

  // With its quotes the JSON is 252 characters long. The default limit of 200 includes the dots:
  // one quote, 196 x and three dots.
  const std::string long_text(250, 'x');
  const std::string cut = compact_json(Value(long_text));
  ASSERT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut.substr(0, 197), "\"" + std::string(196, 'x'));
  EXPECT_EQ(cut.substr(197), "...");
  EXPECT_EQ(compact_json(Value(long_text), 10), "\"xxxxxx...");

  // The limit counts characters, not bytes, and never splits one.
  const std::string chinese = compact_json(Value("样本样本样本样本样本样本"), 8);
  // One quote, four characters and three dots make 8.
  EXPECT_EQ(chinese, "\"样本样本...");
  EXPECT_EQ(compact_json(Value("abc"), 5), "\"abc\"");
  // Even a limit below three yields all three dots, so the result can be longer than the limit.
  EXPECT_EQ(compact_json(Value("abcd"), 2), "...");
}

}  // namespace
}  // namespace tundrel
