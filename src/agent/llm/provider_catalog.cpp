/*
 * Holds the fixed table of AI providers and looks up a row by its id.
 */
#include "agent/llm/provider_catalog.h"

namespace tundrel {

const std::vector<ProviderDefaults>& PROVIDER_DEFAULTS() {
  // Built on the first call and kept until the program ends, so row pointers from
  // find_provider_defaults() stay valid and callers need not free them.
  static const std::vector<ProviderDefaults> rows = {
      {"deepseek", "DeepSeek", "deepseek-flash", {"deepseek-flash", "deepseek-v4-pro"}, "DEEPSEEK_API_KEY",
       "https://api.deepseek.com", "https://platform.deepseek.com/api_keys",
       {"deepseek-chat", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp", "deepseek-reasoner"}},
      {"zhipu", "Zhipu AI (GLM)", "glm-5.3", {"glm-5.3", "glm-5.3-flash", "glm-5.3-flashx", "glm-4.7"},
       "ZHIPUAI_API_KEY", "https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/usercenter/apikeys",
       {"glm-5", "glm-5.1", "glm-5.2"}},
      {"minimax", "MiniMax", "MiniMax-M3", {"MiniMax-M3"}, "MINIMAX_API_KEY", "https://api.minimaxi.com/v1",
       "https://platform.minimaxi.com/user-center/basic-information/interface-key",
       {"MiniMax-M2.7-highspeed", "MiniMax-M2.7", "MiniMax-M2.5-highspeed", "MiniMax-M2.5"}},
  };
  return rows;
}

// Compares the text exactly: "deepseek" finds its row, "DeepSeek" gives nullptr, so callers have
// to lower and trim user input first.
const ProviderDefaults* find_provider_defaults(std::string_view id) {
  for (const auto& row : PROVIDER_DEFAULTS())
    if (id == row.id) return &row;
  return nullptr;
}

}  // namespace tundrel
