/*
 * Decides from an already parsed release manifest whether a release is worth announcing, and what
 * this platform can do with it. The decision compares the manifest's version with two known
 * versions; only when it is newer than both are the download address, digest and auto-update flag
 * collected under the platform's key. Fields that are missing or of the wrong type count as
 * absent, so a malformed manifest yields less information or no notice.
 */
#include "app_gui/update/release_info.h"

#include <algorithm>

#include "lib/base/text_utils.h"
#include "lib/base/utf8.h"

namespace tundrel {

namespace {

// Null and non-text both become "", so callers can hand over the result of find() unchecked.
std::string text_or_empty(const Value* v) {
  if (!v || !v->is_string()) return {};
  return std::string(trim_text(v->as_string()));
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digest is lowered before the test, because is_hex_digest accepts only a to f in lower case.
// One of the wrong length or with other characters is dropped and then looks the same as none
// given.
std::string digest_of(const Value* v) {
  std::string d = ascii_lower(text_or_empty(v));
  return is_hex_digest(d) ? d : std::string();
}

}  // namespace

std::vector<std::int64_t> parse_version(std::string_view text) {
  static const std::vector<std::int64_t> zero{0, 0, 0};
  std::string_view s = trim_text(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  std::vector<std::int64_t> parts;
  std::size_t at = 0;
  for (;;) {
    std::size_t dot = s.find('.', at);
    std::string_view part = s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    part = trim_text(part);
    // Eighteen digits reach at most 999999999999999999, which fits an int64, so the sum below
    // cannot overflow. An empty part, as in "1..2", "1." or an empty text, voids the whole
    // version.
    if (part.empty() || part.size() > 18) return zero;
    std::int64_t n = 0;
    for (char c : part) {
      // A suffix voids everything, not just its part: "1.4.0-rc1" gives (0, 0, 0), and such a
      // candidate is never newer than anything.
      if (c < '0' || c > '9') return zero;
      n = n * 10 + (c - '0');
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

bool is_version_newer(std::string_view candidate, std::string_view current) {
  std::vector<std::int64_t> a = parse_version(candidate);
  std::vector<std::int64_t> b = parse_version(current);
  const std::size_t n = std::max(a.size(), b.size());
  // Vector comparison ranks a longer vector above its own prefix, so without the padding 1.2.0
  // would count as newer than 1.2.
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

const char* running_platform_name() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string current_release_platform(std::optional<std::string_view> platform_name) {
  std::string name = ascii_lower(platform_name ? *platform_name : std::string_view(running_platform_name()));
  // The match must be at position 0: "darwin" also contains "win", but further in, and so reaches
  // its own test.
  if (name.rfind("win", 0) == 0) return "windows";
  if (name == "darwin") return "macos";
  if (name.rfind("linux", 0) == 0) return "linux";
  return DEFAULT_RELEASE_PLATFORM;
}

std::string platform_display_name(std::string_view key) {
  for (const auto& [k, name] : PLATFORM_DISPLAY_NAMES)
    if (key == k) return name;
  return std::string(key);
}

PlatformReleaseInfo resolve_platform_release_info(const Value& manifest, std::optional<std::string_view> platform_name) {
  PlatformReleaseInfo info;
  info.platform_key = current_release_platform(platform_name);
  info.platform_name = platform_display_name(info.platform_key);
  info.auto_update = info.platform_key == "windows";
  const Value* platforms = manifest.is_map() ? manifest.find("platforms") : nullptr;
  const Value* entry = platforms && platforms->is_map() ? platforms->find(info.platform_key) : nullptr;
  if (entry && entry->is_map()) {
    info.download_url = text_or_empty(entry->find("download_url"));
    if (const Value* a = entry->find("auto_update"); a && a->is_bool()) info.auto_update = a->as_bool();
    info.sha256 = digest_of(entry->find("sha256"));
  }
  // Address and digest are replaced together, so a digest from the platform entry is never paired
  // with the legacy file. If the entry has a digest but no address, that digest is lost here.
  if (info.download_url.empty() && info.platform_key != "linux" && manifest.is_map()) {
    info.download_url = text_or_empty(manifest.find("download_url"));
    info.sha256 = digest_of(manifest.find("sha256"));
  }
  // This comes after the entry is read, so an `auto_update: true` in the manifest cannot switch it
  // on for Linux.
  if (info.platform_key == "linux") info.auto_update = false;
  return info;
}

std::optional<ReleaseNotice> decide_release_notice(const Value& manifest, std::string_view app_version,
                                                   std::string_view last_notified,
                                                   std::optional<std::string_view> platform_name) {
  if (!manifest.is_map()) return std::nullopt;
  std::string version = text_or_empty(manifest.find("version"));
  if (version.empty()) return std::nullopt;
  // An empty `last_notified` parses as (0, 0, 0), so when nothing has been announced yet the
  // second test passes for any version above zero.
  if (!is_version_newer(version, app_version) || !is_version_newer(version, last_notified)) return std::nullopt;
  ReleaseNotice notice;
  notice.version = version;
  if (const Value* notes = manifest.find("release_notes"); notes && notes->is_string())
    notice.release_notes = std::string(notes->as_string());
  notice.platform = resolve_platform_release_info(manifest, platform_name);
  return notice;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::u32string cps = utf8_to_u32(text);
  // A short text is returned byte for byte; a longer one is cut between code points, so no
  // multi-byte sequence is split.
  if (cps.size() <= count) return std::string(text);
  return u32_to_utf8(std::u32string_view(cps).substr(0, count));
}

}  // namespace tundrel
