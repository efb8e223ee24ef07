/*
 * Turns values into short display strings: positions are sorted and joined, while a value for
 * preview is written as JSON, flattened to one line and then cut by characters. The UTF-8 helpers
 * count and cut at lead bytes, so a cut in well-formed text does not split a multi-byte character.
 */
#include "app_gui/display_text.h"

#include <algorithm>
#include <vector>

#include "lib/io/json_io.h"

namespace tundrel {

namespace {

// Continuation bytes have the top bits 10: in the pair C3 A9, A9 matches and C3 does not, so the
// pair counts as one character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_length(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

std::string utf8_prefix(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Stopping at the next lead byte keeps the trailing bytes of the last wanted character.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string positions_to_text(const Value& positions) {
  if (positions.is_null()) return "";
  std::vector<Value> items;
  if (positions.is_list())
    items = positions.as_list();
  else if (positions.is_scalar())
    items.push_back(positions);
  if (items.empty()) return "";
  // Whole numbers in numeric order, then everything else by its text.
  std::stable_sort(items.begin(), items.end(), [](const Value& a, const Value& b) {
    bool an = a.is_number(), bn = b.is_number();
    if (an != bn) return an;
    if (an) return a.as_float() < b.as_float();
    return a.text() < b.text();
  });
  std::string out;
  for (const Value& item : items) {
    if (!out.empty()) out += ", ";
    out += item.text();
  }
  return out;
}

std::string compact_json(const Value& value, std::size_t limit) {
  std::string text;
  try {
    JsonWriteOptions options;
    options.sort_keys = true;
    text = dump_json(value, options);
  } catch (const std::exception&) {
    text = value.text();
  }
  std::string flat;
  flat.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      flat += ' ';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      flat += ' ';
    } else {
      flat += c;
    }
  }
  if (utf8_length(flat) <= limit) return flat;
  // With limit 200, a text of 201 characters becomes its first 197 plus the dots.
  return utf8_prefix(flat, limit >= 3 ? limit - 3 : 0) + "...";
}

}  // namespace tundrel
