#include "app_gui/ai_provider_catalog.h"

#include "lib/base/text_utils.h"

namespace tundrel {

const std::vector<AiProviderDefaults>& ai_provider_defaults() {
  static const std::vector<AiProviderDefaults> rows = {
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

std::string normalize_ai_provider(std::string_view provider) {
  std::string id = ascii_lower(trim_text(provider));
  for (const auto& row : ai_provider_defaults())
    if (id == row.id) return id;
  return DEFAULT_AI_PROVIDER;
}

const AiProviderDefaults& ai_provider_row(std::string_view provider) {
  std::string id = normalize_ai_provider(provider);
  for (const auto& row : ai_provider_defaults())
    if (id == row.id) return row;
  return ai_provider_defaults().front();
}

std::string default_ai_model(std::string_view provider) { return ai_provider_row(provider).model; }

std::string normalize_ai_model(std::string_view provider, std::string_view model) {
  const AiProviderDefaults& row = ai_provider_row(provider);
  std::string trimmed(trim_text(model));
  if (trimmed.empty()) return row.model;
  std::string lowered = ascii_lower(trimmed);
  for (const char* old : row.obsolete_models)
    if (lowered == ascii_lower(old)) return row.model;
  return trimmed;
}

}  // namespace tundrel
