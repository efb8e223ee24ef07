/*
 * Decides whether a request comes from this machine and carries the right token. Host and Origin
 * values are both reduced to a bare host by one parser and then compared with a short list of
 * loopback names, so a malformed authority is refused by either check. For the token, the
 * configuration section is given a generated one when it lacks it, the presented one is picked
 * from two headers and compared, and text meant for logs has it cut out. Nothing here keeps state
 * between calls.
 */
#include "app_gui/application/open_api/local_api_security.h"

#include <cctype>

#include "lib/base/helpers.h"
#include "lib/platform/uuid.h"

namespace tundrel {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> authority_host(std::string_view authority) {
  std::string a = ascii_lower_copy(trim_ascii_space(authority));
  if (!a.empty() && a.front() == '[') {
    std::size_t close = a.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string rest = a.substr(close + 1);
    // After the bracket either nothing or a colon with digits may follow: "[::1]:80" gives "::1",
    // while "[::1]x" and "[::1]:" give nothing.
    if (!rest.empty() && (rest.front() != ':' || !all_digits(std::string_view(rest).substr(1)))) return std::nullopt;
    return a.substr(1, close - 1);
  }
  std::size_t colon = a.find(':');
  // One colon splits host from port, so "localhost:80" gives "localhost"; a second colon marks a
  // bare IPv6 address, which has no port to cut.
  if (colon != std::string::npos && a.find(':', colon + 1) == std::string::npos) {
    // host:port; a port that is empty or not a number makes no authority.
    if (!all_digits(std::string_view(a).substr(colon + 1))) return std::nullopt;
    return a.substr(0, colon);
  }
  return a;  // a bare "::1" stays whole
}

bool is_loopback_host_name(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool host_header_allowed(std::string_view host_header) {
  if (trim_ascii_space(host_header).empty()) return true;
  std::optional<std::string> host = authority_host(host_header);
  return host && is_loopback_host_name(*host);
}

bool origin_header_allowed(std::string_view origin_header) {
  std::string_view o = trim_ascii_space(origin_header);
  if (o.empty()) return true;
  if (ascii_lower_copy(o) == "null") return false;
  // A browser's origin is always scheme://authority.
  std::size_t scheme_end = o.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  std::string_view authority = o.substr(scheme_end + 3);
  // A path, query or fragment is cut off first, so "localhost:80/x" after the scheme is judged as
  // "localhost:80".
  std::size_t slash = authority.find_first_of("/?#");
  if (slash != std::string_view::npos) authority = authority.substr(0, slash);
  // Credentials in an origin are never a browser's.
  if (authority.find('@') != std::string_view::npos) return false;
  std::optional<std::string> host = authority_host(authority);
  return host && is_loopback_host_name(*host);
}

std::string presented_token(std::string_view token_header, std::string_view authorization_header) {
  std::string_view direct = trim_ascii_space(token_header);
  // A token header with any text wins even when it is wrong; the Authorization header is then not
  // tried.
  if (!direct.empty()) return std::string(direct);
  std::string_view auth = trim_ascii_space(authorization_header);
  if (starts_with_nocase(auth, "bearer ")) return std::string(trim_ascii_space(auth.substr(7)));
  return {};
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
  // Without this an unset token would equal an empty presented one.
  if (expected.empty()) return false;
  // Every byte of the expected token is looked at, whatever is presented.
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

std::string generate_local_api_token() {
  unsigned char bytes[LOCAL_OPEN_API_TOKEN_BYTES];
  platform::random_bytes(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof bytes * 2);
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0f]);
  }
  return out;
}

bool ensure_local_api_token(Value& open_api_section) {
  if (!open_api_section.is_map() || !truthy(open_api_section.get("enabled"))) return false;
  if (!trimmed_str(open_api_section.get("token")).empty()) return false;
  open_api_section.set("token", generate_local_api_token());
  return true;
}

std::string redact_local_api_secrets(std::string_view text, std::string_view token) {
  std::string out(text);
  static const std::string_view mark = "[redacted]";
  if (!token.empty()) {
    std::size_t at = 0;
    while ((at = out.find(token, at)) != std::string::npos) {
      out.replace(at, token.size(), mark);
      // Searching goes on behind the mark; otherwise a token that occurs in the mark itself, such
      // as "red", would be replaced forever.
      at += mark.size();
    }
  }
  // A header line quoted into a message keeps its name, never its value.
  for (std::string_view name : {std::string_view("authorization"), std::string_view("x-tundrel-token")}) {
    // Lower-casing keeps the length, so an index found here also fits out; the copy is made again
    // after each replacement because that shifts what follows.
    std::string lower = ascii_lower_copy(out);
    std::size_t at = 0;
    while ((at = lower.find(name, at)) != std::string::npos) {
      std::size_t p = at + name.size();
      while (p < out.size() && (out[p] == ' ' || out[p] == '\t')) ++p;
      // A bare mention such as "authorization failed" has no colon or equals sign behind the name
      // and stays readable.
      if (p >= out.size() || (out[p] != ':' && out[p] != '=')) {
        at = p;
        continue;
      }
      std::size_t start = p + 1;
      // The value runs to the line's end or a double quote, which hides both words of "Bearer
      // abc".
      std::size_t end = out.find_first_of("\r\n\"", start);
      if (end == std::string::npos) end = out.size();
      out.replace(start, end - start, std::string(" ") + std::string(mark));
      lower = ascii_lower_copy(out);
      at = start + 1 + mark.size();
    }
  }
  return out;
}

}  // namespace tundrel
