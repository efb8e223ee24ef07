// The text shown inside a chat detail block: the operations a system notice
// reports, its details, counts and meta line, or the fields of any other
// payload (tool results, agent errors). Plain text: the chat escapes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::size_t NOTICE_OPERATION_LINE_LIMIT = 180;
inline constexpr std::size_t NOTICE_DETAILS_LINE_LIMIT = 360;
inline constexpr std::size_t NOTICE_EDIT_VALUE_LIMIT = 80;
inline constexpr std::size_t NOTICE_ERROR_LIMIT = 140;
inline constexpr std::size_t NOTICE_LINES_SHOWN = 8;

// The text's non-blank lines, trimmed, joined by " | " and cut to `limit`
// characters (the last three being "...") when longer.
std::string single_line_text(std::string_view text, std::size_t limit);
// The first `limit` characters, or `limit` - 3 and "..." when longer.
std::string clip_text(std::string_view text, std::size_t limit);

// "takeout (ID 12, Box 1:5)", "move (ID 3, Box 1:5 -> Box 2:7)", "add (ID NEW, Pos 4)".
// With tags, " | " and the display-key and short_name values found on the item,
// its payload fields or the first previewed operation of `response`.
std::string describe_notice_item(const Value& item, bool with_tags = false, const Value& response = Value());

// The block text of a system notice (operations, details, counts, meta).
std::string format_notice_details(const Value& notice);
// The block text of any other payload: its type, time and hint, or its fields.
std::string format_event_details(const Value& payload);
// A text as it is; a system notice or any other mapping as above; anything
// else as JSON.
std::string format_detail_payload(const Value& details);

}  // namespace tundrel
