/*
 * Brings chat history and model tool calls into the shapes the loop relies on. History is filtered
 * message by message, compressed when it is too long, and finally cut so that its last call group
 * is complete. A short query such as "2)" is matched against the option lines of earlier assistant
 * messages, newest first, and rewritten as a full sentence. Tool calls are read from either the
 * nested or the flat form and written back in the nested one. The functions keep no state between
 * calls.
 */
#include "agent/react/conversation_rules.h"

#include <set>
#include <string_view>

#include "agent/context/history_compression.h"
#include "lib/base/helpers.h"
#include "lib/io/json_io.h"
#include "lib/platform/uuid.h"

namespace tundrel {

namespace {

std::string role_of(const Value& m) { return lower_trimmed(string_or_empty(m.get("role"))); }

bool has_calls(const Value& m) {
  const Value& calls = m.get("tool_calls");
  return calls.is_list() && calls.size() > 0;
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// One or two ASCII digits at the front: their number and the rest.
std::optional<int> take_number(std::string_view& s) {
  // Counts up to three digits so that a longer number is refused instead of cut: "12" gives 12,
  // while "123" reaches n = 3 and gives nullopt.
  std::size_t n = 0;
  while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || n > 2) return std::nullopt;
  const int value = n == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(n);
  return value;
}

bool take_prefix(std::string_view& s, std::string_view prefix, bool ascii_case_insensitive = false) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (ascii_case_insensitive && a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  s.remove_prefix(prefix.size());
  return true;
}

// "2", "option 2", "选择 3", "2)", "opt2." -> the number.
std::optional<int> query_choice(std::string_view q) {
  // A word is stripped only when a digit follows it. In "option 2" the rest is "2"; in "option
  // two" q stays whole and take_number then refuses it.
  for (std::string_view word : {"option", "opt", "select", "choose", "选项", "选择"}) {
    std::string_view rest = q;
    if (take_prefix(rest, word, true)) {
      rest = skip_blanks(rest);
      if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
        q = rest;
        break;
      }
    }
  }
  auto number = take_number(q);
  if (!number) return std::nullopt;
  q = skip_blanks(q);
  if (!q.empty() && (q[0] == ')' || q[0] == '.')) q.remove_prefix(1);
  // Text after the number means the query is a sentence, not a choice: "2)" passes, "2) but
  // faster" does not.
  if (!q.empty()) return std::nullopt;
  return number;
}

// A line that offers option n: its number and description.
std::optional<std::pair<int, std::string>> option_of_line(std::string_view line) {
  // Strips blanks and bullets in turn until a pass changes nothing, so "- * 2. Move" is reduced to
  // "2. Move".
  for (;;) {
    std::string_view before = line;
    line = skip_blanks(line);
    for (std::string_view bullet : {"-", "*", "•", "‣", "⁃", "∙"}) {
      if (take_prefix(line, bullet)) break;
    }
    if (line == before) break;
  }
  auto number = take_number(line);
  if (!number) return std::nullopt;
  line = skip_blanks(line);
  bool marked = false;
  {
    // A keycap digit is the digit, an optional U+FE0F and then U+20E3. The selector is dropped
    // from line only when the keycap sign follows it.
    std::string_view rest = line;
    (void)take_prefix(rest, "\xEF\xB8\x8F");  // U+FE0F
    if (take_prefix(rest, "\xE2\x83\xA3")) {  // U+20E3
      line = rest;
      marked = true;
    }
  }
  if (!marked) {
    for (std::string_view mark : {")", ".", ",", "、", "，", ":", "：", "-"}) {
      if (take_prefix(line, mark)) {
        marked = true;
        break;
      }
    }
  }
  // Without a mark after the number the line is ordinary text: "3 files found" offers nothing, "3.
  // Files" offers option 3.
  if (!marked) return std::nullopt;
  const std::string description(trim_text(skip_blanks(line)));
  if (description.empty()) return std::nullopt;
  return std::make_pair(*number, description);
}

std::set<std::string> expected_call_ids(const Value& assistant) {
  std::set<std::string> ids;
  for (const Value& call : assistant.get("tool_calls").as_list()) {
    std::string id(trim_text(string_or_empty(call.get("id"))));
    // Some calls carry their id inside the function member; it is used only when the outer one is
    // blank.
    if (id.empty()) id = std::string(trim_text(string_or_empty(call.get("function").get("id"))));
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

}  // namespace

Value trim_to_consistent_boundary(const Value& messages) {
  List list = messages.is_list() ? messages.as_list() : List{};
  std::size_t lead = 0;
  while (lead < list.size() && role_of(list[lead]) == "tool") ++lead;
  list.erase(list.begin(), list.begin() + lead);

  // list.size() stands for "no assistant message found".
  std::size_t last = list.size();
  for (std::size_t i = list.size(); i-- > 0;) {
    if (role_of(list[i]) == "assistant") {
      last = i;
      break;
    }
  }
  // With no open call group at the end, trailing tool messages have no call to belong to and are
  // dropped.
  if (last == list.size() || !has_calls(list[last])) {
    while (!list.empty() && role_of(list.back()) == "tool") list.pop_back();
    return Value(std::move(list));
  }
  const std::set<std::string> expected = expected_call_ids(list[last]);
  std::set<std::string> answered;
  for (std::size_t i = last + 1; i < list.size(); ++i)
    if (role_of(list[i]) == "tool")
      answered.insert(std::string(trim_text(string_or_empty(list[i].get("tool_call_id")))));
  // A group whose calls have no readable id can never be matched with results, so it counts as
  // incomplete.
  bool complete = !expected.empty();
  for (const std::string& id : expected)
    if (!answered.count(id)) complete = false;
  // Cuts from the assistant message to the end, including anything after it: user, assistant with
  // calls a and b, result of a becomes just the user message.
  if (!complete) list.resize(last);
  return Value(std::move(list));
}

Value normalize_history(const Value& history, std::size_t max_turns) {
  Value out = Value::make_list();
  if (!history.is_list()) return out;
  for (const Value& m : history.as_list()) {
    if (!m.is_map()) continue;
    const std::string role = role_of(m);
    const std::string content(trim_text(str_or_empty(m.get("content"))));
    Value clean = vmap({{"role", role}, {"content", content}});
    if (role == "assistant") {
      const bool calls = has_calls(m);
      if (content.empty() && !calls) continue;
      if (calls) clean.set("tool_calls", m.get("tool_calls"));
      const std::string reasoning = str_or_empty(m.get("reasoning_content"));
      // Beside tool calls the member is set even when it is empty; without calls an empty one is
      // left out.
      if (!reasoning.empty() || calls) clean.set("reasoning_content", reasoning);
    } else if (role == "tool") {
      const std::string id(trim_text(str_or_empty(m.get("tool_call_id"))));
      if (content.empty() || id.empty()) continue;
      clean.set("tool_call_id", id);
    } else if (role == "user") {
      if (content.empty()) continue;
    } else {
      continue;
    }
    const Value& ts = m.get("timestamp");
    if (ts.is_number()) clean.set("timestamp", ts.as_float());
    out.push_back(std::move(clean));
  }
  // The limit is compared with the number of messages kept so far. The boundary cut comes
  // afterwards, so it also holds for the compressed list.
  if (max_turns > 0 && out.size() > max_turns) out = compress_history(out, max_turns);
  return trim_to_consistent_boundary(out);
}

std::string resolve_numeric_choice(const std::string& query, const Value& history) {
  const auto choice = query_choice(trim_text(query));
  if (!choice || !history.is_list()) return query;
  for (std::size_t i = history.size(); i-- > 0;) {
    const Value& m = history.at(i);
    if (!m.is_map() || role_of(m) != "assistant") continue;
    const std::string content = str_or_empty(m.get("content"));
    bool any = false;
    std::optional<std::string> selected;
    std::string_view rest = content;
    for (;;) {
      const std::size_t nl = rest.find('\n');
      // When no line feed is left, nl is npos and substr takes the whole rest, so the last line is
      // read too.
      if (auto option = option_of_line(rest.substr(0, nl))) {
        any = true;
        // When a number occurs twice in one message, its first line wins.
        if (option->first == *choice && !selected) selected = option->second;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // An assistant message without option lines is passed over and the search goes on to older
    // ones.
    if (!any) continue;
    const std::string tail =
        ". Proceed directly and do not repeat the same options unless a required value is missing.";
    if (selected) return "I choose option " + std::to_string(*choice) + ": " + *selected + tail;
    // The number is not among the options, but the message did offer some: the choice is still put
    // into words, without a description, and older messages are not tried.
    return "I choose option " + std::to_string(*choice) + tail;
  }
  return query;
}

std::optional<Value> normalize_tool_call(const Value& call, std::size_t position) {
  if (!call.is_map()) return std::nullopt;
  std::string name;
  Value arguments;
  std::string id(trim_text(str_or_empty(call.get("id"))));
  const Value& function = call.get("function");
  if (function.is_map()) {
    name = std::string(trim_text(str_or_empty(function.get("name"))));
    arguments = function.get("arguments");
  } else {
    name = std::string(trim_text(str_or_empty(call.get("name"))));
    if (name.empty()) name = std::string(trim_text(str_or_empty(call.get("tool"))));
    arguments = call.get("arguments");
  }
  if (name.empty()) return std::nullopt;
  // Arguments may come as JSON text or as a ready mapping. Text that does not parse makes the
  // whole call unusable.
  if (arguments.is_string()) {
    try {
      arguments = parse_json(arguments.as_string());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!arguments.is_map()) return std::nullopt;
  if (id.empty()) id = "call_" + platform::random_hex(12) + "_" + std::to_string(position);
  return vmap({{"id", id}, {"name", name}, {"arguments", std::move(arguments)}});
}

// The way back from normalize_tool_call: arguments become JSON text again and the name returns
// into the function member.
Value chat_form_tool_call(const Value& call) {
  return vmap({{"id", call.get("id")},
               {"type", "function"},
               {"function", vmap({{"name", call.get("name")}, {"arguments", dump_json(call.get("arguments"))}})}});
}

}  // namespace tundrel
