// Request-size estimates and the budget of each provider.
#include "agent/context/context_budget.h"

#include <gtest/gtest.h>

#include "../react/react_test_support.h"

namespace tundrel {
namespace {

// Text is measured by its raw bytes without JSON quotes: "abcdef" is 6 bytes and gives 2, where
// the quoted form of 8 bytes would give 3. Empty lists and mappings count as 0, although "[]"
// written out would round up to 1.
TEST(EstimateTokenCount, BytesOverThreeRoundedUp) {
  struct Case {
    const char* name;
    Value value;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {"absent", Value(), 0},
      {"empty text", Value(""), 0},
      {"empty list", Value::make_list(), 0},
      {"empty mapping", Value::make_map(), 0},
      {"one byte", Value("a"), 1},
      {"four ASCII letters", Value("abcd"), 2},
      {"six ASCII letters", Value("abcdef"), 2},
      {"three Chinese characters", Value("冻存管"), 3},
      {"a number", Value(7), 1},
      // {"a":"冻"} is 10 bytes: non-ASCII is counted as written, never escaped.
      {"mapping with Chinese", vmap({{"a", "冻"}}), 4},
      // ["x",1] is 7 bytes with compact separators.
      {"list", vlist({"x", 1}), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_token_count(c.value), c.tokens) << c.name;
}

// A main limit is the window less two reserves, and the summary limit swaps the first reserve for
// a smaller one. For minimax that is 200000 - 12000 - 12000 = 176000 and 200000 - 4000 - 12000 =
// 184000.
TEST(ContextBudget, EachProviderHasItsRowAndOthersTheDefault) {
  struct Case {
    const char* provider;
    std::int64_t main_limit;
    std::int64_t summary_limit;
  };
  const Case cases[] = {
      {"deepseek", 128000 - 8000 - 8000, 128000 - 3000 - 8000},
      {"zhipu", 200000 - 8000 - 8000, 200000 - 3000 - 8000},
      {"minimax", 200000 - 12000 - 12000, 200000 - 4000 - 12000},
      {"DeepSeek", 128000 - 8000 - 8000, 128000 - 3000 - 8000},
      {"someone-else", 128000 - 8000 - 8000, 128000 - 3000 - 8000},
  };
  for (const Case& c : cases) {
    const ContextBudget b = context_budget_for(c.provider, "any-model");
    EXPECT_EQ(b.main_input_limit(), c.main_limit) << c.provider;
    EXPECT_EQ(b.summary_input_limit(), c.summary_limit) << c.provider;
  }
}

TEST(ContextBudget, WindowOverrideReplacesTheWindowAndLimitsNeverFallBelow256) {
  // The override replaces the window alone; minimax keeps its reserves of 12000 + 12000, which
  // leaves 26000.
  EXPECT_EQ(context_budget_for("minimax", "m", 50000).main_input_limit(), 50000 - 24000);
  // 1000 - 16000 would be negative, so the floor of 256 applies.
  EXPECT_EQ(context_budget_for("deepseek", "m", 1000).main_input_limit(), 256);
  EXPECT_EQ(context_budget_for("deepseek", "m", 1000).summary_input_limit(), 256);
  // An override of 0 means no override, so the provider's own window stays.
  EXPECT_EQ(context_budget_for("deepseek", "m", 0).context_window, 128000);

  test::ScriptedClient client;
  client.provider = "zhipu";
  client.set_context_window_override(30000);
  // The overload taking a client reads both the provider and the override from it: 30000 less
  // zhipu's 16000 is 14000.
  EXPECT_EQ(context_budget_for(client).main_input_limit(), 30000 - 16000);
}

// A client that names only its provider's display name.
class NamedClient : public test::ScriptedClient {
 public:
  // An empty id forces the fallback to the display name.
  std::string llm_provider_id() const override { return ""; }
  std::string llm_provider_name() const override { return "MiniMax Cloud"; }
};

TEST(LlmIdentity, ProviderIdElseFirstWordOfTheName) {
  test::ScriptedClient with_id;
  with_id.provider = "zhipu";
  with_id.model = "glm-4.6";
  EXPECT_EQ(llm_identity(&with_id).provider, "zhipu");
  EXPECT_EQ(llm_identity(&with_id).model, "glm-4.6");

  NamedClient named;
  // The first word of "MiniMax Cloud" is taken and lower-cased.
  EXPECT_EQ(llm_identity(&named).provider, "minimax");
  // 176000 differs from the default row's 112000, so this proves that the name led to the minimax
  // row.
  EXPECT_EQ(context_budget_for(named).main_input_limit(), 200000 - 24000);

  EXPECT_EQ(llm_identity(nullptr).provider, "");
}

}  // namespace
}  // namespace tundrel
