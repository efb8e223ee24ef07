// The GUI configuration `config.yaml` in the per-user config root: loaded with
// every default filled in and normalised, saved whole, atomically, owner-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::int64_t DEFAULT_MAX_STEPS = 120;
inline constexpr std::int64_t MAX_AGENT_STEPS = 120;  // upper bound of the step setting; the lower is 1
inline constexpr std::int64_t AI_HISTORY_LIMIT = 2000;
inline constexpr std::int64_t AI_OPERATION_EVENT_POOL_LIMIT = 20;
inline constexpr std::int64_t AI_OPERATION_CONTEXT_LIMIT = 20;
inline constexpr std::int64_t LOCAL_OPEN_API_DEFAULT_PORT = 37666;

// `config.yaml` in the config root (follows TUNDREL_CONFIG_ROOT, so it is
// computed when asked, not fixed at start).
std::filesystem::path default_config_file();
// `config/config.yaml` of the install directory: read when the default file
// does not exist, never written.
std::filesystem::path legacy_config_file();

// The defaults, keys in the order they are written.
Value default_gui_config();

// True when the file exists; for the default path (or an empty one) also when
// the legacy file exists.
bool config_file_exists(const std::filesystem::path& path = {});

// Never fails. A file that cannot be read or parsed is copied aside as
// `<name>.bad-<stamp>`, a "warning: " line on standard error says so, and the
// defaults are used. Warning lines go to `warnings` instead when given.
Value load_gui_config(const std::filesystem::path& path = {}, std::vector<std::string>* warnings = nullptr);

// The normalisations of a loaded configuration, applied to a merged mapping.
Value normalize_gui_config(Value config);

// Merges the mapping over the defaults and replaces the file atomically, owner
// read/write only. Failures propagate (IoError).
void save_gui_config(const Value& config, const std::filesystem::path& path = {});

// The trimmed content of app_gui/assets/default_prompt.txt ("" when unreadable).
std::string default_custom_prompt();

}  // namespace tundrel
