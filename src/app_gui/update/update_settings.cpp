/*
 * Builds the set of update endpoints and contacts and judges whether an address may be fetched.
 * The build's macros fill the set first, then the configuration overwrites single fields, so a
 * partial `update_service` section leaves the other defaults standing. Loading does not validate
 * anything: check_update_address is a separate step for each address, and it takes the loopback
 * flag as an argument.
 */
#include "app_gui/update/update_settings.h"

#include "lib/base/text_utils.h"

#ifndef TUNDREL_RELEASE_URL
#define TUNDREL_RELEASE_URL ""
#endif
#ifndef TUNDREL_UPDATE_MANIFEST_URL
#define TUNDREL_UPDATE_MANIFEST_URL ""
#endif
#ifndef TUNDREL_FEEDBACK_URL
#define TUNDREL_FEEDBACK_URL ""
#endif
#ifndef TUNDREL_UPDATE_STATISTICS_URL
#define TUNDREL_UPDATE_STATISTICS_URL ""
#endif
#ifndef TUNDREL_SUPPORT_EMAIL
#define TUNDREL_SUPPORT_EMAIL ""
#endif
#ifndef TUNDREL_SUPPORT_GROUP
#define TUNDREL_SUPPORT_GROUP ""
#endif

namespace tundrel {

namespace {

// The target is written only when there is a usable text, so it must already hold its default when
// this is called.
void override_text(const Value& section, const char* key, std::string& target) {
  const Value* v = section.find(key);
  if (!v || !v->is_string()) return;
  std::string_view text = trim_text(v->as_string());
  if (!text.empty()) target = std::string(text);
}

// Expects the host without a port and with the brackets of an IPv6 address kept, the form
// check_update_address cuts out.
bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (h.rfind("127.", 0) != 0) return false;
  // The "127." prefix alone proves nothing, since a name can begin that way: "127.0.0.1.test"
  // passes four parts and fails on the fifth.
  int parts = 0;
  std::size_t at = 0;
  // The bound includes h.size() so that a trailing dot, as in "127.0.0.", yields an empty last
  // part and is refused.
  while (at <= h.size()) {
    std::size_t dot = h.find('.', at);
    std::string_view part = std::string_view(h).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // At most three digits keep n at 999 or less before the range test.
    if (part.empty() || part.size() > 3) return false;
    int n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // Short forms such as "127.1" stop at two parts and are refused.
  return parts == 4;
}

}  // namespace

UpdateEndpoints default_update_endpoints() {
  UpdateEndpoints e;
  e.release_url = TUNDREL_RELEASE_URL;
  e.manifest_url = TUNDREL_UPDATE_MANIFEST_URL;
  e.feedback_url = TUNDREL_FEEDBACK_URL;
  e.statistics_url = TUNDREL_UPDATE_STATISTICS_URL;
  e.support_email = TUNDREL_SUPPORT_EMAIL;
  e.support_group = TUNDREL_SUPPORT_GROUP;
  return e;
}

UpdateEndpoints update_endpoints_from_config(const Value& gui_config) {
  UpdateEndpoints e = default_update_endpoints();
  const Value* section = gui_config.is_map() ? gui_config.find("update_service") : nullptr;
  if (!section || !section->is_map()) return e;
  override_text(*section, "release_url", e.release_url);
  override_text(*section, "manifest_url", e.manifest_url);
  override_text(*section, "feedback_url", e.feedback_url);
  override_text(*section, "statistics_url", e.statistics_url);
  override_text(*section, "support_email", e.support_email);
  override_text(*section, "support_group", e.support_group);
  // Only a real boolean switches these on: a stray text never does.
  if (const Value* v = section->find("allow_loopback_http"); v && v->is_bool()) e.allow_loopback_http = v->as_bool();
  if (const Value* v = section->find("share_statistics"); v && v->is_bool()) e.share_statistics = v->as_bool();
  return e;
}

std::string check_update_address(std::string_view url, bool allow_loopback_http) {
  if (url.empty()) return "no address is set";
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "the address holds spaces or control characters";
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "the address has no scheme: " + std::string(url);
  const std::string scheme = ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash, so an '@' or ':' later in the
  // path or query plays no part in the tests below.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an '@' can look like a host while the real one follows it, so this is refused
  // before the host is cut out.
  if (authority.find('@') != std::string_view::npos) return "the address carries a user name: " + std::string(url);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // Colons inside the brackets belong to the address: "[::1]:8080" gives "[::1]". Without a
    // closing bracket the host becomes empty and is refused below.
    std::size_t close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return "the address has no host: " + std::string(url);
  if (scheme == "https") return {};
  if (scheme == "http" && allow_loopback_http && is_loopback_host(host)) return {};
  return "only https addresses are allowed: " + std::string(url);
}

const char* update_protocols(bool allow_loopback_http) { return allow_loopback_http ? "http,https" : "https"; }

}  // namespace tundrel
