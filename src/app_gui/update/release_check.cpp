/*
 * Downloads the release manifest and draws from it what a manual update check shows.
 * fetch_release_manifest does the transfer and accepts only a JSON object of limited size;
 * manual_release_check builds on it and picks out the version, the notes and the platform's entry.
 * Failures they detect come back as error text in the result rather than as exceptions.
 */
#include "app_gui/update/release_check.h"

#include "agent/llm/http_stream.h"
#include "app_gui/update/update_settings.h"
#include "lib/base/text_utils.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

// A manifest is a few kilobytes; anything far bigger is not one.
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

}  // namespace

// Each early return leaves ok false and sets the error; ok becomes true only after the last test,
// so a caller must look at it before using the manifest.
ManifestFetch fetch_release_manifest(const std::string& url, bool allow_loopback_http,
                                     std::chrono::milliseconds timeout) {
  ManifestFetch out;
  if (std::string refused = check_update_address(url, allow_loopback_http); !refused.empty()) {
    out.error = refused;
    return out;
  }
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {std::string("User-Agent: ") + UPDATE_USER_AGENT, "Accept: application/json"};
  request.connect_timeout = timeout;
  request.idle_timeout = timeout;
  request.protocols = update_protocols(allow_loopback_http);
  request.max_redirects = 5;
  // Asks for one byte more than the limit, so that a manifest of exactly 1048576 bytes passes
  // while a longer one shows up as 1048577 and is refused below instead of being parsed cut off.
  HttpResult reply = http_fetch(request, MAX_MANIFEST_BYTES + 1);
  if (!reply.ok) {
    out.error = reply.failure.type + ": " + reply.failure.text;
    return out;
  }
  if (reply.status < 200 || reply.status >= 300) {
    out.error = "HTTP " + std::to_string(reply.status) + " from " + url;
    return out;
  }
  if (reply.body.size() > MAX_MANIFEST_BYTES) {
    out.error = "the release manifest is larger than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes";
    return out;
  }
  try {
    out.manifest = parse_json(reply.body);
  } catch (const std::exception& e) {
    out.error = std::string("the release manifest is not JSON: ") + e.what();
    return out;
  }
  // Valid JSON may also be an array or a plain value. The parsed value is cleared again so that a
  // failed fetch never carries a manifest.
  if (!out.manifest.is_map()) {
    out.manifest = Value();
    out.error = "the release manifest is not a JSON object";
    return out;
  }
  out.ok = true;
  return out;
}

ManualCheckResult manual_release_check(const std::string& url, bool allow_loopback_http,
                                       std::optional<std::string_view> platform_name,
                                       std::chrono::milliseconds timeout) {
  ManualCheckResult out;
  ManifestFetch fetch = fetch_release_manifest(url, allow_loopback_http, timeout);
  if (!fetch.ok) {
    out.error = fetch.error;
    return out;
  }
  const Value* version = fetch.manifest.find("version");
  if (version && version->is_string()) out.version = std::string(trim_text(version->as_string()));
  // Covers a version that is missing, not a string or blank. The version is the one required
  // field: missing notes merely stay empty.
  if (out.version.empty()) {
    out.error = "the release manifest names no version";
    return out;
  }
  if (const Value* notes = fetch.manifest.find("release_notes"); notes && notes->is_string())
    out.release_notes = first_characters(notes->as_string(), RELEASE_NOTES_PREVIEW_CHARS);
  out.platform = resolve_platform_release_info(fetch.manifest, platform_name);
  return out;
}

}  // namespace tundrel
