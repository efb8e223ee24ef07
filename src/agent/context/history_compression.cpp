/*
 * Cuts older chat messages down while the newest stay whole. compress_history splits the list at a
 * fixed distance from its end and rewrites the content of the older messages by role, handing tool
 * results to summarize_tool_result. That function tries one known result shape after another and
 * ends in a plain character cut when none fits. Nothing is kept between calls, and the input
 * messages are left unmodified.
 */
#include "agent/context/history_compression.h"

#include "lib/base/helpers.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

constexpr const char* kTruncated = "...(truncated)";
constexpr const char* kBriefKeys[] = {"id", "box", "position", "cell_line", "short_name", "action"};

// Byte offset of the code point after the first `chars` ones.
std::size_t byte_offset_of_char(const std::string& text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) never start a character, so a cut cannot split one: for "éa"
    // and chars 1 the answer is 2, the byte where "a" starts.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

Value brief_of(const Value& element) {
  Value out = Value::make_map();
  if (!element.is_map()) return out;
  for (const char* key : kBriefKeys)
    if (const Value* v = element.find(key)) out.set(key, *v);
  return out;
}

bool has_brief_keys(const Value& m) {
  for (const char* key : kBriefKeys)
    if (m.contains(key)) return true;
  return false;
}

const Value* non_empty_list(const Value& m, const char* key) {
  const Value* v = m.find(key);
  return v && v->is_list() && v->size() > 0 ? v : nullptr;
}

}  // namespace

std::string truncate_chars(const std::string& text, std::size_t limit) {
  if (utf8_length(text) <= limit) return text;
  return text.substr(0, byte_offset_of_char(text, limit)) + kTruncated;
}

std::string summarize_tool_result(const std::string& content) {
  Value parsed;
  try {
    parsed = parse_json(content);
  } catch (const std::exception&) {
    parsed = Value();
  }
  if (!parsed.is_map()) return truncate_chars(content, 200);
  if (!is_true(parsed.get("ok"))) {
    // Only error_code and message survive from a failed result; its other fields are dropped.
    Value out = vmap({{"ok", false}});
    if (const Value* code = parsed.find("error_code")) out.set("error_code", *code);
    if (const Value* message = parsed.find("message")) out.set("message", *message);
    return dump_json(out);
  }
  const Value& result = parsed.get("result");
  if (result.is_map()) {
    const Value* items = non_empty_list(result, "items");
    if (!items) items = non_empty_list(result, "staged_items");
    if (items) {
      Value kept = Value::make_list();
      for (const Value& element : items->as_list()) {
        Value brief = brief_of(element);
        // An element without any brief key is kept whole only up to 120 characters of JSON. The
        // count below still gives the full list size, so 5 items of which 2 are dropped read as 3
        // items and count 5.
        if (brief.size() > 0)
          kept.push_back(std::move(brief));
        else if (utf8_length(dump_json(element)) <= 120)
          kept.push_back(element);
      }
      // When no element was kept, control falls through to the brief keys of the result itself and
      // then to its records.
      if (kept.size() > 0) return dump_json(vmap({{"ok", true}, {"items", std::move(kept)}, {"count", items->size()}}));
    }
    if (has_brief_keys(result)) {
      Value out = vmap({{"ok", true}});
      const Value brief = brief_of(result);
      for (const Map::Entry& e : brief.as_map()) out.set(e.key(), e.value);
      return dump_json(out);
    }
    const Value* records = result.find("records");
    if (!records || !records->is_list()) records = result.find("entries");
    if (records && records->is_list()) {
      Value out = vmap({{"ok", true}, {"count", records->size()}});
      // Up to three records are kept whole; of ten, the first two are shown beside count 10 and
      // truncated true.
      if (records->size() <= 3) {
        out.set("records", *records);
      } else {
        out.set("records", vlist({records->at(0), records->at(1)}));
        out.set("truncated", true);
      }
      return dump_json(out);
    }
    if (const Value* message = result.find("message")) return dump_json(vmap({{"ok", true}, {"message", *message}}));
  }
  if (const Value* message = parsed.find("message")) return dump_json(vmap({{"ok", true}, {"message", *message}}));
  return truncate_chars(dump_json(parsed), 300);
}

Value compress_history(const Value& messages, std::size_t recent_window) {
  if (!messages.is_list() || messages.size() <= recent_window) return messages;
  Value out = Value::make_list();
  // The size check above keeps this subtraction from wrapping. With 30 messages and a window of
  // 10, indexes 0 to 19 are shortened.
  const std::size_t older = messages.size() - recent_window;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Value& m = messages.at(i);
    if (i >= older || !m.is_map()) {
      out.push_back(m);
      continue;
    }
    const std::string role = string_or_empty(m.get("role"));
    const Value& content = m.get("content");
    // Only content is replaced in this copy, so other fields such as tool_calls stay as they were.
    Value shortened = m;
    if (role == "user" && content.is_string()) {
      shortened.set("content", truncate_chars(std::string(content.as_string()), 500));
    } else if (role == "assistant" && content.is_string()) {
      const Value& calls = m.get("tool_calls");
      if (!(calls.is_list() && calls.size() > 0))
        shortened.set("content", truncate_chars(std::string(content.as_string()), 300));
    } else if (role == "tool") {
      shortened.set("content", summarize_tool_result(str_or_empty(content)));
    }
    out.push_back(std::move(shortened));
  }
  return out;
}

}  // namespace tundrel
