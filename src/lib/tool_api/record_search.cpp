/*
 * Turns records and queries into comparable text. normalize_search_text is the common base:
 * record_search_values applies it to each searchable value, and the blob and token functions
 * assemble their results from those values. keywords_match then compares tokens with keywords
 * exactly as given, so keywords need the same normalisation and case setting beforehand. Apart
 * from that, a query of the form box:position is parsed into a location checked against the
 * layout.
 */
#include "lib/tool_api/record_search.h"

#include <regex>

#include "lib/document/box_layout.h"
#include "lib/base/text_utils.h"
#include "lib/validation/validation.h"

namespace tundrel {

namespace {

// Byte length of a separator (white space, "_" or "-") starting at i, or 0.
// White space is what Python's str.isspace() counts, in UTF-8.
std::size_t separator_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '_' || c == '-' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  // Reads past the end give 0, which matches none of the bytes tested, so a sequence cut off at
  // the end of the text is not a separator.
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    const unsigned b = byte(2);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Values that carry searchable text. A date is its "YYYY-MM-DD" text, quoted
// in the file or not.
bool searchable_scalar(const Value& v) {
  return v.is_string() || v.is_int() || v.is_float() || v.is_bool() || v.is_date();
}

void add_value(std::vector<std::string>& out, const Value& v, bool case_sensitive) {
  // A value made up of separators alone, such as "--", normalises to nothing and is dropped.
  std::string text = normalize_search_text(v, case_sensitive);
  if (!text.empty()) out.push_back(std::move(text));
}

}  // namespace

std::string normalize_search_text(const Value& value, bool case_sensitive) {
  if (value.is_null()) return {};
  std::string raw = value.is_string() ? std::string(value.as_string()) : value.text();
  std::string_view text = trim_text(raw);
  std::string folded = case_sensitive ? std::string(text) : ascii_lower(text);

  std::string out;
  out.reserve(folded.size());
  // A blank is written only once a later character arrives, so runs collapse and none is left at
  // either end: "A__b - C" becomes "a b c", and "_x" becomes "x".
  bool pending_blank = false;
  for (std::size_t i = 0; i < folded.size();) {
    if (std::size_t n = separator_length(folded, i)) {
      pending_blank = true;
      i += n;
      continue;
    }
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out += folded[i++];
  }
  return out;
}

std::vector<std::string> record_search_values(const Value& record, bool case_sensitive) {
  std::vector<std::string> out;
  if (!record.is_map()) return out;
  for (const auto& e : record.as_map()) {
    if (e.key() == "id" || e.key() == "record_id") continue;
    const Value& v = e.value;
    if (searchable_scalar(v)) {
      add_value(out, v, case_sensitive);
    } else if (v.is_list()) {
      // Lists are read one level deep; a list or map inside a list adds nothing.
      for (const Value& item : v.as_list())
        if (searchable_scalar(item)) add_value(out, item, case_sensitive);
    }
  }
  return out;
}

std::string record_search_blob(const Value& record, bool case_sensitive) {
  std::string out;
  // The joining hides where one value ends: "a b" and "c" give "a b c", so the phrase "b c" is
  // found across two values.
  for (const auto& v : record_search_values(record, case_sensitive)) {
    if (!out.empty()) out += ' ';
    out += v;
  }
  return out;
}

std::set<std::string> record_search_tokens(const Value& record, bool case_sensitive) {
  std::set<std::string> out;
  for (const auto& v : record_search_values(record, case_sensitive)) {
    std::size_t start = 0;
    while (start < v.size()) {
      // Normalised values contain no separator but the single blank, so splitting on it is enough;
      // "a b" gives "a" and "b".
      std::size_t blank = v.find(' ', start);
      if (blank == std::string::npos) blank = v.size();
      if (blank > start) out.insert(v.substr(start, blank - start));
      start = blank + 1;
    }
  }
  return out;
}

bool keywords_match(const std::set<std::string>& tokens, const std::vector<std::string>& keywords) {
  if (keywords.empty()) return false;
  for (const auto& k : keywords) {
    bool found = false;
    for (const auto& t : tokens) {
      // Different keywords may be satisfied by the same token, and with no tokens at all the
      // result is false.
      if (t.find(k) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::optional<SearchLocation> parse_search_location_shortcut(std::string_view text, const Value& layout) {
  // The first group may itself take in "?", so it backtracks: in "Box2?15" it first grabs "2?15",
  // then gives back until "2", "?" and "15" fit. Neither group admits ":", so "1:2:3" does not
  // match.
  static const std::regex kShortcut(R"(^(?:box)?\s*([^:\s]+)\s*[:?]\s*([^:\s]+)$)",
                                    std::regex::ECMAScript | std::regex::icase);
  // Must be a named string that outlives the match, because the match results point into it.
  const std::string trimmed(trim_text(text));
  std::smatch m;
  if (!std::regex_match(trimmed, m, kShortcut)) return std::nullopt;
  try {
    SearchLocation out;
    out.box = display_to_box(m[1].str(), layout);
    out.position = display_to_pos(m[2].str(), layout);
    // Text that converts can still lie outside the layout, so both numbers are checked before they
    // are returned.
    if (!validate_box(Value(out.box), layout) || !validate_position(Value(out.position), layout)) return std::nullopt;
    return out;
  } catch (const PositionError&) {
    return std::nullopt;
  }
}

std::string format_box_constraint(const Value& layout) {
  return layout_box_numbers(layout.is_map() ? &layout : nullptr).rule_text();
}

}  // namespace tundrel
