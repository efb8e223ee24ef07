// The rule-based shortening of older history messages (off unless a positive
// history limit is configured), and the one-line form of a tool result it uses.
#pragma once

#include <cstddef>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

// The last recent_window messages stay verbatim; older ones are shortened: a
// user text past 500 characters and an assistant text without tool calls past
// 300 keep their start and "...(truncated)"; a tool result becomes its one-line
// summary. A list of recent_window messages or fewer comes back unchanged.
Value compress_history(const Value& messages, std::size_t recent_window);

// The short form of a tool message's content (the JSON text of a result).
std::string summarize_tool_result(const std::string& content);

// The first `limit` characters (code points) and "...(truncated)", when longer.
std::string truncate_chars(const std::string& text, std::size_t limit);

}  // namespace tundrel
