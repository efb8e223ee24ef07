/*
 * Turns values into text, trims and joins strings, and tests or converts single values. The
 * functions share no state and can be called in any order. The trimmed variants build on
 * str_or_empty and scalar_text, which part ways on lists and mappings: the first takes their text,
 * the second gives an empty string.
 */
#include "lib/base/helpers.h"

#include <algorithm>
#include <cmath>

namespace tundrel {

std::string str_or_empty(const Value& v) { return v.is_null() ? std::string() : v.text(); }

std::string string_or_empty(const Value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

std::string scalar_text(const Value& v) {
  if (v.is_null() || !v.is_scalar()) return {};
  return v.text();
}

std::string trimmed_str(const Value& v) {
  if (v.is_string()) return std::string(trim_text(v.as_string()));
  return std::string(trim_text(str_or_empty(v)));
}

std::string trimmed_scalar_text(const Value& v) {
  if (v.is_string()) return std::string(trim_text(v.as_string()));
  return std::string(trim_text(scalar_text(v)));
}

std::string lower_trimmed(std::string_view text) { return ascii_lower(trim_text(text)); }

bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's text, so it must not outlive that text; the same holds
// for trim_space_tab_newline.
std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_space_tab_newline(std::string_view text) noexcept {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool is_true(const Value& v) noexcept { return v.is_bool() && v.as_bool(); }

bool is_null_or_empty(const Value& v) noexcept {
  if (v.is_null()) return true;
  if (v.is_string()) return v.as_string().empty();
  if (v.is_list() || v.is_map()) return v.size() == 0;
  return false;
}

Value int_list(const std::vector<std::int64_t>& items) {
  Value out = Value::make_list();
  out.as_list().reserve(items.size());
  for (auto i : items) out.push_back(i);
  return out;
}

Value string_list(const std::vector<std::string>& items) {
  Value out = Value::make_list();
  out.as_list().reserve(items.size());
  for (const auto& s : items) out.push_back(Value(s));
  return out;
}

std::string replace_all_text(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool contains_text(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::optional<std::int64_t> whole_number(const Value& v) {
  if (v.is_bool()) return std::nullopt;
  if (v.is_float()) {
    const double d = v.as_float();
    // Infinity equals its own floor, so it needs the separate finite test. 2.0 passes and 1.5 does
    // not.
    if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  }
  return to_int(v);
}

std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace tundrel
