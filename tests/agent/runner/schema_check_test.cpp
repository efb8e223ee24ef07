// The hand-written schema check: the first problem found, with its exact text.
#include "agent/runner/schema_check.h"

#include <gtest/gtest.h>

#include "lib/io/json_io.h"

namespace tundrel {
namespace {

// Runs check_schema over a table of small JSON schemas and values and compares the text of the
// first problem, or its absence. A row holds both sides as JSON text, which the test parses just
// before the call. Since only one error is reported, many rows pin down which of several checks
// comes first and how the path to the faulty value is written.
struct Case {
  const char* what;
  const char* schema;
  const char* value;
  // The full message, compared as a whole and not as a part.
  const char* expected;  // nullptr: passes
};

// Order matters in several rows. For the value {"b":1}, the missing "a" is reported before the
// unexpected "b". Unexpected names are sorted, so z and m come out as "m, z", but members are
// visited in the order of the value, so b fails before a. At the top the label is "payload" for a
// wrong object and "value" for other types, while a list element there is just "[1]".
const Case kCases[] = {
    {"object at top", R"({"type":"object"})", "[]", "payload must be an object"},
    {"required in order", R"({"type":"object","required":["a","b"]})", R"({"b":1})", "Missing required field: a"},
    {"unexpected sorted", R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
     R"({"z":1,"a":1,"m":2})", "Unexpected field(s): m, z"},
    {"min properties nested",
     R"({"type":"object","properties":{"fields":{"type":"object","minProperties":1}}})", R"({"fields":{}})",
     "fields must contain at least 1 field(s)"},
    {"array expected", R"({"type":"object","properties":{"ids":{"type":"array"}}})", R"({"ids":"1"})",
     "ids must be an array"},
    {"min items", R"({"type":"array","minItems":2})", "[1]", "value must contain at least 2 item(s)"},
    {"max items", R"({"type":"array","maxItems":1})", "[1,2]", "value must contain at most 1 item(s)"},
    {"bool is no integer", R"({"type":"object","properties":{"box":{"type":"integer"}}})", R"({"box":true})",
     "box must be an integer"},
    {"fraction is no integer", R"({"type":"integer"})", "1.5", "value must be an integer"},
    {"minimum", R"({"type":"object","properties":{"box":{"type":"integer","minimum":1}}})", R"({"box":0})",
     "box must be >= 1"},
    {"boolean", R"({"type":"boolean"})", "1", "value must be a boolean"},
    {"string", R"({"type":"string"})", "3", "value must be a string"},
    {"bool is no number", R"({"type":"number"})", "false", "value must be a number"},
    {"integer is a number", R"({"type":"number"})", "3", nullptr},
    {"enum after type, exact case", R"({"type":"object","properties":{"mode":{"type":"string","enum":["fuzzy","exact","keywords"]}}})",
     R"({"mode":"Exact"})", "mode must be one of: fuzzy, exact, keywords"},
    {"enum type first", R"({"type":"string","enum":["a"]})", "1", "value must be a string"},
    {"list labels",
     R"({"type":"object","properties":{"entries":{"type":"array","items":{"type":"object","properties":{"to_box":{"type":"integer"}}}}}})",
     R"({"entries":[{"to_box":1},{"to_box":"2"}]})", "entries[1].to_box must be an integer"},
    {"top level list label", R"({"type":"array","items":{"type":"string"}})", R"(["a",2])", "[1] must be a string"},
    {"no alternative", R"({"type":"object","properties":{"p":{"oneOf":[{"type":"integer"},{"type":"string"}]}}})",
     R"({"p":[1]})", "p does not match any allowed schema"},
    {"one alternative fits", R"({"anyOf":[{"type":"integer","minimum":1},{"type":"string"}]})", R"("A1")", nullptr},
    {"members in argument order", R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}}})",
     R"({"b":1,"a":2})", "b must be a string"},
    {"member without schema is not visited", R"({"type":"object","properties":{"a":{"type":"string"}}})",
     R"({"x":1})", nullptr},
    {"required before unexpected", R"({"type":"object","required":["a"],"properties":{},"additionalProperties":false})",
     R"({"b":1})", "Missing required field: a"},
};

TEST(SchemaCheck, FirstErrorWithItsExactText) {
  // One test walks the whole table; EXPECT lets later rows run after a failure, and what tells
  // which row it was.
  for (const Case& c : kCases) {
    auto got = check_schema(parse_json(c.value), parse_json(c.schema));
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.what << ": " << got.value_or("");
    } else {
      // When no error came back, the placeholder "(passed)" is compared instead. It matches no
      // expected text, so a missed error fails with a readable message.
      EXPECT_EQ(got.value_or("(passed)"), c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace tundrel
