// Name and version of the application, shared by the window and the command line.
#pragma once

namespace tundrel {

inline constexpr const char* APP_NAME = "Tundrel";
inline constexpr const char* APP_VERSION = TUNDREL_VERSION;

const char* app_version();

}  // namespace tundrel
