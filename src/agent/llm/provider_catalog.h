// The AI providers the assistant can talk to: one table shared by the model
// clients and the application's settings (offered models, defaults, retired names).
#pragma once

#include <string_view>
#include <vector>

namespace tundrel {

struct ProviderDefaults {
  const char* id;
  const char* display_name;
  const char* model;  // default model
  std::vector<const char*> models;  // offered, in order
  const char* env_key;
  const char* base_url;
  const char* help_url;  // console page where users get a key
  std::vector<const char*> obsolete_models;  // replaced by `model` when found in a stored configuration
};

inline constexpr const char* DEFAULT_PROVIDER = "deepseek";
inline constexpr int DEFAULT_REQUEST_TIMEOUT_SECONDS = 180;

// Rows in the order the settings dialog lists the providers.
const std::vector<ProviderDefaults>& PROVIDER_DEFAULTS();

// The row of an exact provider id, or nullptr.
const ProviderDefaults* find_provider_defaults(std::string_view id);

}  // namespace tundrel
