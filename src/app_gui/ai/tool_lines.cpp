/*
 * Turns tool events and their results into chat lines. tool_observation first brings the result
 * into one shape, a map, whichever way the event carries it; the end line and the blocked block
 * then read their fields from such a map. Texts the result brings itself are preferred, with
 * localised errors or compact JSON as the fallback.
 */
#include "app_gui/ai/tool_lines.h"

#include "app_gui/ai/elapsed_text.h"
#include "app_gui/ai/notice_details.h"
#include "app_gui/display_text.h"
#include "app_gui/error_localizer.h"
#include "lib/base/helpers.h"
#include "lib/io/json_io.h"

namespace tundrel {

std::string tool_event_name(const Value& event) {
  // The name inside data wins; the event's action is used only when that name is blank.
  std::string name = trimmed_scalar_text(event.get("data").get("name"));
  if (name.empty()) name = trimmed_scalar_text(event.get("action"));
  return name;
}

std::string tool_start_line(const Value& event) {
  std::string status = trimmed_scalar_text(event.get("status_text"));
  if (!status.empty()) return status;
  return "Running `" + tool_event_name(event) + "`...";
}

// Always returns a map, so callers can read fields without a type check. JSON that parses to
// something else, such as a list, also ends in the empty map.
Value tool_observation(const Value& event) {
  const Value& observation = event.get("observation");
  if (observation.is_map()) return observation;
  const Value& content = event.get("data").get("output").get("content");
  if (content.is_map()) return content;
  if (content.is_string()) {
    try {
      Value parsed = parse_json(content.as_string());
      if (parsed.is_map()) return parsed;
    } catch (const std::exception&) {
      // A tool output that is not JSON has no result fields to show.
    }
  }
  return Value::make_map();
}

std::string tool_end_line(std::string_view name, const Value& observation, double elapsed_seconds) {
  // A failure shows only its message or the localised error, without the tool name or the time.
  if (!is_true(observation.get("ok"))) {
    std::string message = trimmed_str(observation.get("message"));
    if (message.empty()) message = localize_error_payload(observation, std::string_view("unknown error"));
    return "FAIL: " + message;
  }
  std::string summary = trimmed_str(observation.get("message"));
  // The result stands in only for a blank message, and only when the key is present; otherwise the
  // summary is left out.
  if (summary.empty() && observation.contains("result"))
    summary = compact_json(observation.get("result"), TOOL_RESULT_SUMMARY_LIMIT);
  // Blank parts are not added, so no separator is doubled: the name "search" without a summary
  // after 1.24 seconds gives "search · 1.2s".
  std::vector<std::string> parts;
  if (!name.empty()) parts.emplace_back(name);
  if (!summary.empty()) parts.push_back(std::move(summary));
  parts.push_back(seconds_text(elapsed_seconds));
  return join_texts(parts, " · ");
}

ToolBlockedBlock tool_blocked_block(std::string_view name, const Value& observation) {
  const Value& blocked = observation.get("blocked_items");
  // The default block has an empty summary, which tells the caller there is nothing to show.
  if (!blocked.is_list() || blocked.size() == 0) return {};
  const auto& items = blocked.as_list();
  std::string summary = "**Tool blocked** `" + std::string(name) + "`: " + std::to_string(items.size()) +
                        " item(s) failed validation";
  for (std::size_t i = 0; i < items.size() && i < TOOL_BLOCKED_LINES_SHOWN; ++i)
    summary += "\n- " + describe_notice_item(items[i]) + ": " +
               localize_error_payload(items[i], std::string_view("Validation failed"));
  // Five blocked items give three lines and "... and 2 more"; the details below still hold all
  // five.
  if (items.size() > TOOL_BLOCKED_LINES_SHOWN)
    summary += "\n- ... and " + std::to_string(items.size() - TOOL_BLOCKED_LINES_SHOWN) + " more";
  Value details = vmap({{"tool", std::string(name)},
                        {"error_code", observation.get("error_code")},
                        {"message", observation.get("message")},
                        {"blocked_items", blocked}});
  return {summary, dump_json(details, JsonWriteOptions{2, false, ",", ":", false})};
}

std::string ui_effect_missing_path_line(std::string_view effect_type) {
  return "UI effect `" + std::string(effect_type) + "` is missing target_path.";
}
std::string ui_effect_dataset_ready_line(std::string_view path) {
  return "Imported dataset ready: `" + std::string(path) + "`";
}
std::string ui_effect_dataset_opened_line(std::string_view path) {
  return "Imported dataset opened: `" + std::string(path) + "`";
}
// The error is added as given, without backquotes or clipping.
std::string ui_effect_open_failed_line(std::string_view error) {
  return "Import succeeded but opening dataset failed: " + std::string(error);
}
std::string manage_boxes_no_handler_line() {
  return "`manage_boxes` needs GUI confirmation, but no handler is available.";
}

}  // namespace tundrel
