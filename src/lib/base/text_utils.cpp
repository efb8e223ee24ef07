/*
 * Trims text, reads strict booleans, tests identifiers and compares values loosely. Trimming
 * decodes code points from both ends with decode_at, without checking that the text is valid
 * UTF-8; the blank check, the non-empty check and the boolean reader build on that trimmed view.
 * The identifier test is stricter: it validates the UTF-8 first, then looks each code point up in
 * sorted range tables. Nothing here keeps state, and trim_text returns a view into its argument,
 * so the argument must outlive the result.
 */
#include "lib/base/text_utils.h"

#include <algorithm>

#include "lib/base/utf8.h"

namespace tundrel {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "lib/base/unicode_identifier_tables.inc"

// Binary search, so the table must be sorted by first and its ranges must not overlap. upper_bound
// finds the first range that starts after cp, which leaves the range before it as the one
// candidate.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  const CodeRange* end = table + N;
  const CodeRange* it = std::upper_bound(table, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
  // cp lies below the first range; stepping back would leave the table.
  if (it == table) return false;
  --it;
  return cp <= it->last;
}

bool is_space_code_point(char32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code point starting at i (valid UTF-8 assumed; a stray byte is
// returned as itself with length 1 so trimming never splits a sequence).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length: 0xE3 is 1110 0011, so 3. A continuation byte, or a sequence
  // cut off by the end of the text, counts as 1.
  std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + need > s.size()) need = 1;
  len = need;
  if (need == 1) return c;
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F, so E3 80
  // 80 gives 3, then 0xC0, then 0x3000.
  char32_t cp = c & (0xFF >> (need + 1));
  for (std::size_t k = 1; k < need; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

// Start of the code point that ends at byte end-1.
std::size_t start_of_last(std::string_view s, std::size_t end) {
  // end must be at least 1. The walk back passes at most three continuation bytes, the most a
  // four-byte sequence has.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string_view trim_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    char32_t cp = decode_at(text, begin, len);
    if (!is_space_code_point(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = start_of_last(text, end);
    std::size_t len = 1;
    char32_t cp = decode_at(text, start, len);
    // The decoded sequence must end exactly at end. If it does not, the tail holds stray bytes,
    // which are kept as content.
    if (start + len != end || !is_space_code_point(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_blank(std::string_view text) { return trim_text(text).empty(); }

bool is_non_empty_value(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !is_blank(v.as_string());
  return true;
}

bool is_present_value(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.as_string().empty();
  return true;
}

// Numbers give nullopt too: the integer 1 is not read as true.
std::optional<bool> parse_bool_strict(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (!v.is_string()) return std::nullopt;
  std::string t = ascii_lower(trim_text(v.as_string()));
  if (t == "true" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

bool is_unicode_identifier(std::string_view utf8) {
  if (utf8.empty() || !is_valid_utf8(utf8)) return false;
  // The text is not empty here, so cps[0] exists.
  std::u32string cps = utf8_to_u32(utf8);
  if (!in_ranges(kIdentifierStart, cps[0])) return false;
  for (std::size_t i = 1; i < cps.size(); ++i)
    if (!in_ranges(kIdentifierContinue, cps[i])) return false;
  return true;
}

// Lists and maps recurse through this function, so the date rule also holds for nested values.
// Other pairs fall to ==, where the integer 1 and the float 1.0 differ in kind and are unequal.
bool loosely_equal(const Value& a, const Value& b) {
  if (a.is_date() && b.is_string()) return a.as_date().to_string() == b.as_string();
  if (a.is_string() && b.is_date()) return b.as_date().to_string() == a.as_string();
  if (a.is_list() && b.is_list()) {
    const List& la = a.as_list();
    const List& lb = b.as_list();
    if (la.size() != lb.size()) return false;
    for (std::size_t i = 0; i < la.size(); ++i)
      if (!loosely_equal(la[i], lb[i])) return false;
    return true;
  }
  if (a.is_map() && b.is_map()) {
    const Map& ma = a.as_map();
    const Map& mb = b.as_map();
    // With equal sizes and unique keys, finding each key of ma in mb proves the key sets match,
    // whatever their order.
    if (ma.size() != mb.size()) return false;
    for (const auto& e : ma) {
      const Value* other = mb.find(e.key());
      if (!other || !loosely_equal(e.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace tundrel
