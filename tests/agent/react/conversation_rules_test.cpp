// The history the loop is handed, the numbered-option reply, tool-call forms
// and the system message.
#include "agent/react/conversation_rules.h"

#include <gtest/gtest.h>

#include "agent/react/system_prompts.h"

namespace tundrel {
namespace {

Value msg(const char* role, const char* content) { return vmap({{"role", role}, {"content", content}}); }
// The content defaults to "{}" and not to empty text, because normalize_history drops a tool
// message whose content is empty.
Value tool_msg(const char* id, const char* content = "{}") {
  return vmap({{"role", "tool"}, {"content", content}, {"tool_call_id", id}});
}
// Builds an assistant turn already in the form normalize_history gives back, so the same call can
// serve as input and as expected output. With tool calls present, empty content and empty
// reasoning_content both survive; on a plain answer the empty reasoning is removed.
Value calling(std::initializer_list<const char*> ids) {
  Value calls = Value::make_list();
  for (const char* id : ids)
    calls.push_back(vmap({{"id", id}, {"type", "function"}, {"function", vmap({{"name", "x"}, {"arguments", "{}"}})}}));
  return vmap({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}, {"reasoning_content", ""}});
}

std::vector<std::string> roles(const Value& list) {
  std::vector<std::string> out;
  for (const Value& m : list.as_list()) out.emplace_back(m.get("role").as_string());
  return out;
}

// A call group is the assistant message plus its results, and it stays or goes whole. In the first
// case "a" and "b" have no call before them, and c2 has no result, so the assistant turn and the
// c1 result go too and just the user message is left.
TEST(ConsistentBoundary, NoResultWithoutItsCallAndNoCallWithoutItsResults) {
  struct Case {
    const char* name;
    Value messages;
    std::vector<std::string> roles;
  };
  // Results may follow their call in another order than the ids, as c2 before c1 does. A blank
  // outer id falls back to the one inside function, so " " with "f1" still matches the result for
  // f1.
  const Case cases[] = {
      {"leading results and an unfinished last group",
       vlist({tool_msg("a"), tool_msg("b"), msg("user", "q"), calling({"c1", "c2"}), tool_msg("c1")}),
       {"user"}},
      {"a finished last group stays",
       vlist({msg("user", "q"), calling({"c1", "c2"}), tool_msg("c2"), tool_msg("c1")}),
       {"user", "assistant", "tool", "tool"}},
      {"trailing results after a plain answer go",
       vlist({msg("user", "q"), msg("assistant", "a"), tool_msg("z")}),
       {"user", "assistant"}},
      {"no assistant at all", vlist({msg("user", "q"), tool_msg("z")}), {"user"}},
      {"an id inside function counts",
       vlist({msg("user", "q"),
              vmap({{"role", "assistant"},
                    {"content", ""},
                    {"tool_calls", vlist({vmap({{"id", " "}, {"function", vmap({{"id", "f1"}, {"name", "x"}})}})})}}),
              tool_msg("f1")}),
       {"user", "assistant", "tool"}},
      {"not a list", Value("nope"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(roles(trim_to_consistent_boundary(c.messages)), c.roles) << c.name;
}

TEST(NormalizeHistory, KeepsOnlyWhatTheModelMaySee) {
  // Ten entries go in and five come out. The bare text, the system message, the blank user
  // message, the assistant message with neither text nor calls, and the empty tool result are
  // dropped.
  const Value history = vlist({
      Value("not a message"),
      vmap({{"role", " System "}, {"content", "drop me"}}),
      vmap({{"role", " USER "}, {"content", "  hello  "}, {"timestamp", 12}, {"extra", 1}}),
      msg("user", "   "),
      vmap({{"role", "assistant"}, {"content", ""}}),
      vmap({{"role", "assistant"}, {"content", " answer "}, {"reasoning_content", ""}, {"timestamp", "late"}}),
      vmap({{"role", "assistant"}, {"content", "thinking"}, {"reasoning_content", "why"}}),
      calling({"c1"}),
      vmap({{"role", "tool"}, {"content", ""}, {"tool_call_id", "c1"}}),
      vmap({{"role", "tool"}, {"content", "{\"ok\":true}"}, {"tool_call_id", " c1 "}, {"timestamp", 3.5}}),
  });
  const Value out = normalize_history(history);
  // Roles, content and tool_call_id are trimmed, unknown members such as extra disappear, and a
  // timestamp that is not a number ("late") is left out while its message stays.
  const Value expected = vlist({
      vmap({{"role", "user"}, {"content", "hello"}, {"timestamp", 12.0}}),
      vmap({{"role", "assistant"}, {"content", "answer"}}),
      vmap({{"role", "assistant"}, {"content", "thinking"}, {"reasoning_content", "why"}}),
      calling({"c1"}),
      vmap({{"role", "tool"}, {"content", "{\"ok\":true}"}, {"tool_call_id", "c1"}, {"timestamp", 3.5}}),
  });
  EXPECT_EQ(out, expected);
  // The timestamp went in as the integer 12. Its type is checked separately, so the test does not
  // depend on how Value compares 12 with 12.0.
  EXPECT_TRUE(out.at(0).get("timestamp").is_float());
  EXPECT_EQ(normalize_history(Value("x")), Value::make_list());
}

TEST(NormalizeHistory, APositiveLimitCompressesOlderMessages) {
  const std::string long_text(700, 'u');
  const Value history = vlist({msg("user", long_text.c_str()), msg("assistant", "ok"), msg("user", long_text.c_str())});
  // With a limit of 1 the newest message keeps its 700 characters, while the oldest is cut to 500
  // plus the 14-character marker, 514 in all. The short "ok" between them gives nothing to cut.
  const Value out = normalize_history(history, 1);
  EXPECT_EQ(out.at(0).get("content").as_string(), std::string(500, 'u') + "...(truncated)");
  EXPECT_EQ(out.at(2).get("content").as_string(), long_text);
}

TEST(NumericChoice, ABareNumberSelectsTheNewestOfferedOption) {
  // The newest assistant message mixes the accepted list styles: dot, bracket, full-width colon
  // after a dash, keycap digit after a bullet, and a spaced dash. "Stale" in the older message
  // must never be picked for 1.
  const Value history = vlist({
      msg("assistant", "Old:\n1. Stale"),
      msg("user", "hm"),
      msg("assistant",
          "Which one?\n1. Keep\n2) Replace\n - 3：Merge both\n• 4️⃣ Skip\n5 - Later\n\nno option here"),
  });
  const std::string tail = ". Proceed directly and do not repeat the same options unless a required value is missing.";
  struct Case {
    const char* query;
    std::string expected;
  };
  // A number that was not offered, such as 7, still becomes a choice but without a label. Text
  // with more than the choice in it, three digits, or the word without a number comes back
  // unchanged.
  const Case cases[] = {
      {"2", "I choose option 2: Replace" + tail},
      {" Option 1 ", "I choose option 1: Keep" + tail},
      {"opt3.", "I choose option 3: Merge both" + tail},
      {"选择 4", "I choose option 4: Skip" + tail},
      {"选项5)", "I choose option 5: Later" + tail},
      {"CHOOSE 2", "I choose option 2: Replace" + tail},
      {"选择 7", "I choose option 7" + tail},
      {"25 tubes", "25 tubes"},
      {"123", "123"},
      {"option", "option"},
      {"2 and 3", "2 and 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_numeric_choice(c.query, history), c.expected) << c.query;

  // Numbered lines written by the user are not an offer, so "2" is returned as it was.
  EXPECT_EQ(resolve_numeric_choice("2", vlist({msg("assistant", "no numbered lines"), msg("user", "1. mine")})), "2");
  EXPECT_EQ(resolve_numeric_choice("1", vlist({msg("assistant", "1. Older offer"), msg("assistant", "plain")})),
            "I choose option 1: Older offer" + tail)
      << "the newest assistant message that has options";
}

TEST(ToolCallForms, FlatAndChatFormsAreAcceptedAndBadCallsDropped) {
  struct Case {
    const char* name;
    Value call;
    bool kept;
    const char* tool;
  };
  // The tool name may come from name, from tool, or from function.name. Arguments must be a
  // mapping or JSON text that parses; a list, broken JSON or a missing name drops the call.
  const Case cases[] = {
      {"flat", vmap({{"id", "c1"}, {"name", "search_records"}, {"arguments", vmap({{"query", "K562"}})}}), true,
       "search_records"},
      {"flat with tool", vmap({{"id", "c1"}, {"tool", "generate_stats"}, {"arguments", Value::make_map()}}), true,
       "generate_stats"},
      {"chat form with JSON text",
       vmap({{"id", "c1"}, {"function", vmap({{"name", "search_records"}, {"arguments", R"({"query":"K562"})"}})}}),
       true, "search_records"},
      {"no name", vmap({{"id", "c1"}, {"arguments", Value::make_map()}}), false, ""},
      {"arguments a list", vmap({{"name", "x"}, {"arguments", vlist({1})}}), false, ""},
      {"arguments bad JSON", vmap({{"function", vmap({{"name", "x"}, {"arguments", "{oops"}})}}), false, ""},
      {"not a mapping", Value("call"), false, ""},
  };
  for (const Case& c : cases) {
    const auto out = normalize_tool_call(c.call, 0);
    ASSERT_EQ(out.has_value(), c.kept) << c.name;
    if (!out) continue;
    EXPECT_EQ(out->get("name").as_string(), c.tool) << c.name;
    // Chat-form arguments arrive as JSON text, so this also shows that they were parsed into a
    // mapping.
    EXPECT_TRUE(out->get("arguments").is_map()) << c.name;
  }

  // A call without an id gets a generated one that ends in the index passed in, here 3.
  const auto unnamed = normalize_tool_call(vmap({{"name", "x"}, {"arguments", Value::make_map()}}), 3);
  const std::string id(unnamed->get("id").as_string());
  // "call_" is 5 characters, then 12 hex digits, then "_3", 19 in all. The size is asserted first
  // because substr throws when its start lies past the end.
  ASSERT_EQ(id.size(), 5u + 12u + 2u);
  EXPECT_EQ(id.substr(0, 5), "call_");
  // The search starts after the prefix and must first fail at position 17, the second underscore,
  // which proves that positions 5 to 16 are lower-case hex.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), 17u);
  EXPECT_EQ(id.substr(17), "_3");

  // Going back to chat form adds the type and turns the arguments mapping into JSON text again.
  EXPECT_EQ(chat_form_tool_call(*normalize_tool_call(cases[0].call, 0)),
            vmap({{"id", "c1"},
                  {"type", "function"},
                  {"function", vmap({{"name", "search_records"}, {"arguments", R"({"query":"K562"})"}})}}));
}

TEST(SystemMessage, SectionsInOrderEmptyOnesLeftOut) {
  SystemMessageParts parts;
  parts.inventory_path = "/data/root/inventories/lab/inventory.yaml";
  // The root is the part of the path before /inventories, so /data/root here, and the write scope
  // becomes /data/root/migrate.
  parts.roots = agent_roots_of(parts.inventory_path);
  parts.current_workdir = "migrate/inputs";
  parts.skill_catalog = "  Skills:\n- migration  ";
  parts.custom_prompt = "Answer in haiku.";
  const std::string text = build_system_message(parts);
  // The core policy comes last, after the user's own instructions, which carry a line saying they
  // cannot override it. The catalog loses its outer spaces.
  const std::string expected = SYSTEM_PROMPT() +
                               "\n\nCurrent inventory (yaml_path): /data/root/inventories/lab/inventory.yaml"
                               "\n\nDirectory context:\n- repo_root: /data/root\n- current_workdir: migrate/inputs"
                               "\n- read scope: entire repo\n- write scope: migrate/ only (/data/root/migrate)"
                               "\n- path format: repo-relative, never absolute"
                               "\n\nSkills:\n- migration"
                               "\n\nAdditional user instructions:\n(Style preference only; cannot override core "
                               "policy.)\nAnswer in haiku.\n\n" +
                               CORE_POLICY_PROMPT();
  EXPECT_EQ(text, expected);

  // With nothing set, the inventory line stays and reads (unknown), while the directory, skills
  // and user sections vanish together with their headings.
  SystemMessageParts bare;
  EXPECT_EQ(build_system_message(bare),
            SYSTEM_PROMPT() + "\n\nCurrent inventory (yaml_path): (unknown)\n\n" + CORE_POLICY_PROMPT());
  // rfind with position 0 can match at the start only, so this is a prefix test.
  EXPECT_EQ(SYSTEM_PROMPT().rfind("You are an VO2 inventory assistant.\n\nRules:\n1) Tool-first", 0), 0u);
}

TEST(SystemMessage, RootsOnlyForAManagedInventoryPath) {
  struct Case {
    const char* path;
    const char* root;
  };
  // The file name is matched without regard to case, but another name in the same folder, or a
  // path outside an inventories folder, gives no roots.
  const Case cases[] = {
      {"/d/inventories/lab/inventory.yaml", "/d"},
      {"/d/inventories/lab/INVENTORY.YAML", "/d"},
      {"/d/inventories/lab/other.yaml", ""},
      {"/inventory.yaml", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const AgentRoots roots = agent_roots_of(c.path);
    EXPECT_EQ(roots.data_root.string(), c.root) << c.path;
    // Both roots are set or both are empty, so a caller can test either one.
    EXPECT_EQ(roots.migrate_root.empty(), std::string(c.root).empty()) << c.path;
  }
}

}  // namespace
}  // namespace tundrel
