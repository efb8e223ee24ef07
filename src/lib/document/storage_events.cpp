/*
 * Reduces the stored history of a record to events whose action is one of two fixed words,
 * "takeout" or "move". Extraction passes each event's action through the lenient reading and drops
 * the event when that gives nothing; the import reading is separate and accepts fewer spellings.
 */
#include "lib/document/storage_events.h"

#include "lib/base/text_utils.h"

namespace tundrel {

std::optional<std::string_view> normalize_action(std::string_view action) {
  std::string_view t = trim_text(action);
  // "takeout" has 7 bytes and "move" 4, so text of another length skips the lower-casing. The
  // results are views of literals and outlive the argument.
  if (t.size() == 7 || t.size() == 4) {
    std::string lower = ascii_lower(t);
    if (lower == "takeout") return std::string_view("takeout");
    if (lower == "move") return std::string_view("move");
  }
  // The garbled forms have three characters, which repair_mojibake_text leaves alone as too short,
  // so they have to be recognised here.
  if (t == "取出" || t == "鍙栧嚭") return std::string_view("takeout");
  if (t == "移动" || t == "整理" || t == "绉诲姩") return std::string_view("move");
  return std::nullopt;
}

std::optional<std::string_view> normalize_action(const Value& action) {
  if (!action.is_string()) return std::nullopt;
  return normalize_action(action.as_string());
}

std::optional<std::string_view> normalize_import_action(const Value& action) {
  if (!action.is_string()) return std::nullopt;
  std::string_view t = trim_text(action.as_string());
  std::string lower = ascii_lower(t);
  if (lower == "takeout" || t == "取出") return std::string_view("takeout");
  if (lower == "move" || t == "移动") return std::string_view("move");
  return std::nullopt;
}

Value extract_events(const Value& record) {
  Value out = Value::make_list();
  const Value* events = record.find("storage_events");
  // Only an absent or null storage_events falls back to the legacy key; an empty list counts as
  // the history and gives no events.
  if (!events || events->is_null()) events = record.find("thaw_events");
  if (!events || !events->is_list()) return out;
  for (const Value& e : events->as_list()) {
    if (!e.is_map()) continue;
    auto action = normalize_action(e.get("action"));
    if (!action) continue;
    out.push_back(vmap({{"date", e.get("date")}, {"action", *action}, {"positions", e.get("positions")}}));
  }
  return out;
}

}  // namespace tundrel
