// Short texts the panes show: a list of positions, and a one-line JSON preview.
#pragma once

#include <cstddef>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

// "" for none or an empty list; otherwise the positions sorted (numbers before
// texts) and joined by ", ". A single scalar is one position.
std::string positions_to_text(const Value& positions);

// The value as one line of JSON with sorted keys and non-ASCII characters kept
// (its plain text form when JSON cannot hold it), line breaks as blanks, cut to
// `limit` characters ("..." taking the last three) when longer.
inline constexpr std::size_t COMPACT_JSON_LIMIT = 200;
std::string compact_json(const Value& value, std::size_t limit = COMPACT_JSON_LIMIT);

// The first `count` characters (code points) of UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t count);
std::size_t utf8_length(const std::string& text);

}  // namespace tundrel
