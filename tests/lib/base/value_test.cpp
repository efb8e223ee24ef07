/*
 * Exercises the dynamic Value type: its kinds, equality, containers, and its conversions to text,
 * numbers and dates. The tests build their own values and share no state, so their order does not
 * matter. Many checks compare whole Values, which makes equality the rule the rest leans on: it
 * tells kinds apart, ignores the order of map keys and treats NaN as equal to NaN. A conversion
 * that refuses its input gives an empty optional, while as_int and as_bool throw on the wrong
 * kind.
 */
#include "lib/base/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tundrel {
namespace {

TEST(ValueTest, KindsAndAccessors) {
  EXPECT_TRUE(Value().is_null());
  EXPECT_TRUE(Value(true).is_bool());
  EXPECT_TRUE(Value(3).is_int());
  EXPECT_TRUE(Value(std::int64_t{1} << 40).is_int());
  EXPECT_TRUE(Value(1.5).is_float());
  EXPECT_TRUE(Value("x").is_string());
  EXPECT_TRUE(Value(Date{2024, 1, 2}).is_date());
  EXPECT_TRUE(Value::make_list().is_list());
  EXPECT_TRUE(Value::make_map().is_map());
  EXPECT_THROW((void)Value(true).as_int(), ValueTypeError);
  EXPECT_THROW((void)Value(1).as_bool(), ValueTypeError);
  // as_float widens an integer, although equality keeps the two kinds apart: Value(1) and
  // Value(1.0) differ below.
  EXPECT_DOUBLE_EQ(Value(2).as_float(), 2.0);
}

TEST(ValueTest, StringsInlineAndOnHeap) {
  for (std::string s : {std::string(), std::string("abc"), std::string(14, 'x'), std::string(15, 'y'),
                        std::string(1000, 'z'), std::string("样本取出样本取出")}) {
    Value v(s);
    EXPECT_EQ(v.as_string(), s);
    Value copy = v;
    EXPECT_EQ(copy.as_string(), s);
    Value moved = std::move(copy);
    EXPECT_EQ(moved.as_string(), s);
    // A moved-from Value is null, a firmer promise than the standard library's "valid but
    // unspecified", and it is what makes reading copy here meaningful.
    EXPECT_TRUE(copy.is_null());
  }
  // The length is passed because construction from the literal alone would stop at the NUL and
  // keep just "a".
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(Value(with_nul).as_string().size(), 3u);
}

TEST(ValueTest, BoolIsNeverAnInteger) {
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value(false), Value(0));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value("2024-01-02"), Value(Date{2024, 1, 2}));
  EXPECT_FALSE(to_int(Value(true)).has_value());
}

TEST(ValueTest, MapKeepsInsertionOrderAndComparesByKeys) {
  Value m;
  m["b"] = 1;
  m["a"] = 2;
  // Setting an existing key replaces its value in place, so b stays first and the size stays 2.
  m.set("b", 3);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.as_map().entry(0).key(), "b");
  EXPECT_EQ(m["b"].as_int(), 3);
  Value other = vmap({{"a", 2}, {"b", 3}});
  EXPECT_EQ(m, other);
  // identical() also compares key order: m holds b, a while other holds a, b.
  EXPECT_FALSE(m.identical(other));
  EXPECT_TRUE(m.identical(vmap({{"b", 3}, {"a", 2}})));
  m.as_map().insert_at(0, "z", "first");
  EXPECT_EQ(m.as_map().entry(0).key(), "z");
  EXPECT_TRUE(m.erase("z"));
  EXPECT_FALSE(m.erase("z"));
  EXPECT_TRUE(m.get("missing").is_null());
  EXPECT_TRUE(Value(5).get("x").is_null());
}

TEST(ValueTest, CopiesAreDeep) {
  Value doc = vmap({{"inventory", vlist({vmap({{"id", 1}})})}});
  Value copy = doc;
  // Writes through two nested levels of the copy; a shared list or map at either level would
  // change doc as well.
  copy["inventory"].as_list()[0]["id"] = 2;
  EXPECT_EQ(doc.at_path("inventory.0.id")->as_int(), 1);
  EXPECT_EQ(copy.at_path("inventory.0.id")->as_int(), 2);
  EXPECT_EQ(doc.at_path("inventory.1"), nullptr);
  EXPECT_EQ(doc.at_path("meta.x"), nullptr);
}

// IEEE comparison says NaN differs from itself, so Value equality has to treat it specially.
TEST(ValueTest, NanEqualsNan) { EXPECT_EQ(Value(std::nan("")), Value(std::nan(""))); }

TEST(ValueTest, PythonTextForms) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "None"},          {Value(true), "True"},       {Value(false), "False"},
      {Value(-12), "-12"},        {Value(1.0), "1.0"},         {Value(0.1), "0.1"},
      {Value(1e-5), "1e-05"},     {Value(1e16), "1e+16"},      {Value(123.456), "123.456"},
      {Value(1e15), "1000000000000000.0"},                     {Value(0.0001), "0.0001"},
      {Value(-2.5), "-2.5"},      {Value(HUGE_VAL), "inf"},    {Value(Date{2024, 3, 9}), "2024-03-09"},
      {Value("x y"), "x y"},
      // str() of a list or a dict is its repr(), as messages that quote such a value show it
      {vlist({1, "a", Value()}), "[1, 'a', None]"},
      {vmap({{"box", 1}, {"note", "it's"}}), "{'box': 1, 'note': \"it's\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.text(), c.text) << c.v.debug_string();
}

TEST(ValueTest, PythonReprForms) {
  EXPECT_EQ(python_repr(Value("abc")), "'abc'");
  EXPECT_EQ(python_repr(Value("it's")), "\"it's\"");
  EXPECT_EQ(python_repr(Value("a\nb\\")), "'a\\nb\\\\'");
  EXPECT_EQ(python_repr(vlist({1, "x", Value(), true})), "[1, 'x', None, True]");
  EXPECT_EQ(python_repr(vmap({{"a", 1.5}})), "{'a': 1.5}");
}

// A float is truncated, 3.9 to 3, but the text "3.0" is refused. Twenty nines do not fit 64 bits,
// so the result is empty where Python would grow the integer.
TEST(ValueTest, IntConversionLikePython) {
  EXPECT_EQ(to_int(Value(" 42 ")), 42);
  EXPECT_EQ(to_int(Value("+7")), 7);
  EXPECT_EQ(to_int(Value("-3")), -3);
  EXPECT_EQ(to_int(Value("1_000")), 1000);
  EXPECT_EQ(to_int(Value(3.9)), 3);
  EXPECT_FALSE(to_int(Value("3.0")).has_value());
  EXPECT_FALSE(to_int(Value("x")).has_value());
  EXPECT_FALSE(to_int(Value("")).has_value());
  EXPECT_FALSE(to_int(Value("99999999999999999999")).has_value());
  EXPECT_FALSE(to_int(Value()).has_value());
  EXPECT_EQ(to_float(Value(" 2.5 ")), 2.5);
  EXPECT_FALSE(to_float(Value("abc")).has_value());
}

TEST(ValueTest, DateParsing) {
  EXPECT_EQ(Date::parse("2024-02-29"), (Date{2024, 2, 29}));
  EXPECT_FALSE(Date::parse("2023-02-29").has_value());
  EXPECT_FALSE(Date::parse("2024-2-29").has_value());
  EXPECT_FALSE(Date::parse("2024-13-01").has_value());
  EXPECT_FALSE(Date::parse("2024-01-02 ").has_value());
}

// to_string pads but does not validate: month 100 prints in full, and the minus sign counts
// towards the four-character year, giving -005.
TEST(ValueTest, DateText) {
  const std::pair<Date, const char*> cases[] = {
      {Date{2024, 2, 29}, "2024-02-29"}, {Date{1, 1, 1}, "0001-01-01"},    {Date{9999, 12, 31}, "9999-12-31"},
      {Date{0, 1, 9}, "0000-01-09"},     {Date{10000, 1, 1}, "10000-01-01"}, {Date{-5, 3, 4}, "-005-03-04"},
      {Date{2024, 100, 200}, "2024-100-200"}};
  for (const auto& [date, text] : cases) EXPECT_EQ(date.to_string(), text);
}

}  // namespace
}  // namespace tundrel
