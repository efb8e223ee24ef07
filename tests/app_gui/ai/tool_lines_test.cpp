// The chat's lines for tool calls: the start line, the result line, the
// blocked-items block and the texts of a result's UI effects.
#include "app_gui/ai/tool_lines.h"

#include <gtest/gtest.h>

#include "app_gui/i18n.h"
#include "lib/io/json_io.h"

namespace tundrel {
namespace {

// The expected lines are English literals, so the language has to be in place before each test
// body builds its lines.
class ToolLinesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so a language that will not load
  // shows up once here instead of as a series of text mismatches.
  void SetUp() override { ASSERT_TRUE(set_language("en")); }
};

TEST_F(ToolLinesTest, StartLineIsTheStatusTextOrTheToolName) {
  struct Case {
    Value event;
    const char* expected;
  };
  // A status text of two spaces counts as none, so the second event falls back to the tool name in
  // its data. The third has neither status text nor data, and its top-level action names the tool.
  const Case cases[] = {
      {vmap({{"status_text", "Searching records for HeLa"}, {"data", vmap({{"name", "search_records"}})}}),
       "Searching records for HeLa"},
      {vmap({{"status_text", "  "}, {"data", vmap({{"name", "search_records"}})}}), "Running `search_records`..."},
      {vmap({{"action", "takeout"}}), "Running `takeout`..."},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_start_line(c.event), c.expected);
}

TEST_F(ToolLinesTest, TheResultComesFromTheObservationOrTheOutputText) {
  const Value observed = vmap({{"ok", true}, {"message", "m"}});
  struct Case {
    const char* name;
    Value event;
    Value expected;
  };
  // The second event carries the observation as JSON text, which has to be parsed back to an equal
  // map. "plain {" does not parse, and "[1]" parses to something other than a map; both give an
  // empty map, as an event with nothing in it does.
  const Case cases[] = {
      {"observation", vmap({{"observation", observed}}), observed},
      {"output JSON",
       vmap({{"data", vmap({{"output", vmap({{"content", dump_json(observed)}})}})}}), observed},
      {"output that is not JSON", vmap({{"data", vmap({{"output", vmap({{"content", "plain {"}})}})}}), Value::make_map()},
      {"output that is a JSON list", vmap({{"data", vmap({{"output", vmap({{"content", "[1]"}})}})}}), Value::make_map()},
      {"nothing", Value::make_map(), Value::make_map()},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_observation(c.event), c.expected) << c.name;
}

TEST_F(ToolLinesTest, ResultLines) {
  struct Case {
    const char* name;
    Value observation;
    double seconds;
    std::string expected;
  };
  // Seconds are printed with one decimal: 1.25 is exact in binary and comes out as 1.2, and 0.04
  // as 0.0. The result of 100 letters is 102 characters as JSON with its quotes; it is cut to the
  // opening quote, 76 letters and three dots, 80 in all. A failure line carries neither the tool
  // name nor the time, and takes the message first, then the text of the error code, then "unknown
  // error".
  const std::vector<Case> cases = {
      {"message", vmap({{"ok", true}, {"message", "Found 2 records"}}), 1.25, "search_records · Found 2 records · 1.2s"},
      {"result as compact JSON",
       vmap({{"ok", true}, {"result", vmap({{"b", 2}, {"a", "HeLa"}})}}), 0.04, "search_records · {\"a\":\"HeLa\",\"b\":2} · 0.0s"},
      {"long result cut to 80",
       vmap({{"ok", true}, {"result", std::string(100, 'r')}}), 2.0,
       "search_records · \"" + std::string(76, 'r') + "... · 2.0s"},
      {"failure with a message", vmap({{"ok", false}, {"message", "Box 9 does not exist"}}), 0.1,
       "FAIL: Box 9 does not exist"},
      {"failure with only a code", vmap({{"ok", false}, {"error_code", "invalid_box"}}), 0.1, "FAIL: Invalid box."},
      {"failure with nothing", vmap({{"ok", false}}), 0.1, "FAIL: unknown error"},
      {"no ok at all counts as failure", Value::make_map(), 0.1, "FAIL: unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_end_line("search_records", c.observation, c.seconds), c.expected) << c.name;
}

TEST_F(ToolLinesTest, BlockedItemsBlock) {
  // An empty summary means there is no block to show, both when blocked_items is absent and when
  // the list is there but empty.
  EXPECT_TRUE(tool_blocked_block("takeout", vmap({{"ok", false}})).summary.empty());
  EXPECT_TRUE(tool_blocked_block("takeout", vmap({{"blocked_items", Value::make_list()}})).summary.empty());

  Value items = Value::make_list();
  // Only the first item has an error code; the other four have an empty one and must fall back to
  // the general "Validation failed".
  for (int i = 1; i <= 5; ++i)
    items.push_back(vmap({{"action", "takeout"}, {"record_id", i}, {"box", 1}, {"position", i},
                          {"error_code", i == 1 ? "record_not_found" : ""}}));
  const Value observation = vmap({{"ok", false}, {"error_code", "plan_validation_failed"},
                                  {"message", "Plan validation failed"}, {"blocked_items", items}});
  const ToolBlockedBlock block = tool_blocked_block("takeout", observation);
  // The summary spells out the first three items and counts the others, here 5 - 3 = 2. The count
  // in its heading covers all five.
  EXPECT_EQ(block.summary,
            "**Tool blocked** `takeout`: 5 item(s) failed validation\n"
            "- takeout (ID 1, Box 1:1): Record not found.\n"
            "- takeout (ID 2, Box 1:2): Validation failed\n"
            "- takeout (ID 3, Box 1:3): Validation failed\n"
            "- ... and 2 more");
  // The details are parsed before comparing, so these checks do not depend on layout. Unlike the
  // summary, they keep the full list of five items.
  const Value details = parse_json(block.details);
  EXPECT_EQ(details.get("tool"), Value("takeout"));
  EXPECT_EQ(details.get("error_code"), Value("plan_validation_failed"));
  EXPECT_EQ(details.get("blocked_items"), items);
  EXPECT_NE(block.details.find("\n  \"blocked_items\""), std::string::npos) << "indented: " << block.details;
}

TEST_F(ToolLinesTest, EffectTexts) {
  // Names and paths stand in backticks, while the reason for a failed open is appended as plain
  // text.
  EXPECT_EQ(ui_effect_missing_path_line("open_dataset"), "UI effect `open_dataset` is missing target_path.");
  EXPECT_EQ(ui_effect_dataset_ready_line("/d/inventories/x/inventory.yaml"),
            "Imported dataset ready: `/d/inventories/x/inventory.yaml`");
  EXPECT_EQ(ui_effect_dataset_opened_line("/p"), "Imported dataset opened: `/p`");
  EXPECT_EQ(ui_effect_open_failed_line("not managed"), "Import succeeded but opening dataset failed: not managed");
  EXPECT_EQ(manage_boxes_no_handler_line(), "`manage_boxes` needs GUI confirmation, but no handler is available.");
}

}  // namespace
}  // namespace tundrel
