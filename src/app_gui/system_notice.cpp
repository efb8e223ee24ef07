/*
 * Turns operation events into notice maps that share one shape, so a reader needs to know a single
 * set of keys. coerce_system_notice picks a branch by the event's type (or, as the last test, its
 * action), fills code, level, text, details and data there, and hands them to build_system_notice,
 * which applies the defaults. Small helpers settle missing or badly typed fields first, so a
 * sparse event still gives a full notice. An event that is already a notice skips the conversion
 * and has just its null keys filled. No state is kept between calls.
 */
#include "app_gui/system_notice.h"
#include "lib/base/helpers.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tundrel {

namespace {

// Details as lines: a list gives one line per item.
std::string details_text(const Value& v) {
  if (!v.is_list()) return str_or_empty(v);
  std::string out;
  for (const Value& item : v.as_list()) {
    // The test is on the text so far, not on an index, so empty items at the front leave no blank
    // line, while an empty item in the middle does: "", "a", "", "b" gives "a", a blank line and
    // "b".
    if (!out.empty()) out += '\n';
    out += str_or_empty(item);
  }
  return out;
}

// Booleans are taken before to_int, so true counts as 1 and false as 0. A value to_int cannot
// convert counts as 0.
std::int64_t count_of(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  return to_int(v).value_or(0);
}

// Puts an empty map in place of a missing or wrongly typed field, so readers of `data` find a map
// under the key whatever the event held.
Value map_or_empty(const Value& v) { return v.is_map() ? v : Value::make_map(); }
Value list_or_empty(const Value& v) { return v.is_list() ? v : Value::make_list(); }

// The event's own text when it has one, else the built one.
std::string text_or(const Value& event, std::string built) {
  // Trimming comes before the test, so a text of blanks counts as none.
  std::string own(trim_ascii_space(str_or_empty(event.get("text"))));
  return own.empty() ? built : own;
}

std::string first_lines(const Value& list, std::size_t limit) {
  std::string out;
  if (!list.is_list()) return out;
  // The smaller number keeps the index inside a list shorter than `limit`. Line breaks go by index
  // here, so an empty first item does leave a blank line, unlike in details_text.
  std::size_t n = std::min(limit, list.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += str_or_empty(list.at(i));
  }
  return out;
}

// Shared by the blocked and the executed plan events. Their notices carry the same code, so a
// reader can take the same four keys from either.
Value execution_data(const Value& event) {
  return vmap({{"blocked_count", count_of(event.get("blocked_count"))},
               {"stats", map_or_empty(event.get("stats"))},
               {"rollback", map_or_empty(event.get("rollback"))},
               {"report", map_or_empty(event.get("report"))}});
}

}  // namespace

Value build_system_notice(std::string_view code, std::string_view text, std::string_view level,
                          std::string_view source, std::optional<std::int64_t> timeout_ms, const Value& details,
                          const Value& data) {
  Value notice = vmap({{"type", "system_notice"},
                       {"code", code.empty() ? std::string_view("notice") : code},
                       {"level", level.empty() ? std::string_view("info") : level},
                       {"text", text},
                       {"source", source.empty() ? std::string_view("app") : source},
                       {"timeout_ms", timeout_ms.value_or(0)}});
  std::string details_line = details_text(details);
  if (!details_line.empty()) notice.set("details", details_line);
  if (data.is_map()) notice.set("data", data);
  return notice;
}

Value build_system_notice_from(std::string_view code, std::string_view text, std::string_view level,
                               std::string_view source, const Value& timeout_ms, const Value& details,
                               const Value& data) {
  std::optional<std::int64_t> timeout;
  // A boolean counts as no timeout, not as 1 or 0. It and null leave `timeout` empty, which
  // build_system_notice writes as 0 and not as the default of 2000.
  if (!timeout_ms.is_null() && !timeout_ms.is_bool()) timeout = to_int(timeout_ms);
  return build_system_notice(code, text, level, source, timeout, details, data);
}

std::optional<Value> coerce_system_notice(const Value& event) {
  if (!event.is_map()) return std::nullopt;
  std::string type(trim_ascii_space(str_or_empty(event.get("type"))));
  // Lower-casing and the trim above let " Plan_Staged " take the plan_staged branch. The lambda
  // takes unsigned char because tolower is undefined for negative char values.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });

  if (type == "system_notice") {
    Value notice = event;
    const std::pair<const char*, Value> defaults[] = {
        {"code", "notice"}, {"level", "info"}, {"text", ""}, {"source", "app"}, {"timeout_ms", SYSTEM_NOTICE_DEFAULT_TIMEOUT_MS},
    };
    // Only null values are filled. A key holding an empty text keeps it, whereas
    // build_system_notice would replace an empty code, level or source.
    for (const auto& [key, value] : defaults)
      if (notice.get(key).is_null()) notice.set(key, value);
    return notice;
  }

  std::string source(trim_ascii_space(str_or_empty(event.get("source"))));
  if (source.empty()) source = "app";
  std::string code, level = "info", text, details;
  // Null until a branch below makes it a map. A new branch must do so too, because raw_event is
  // set on it at the end.
  Value data;

  if (type == "plan_staged") {
    std::int64_t added = count_of(event.get("added_count"));
    code = "plan.stage.accepted";
    text = text_or(event, "Added " + std::to_string(added) + " item(s) to plan.");
    // At most eight sample lines go into the details; the items themselves travel in `data`.
    details = first_lines(event.get("sample"), 8);
    data = vmap({{"added_count", added},
                 {"total_count", count_of(event.get("total_count"))},
                 {"action_counts", map_or_empty(event.get("action_counts"))},
                 {"items", list_or_empty(event.get("items"))}});
  } else if (type == "plan_stage_blocked") {
    code = "plan.stage.blocked";
    level = "error";
    std::string message(trim_ascii_space(str_or_empty(event.get("message"))));
    text = text_or(event, message.empty() ? std::string("Plan rejected.") : message);
    details = details_text(event.get("details"));
    const Value& blocked = event.get("blocked_items");
    // The event's own details win. Without them, lines are built from the first three blocked
    // items: the message, else the error code, else a fixed text. No line is empty, so the index
    // is enough to place the line breaks.
    if (details.empty() && blocked.is_list()) {
      std::size_t n = std::min<std::size_t>(3, blocked.size());
      for (std::size_t i = 0; i < n; ++i) {
        const Value& item = blocked.at(i);
        std::string line(trim_ascii_space(str_or_empty(item.get("message"))));
        if (line.empty()) line = trim_ascii_space(str_or_empty(item.get("error_code")));
        if (line.empty()) line = "Validation failed";
        if (i) details += '\n';
        details += line;
      }
    }
    data = vmap({{"blocked_items", list_or_empty(blocked)},
                 {"errors", list_or_empty(event.get("errors"))},
                 {"stats", map_or_empty(event.get("stats"))}});
  } else if (type == "plan_execute_blocked") {
    std::int64_t blocked = count_of(event.get("blocked_count"));
    code = "plan.execute.result";
    level = "error";
    std::string summary(trim_ascii_space(str_or_empty(event.get("summary"))));
    // The text falls back from the event's text to its summary to a built sentence. A
    // blocked_count of 2 gives "Plan blocked: 2 item(s) failed validation."; 0, which also stands
    // for an unreadable count, gives the sentence without a number.
    if (summary.empty())
      summary = blocked != 0 ? "Plan blocked: " + std::to_string(blocked) + " item(s) failed validation."
                             : std::string("Plan blocked by validation.");
    text = text_or(event, summary);
    details = details_text(event.get("details"));
    data = execution_data(event);
  } else if (type == "plan_executed") {
    code = "plan.execute.result";
    // A failed run whose rollback succeeded is a warning; without a successful rollback it is an
    // error.
    if (truthy(event.get("ok")))
      level = "success";
    else
      level = truthy(event.get("rollback").get("ok")) ? "warning" : "error";
    std::string summary(trim_ascii_space(str_or_empty(event.get("summary"))));
    text = text_or(event, summary.empty() ? std::string("Plan execution finished.") : summary);
    details = details_text(event.get("details"));
    data = execution_data(event);
  } else if (type == "plan_removed") {
    std::int64_t removed = count_of(event.get("removed_count"));
    code = "plan.removed";
    text = text_or(event, "Removed " + std::to_string(removed) + " plan item(s).");
    data = vmap({{"removed_count", removed},
                 {"total_count", count_of(event.get("total_count"))},
                 {"action_counts", map_or_empty(event.get("action_counts"))}});
  } else if (type == "plan_cleared") {
    code = "plan.cleared";
    text = text_or(event, "Plan cleared.");
    data = vmap({{"cleared_count", count_of(event.get("cleared_count"))},
                 {"action_counts", map_or_empty(event.get("action_counts"))}});
  } else if (type == "plan_restored") {
    std::int64_t restored = count_of(event.get("restored_count"));
    code = "plan.restored";
    level = "success";
    text = text_or(event, "Plan restored: " + std::to_string(restored) + " item(s).");
    data = vmap({{"restored_count", restored}, {"action_counts", map_or_empty(event.get("action_counts"))}});
  } else if (type == "box_layout_adjusted") {
    bool ok = truthy(event.get("ok"));
    code = "box.layout.adjusted";
    level = ok ? "success" : "error";
    std::string message(trim_ascii_space(str_or_empty(event.get("message"))));
    text = text_or(event, message.empty() ? std::string("Boxes updated.") : message);
    std::string operation(trim_ascii_space(str_or_empty(event.get("operation"))));
    data = vmap({{"ok", ok},
                 {"operation", operation.empty() ? std::string("unknown") : operation},
                 {"preview", map_or_empty(event.get("preview"))},
                 {"error_code", event.get("error_code")}});
  } else if (trim_ascii_space(str_or_empty(event.get("action"))) == "edit_entry") {
    // This event is known by its action, not its type, and is tested last, so a type listed above
    // wins when both are present. The action is trimmed but not lower-cased.
    code = "record.edit.saved";
    level = "success";
    text = text_or(event, "Record " + str_or_empty(event.get("record_id")) + ": updated " +
                              str_or_empty(event.get("field")) + " (" + str_or_empty(event.get("before")) + " -> " +
                              str_or_empty(event.get("after")) + ").");
    data = vmap({{"record_id", event.get("record_id")},
                 {"field", event.get("field")},
                 {"before", event.get("before")},
                 {"after", event.get("after")}});
  } else {
    return std::nullopt;
  }

  // The source event rides along, so a reader can still reach fields the branch did not pick out.
  data.set("raw_event", event);
  Value notice =
      build_system_notice(code, text, level, source, SYSTEM_NOTICE_DEFAULT_TIMEOUT_MS, Value(details), data);
  // Set after the build because build_system_notice takes no timestamp. A blank one leaves the key
  // out.
  std::string timestamp(trim_ascii_space(str_or_empty(event.get("timestamp"))));
  if (!timestamp.empty()) notice.set("timestamp", timestamp);
  return notice;
}

}  // namespace tundrel
