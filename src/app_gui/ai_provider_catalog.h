// The AI providers the assistant can use, their default and offered models, and
// the model names retired by a provider (replaced by its default on load).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/provider_catalog.h"

namespace tundrel {

// The agent's table, seen from the application.
using AiProviderDefaults = ProviderDefaults;

inline constexpr const char* DEFAULT_AI_PROVIDER = DEFAULT_PROVIDER;

// In the order the settings dialog lists them.
const std::vector<AiProviderDefaults>& ai_provider_defaults();
// The row of a provider id (normalised first); the default provider's row when unknown.
const AiProviderDefaults& ai_provider_row(std::string_view provider);

// The trimmed, lower-cased id when the catalog has it, else DEFAULT_AI_PROVIDER.
std::string normalize_ai_provider(std::string_view provider);
std::string default_ai_model(std::string_view provider);
// The provider's default when the trimmed model is empty or a retired name of
// that provider (any case); otherwise the trimmed model.
std::string normalize_ai_model(std::string_view provider, std::string_view model);

}  // namespace tundrel
