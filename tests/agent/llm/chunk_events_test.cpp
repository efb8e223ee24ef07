// Text members in their several shapes, and tool calls assembled from the
// fragments providers stream them in.
#include "agent/llm/chunk_events.h"

#include <gtest/gtest.h>

#include <regex>

#include "lib/io/json_io.h"

namespace tundrel {
namespace {

// Checks how pieces of a model's reply become plain text and whole tool calls. The text test gives
// normalize_text one JSON value at a time. The tool call tests push fragments through a
// ToolCallAssembler: fragments with the same index build one call, and finish turns the gathered
// arguments into values, returns the calls and leaves the assembler empty. Cases are written as
// JSON text, so input and expected output stand side by side.
Value json(const char* text) { return parse_json(text); }

TEST(NormalizeText, EachShapeGivesItsText) {
  struct Case {
    const char* name;
    const char* value;
    const char* expected;
  } cases[] = {
      {"absent", "null", ""},
      {"string", R"("plain")", "plain"},
      {"number", "42", ""},
      {"map text", R"({"text": "a"})", "a"},
      {"map falls through empty members", R"({"text": "", "content": {"value": "deep"}})", "deep"},
      {"map output_text", R"({"output_text": "o"})", "o"},
      {"map without text members", R"({"other": "x"})", ""},
      {"list joined", R"(["a", {"text": "b"}, 3, ["c"]])", "abc"},
  };
  // Members that give no text are passed over and nested values are read the same way: in the
  // list, 3 adds nothing and ["c"] adds c, which makes abc.
  for (const Case& c : cases) EXPECT_EQ(normalize_text(json(c.value)), c.expected) << c.name;
}

// Feeds fragments (a JSON list) into one assembler and finishes it.
std::vector<Value> assemble(const char* fragments) {
  ToolCallAssembler calls;
  const Value list = json(fragments);
  // Order matters, because pieces of one name or argument text are joined as they arrive.
  for (const Value& f : list.as_list()) calls.add_fragment(f);
  return calls.finish();
}

// Name pieces are joined, as search_ and records are, but a whole name that is sent again must not
// be doubled. Arguments are joined first and read as JSON afterwards: {"bo, x": and 3} mean
// nothing alone but together make {"box": 3}. A list or plain words cannot serve as an argument
// map, so they are kept under _raw_arguments.
TEST(ToolCallAssembly, FragmentsBecomeWholeCalls) {
  struct Case {
    const char* name;
    const char* fragments;
    const char* expected;  // list of {id, name, arguments}
  } cases[] = {
      {"name split in two pieces",
       R"([{"index": 0, "id": "c1", "function": {"name": "search_", "arguments": ""}},
           {"index": 0, "function": {"name": "records", "arguments": "{}"}}])",
       R"([{"id": "c1", "name": "search_records", "arguments": {}}])"},
      {"whole name repeated in every piece",
       R"([{"index": 0, "id": "c1", "function": {"name": "search_records", "arguments": "{\"box\""}},
           {"index": 0, "function": {"name": "search_records", "arguments": ": 3}"}}])",
       R"([{"id": "c1", "name": "search_records", "arguments": {"box": 3}}])"},
      {"arguments in three pieces",
       R"([{"index": 0, "id": "c1", "function": {"name": "f", "arguments": "{\"bo"}},
           {"index": 0, "function": {"arguments": "x\": "}},
           {"index": 0, "function": {"arguments": "3}"}}])",
       R"([{"id": "c1", "name": "f", "arguments": {"box": 3}}])"},
      {"arguments surrounded by words",
       R"([{"id": "c1", "function": {"name": "f", "arguments": "sure: {\"box\": 3} done"}}])",
       R"([{"id": "c1", "name": "f", "arguments": {"box": 3}}])"},
      {"arguments a JSON list",
       R"([{"id": "c1", "function": {"name": "f", "arguments": "[1, 2]"}}])",
       R"([{"id": "c1", "name": "f", "arguments": {"_raw_arguments": [1, 2]}}])"},
      {"arguments not JSON at all",
       R"([{"id": "c1", "function": {"name": "f", "arguments": "  box three  "}}])",
       R"([{"id": "c1", "name": "f", "arguments": {"_raw_arguments": "box three"}}])"},
      {"arguments given as a map",
       R"([{"id": "c1", "function": {"name": "f", "arguments": {"box": 3}}}])",
       R"([{"id": "c1", "name": "f", "arguments": {"box": 3}}])"},
      {"empty arguments",
       R"([{"id": "c1", "function": {"name": "f", "arguments": ""}}])",
       R"([{"id": "c1", "name": "f", "arguments": {}}])"},
      {"two calls by index keep their order",
       R"([{"index": 1, "id": "b", "function": {"name": "second"}},
           {"index": 0, "id": "a", "function": {"name": "first"}},
           {"index": 1, "function": {"arguments": "{\"n\": 2}"}}])",
       R"([{"id": "b", "name": "second", "arguments": {"n": 2}}, {"id": "a", "name": "first", "arguments": {}}])"},
      {"a later id replaces the first",
       R"([{"index": 0, "id": "old", "function": {"name": "f"}}, {"index": 0, "id": "new"}])",
       R"([{"id": "new", "name": "f", "arguments": {}}])"},
      {"nameless call and non-map fragment dropped",
       R"([{"index": 0, "id": "x", "function": {"arguments": "{}"}}, "junk", 7])", R"([])"},
  };
  for (const Case& c : cases) {
    std::vector<Value> got = assemble(c.fragments);
    // The list is compared in order. Calls keep the order in which they first appeared, so index 1
    // comes before index 0 when its fragment arrives first.
    EXPECT_EQ(Value(List(got.begin(), got.end())), json(c.expected)) << c.name;
  }
}

// The hex digits cannot be known beforehand, so the test fixes the shape of the id and the
// position at its end. The second of the three fragments has no name and is dropped, which leaves
// positions 0 and 2.
TEST(ToolCallAssembly, CallWithoutIdGetsOneNumberedByPosition) {
  std::vector<Value> got = assemble(R"([{"index": 0, "function": {"name": "named"}},
                                        {"index": 1, "function": {"arguments": "{}"}},
                                        {"index": 2, "function": {"name": "other"}}])");
  ASSERT_EQ(got.size(), 2u);
  // Positions count the assembled entries, the dropped nameless one included.
  EXPECT_TRUE(std::regex_match(std::string(got[0]["id"].as_string()), std::regex("call_[0-9a-f]{12}_0")))
      << got[0]["id"].as_string();
  EXPECT_TRUE(std::regex_match(std::string(got[1]["id"].as_string()), std::regex("call_[0-9a-f]{12}_2")))
      << got[1]["id"].as_string();
}

TEST(ToolCallAssembly, FinishingEmptiesTheAssembler) {
  ToolCallAssembler calls;
  calls.add_fragment(json(R"({"index": 0, "id": "a", "function": {"name": "f"}})"));
  EXPECT_EQ(calls.finish().size(), 1u);
  EXPECT_TRUE(calls.empty());
  // A second finish gives nothing, so a call cannot be reported twice.
  EXPECT_TRUE(calls.finish().empty());
}

}  // namespace
}  // namespace tundrel
