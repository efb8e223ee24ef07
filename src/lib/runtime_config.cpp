/*
 * Hands out one shared, constant configuration, created on the first call.
 */
#include "lib/runtime_config.h"

namespace tundrel {

const RuntimeConfig& runtime_config() {
  static const RuntimeConfig config;
  return config;
}

}  // namespace tundrel
