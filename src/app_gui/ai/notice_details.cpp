/*
 * Builds plain, sectioned text from loosely typed notice and event mappings. format_detail_payload
 * picks the formatter by the payload's type. For a system notice, operation lines are made first,
 * because the details line is compared with them and left out when it only repeats them; count
 * lines follow. A dump of the data fields stands in when there are neither operations nor counts,
 * and a meta line closes the text. Fields are read through helpers that turn a missing or wrongly
 * typed value into an empty text, zero or an empty container, so an incomplete notice still gives
 * readable output.
 */
#include "app_gui/ai/notice_details.h"

#include <algorithm>
#include <set>
#include <vector>

#include "app_gui/display_text.h"
#include "app_gui/error_localizer.h"
#include "app_gui/i18n.h"
#include "lib/base/helpers.h"
#include "lib/document/field_definitions.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

// Splits at line feeds and keeps the trimmed, non-blank pieces, so "a\n\n b " gives "a" and "b".
// The last piece has no line feed: its end is set to the text size, start then becomes size + 1
// and the loop ends. An empty text runs the loop once and gives no lines.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_text(text.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// Text of a scalar as the lines show it: a text as it is, null as "".
std::string value_text(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return std::string(v.as_string());
  // Containers are written as JSON, so a structured sample or edit value still shows its content.
  if (v.is_list() || v.is_map()) return dump_json(v);
  return v.text();
}

// A count that is not a whole number reads as 0, so the count lines can be filled in without
// checking each field.
std::int64_t count_value(const Value& v) {
  if (auto n = whole_number(v)) return *n;
  return 0;
}

// Returns a reference, so the fallback is static: it must outlive the call. Callers can read keys
// from the result without testing the type first.
const Value& map_or_empty(const Value& v) {
  static const Value empty = Value::make_map();
  return v.is_map() ? v : empty;
}

const Value& list_or_empty(const Value& v) {
  static const Value empty = Value::make_list();
  return v.is_list() ? v : empty;
}

// A box is named only together with a position: box 1 and position 5 give "Box 1:5", position 5
// alone gives "Pos 5", and a box alone gives "unknown".
std::string location_text(const Value& item) {
  const std::string box = trimmed_scalar_text(item.get("box"));
  const std::string position = trimmed_scalar_text(item.get("position"));
  std::string out;
  if (!box.empty() && !position.empty())
    out = "Box " + box + ":" + position;
  else if (!position.empty())
    out = "Pos " + position;
  else
    out = "unknown";
  // The target is added for moves only, and only when it has a position. Box 1:5 moved to position
  // 7 of box 2 reads "Box 1:5 -> Box 2:7"; without a target box it ends in " -> 7".
  if (lower_trimmed(scalar_text(item.get("action"))) == "move") {
    const std::string to_position = trimmed_scalar_text(item.get("to_position"));
    const std::string to_box = trimmed_scalar_text(item.get("to_box"));
    if (!to_position.empty()) out += to_box.empty() ? " -> " + to_position : " -> Box " + to_box + ":" + to_position;
  }
  return out;
}

// The value of a tag key on the item, its payload fields, or the first
// operation the response previews.
std::string tag_value(const Value& item, std::string_view key, const Value& response) {
  // The order is the priority: a value on the item itself wins over its payload fields, and the
  // previewed operation is asked last. A source that is not a map is skipped, and a blank value
  // lets the search go on.
  const Value* sources[] = {&item, &item.get("payload").get("fields"),
                            &response.get("preview").get("operations").at(0)};
  for (const Value* source : sources) {
    if (!source->is_map()) continue;
    std::string text = trimmed_scalar_text(source->get(key));
    if (!text.empty()) return text;
  }
  return "";
}

std::string localized_item_error(const Value& entry) {
  return clip_text(localize_error_payload(entry, std::string_view("Validation failed")), NOTICE_ERROR_LIMIT);
}

// Chooses the lines by priority: ready-made samples first, then a form that depends on the notice
// code, then the plain item list. The result may be empty, which format_notice_details uses to
// decide whether to dump the data fields.
std::vector<std::string> operation_lines(const Value& notice) {
  const std::string code = string_or_empty(notice.get("code"));
  const Value& data = map_or_empty(notice.get("data"));
  std::vector<std::string> lines;
  for (const Value& sample : list_or_empty(data.get("sample")).as_list()) {
    // Each sample becomes one line of at most 180 characters. details_line relies on the same
    // limit when it looks for repeated lines, so the two must stay equal.
    std::string line = single_line_text(value_text(sample), NOTICE_OPERATION_LINE_LIMIT);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  // One usable sample is enough to skip the forms below, whatever the code is.
  if (!lines.empty()) return lines;

  if (code == "record.edit.saved") {
    const std::string id = trimmed_scalar_text(data.get("record_id"));
    // An edit names one field with its old and new value, such as "edit (ID 12) | note: a -> b".
    // Each value is clipped on its own to 80 characters, so a long old value cannot push out the
    // new one.
    lines.push_back("edit (ID " + (id.empty() ? std::string("?") : id) + ") | " + value_text(data.get("field")) +
                    ": " + clip_text(value_text(data.get("before")), NOTICE_EDIT_VALUE_LIMIT) + " -> " +
                    clip_text(value_text(data.get("after")), NOTICE_EDIT_VALUE_LIMIT));
    return lines;
  }
  if (code == "plan.stage.blocked") {
    const auto& blocked = list_or_empty(data.get("blocked_items")).as_list();
    for (std::size_t i = 0; i < blocked.size() && i < NOTICE_LINES_SHOWN; ++i) {
      const Value& entry = blocked[i];
      lines.push_back(describe_notice_item(entry, true) + " | " + localized_item_error(entry));
    }
    return lines;
  }
  if (code == "plan.execute.result") {
    const auto& reports = list_or_empty(map_or_empty(data.get("report")).get("items")).as_list();
    for (std::size_t i = 0; i < reports.size() && i < NOTICE_LINES_SHOWN; ++i) {
      const Value& report = reports[i];
      const bool ok = is_true(report.get("ok"));
      // Success is tested first, so the blocked flag only matters for a report that is not ok;
      // without it the status is FAIL.
      std::string status = ok ? tr("ai.systemNotice.statusOk", "OK")
                              : is_true(report.get("blocked")) ? tr("ai.systemNotice.statusBlocked", "BLOCKED")
                                                               : tr("ai.systemNotice.statusFail", "FAIL");
      // A report either wraps its operation under "item" or carries the operation's fields itself.
      const Value& item = report.get("item").is_map() ? report.get("item") : report;
      // The report's response goes along so that tags missing on the item can be taken from its
      // preview.
      std::string line = tr("ai.systemNotice.operationStatusLine", "{status}: {operation}",
                            vmap({{"status", status},
                                  {"operation", describe_notice_item(item, true, report.get("response"))}}));
      if (!ok) line += " | " + localized_item_error(report);
      lines.push_back(std::move(line));
    }
    return lines;
  }
  const auto& items = list_or_empty(data.get("items")).as_list();
  // For the remaining codes the items are described without a status or an error. An entry that is
  // not a map gives no line but still uses one of the eight places.
  for (std::size_t i = 0; i < items.size() && i < NOTICE_LINES_SHOWN; ++i)
    if (items[i].is_map()) lines.push_back(describe_notice_item(items[i], true));
  return lines;
}

// The codes whose details are compared with the operation lines. For other codes the details are
// kept even if they repeat an operation.
bool details_repeat_operations(std::string_view code) {
  for (std::string_view c : {"plan.stage.already_staged", "plan.cleared", "plan.restored", "plan.removed",
                             "plan.stage.accepted"})
    if (c == code) return true;
  return false;
}

// Gives "" when the details add nothing: they are blank, equal the notice's text apart from outer
// blanks, or consist only of lines already listed as operations. One new line is enough to keep
// the whole details text, the known lines included.
std::string details_line(const Value& notice, const std::vector<std::string>& operations) {
  const std::string details = str_or_empty(notice.get("details"));
  if (trim_text(details).empty() || trim_text(details) == trim_text(str_or_empty(notice.get("text")))) return "";
  if (details_repeat_operations(string_or_empty(notice.get("code")))) {
    const std::set<std::string> known(operations.begin(), operations.end());
    const std::vector<std::string> lines = text_lines(details);
    // A line is looked up as it is and in its clipped form. A details line of 200 characters
    // matches its operation only when clipped, since the sample was cut to 177 characters and
    // "..." before it was stored.
    const bool all_known = std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return known.count(line) || known.count(single_line_text(line, NOTICE_OPERATION_LINE_LIMIT));
    });
    if (all_known) return "";
  }
  return single_line_text(details, NOTICE_DETAILS_LINE_LIMIT);
}

// Gives the count lines of the plan codes listed here. Other codes give none, which lets
// format_notice_details fall back to the data fields if there are no operations either.
std::vector<std::string> count_lines(const Value& notice) {
  const std::string code = string_or_empty(notice.get("code"));
  const Value& data = map_or_empty(notice.get("data"));
  auto n = [&](std::string_view key) { return Value(count_value(data.get(key))); };
  std::vector<std::string> lines;
  if (code == "plan.stage.accepted") {
    const Value args = vmap({{"added", n("added_count")}, {"already", n("already_staged_count")}, {"total", n("total_count")}});
    // The already-staged part is shown only when it is above zero: 3 added, 2 already there and 5
    // in total name all three numbers, while 3, 0 and 3 give "Counts: added=3, total=3".
    lines.push_back(count_value(data.get("already_staged_count")) > 0
                        ? tr("ai.systemNotice.countsAdded", "Counts: added={added}, already={already}, total={total}", args)
                        : tr("ai.systemNotice.countsAddedNew", "Counts: added={added}, total={total}", args));
  } else if (code == "plan.stage.already_staged") {
    lines.push_back(tr("ai.systemNotice.countsAlreadyStaged", "Counts: already={already}, total={total}",
                       vmap({{"already", n("already_staged_count")}, {"total", n("total_count")}})));
  } else if (code == "plan.removed") {
    lines.push_back(tr("ai.systemNotice.countsRemoved", "Counts: removed={removed}, total={total}",
                       vmap({{"removed", n("removed_count")}, {"total", n("total_count")}})));
  } else if (code == "plan.cleared") {
    lines.push_back(tr("ai.systemNotice.countsCleared", "Counts: cleared={cleared}", vmap({{"cleared", n("cleared_count")}})));
  } else if (code == "plan.restored") {
    lines.push_back(
        tr("ai.systemNotice.countsRestored", "Counts: restored={restored}", vmap({{"restored", n("restored_count")}})));
  } else if (code == "plan.stage.blocked") {
    // The blocked number is the length of the whole list, not the number of lines shown, so 12
    // blocked items read as 12 although at most 8 are described.
    const auto blocked = static_cast<std::int64_t>(list_or_empty(data.get("blocked_items")).size());
    lines.push_back(tr("ai.systemNotice.countsBlocked", "Counts: blocked={blocked}, total={total}",
                       vmap({{"blocked", blocked}, {"total", count_value(map_or_empty(data.get("stats")).get("total"))}})));
  } else if (code == "plan.execute.result") {
    const Value& stats = map_or_empty(data.get("stats"));
    auto s = [&](std::string_view key) { return Value(count_value(stats.get(key))); };
    lines.push_back(tr("ai.systemNotice.statsSummary",
                       "Stats: applied={applied}, failed={failed}, blocked={blocked}, remaining={remaining}, total={total}",
                       vmap({{"applied", s("applied")},
                             {"failed", s("failed")},
                             {"blocked", s("blocked")},
                             {"remaining", s("remaining")},
                             {"total", s("total")}})));
    const Value& rollback = data.get("rollback");
    // A missing or empty rollback mapping gives no line, so a rollback is mentioned only when the
    // notice carries data about one.
    if (rollback.is_map() && rollback.size() > 0) {
      const Value reason = vmap({{"reason", value_text(rollback.get("message"))}});
      // The order of the tests sets the meaning: ok is a success, attempted without ok is a
      // failure, and neither means no rollback was possible. The last two also give the reason.
      if (is_true(rollback.get("ok")))
        lines.push_back(tr("ai.systemNotice.rollbackSucceeded", "Rollback: succeeded"));
      else if (is_true(rollback.get("attempted")))
        lines.push_back(tr("ai.systemNotice.rollbackFailed", "Rollback: failed | {reason}", reason));
      else
        lines.push_back(tr("ai.systemNotice.rollbackUnavailable", "Rollback: unavailable | {reason}", reason));
    }
    const std::string backup = trimmed_scalar_text(map_or_empty(data.get("report")).get("backup_path"));
    if (!backup.empty()) lines.push_back(tr("ai.systemNotice.backupPath", "Backup: {path}", vmap({{"path", backup}})));
  }
  return lines;
}

// Shows a container by its size alone: a list of three is "[3]", a map of two "{2}".
std::string sized_text(const Value& v) { return (v.is_list() ? "[" : "{") + std::to_string(v.size()) + (v.is_list() ? "]" : "}"); }

// Sorting makes the order of the fields independent of the order in which the map holds them.
std::vector<std::string> sorted_keys(const Value& map) {
  std::vector<std::string> keys = map.as_map().keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// The limit counts characters and includes the dots: "abcdefghij" cut to 8 gives "abcde...".
// Limits up to 3 leave no room for text beside the dots, so the text is just cut; this also keeps
// limit - 3, which is unsigned, from wrapping around.
std::string clip_text(std::string_view text, std::size_t limit) {
  std::string s(text);
  if (utf8_length(s) <= limit) return s;
  if (limit <= 3) return utf8_prefix(s, limit);
  return utf8_prefix(s, limit - 3) + "...";
}

std::string single_line_text(std::string_view text, std::size_t limit) {
  // Lines are joined before clipping, so the limit covers the separators as well.
  return clip_text(join_texts(text_lines(text), " | "), limit);
}

std::string describe_notice_item(const Value& item, bool with_tags, const Value& response) {
  const std::string action = trimmed_scalar_text(item.get("action"));
  const std::string id = trimmed_scalar_text(item.get("record_id"));
  // A missing action reads "unknown" and a missing ID reads "NEW", so the brackets are never left
  // without an ID.
  std::string out = (action.empty() ? std::string("unknown") : action) + " (ID " + (id.empty() ? std::string("NEW") : id) +
                    ", " + location_text(item) + ")";
  if (!with_tags) return out;
  std::vector<std::string> keys{get_display_key(Value())};
  // The display key may itself be short_name; the test keeps that tag from appearing twice.
  if (keys.front() != "short_name") keys.emplace_back("short_name");
  std::vector<std::string> tags;
  for (const std::string& key : keys) {
    std::string value = tag_value(item, key, response);
    if (!value.empty()) tags.push_back(key + "=" + value);
  }
  if (!tags.empty()) out += " | " + join_texts(tags, ", ");
  return out;
}

// Joins the sections with blank lines in a fixed order: operations, details, counts, data fields,
// meta. Empty sections are left out, so no stray blank lines appear.
std::string format_notice_details(const Value& notice) {
  const std::vector<std::string> operations = operation_lines(notice);
  const std::string details = details_line(notice, operations);
  const std::vector<std::string> counts = count_lines(notice);

  std::vector<std::string> sections;
  if (!operations.empty()) {
    std::string section = tr("ai.systemNotice.operationsHeader", "Operations ({count}):",
                             vmap({{"count", static_cast<std::int64_t>(operations.size())}}));
    // The header counts the collected lines, while only eight are written: 11 samples give
    // "Operations (11):", eight lines and "... and 3 more".
    for (std::size_t i = 0; i < operations.size() && i < NOTICE_LINES_SHOWN; ++i) section += "\n- " + operations[i];
    if (operations.size() > NOTICE_LINES_SHOWN)
      section += "\n- " + tr("ai.systemNotice.andMore", "... and {count} more",
                             vmap({{"count", static_cast<std::int64_t>(operations.size() - NOTICE_LINES_SHOWN)}}));
    sections.push_back(std::move(section));
  }
  if (!details.empty())
    sections.push_back(tr("ai.systemNotice.detailsLine", "Details: {details}", vmap({{"details", details}})));
  if (!counts.empty()) sections.push_back(join_texts(counts, "\n"));

  const Value& data = notice.get("data");
  // Details alone do not stop this dump; it depends only on operations and counts being empty.
  if (operations.empty() && counts.empty() && data.is_map()) {
    std::vector<std::string> lines;
    for (const std::string& key : sorted_keys(data)) {
      // Skipped before the limit is tested, so raw_event does not use one of the eight places.
      if (key == "raw_event") continue;
      if (lines.size() >= NOTICE_LINES_SHOWN) break;
      const Value& v = data.get(key);
      lines.push_back(key + ": " + ((v.is_list() || v.is_map()) ? sized_text(v) : value_text(v)));
    }
    if (!lines.empty()) sections.push_back(tr("ai.systemNotice.dataHeader", "Data:") + "\n" + join_texts(lines, "\n"));
  }
  const std::string code = trimmed_scalar_text(notice.get("code"));
  // Keeps something above the meta line: the notice's text, or its code when the text is blank.
  if (sections.empty()) {
    std::string text = trimmed_str(notice.get("text"));
    sections.push_back(text.empty() ? code : text);
  }
  std::string meta = tr("ai.systemNotice.metaHeader", "Meta") + ": " + tr("ai.systemNotice.metaCode", "code") + "=" +
                     code + ", " + tr("ai.systemNotice.metaLevel", "level") + "=" +
                     trimmed_scalar_text(notice.get("level"));
  const std::string timestamp = trimmed_scalar_text(notice.get("timestamp"));
  if (!timestamp.empty()) meta += ", " + tr("ai.systemNotice.metaTime", "time") + "=" + timestamp;
  sections.push_back(std::move(meta));
  return join_texts(sections, "\n\n");
}

// Gives a short summary when type, time and hint can all be shown, and otherwise the list of
// fields. A payload that is not a map is shown as its value.
std::string format_event_details(const Value& payload) {
  if (!payload.is_map()) return value_text(payload);
  std::vector<std::string> lines;
  const std::string type = trimmed_scalar_text(payload.get("type"));
  lines.push_back(tr("eventDetails.type", "Type") + ": " + (type.empty() ? std::string("unknown") : type));
  const std::string timestamp = trimmed_scalar_text(payload.get("timestamp"));
  if (!timestamp.empty()) lines.push_back(tr("eventDetails.time", "Time") + ": " + timestamp);
  std::string hint = trimmed_scalar_text(payload.get("gui_hint"));
  // gui_hint has priority; _hint is used only when it is blank.
  if (hint.empty()) hint = trimmed_scalar_text(payload.get("_hint"));
  if (!hint.empty()) lines.push_back(tr("eventDetails.hint", "Hint") + ": " + hint);
  // The type line is always there, so more than two lines means both a time and a hint were found.
  // With one of them missing, the lines are thrown away and the fields are listed instead.
  if (lines.size() > 2) return join_texts(lines, "\n");

  // These keys are left out of the field list, so neither the summary's own fields nor the entries
  // named here appear in it.
  static const std::set<std::string, std::less<>> skipped{"type",   "timestamp",     "_hint",  "gui_hint",
                                                          "response_pool", "_compact_meta", "report", "preview"};
  lines.clear();
  for (const std::string& key : sorted_keys(payload)) {
    if (skipped.count(key)) continue;
    const Value& v = payload.get(key);
    // Nested containers are shown by kind and size, such as "list 3 items", not by content.
    if (v.is_list() || v.is_map())
      lines.push_back(key + ": " + (v.is_list() ? "list " : "mapping ") + std::to_string(v.size()) + " " +
                      tr("eventDetails.items", "items"));
    else
      lines.push_back(key + ": " + value_text(v));
  }
  return join_texts(lines, "\n");
}

// Dispatches on the kind of value. Only a map whose type is "system_notice" gets the notice
// layout; other maps are treated as events. Null gives an empty text, and what remains, such as
// lists and numbers, is written as JSON.
std::string format_detail_payload(const Value& details) {
  if (details.is_string()) return std::string(details.as_string());
  if (details.is_map()) {
    if (string_or_empty(details.get("type")) == "system_notice") return format_notice_details(details);
    return format_event_details(details);
  }
  if (details.is_null()) return "";
  return dump_json(details, JsonWriteOptions{2, false, ",", ":", false});
}

}  // namespace tundrel
