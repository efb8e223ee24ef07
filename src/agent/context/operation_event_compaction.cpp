/*
 * Turns recorded GUI events into one user message for the model. operation_results_message takes
 * the newest events, runs each through compact_operation_event_for_context and dumps the list as
 * JSON. That step picks a treatment by event type: reports go through compact_report, which shares
 * equal responses through a pool that expand_report can undo, while blocked staging notices lose
 * detail for good in shorten_blocked_notice. The public functions work on copies; the notice
 * shortening edits the copy its caller made.
 */
#include "agent/context/operation_event_compaction.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "lib/base/helpers.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

constexpr std::size_t kListKeep = 6;

// Sorted keys give two mappings with the same entries the same text whatever order the entries
// were set in, which lets compact_report use the text as an identity.
std::string canonical_json(const Value& v) {
  JsonWriteOptions o;
  o.sort_keys = true;
  return dump_json(v, o);
}

std::size_t byte_offset_of_char(const std::string& text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

Value reduced(const Value& m, std::initializer_list<const char*> keys) {
  Value out = Value::make_map();
  for (const char* key : keys)
    if (const Value* v = m.find(key)) out.set(key, *v);
  return out;
}

// Every "id = <digits>" in the texts of a value, nested lists and mappings included.
void collect_ids(const Value& v, std::set<std::int64_t>& ids);

// The letters match in either case and may end a longer word, so "record_id = 12" and "ID=12" both
// give 12. Spaces and tabs around the equals sign are skipped, and a match without digits is
// passed over.
void collect_ids_in_text(std::string_view text, std::set<std::int64_t>& ids) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (lower(text[i]) != 'i' || lower(text[i + 1]) != 'd') continue;
    std::size_t j = i + 2;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= text.size() || text[j] != '=') continue;
    ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::size_t k = j;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
    if (k == j) continue;
    // At most 18 digits are read, which always fits a signed 64-bit integer.
    if (auto n = parse_int_text(text.substr(j, std::min<std::size_t>(k - j, 18)))) ids.insert(*n);
  }
}

void collect_ids(const Value& v, std::set<std::int64_t>& ids) {
  if (v.is_string()) {
    collect_ids_in_text(v.as_string(), ids);
  } else if (v.is_list()) {
    for (const Value& item : v.as_list()) collect_ids(item, ids);
  } else if (v.is_map()) {
    for (const Map::Entry& e : v.as_map()) collect_ids(e.value, ids);
  }
}

Value first_mappings(const Value& list, std::size_t keep, const std::function<Value(const Value&)>& reduce) {
  Value out = Value::make_list();
  if (!list.is_list()) return out;
  for (const Value& item : list.as_list()) {
    // Entries that are not mappings are skipped without using up the limit, since it is compared
    // with the size of the output.
    if (out.size() >= keep) break;
    if (item.is_map()) out.push_back(reduce(item));
  }
  return out;
}

// Edits the notice in place. Each list found under data is cut to its first six mappings, reduced
// to a fixed set of keys; an absent list is not created. Without a data mapping only text and
// details are shortened.
void shorten_blocked_notice(Value& notice) {
  if (const Value* text = notice.find("text")) notice.set("text", one_line(str_or_empty(*text), 220));
  if (const Value* details = notice.find("details")) notice.set("details", one_line(str_or_empty(*details), 360));
  Value* data = notice.find("data");
  if (!data || !data->is_map()) return;

  auto with_short_message = [](Value m) {
    if (const Value* message = m.find("message")) m.set("message", one_line(str_or_empty(*message), 160));
    return m;
  };
  if (const Value* blocked = data->find("blocked_items")) {
    data->set("blocked_items", first_mappings(*blocked, kListKeep, [&](const Value& item) {
                return with_short_message(reduced(item, {"action", "record_id", "box", "position", "to_box",
                                                         "to_position", "error_code", "message"}));
              }));
  }
  if (const Value* errors = data->find("errors")) {
    data->set("errors", first_mappings(*errors, kListKeep, [&](const Value& error) {
                Value out = with_short_message(reduced(error, {"kind", "error_code", "message"}));
                const Value& item = error.get("item");
                if (item.is_map()) out.set("item", reduced(item, {"action", "record_id", "box", "position"}));
                return out;
              }));
  }
  if (const Value* incoming = data->find("incoming_items")) {
    data->set("incoming_items", first_mappings(*incoming, kListKeep, [&](const Value& item) {
                return reduced(item, {"action", "record_id", "box", "position"});
              }));
  }

  // The ids are gathered after the cuts above, so they come from the shortened texts and the kept
  // list entries. The set puts them in ascending order without duplicates, and the list replaces
  // any earlier validation_record_ids.
  std::set<std::int64_t> ids;
  collect_ids(notice.get("text"), ids);
  collect_ids(notice.get("details"), ids);
  collect_ids(data->get("errors"), ids);
  collect_ids(data->get("blocked_items"), ids);
  Value list = Value::make_list();
  for (std::int64_t id : ids) list.push_back(id);
  data->set("validation_record_ids", std::move(list));
}

}  // namespace

// Blank lines vanish, so "a\n\n b " becomes "a | b". The limit applies to the joined text,
// separators included, and a limit of 0 turns cutting off.
std::string one_line(const std::string& text, std::size_t limit) {
  std::string joined;
  std::string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    const std::string_view t = trim_text(line);
    if (!t.empty()) {
      if (!joined.empty()) joined += " | ";
      joined += t;
    }
    // This exit has to come before remove_prefix: npos + 1 wraps to 0, so the last line would be
    // read again without end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // One character is given up for the ellipsis: with limit 220, 219 characters are kept and the
  // result is exactly 220 long.
  if (utf8_length(joined) > limit && limit > 0) joined = joined.substr(0, byte_offset_of_char(joined, limit - 1)) + "…";
  return joined;
}

Value compact_report(const Value& report) {
  if (!report.is_map() || !report.get("items").is_list()) return report;
  Value out = report;
  Value& items = out["items"];
  Value pool = Value::make_list();
  // Maps a response's canonical text to its position in the pool. Items with responses A, B, A
  // leave the pool [A, B], the references 0, 1, 0 and a deduped_responses of 1.
  std::map<std::string, std::int64_t> index;
  std::int64_t reused = 0;
  for (Value& item : items.as_list()) {
    if (!item.is_map()) continue;
    Value* response = item.find("response");
    if (!response || !response->is_map()) continue;
    const std::string key = canonical_json(*response);
    // The pool size is taken before the push, so it is the index a new response will get; for a
    // known response emplace changes nothing and it->second is the earlier index. The key must be
    // built before the response is moved out.
    auto [it, fresh] = index.emplace(key, static_cast<std::int64_t>(pool.size()));
    if (fresh)
      pool.push_back(std::move(*response));
    else
      ++reused;
    item.erase("response");
    item.set("response_ref", it->second);
  }
  if (pool.size() == 0) return report;
  const std::int64_t pool_size = static_cast<std::int64_t>(pool.size());
  out.set("response_pool", std::move(pool));
  out.set("_compact_meta",
          vmap({{"scheme", "response_pool_v1"}, {"pool_size", pool_size}, {"deduped_responses", reused}}));
  return out;
}

Value expand_report(const Value& report) {
  const Value& pool = report.get("response_pool");
  if (!report.is_map() || !pool.is_list()) return report;
  Value out = report;
  for (Value& item : out["items"].as_list()) {
    if (!item.is_map()) continue;
    const Value* ref = item.find("response_ref");
    // Items without an integer reference stay as they are.
    if (!ref || !ref->is_int()) continue;
    // Copied rather than moved, because several items may refer to the same pool entry.
    Value response = pool.at(static_cast<std::size_t>(ref->as_int()));
    item.erase("response_ref");
    item.set("response", std::move(response));
  }
  out.erase("response_pool");
  out.erase("_compact_meta");
  return out;
}

std::string operation_event_hint(const std::string& type) {
  static const std::map<std::string, std::string> hints = {
      {"system_notice",
       "System notice from GUI. The `text` field is user-facing; `data` carries machine-readable context."},
      {"plan_staged",
       "User added operations to the plan queue. Nothing has been executed yet — the inventory is unchanged."},
      {"plan_cleared",
       "User manually cleared the plan queue. No operations were executed — the inventory is unchanged."},
      {"plan_removed",
       "User removed selected items from the plan queue. No operations were executed — the inventory is unchanged."},
      {"plan_restored", "User undid the last execution and restored the previous plan. The inventory was rolled back."},
      {"plan_executed",
       "Plan operations were executed against the inventory. Check stats for success/failure details."},
      {"plan_execute_blocked", "Plan execution was blocked due to validation errors. The inventory is unchanged."},
      {"box_layout_adjusted", "User adjusted the active box set. This directly changed inventory box metadata."},
  };
  auto it = hints.find(type);
  return it == hints.end() ? std::string() : it->second;
}

Value compact_operation_event_for_context(const Value& event) {
  if (!event.is_map()) return event;
  Value out = event;
  const std::string type = string_or_empty(out.get("type"));
  // Plan events carry their report at the top level, system notices carry it under data; other
  // types only gain a hint, if they have one.
  if (type == "plan_executed" || type == "plan_execute_blocked") {
    if (out.get("report").is_map()) out.set("report", compact_report(out.get("report")));
  } else if (type == "system_notice") {
    Value* data = out.find("data");
    if (data && data->is_map() && data->get("report").is_map())
      data->set("report", compact_report(data->get("report")));
    // Unlike the pooling, this shortening cannot be undone; notices with another code keep their
    // full texts.
    if (string_or_empty(out.get("code")) == "plan.stage.blocked") shorten_blocked_notice(out);
  }
  const std::string hint = operation_event_hint(type);
  if (!hint.empty()) out.set("gui_hint", hint);
  return out;
}

Value operation_results_message(const Value& events) {
  Value list = Value::make_list();
  if (events.is_list()) {
    const std::size_t n = events.size();
    // With 25 events start is 5, and the last 20 are sent in their original order; the comparison
    // keeps the unsigned subtraction from wrapping. A value that is not a list still gives a
    // message, with an empty JSON list in it.
    const std::size_t start = n > AI_OPERATION_CONTEXT_LIMIT ? n - AI_OPERATION_CONTEXT_LIMIT : 0;
    for (std::size_t i = start; i < n; ++i) list.push_back(compact_operation_event_for_context(events.at(i)));
  }
  return vmap({{"role", "user"}, {"content", "[Operation Results]\n" + dump_json(list)}});
}

}  // namespace tundrel
