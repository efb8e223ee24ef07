// The runtime configuration: built-in defaults, deep-merged once per process
// with the JSON object in the file named by VO2_CONFIG_FILE.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

struct RuntimeConfig {
  std::filesystem::path yaml_path;  // default dataset of the file store's operations
  std::int64_t backup_keep_count = 200;
  std::int64_t total_empty_warning_threshold = 20;
  std::int64_t box_empty_warning_threshold = 5;
  double yaml_size_warning_mb = 5;
  std::pair<std::int64_t, std::int64_t> box_range{1, 5};
  std::pair<std::int64_t, std::int64_t> position_range{1, 81};
  bool strict_legacy_validation = false;  // the file's value; see strict_legacy_validation_enabled()
  Value merged;                           // the whole merged tree
};

// The process's configuration: built once, at first use (also when several
// threads ask at once), and never changed after, so any thread reads it
// without a lock. It is input like the environment, not session state: no
// store owns it, and the document and validation layers below the store read
// their fallback ranges from it where no store exists.
const RuntimeConfig& runtime_config();

// Builds a configuration from the environment now; warning lines go to
// `warnings` when given, else to standard error.
RuntimeConfig build_runtime_config(std::vector<std::string>* warnings = nullptr);

// Read at every use: VO2_STRICT_LEGACY_VALIDATION wins when set, else the file's value.
bool strict_legacy_validation_enabled(std::vector<std::string>* warnings = nullptr);

// Mappings merge key by key; any other value replaces.
Value deep_merge(const Value& base, const Value& overlay);

}  // namespace tundrel
