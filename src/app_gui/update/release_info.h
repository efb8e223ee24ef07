// Versions, the release manifest and what it says for this platform. No
// widgets and no network here: the fetch is in release_check.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr const char* DEFAULT_RELEASE_PLATFORM = "windows";
inline constexpr std::array<std::pair<const char*, const char*>, 3> PLATFORM_DISPLAY_NAMES{{
    {"windows", "Windows"},
    {"macos", "macOS"},
    {"linux", "Linux"},
}};

// Trimmed, leading "v"/"V" dropped, split at "."; a part that is not a whole
// non-negative number gives (0, 0, 0).
std::vector<std::int64_t> parse_version(std::string_view text);
// Compared part by part, the shorter padded with zeros: 1.2 equals 1.2.0 and
// 1.10 is newer than 1.9.
bool is_version_newer(std::string_view candidate, std::string_view current);

// The running system's name as the release keys read it ("win32", "darwin", "linux").
const char* running_platform_name();
// "win..." gives "windows", "darwin" "macos", "linux..." "linux", anything
// else DEFAULT_RELEASE_PLATFORM. Without a name: the running system.
std::string current_release_platform(std::optional<std::string_view> platform_name = std::nullopt);
std::string platform_display_name(std::string_view key);

struct PlatformReleaseInfo {
  std::string platform_key;
  std::string platform_name;
  std::string download_url;
  bool auto_update = false;
  std::string sha256;  // lower-case hex of the installer, "" when the manifest gives none
};

// Per-platform entry first, then the manifest's legacy `download_url` (Windows
// and macOS only: on Linux the legacy installer is of no use, so the release
// page is the way). `auto_update` defaults to true on Windows and is never on
// for Linux, which has no hand-over.
PlatformReleaseInfo resolve_platform_release_info(const Value& manifest,
                                                  std::optional<std::string_view> platform_name = std::nullopt);

// What the start-up notice announces, when anything.
struct ReleaseNotice {
  std::string version;
  std::string release_notes;
  PlatformReleaseInfo platform;
};
// A notice when the manifest's version (trimmed) is newer than both the
// application's and the last one announced.
std::optional<ReleaseNotice> decide_release_notice(const Value& manifest, std::string_view app_version,
                                                   std::string_view last_notified,
                                                   std::optional<std::string_view> platform_name = std::nullopt);

// The first `count` characters (code points) of a text.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace tundrel
