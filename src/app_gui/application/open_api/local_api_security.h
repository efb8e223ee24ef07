// The guards of the loopback API that need no socket: which Host and Origin
// values are this machine, the access token (made, presented, compared) and
// keeping it out of every line the API writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr const char* LOCAL_OPEN_API_TOKEN_HEADER = "X-Tundrel-Token";
inline constexpr std::size_t LOCAL_OPEN_API_TOKEN_BYTES = 32;

// The host of an authority ("host", "host:port", "[v6]:port"): trimmed, lower
// case, brackets dropped. Nothing when the authority is malformed: an empty or
// non-numeric port, an unclosed bracket.
std::optional<std::string> authority_host(std::string_view authority);

// "127.0.0.1", "::1" or "localhost".
bool is_loopback_host_name(std::string_view host);

// A Host header value this server answers: absent or empty, or a loopback authority.
bool host_header_allowed(std::string_view host_header);
// An Origin header value this server answers: absent or empty, or a
// scheme://authority origin whose authority is loopback; "null" (any case) never.
bool origin_header_allowed(std::string_view origin_header);

// The token a request presents: the trimmed token header, else the trimmed
// rest of an Authorization header that starts with "bearer " (any case).
std::string presented_token(std::string_view token_header, std::string_view authorization_header);

// Equal texts, in a time that depends on the expected token's length only.
bool tokens_equal(std::string_view presented, std::string_view expected);

// 32 bytes from the system's random source as 64 lower-case hex digits.
std::string generate_local_api_token();

// For the `open_api` section of the GUI configuration: when it is enabled and
// holds no token, puts a new one in and gives true (the caller saves the
// configuration). A non-mapping section is left alone.
bool ensure_local_api_token(Value& open_api_section);

// The text with the token and any Authorization or token header value
// replaced by "[redacted]", for log lines and error messages.
std::string redact_local_api_secrets(std::string_view text, std::string_view token);

}  // namespace tundrel
