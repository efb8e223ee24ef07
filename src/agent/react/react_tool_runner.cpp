/*
 * Fallback texts of a tool runner: a status line for a running call, and messages whose {name}
 * placeholders are filled from a value map, with the message key ignored.
 */
#include "agent/react/react_tool_runner.h"

#include "lib/base/helpers.h"

namespace tundrel {

std::string ReactToolRunner::format_tool_status(const std::string& name, const Value&) const {
  return "Running " + name + "...";
}

std::string ReactToolRunner::msg(std::string_view, std::string_view default_text, const Value& values) const {
  return fill_placeholders(default_text, values);
}

std::string fill_placeholders(std::string_view text, const Value& values) {
  if (!values.is_map()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      const std::size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view name = text.substr(i + 1, close - i - 1);
        // An unknown name leaves its brace as plain text and the scan moves on one character, so
        // in "{a{b}" a known b is still filled. Inserted text is not scanned again.
        if (const Value* v = values.find(name)) {
          out += v->is_scalar() ? str_or_empty(*v) : v->text();
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace tundrel
