// The rule-based shortening of older history and the one-line form of tool results.
#include "agent/context/history_compression.h"

#include <gtest/gtest.h>

#include "lib/io/json_io.h"

namespace tundrel {
namespace {

// Pins the exact text that older history is cut down to. The first two tests feed single tool
// results to summarize_tool_result, first a table of shapes and then one long text. The last test
// passes a whole message list to compress_history and checks that a tool message takes the same
// failure form, that user and assistant texts have limits of their own, and that the newest
// messages are left as they were.
TEST(SummarizeToolResult, EachShapeGetsItsShortForm) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const std::string long_text(250, 'x');
  Value many = Value::make_list();
  for (int i = 0; i < 5; ++i) many.push_back(vmap({{"id", i}}));
  // Three records are kept whole, while four leave the first two with truncated set; count still
  // gives the full 4. An item with none of the brief members, such as {"other":1}, stays as it is.
  const Case cases[] = {
      {"not JSON, short", "plain words", "plain words"},
      {"not JSON, long", long_text, std::string(200, 'x') + "...(truncated)"},
      {"a JSON list is not an object", "[1,2]", "[1,2]"},
      {"failure", R"({"ok":false,"error_code":"bad","message":"no","_hint":"h","details":{}})",
       R"({"ok":false,"error_code":"bad","message":"no"})"},
      {"items reduced",
       R"({"ok":true,"result":{"items":[{"id":1,"box":2,"position":"A1","note":"long"},{"other":1}]}})",
       R"({"ok":true,"items":[{"id":1,"box":2,"position":"A1"},{"other":1}],"count":2})"},
      {"staged items when items are empty",
       R"({"ok":true,"result":{"items":[],"staged_items":[{"action":"add","payload":{}}]}})",
       R"({"ok":true,"items":[{"action":"add"}],"count":1})"},
      {"brief members of the result", R"({"ok":true,"result":{"id":9,"cell_line":"K562","extra":[1]}})",
       R"({"ok":true,"id":9,"cell_line":"K562"})"},
      {"few records", R"({"ok":true,"result":{"records":[1,2,3]}})", R"({"ok":true,"count":3,"records":[1,2,3]})"},
      {"many entries", dump_json(vmap({{"ok", true}, {"result", vmap({{"entries", vlist({1, 2, 3, 4})}})}})),
       R"({"ok":true,"count":4,"records":[1,2],"truncated":true})"},
      {"message", R"({"ok":true,"result":{"message":"staged","n":1}})", R"({"ok":true,"message":"staged"})"},
      {"anything else", R"({"ok":true,"result":{"n":1}})", R"({"ok":true,"result":{"n":1}})"},
  };
  // The texts are compared, not parsed values, so member order and the absence of spaces count
  // too.
  for (const Case& c : cases) EXPECT_EQ(summarize_tool_result(c.content), c.expected) << c.name;
}

TEST(SummarizeToolResult, LongOtherResultsAreCutAtThreeHundredCharacters) {
  const std::string content = dump_json(vmap({{"ok", true}, {"result", vmap({{"text", std::string(400, '冻')}})}}));
  const std::string out = summarize_tool_result(content);
  // The mark is 14 bytes long, 3 dots and 11 for the word in brackets.
  EXPECT_EQ(out.substr(out.size() - 14), "...(truncated)");
  // Characters, not bytes: 300 code points before the mark.
  const std::size_t prefix = std::string(R"({"ok":true,"result":{"text":")").size();
  // The prefix is 29 one-byte characters, so 300 - 29 = 271 characters of 3 bytes follow: 29 + 813
  // = 842 bytes.
  EXPECT_EQ(out.size() - 14, prefix + (300 - prefix) * 3);
}

TEST(CompressHistory, OlderMessagesAreShortenedAndTheRecentWindowStays) {
  const std::string long_user(600, 'u');
  const std::string long_answer(400, 'a');
  // The first and last messages hold the same text, so only their position can make them come out
  // differently.
  Value messages = vlist({
      vmap({{"role", "user"}, {"content", long_user}}),
      vmap({{"role", "assistant"}, {"content", long_answer}}),
      vmap({{"role", "assistant"}, {"content", long_answer}, {"tool_calls", vlist({vmap({{"id", "c1"}})})}}),
      vmap({{"role", "tool"},
            {"content", R"({"ok":false,"error_code":"x","message":"m","details":{}})"},
            {"tool_call_id", "c1"}}),
      vmap({{"role", "user"}, {"content", long_user}}),
  });
  const Value out = compress_history(messages, 1);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.at(0).get("content").as_string(), std::string(500, 'u') + "...(truncated)");
  EXPECT_EQ(out.at(1).get("content").as_string(), std::string(300, 'a') + "...(truncated)");
  EXPECT_EQ(out.at(2), messages.at(2)) << "an assistant message with calls stays whole";
  EXPECT_EQ(out.at(3).get("content").as_string(), R"({"ok":false,"error_code":"x","message":"m"})");
  // The id must survive the shortening, since it ties the result to call c1 in the message before
  // it.
  EXPECT_EQ(out.at(3).get("tool_call_id").as_string(), "c1");
  EXPECT_EQ(out.at(4), messages.at(4)) << "the recent window is verbatim";

  // A window as long as the list, or longer, leaves no older part to shorten.
  EXPECT_TRUE(compress_history(messages, 5).identical(messages));
  EXPECT_TRUE(compress_history(messages, 9).identical(messages));
}

}  // namespace
}  // namespace tundrel
