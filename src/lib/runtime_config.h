// The runtime configuration: built-in defaults, deep-merged once per process
// with the JSON file named by VO2_CONFIG_FILE.
#pragma once

#include <cstdint>
#include <utility>

namespace tundrel {

struct RuntimeConfig {
  std::pair<std::int64_t, std::int64_t> box_range{1, 5};
  std::pair<std::int64_t, std::int64_t> position_range{1, 81};
};

// The process's configuration, built at first use.
const RuntimeConfig& runtime_config();

}  // namespace tundrel
