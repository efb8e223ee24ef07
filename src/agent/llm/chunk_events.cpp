/*
 * Turns the parsed pieces of a provider's reply into plain text and finished tool calls. Fragments
 * gather in ToolCallAssembler::calls_ through add_fragment until finish parses their joined
 * arguments and empties the list. emit_finished_calls belongs after the last fragment, because a
 * fragment that comes later starts a new call.
 */
#include "agent/llm/chunk_events.h"

#include "lib/base/text_utils.h"
#include "lib/io/json_io.h"
#include "lib/platform/uuid.h"

namespace tundrel {

// Recurses through nested shapes: {"content": [{"text": "Hi"}, {"text": " you"}]} has no text
// member, so content is tried and its items join to "Hi you".
std::string normalize_text(const Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_map()) {
    for (const char* key : {"text", "content", "output_text", "value"}) {
      std::string t = normalize_text(v.get(key));
      if (!t.empty()) return t;
    }
    return {};
  }
  if (v.is_list()) {
    std::string out;
    for (const Value& item : v.as_list()) out += normalize_text(item);
    return out;
  }
  return {};
}

// The reference points into v or at the shared null, so it must not outlive v.
const Value& map_member(const Value& v, std::string_view key) {
  const Value& m = v.get(key);
  return m.is_map() ? m : Value::null_value();
}

namespace {

// Python's str() of an id or index that may arrive as a number.
std::string scalar_text(const Value& v) {
  if (v.is_null()) return {};
  if (v.is_scalar()) return v.text();
  return dump_json(v);
}

}  // namespace

void ToolCallAssembler::add_fragment(const Value& fragment) {
  if (!fragment.is_map()) return;
  const Value& index = fragment.get("index");
  const std::string id = scalar_text(fragment.get("id"));
  std::string key;
  // The index wins over the id because later fragments may carry the index alone: index 0 with an
  // id and index 0 without one both map to "index_0". A fragment with neither opens a new call.
  if (fragment.contains("index") && !index.is_null()) key = "index_" + scalar_text(index);
  else if (!id.empty()) key = id;
  else key = "auto_" + std::to_string(calls_.size());

  Partial* entry = nullptr;
  for (Partial& p : calls_)
    if (p.key == key) {
      entry = &p;
      break;
    }
  if (!entry) {
    calls_.push_back(Partial{key, id, {}, {}});
    entry = &calls_.back();
  }
  if (!id.empty()) entry->id = id;

  const Value& function = map_member(fragment, "function");
  const Value& name = function.get("name");
  std::string piece = name.is_null() ? std::string() : scalar_text(name);
  if (!piece.empty()) {
    // A piece the name already ends with is taken as a repeat: "get_" and "time" give "get_time",
    // and a further "get_time" adds nothing.
    if (entry->name.empty()) entry->name = piece;
    else if (!(entry->name.size() >= piece.size() &&
               entry->name.compare(entry->name.size() - piece.size(), piece.size(), piece) == 0))
      entry->name += piece;
  }
  if (const Value* args = function.find("arguments"); args && !args->is_null()) {
    // Arguments that arrive already parsed go back to JSON text, so finish has one form to parse.
    if (args->is_map() || args->is_list()) entry->arguments += dump_json(*args);
    else entry->arguments += args->text();
  }
}

Value parse_tool_arguments(std::string_view text) {
  if (trim_text(text).empty()) return Value::make_map();
  try {
    Value parsed = parse_json(text);
    if (parsed.is_map()) return parsed;
    // Valid JSON that is no map is wrapped here, before the brace search: [{"a":1}] stays a list
    // under _raw_arguments.
    return vmap({{"_raw_arguments", std::move(parsed)}});
  } catch (const JsonError&) {
  }
  // Text around the object is cut off: for 'Args: {"a":1} end' the slice from the first to the
  // last brace parses to {a: 1}.
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    try {
      Value parsed = parse_json(text.substr(open, close - open + 1));
      if (parsed.is_map()) return parsed;
    } catch (const JsonError&) {
    }
  }
  return vmap({{"_raw_arguments", std::string(trim_text(text))}});
}

std::vector<Value> ToolCallAssembler::finish() {
  std::vector<Value> out;
  out.reserve(calls_.size());
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    Partial& p = calls_[i];
    std::string_view name = trim_text(p.name);
    if (name.empty()) continue;
    // The position i keeps ids made up in the same batch distinct.
    std::string id = p.id.empty() ? "call_" + platform::random_hex(12) + "_" + std::to_string(i) : p.id;
    Value call = Value::make_map();
    call.set("id", std::move(id));
    call.set("name", std::string(name));
    call.set("arguments", parse_tool_arguments(p.arguments));
    out.push_back(std::move(call));
  }
  calls_.clear();
  return out;
}

// A refusal drops the remaining calls as well, since finish has already emptied the assembler.
bool emit_finished_calls(ToolCallAssembler& calls, EventEmitter& out) {
  for (Value& call : calls.finish())
    if (!out.emit(StreamEvent::call(std::move(call)))) return false;
  return true;
}

}  // namespace tundrel
