/*
 * Hands out the version string that was fixed at build time.
 */
#include "app_gui/app_info.h"

namespace tundrel {

const char* app_version() { return APP_VERSION; }

}  // namespace tundrel
