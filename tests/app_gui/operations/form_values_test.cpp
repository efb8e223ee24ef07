// The values the add form stages: converted for the field's type, the raw
// text kept when it does not convert, and nothing for an input left empty.
#include "app_gui/operations/form_values.h"

#include <gtest/gtest.h>

namespace tundrel {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

TEST(FormValuesTest, RawValuesAreConvertedForTheFieldType) {
  struct Case {
    const char* name;
    Value raw;
    const char* type;
    Value expected;
  };
  const Case cases[] = {
      {"int from a number", Value(7), "int", Value(7)},
      {"int from text", Value("12"), "int", Value(12)},
      {"zero is a value", Value(0), "int", Value(0)},
      {"float", Value(1.25), "float", Value(1.25)},
      {"date text", Value("2024-02-29"), "date", Value("2024-02-29")},
      {"text trimmed", Value("  HeLa "), "str", Value("HeLa")},
      {"int that does not convert keeps its text", Value("abc"), "int", Value("abc")},
      {"date that does not convert keeps its text", Value("2024-02-30"), "date", Value("2024-02-30")},
      {"blank gives nothing", Value("   "), "str", Value()},
      {"nothing entered", Value(), "int", Value()},
  };
  for (const Case& c : cases) EXPECT_EQ(coerce_form_value(c.raw, c.type), c.expected) << c.name;
}

TEST(FormValuesTest, InputsLeftEmptyStageNothing) {
  const Value fields = collect_form_fields({
      {"passage", "int", Value()},        // a number field nobody touched
      {"count", "int", Value(0)},         // one set to 0 on purpose
      {"cell_line", "str", Value("HeLa")},
      {"note", "str", Value("")},
  });
  EXPECT_EQ(fields, vmap({{"count", 0}, {"cell_line", "HeLa"}}));
  EXPECT_EQ(fields.as_map().keys(), (std::vector<std::string>{"count", "cell_line"})) << "input order";
}

}  // namespace
}  // namespace tundrel
