// The one-line texts the chat shows for the agent's tool calls and the
// effects of their results. Markdown-ish: a name in backquotes, bold in
// double asterisks; the chat escapes everything before it applies either.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::size_t TOOL_RESULT_SUMMARY_LIMIT = 80;
inline constexpr std::size_t TOOL_BLOCKED_LINES_SHOWN = 3;

// The tool name of a tool_start or tool_end event.
std::string tool_event_name(const Value& event);

// The event's status text, or "Running `name`...".
std::string tool_start_line(const Value& event);

// The result of a tool_end event: its `observation` mapping, else the JSON
// object in data.output.content, else an empty mapping.
Value tool_observation(const Value& event);

// "name · summary · 1.2s" for a result that is ok (summary: its message, else
// its result as compact JSON), "FAIL: " and the message or the localised error
// otherwise.
std::string tool_end_line(std::string_view name, const Value& observation, double elapsed_seconds);

// A blocked-items block of a tool result: the summary (bold title, the count
// and the first three items) and the details (indented JSON). Empty summary
// when the result holds no blocked items.
struct ToolBlockedBlock {
  std::string summary;
  std::string details;
};
ToolBlockedBlock tool_blocked_block(std::string_view name, const Value& observation);

// Texts of the UI effects of a tool result.
std::string ui_effect_missing_path_line(std::string_view effect_type);
std::string ui_effect_dataset_ready_line(std::string_view path);
std::string ui_effect_dataset_opened_line(std::string_view path);
std::string ui_effect_open_failed_line(std::string_view error);
std::string manage_boxes_no_handler_line();

}  // namespace tundrel
