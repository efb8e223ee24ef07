// Fetching the release manifest. Blocking calls, made on background threads.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <string>

#include "app_gui/update/release_info.h"
#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::chrono::milliseconds RELEASE_CHECK_TIMEOUT{8000};
inline constexpr std::size_t RELEASE_NOTES_PREVIEW_CHARS = 200;
inline constexpr const char* UPDATE_USER_AGENT = "Tundrel";

struct ManifestFetch {
  bool ok = false;
  Value manifest;     // a JSON object when ok
  std::string error;  // why not, when not ok
};

// GET with User-Agent "Tundrel"; the reply must be 2xx and a JSON object.
ManifestFetch fetch_release_manifest(const std::string& url, bool allow_loopback_http,
                                     std::chrono::milliseconds timeout = RELEASE_CHECK_TIMEOUT);

// The manual check's result: no version and the error text on failure.
struct ManualCheckResult {
  std::string version;
  std::string release_notes;  // its first RELEASE_NOTES_PREVIEW_CHARS characters
  PlatformReleaseInfo platform;
  std::string error;
};
ManualCheckResult manual_release_check(const std::string& url, bool allow_loopback_http,
                                       std::optional<std::string_view> platform_name = std::nullopt,
                                       std::chrono::milliseconds timeout = RELEASE_CHECK_TIMEOUT);

}  // namespace tundrel
