// The application's view of the provider catalog: the agent's one table, and
// the normalising of stored provider ids and model names.
#include "app_gui/ai_provider_catalog.h"

#include <gtest/gtest.h>

namespace tundrel {
namespace {

TEST(AiProviderCatalog, IsTheAgentsTable) {
  // Addresses are compared, not contents: an equal copy would pass a comparison of rows today and
  // could drift from the agent's table later.
  EXPECT_EQ(&ai_provider_defaults(), &PROVIDER_DEFAULTS());
  std::vector<std::string> ids;
  for (const auto& row : ai_provider_defaults()) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek", "zhipu", "minimax"}));
  EXPECT_STREQ(DEFAULT_AI_PROVIDER, "deepseek");
  for (const auto& row : ai_provider_defaults()) {
    // Fatal, because front() on an empty list in the next check would be undefined.
    ASSERT_FALSE(row.models.empty()) << row.id;
    // A provider's default model has to be the first of its list.
    EXPECT_STREQ(row.models.front(), row.model) << row.id;
    EXPECT_EQ(std::string(row.base_url).rfind("https://", 0), 0u) << row.id;
  }
  // The suffix is 12 characters long. On a shorter URL the subtraction would wrap round and substr
  // would throw.
  EXPECT_EQ(std::string(ai_provider_row("zhipu").base_url).substr(std::string(ai_provider_row("zhipu").base_url).size() - 12),
            "/api/paas/v4");
  EXPECT_EQ(std::string(ai_provider_row("minimax").base_url).substr(std::string(ai_provider_row("minimax").base_url).size() - 3),
            "/v1");
}

TEST(AiProviderCatalog, Normalising) {
  // Provider ids are trimmed and matched without regard to case; an unknown or empty one becomes
  // deepseek. A retired model name gives way to its provider's default, so GLM-5.1 becomes
  // glm-5.3, while any other name is kept, only trimmed.
  struct Case {
    const char* provider;
    const char* model;
    const char* want_provider;
    const char* want_model;
  } cases[] = {
      {"zhipu", "GLM-5.1", "zhipu", "glm-5.3"},
      {" MiniMax ", "MiniMax-M9-custom", "minimax", "MiniMax-M9-custom"},
      {"minimax", "minimax-m2.5", "minimax", "MiniMax-M3"},
      {"openai", "gpt", "deepseek", "gpt"},
      {"", "", "deepseek", "deepseek-flash"},
      {"deepseek", " deepseek-reasoner ", "deepseek", "deepseek-flash"},
      // A retired name of another provider is kept.
      {"deepseek", "glm-5", "deepseek", "glm-5"},
      {"zhipu", "  glm-4.7 ", "zhipu", "glm-4.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_ai_provider(c.provider), c.want_provider) << c.provider;
    // The model function gets the provider as stored, not the normalised one, so it must cope with
    // " MiniMax " by itself.
    EXPECT_EQ(normalize_ai_model(c.provider, c.model), c.want_model) << c.provider << " " << c.model;
  }
  EXPECT_EQ(default_ai_model("ZHIPU"), "glm-5.3");
  EXPECT_EQ(default_ai_model("unknown"), "deepseek-flash");
}

}  // namespace
}  // namespace tundrel
