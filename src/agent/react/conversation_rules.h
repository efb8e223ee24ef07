// The rules the loop applies to the conversation it is handed and to the
// model's tool calls: cleaning the history, cutting it where no tool result is
// without its call (and no call without its results), reading a bare number
// as the choice of a numbered option, and the one form of a tool call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

// Chat messages of earlier turns, cleaned: only user, assistant and tool
// messages with content (or calls), only their known members; with a positive
// max_turns older messages are compressed; cut to a consistent boundary.
Value normalize_history(const Value& history, std::size_t max_turns = 0);

// Leading tool messages removed; the last assistant group removed unless
// every call it made has its result.
Value trim_to_consistent_boundary(const Value& messages);

// The query rewritten as the choice of a numbered option of the newest
// assistant message that offers options; unchanged when it is no such choice.
std::string resolve_numeric_choice(const std::string& query, const Value& history);

// A tool call from the model in its one form {id, name, arguments (mapping)},
// or nullopt when it has no name or its arguments are not a mapping. A missing
// id becomes "call_" + 12 hex digits + "_" + position.
std::optional<Value> normalize_tool_call(const Value& call, std::size_t position);

// The chat form of a normalised call for an assistant message.
Value chat_form_tool_call(const Value& call);

}  // namespace tundrel
