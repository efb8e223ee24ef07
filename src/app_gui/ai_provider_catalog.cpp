/*
 * Turns free-text provider and model names into values the catalog can serve. Each lookup
 * normalises the provider id first and then scans the agent's table, so an unknown provider ends
 * at the default one and a model is judged only against the retired names of its own provider.
 */
#include "app_gui/ai_provider_catalog.h"

#include "lib/base/text_utils.h"

namespace tundrel {

const std::vector<AiProviderDefaults>& ai_provider_defaults() { return PROVIDER_DEFAULTS(); }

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
  // Reached only when the table lacks the default id; front() needs at least one row.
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
