/*
 * Translates between internal box and position numbers and the text people type or read, guided by
 * a layout value holding rows, cols, indexing, box numbers, labels and tags. Positions count from
 * 1, row by row, and with alphanumeric indexing appear as a row letter plus a column number.
 * Reading a layout replaces unusable settings with fallbacks, while parsing typed text throws
 * PositionError. Nothing is cached: each call reads the layout again, and runtime_config()
 * supplies the box range when the layout gives none and the position range when parse_positions
 * gets no layout.
 */
#include "lib/document/box_layout.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "lib/paths/runtime_config.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// Doubles as the saturation value and as the stop mark in loops whose counter would overflow on
// one more increment.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Absurd layouts must not overflow; they saturate instead.
std::int64_t mul_sat(std::int64_t a, std::int64_t b) {
  // The builtin returns true on overflow. Saturating to the maximum suits only non-negative
  // factors, which is what the callers pass: dimensions of at least 1 and a row index from 0.
  std::int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kInt64Max : out;
}
// Callers add a positive second operand, so a sum can overflow only upward and the maximum is the
// right limit.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kInt64Max : out;
}

// A missing, non-integer, zero or negative dimension becomes DEFAULT_GRID_DIMENSION. The position
// arithmetic depends on this: pos_to_display divides by the column count without checking it for
// zero.
std::int64_t read_dimension(const Value& layout, std::string_view key) {
  auto n = to_int(layout.get(key));
  return n && *n > 0 ? *n : DEFAULT_GRID_DIMENSION;
}

bool is_alphanumeric(const Value& layout) { return get_box_layout_indexing(layout) == "alphanumeric"; }

// The distinct valid items of `box_numbers`, ascending (may be empty).
std::vector<std::int64_t> listed_box_numbers(const Value& layout) {
  // Sorting has to come first, because std::unique drops only adjacent duplicates. A list of 3, 1,
  // 3, 0 becomes 1, 3. An empty result makes the callers fall back to box_count or the configured
  // range.
  std::vector<std::int64_t> out;
  const Value& listed = layout.get("box_numbers");
  if (!listed.is_list()) return out;
  for (const Value& item : listed.as_list()) {
    auto n = to_int(item);
    if (n && *n >= 1) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A null box_count counts as absent (an empty `box_count:` line in YAML).
const Value* box_count_value(const Value& layout) {
  const Value* v = layout.find("box_count");
  return v && !v->is_null() ? v : nullptr;
}

// The returned view points into the label itself or into `storage`, so both must outlive it, and a
// later call with the same `storage` may invalidate it.
std::string_view label_text_of(const Value& label, std::string& storage) {
  if (label.is_string()) return label.as_string();
  storage = label.text();
  return storage;
}

std::string join_positions(const std::vector<std::string>& shown) {
  if (shown.empty()) return "?";
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i) out += ", ";
    out += shown[i];
  }
  return out;
}

// With labels "Box" and "Positions", identity "2" and shown items A1 and B3, the result is "Box 2
// Positions [A1, B3]". An empty list still puts "?" between the brackets.
std::string positions_text(std::string_view box_label, const std::string& identity, std::string_view positions_label,
                           const std::vector<std::string>& shown) {
  std::string out(box_label);
  out += ' ';
  out += identity;
  out += ' ';
  out += positions_label;
  out += " [";
  out += join_positions(shown);
  out += ']';
  return out;
}

[[noreturn]] void fail_format(const std::string& reason) {
  throw PositionError("Invalid position format: " + reason + ". Example: '1,2,3' or '1-3' or 'A1,A2'");
}

}  // namespace

// --- Indexing -------------------------------------------------------------

std::string normalize_box_layout_indexing(const Value& value, std::string_view default_value) {
  // Case and surrounding blanks are ignored, and the listed spelling is returned. A non-string or
  // unlisted value yields `default_value` exactly as passed, without checking it.
  if (value.is_string()) {
    std::string text = ascii_lower(trim_ascii_space(value.as_string()));
    for (std::string_view valid : BOX_LAYOUT_INDEXING_VALUES) {
      if (text == valid) return text;
    }
  }
  return std::string(default_value);
}

// Matches the same way as normalize_box_layout_indexing but reports failure instead of
// substituting a default, so a caller can tell a misspelt setting from a valid one.
bool is_valid_box_layout_indexing(const Value& value) {
  if (!value.is_string()) return false;
  std::string text = ascii_lower(trim_ascii_space(value.as_string()));
  return std::find(BOX_LAYOUT_INDEXING_VALUES.begin(), BOX_LAYOUT_INDEXING_VALUES.end(), text) !=
         BOX_LAYOUT_INDEXING_VALUES.end();
}

std::string get_box_layout_indexing(const Value& layout) {
  return normalize_box_layout_indexing(layout.get("indexing"));
}

// Returns no value when there is nothing to report. The row count comes through get_rows, so an
// unusable `rows` is judged by its fallback dimension.
std::optional<std::string> alphanumeric_layout_issue(const Value& layout) {
  if (!is_alphanumeric(layout)) return std::nullopt;
  std::int64_t rows = get_rows(layout);
  if (rows <= MAX_ALPHANUMERIC_ROWS) return std::nullopt;
  return "Alphanumeric indexing supports at most " + std::to_string(MAX_ALPHANUMERIC_ROWS) +
         " rows; this layout has " + std::to_string(rows) + " rows.";
}

// --- Layout reading ---------------------------------------------------------

std::int64_t get_rows(const Value& layout) { return read_dimension(layout, "rows"); }
std::int64_t get_cols(const Value& layout) { return read_dimension(layout, "cols"); }

std::int64_t get_total_slots(const Value& layout) { return mul_sat(get_rows(layout), get_cols(layout)); }

std::pair<std::int64_t, std::int64_t> get_position_range(const Value& layout) {
  return {1, get_total_slots(layout)};
}

// Sources are tried in order: usable items of box_numbers, then box_count, then the configured
// range. A box_count that is present but not a positive integer leaves high at 0 and gives an
// empty result; it does not fall through to the configured range.
std::vector<std::int64_t> get_box_numbers(const Value& layout) {
  std::vector<std::int64_t> listed = listed_box_numbers(layout);
  if (!listed.empty()) return listed;
  std::int64_t low = 1;
  std::int64_t high = 0;
  if (const Value* count = box_count_value(layout)) {
    auto n = to_int(*count);
    if (n && *n > 0) high = *n;
  } else {
    std::tie(low, high) = runtime_config().box_range;
  }
  high = clamp_box_range_high(low, high);
  std::vector<std::int64_t> out;
  if (high >= low) out.reserve(static_cast<std::size_t>(high - low + 1));
  for (std::int64_t b = low; b <= high; ++b) {
    out.push_back(b);
    // Incrementing past the largest integer would be undefined, and `b <= high` could never end
    // the loop there.
    if (b == kInt64Max) break;
  }
  return out;
}

// Follows the same precedence as get_box_numbers but skips building the range, so the two must
// change together. A configured range of 3 to 7, if the clamp leaves it alone, counts as 7 - 3 + 1
// = 5.
std::int64_t get_box_count(const Value& layout) {
  std::vector<std::int64_t> listed = listed_box_numbers(layout);
  if (!listed.empty()) return static_cast<std::int64_t>(listed.size());
  if (const Value* count = box_count_value(layout)) {
    auto n = to_int(*count);
    return n && *n > 0 ? clamp_box_range_high(1, *n) : 0;
  }
  auto [low, high] = runtime_config().box_range;
  high = clamp_box_range_high(low, high);
  return high >= low ? add_sat(high - low, 1) : 0;
}

// --- Positions --------------------------------------------------------------

std::string pos_to_display(std::int64_t position, const Value& layout) {
  // Zero and negative positions have no cell, so they are printed as plain numbers even in an
  // alphanumeric layout.
  if (position >= 1 && is_alphanumeric(layout)) {
    std::int64_t cols = get_cols(layout);
    // Subtracting 1 gives zero-based coordinates. With 9 columns, position 12 gives row 11 / 9 = 1
    // and column 11 % 9 = 2, shown as "B3".
    std::int64_t row = (position - 1) / cols;
    std::int64_t col = (position - 1) % cols;
    // Rows past Z have no letter; they stay numbers (such layouts are refused by validation).
    if (row < MAX_ALPHANUMERIC_ROWS) {
      return std::string(1, LETTERS[static_cast<std::size_t>(row)]) + std::to_string(col + 1);
    }
  }
  return std::to_string(position);
}

// Never rejects a value: an absent one gives `default_text`, an integer is shown in the layout's
// indexing, and anything else appears as its own text.
std::string position_display_text(const Value& position, const Value& layout, std::string_view default_text) {
  if (!is_present_value(position)) return std::string(default_text);
  if (auto n = to_int(position)) return pos_to_display(*n, layout);
  return position.text();
}

// Inverse of pos_to_display for typed text. Alphanumeric input is checked against the layout's
// rows and columns, but numeric input is only parsed, so its range must be checked by the caller,
// as parse_positions does.
std::int64_t display_to_pos(std::string_view raw, const Value& layout) {
  std::string_view text = trim_ascii_space(raw);
  const std::string shown(text);
  if (text.empty()) throw PositionError("Position cannot be empty");

  if (is_alphanumeric(layout)) {
    const unsigned char first = static_cast<unsigned char>(text.front());
    // Any non-ASCII first character is read as a letter outside A-Z (as CJK and accented letters are).
    if (first >= 0x80) throw PositionError("Invalid row letter: " + shown);
    if (!is_ascii_letter(text.front())) {
      throw PositionError("Position must use alphanumeric format like A1: " + shown);
    }
    std::string_view digits = text.substr(1);
    // Requiring digits alone keeps signs and inner blanks out, so "A-1" and "A 1" are refused here
    // before the integer parser sees them.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
      throw PositionError("Invalid alphanumeric position: " + shown);
    }
    const std::int64_t cols = get_cols(layout);
    const std::int64_t rows = get_rows(layout);
    // Too many digits for an integer is simply a column far out of range.
    auto number = parse_int_text(digits);
    // Column 0 must not fall back to the previous row's last slot.
    if (!number || *number < 1 || *number - 1 >= cols) throw PositionError("Column out of range: " + shown);
    const std::int64_t col = *number - 1;
    const char letter = static_cast<char>(text.front() & ~0x20);  // ASCII upper case
    // Clearing bit 0x20 has already folded lower case, so "b3" and "B3" both give row 1.
    const std::int64_t row = letter - 'A';
    if (row >= rows) throw PositionError("Row out of range: " + shown);
    // With 9 columns, "B3" gives 1 * 9 + 2 + 1 = 12, the position that pos_to_display turns back
    // into "B3".
    return add_sat(mul_sat(row, cols), col + 1);
  }

  if (is_ascii_letter(text.front())) throw PositionError("Position must be numeric like 1: " + shown);
  auto number = parse_int_text(text);
  if (!number) throw PositionError("Position must be numeric like 1: " + shown);
  return *number;
}

// Returns the positions in ascending order without duplicates, whatever order they were typed in.
// Work goes in three passes: parse into intervals, check every interval against the range, then
// expand. Blank parts are skipped, so empty text or only commas gives an empty vector, not an
// error.
std::vector<std::int64_t> parse_positions(std::string_view text, const Value* layout) {
  const bool alphanumeric = layout && is_alphanumeric(*layout);
  const auto [low, high] = layout ? get_position_range(*layout) : runtime_config().position_range;
  // Stands in for the missing layout because display_to_pos needs a reference.
  static const Value kNoLayout;
  const Value& numeric_layout = layout ? *layout : kNoLayout;

  // Ranges are kept as intervals so a typed "1-999999999" is checked before anything is expanded.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  std::size_t start = 0;
  // The `<=` lets the part after the last comma be handled, even when it is empty; the next start
  // is then size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim_ascii_space(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    const std::string shown(part);
    const std::size_t dash = part.find('-');
    // Errors from a range or from display_to_pos are rethrown with the format hint added. The
    // numeric range check further down lies outside this block, so its message reaches the caller
    // unwrapped.
    try {
      if (dash != std::string_view::npos) {
        if (alphanumeric) throw PositionError("Ranges are not supported in alphanumeric mode");
        auto first = parse_int_text(part.substr(0, dash));
        auto last = parse_int_text(part.substr(dash + 1));
        // A leading "-" ("-3") leaves no start: it is an incomplete range, not a negative position.
        if (!first || !last) throw PositionError("Invalid range: " + shown);
        if (*last < *first) throw PositionError("Range end must be >= start: " + shown);
        spans.emplace_back(*first, *last);
      } else {
        std::int64_t p = display_to_pos(part, numeric_layout);
        spans.emplace_back(p, p);
      }
    } catch (const PositionError& e) {
      fail_format(e.what());
    }
  }

  // The first position outside the range, in typed order, is the one reported.
  for (const auto& [first, last] : spans) {
    std::optional<std::int64_t> outside;
    if (first < low) {
      outside = first;
    } else if (last > high) {
      // Names the first offending number within the span. For a range of 1-81, "80-90" reports 82,
      // while "95-99" reports 95.
      outside = std::max(first, add_sat(high, 1));
    }
    if (outside) {
      throw PositionError("Position " + std::to_string(*outside) + " out of range (" + std::to_string(low) + "-" +
                          std::to_string(high) + ")");
    }
  }

  // Merge the spans; every position is now inside [low, high], so the result is bounded by the range.
  std::sort(spans.begin(), spans.end());
  std::vector<std::int64_t> out;
  // Overlaps are removed by starting each span no earlier than this mark. Spans 1-3 and 2-5 emit
  // 1, 2, 3, move the mark to 4, then emit 4 and 5.
  std::int64_t next = std::numeric_limits<std::int64_t>::min();  // first position not yet emitted
  for (const auto& [first, last] : spans) {
    std::int64_t from = std::max(first, next);
    for (std::int64_t p = from; p <= last; ++p) {
      out.push_back(p);
      if (p == kInt64Max) break;
    }
    // A span lying inside an earlier one must not pull the mark back: after 1-9, the span 2-3
    // emits nothing and the mark stays at 10.
    if (last >= next) next = add_sat(last, 1);
  }
  return out;
}

// --- Boxes ------------------------------------------------------------------

std::string box_to_display(std::int64_t box, const Value& layout) {
  // Labels pair by index with the ascending result of get_box_numbers, not with the order in which
  // box_numbers was written. For numbers 5, 2 and labels "a", "b", box 2 shows "a". A box not in
  // that result, or whose label is null or not a scalar, shows its number.
  const Value& labels = layout.get("box_labels");
  if (labels.is_list() && labels.size() > 0) {
    std::vector<std::int64_t> numbers = get_box_numbers(layout);
    auto it = std::find(numbers.begin(), numbers.end(), box);
    if (it != numbers.end()) {
      const Value& label = labels.at(static_cast<std::size_t>(it - numbers.begin()));
      if (label.is_scalar() && !label.is_null()) return label.text();
    }
  }
  return std::to_string(box);
}

std::string box_to_display(const Value& box, const Value& layout) {
  if (auto n = to_int(box)) return box_to_display(*n, layout);
  return box.text();
}

// Labels take precedence over numbers: if box 1 is labelled "2", typing "2" selects box 1.
// Matching is case-sensitive, and the first of several equal labels wins. A number that matches no
// label is returned without checking that the layout has such a box.
std::int64_t display_to_box(std::string_view raw, const Value& layout) {
  std::string_view text = trim_ascii_space(raw);
  const Value& labels = layout.get("box_labels");
  if (labels.is_list() && labels.size() > 0) {
    std::vector<std::int64_t> numbers = get_box_numbers(layout);
    // The two lists may differ in length; only indexes present in both can be matched.
    const std::size_t usable = std::min(numbers.size(), labels.size());
    std::string storage;
    for (std::size_t i = 0; i < usable; ++i) {
      const Value& label = labels.at(i);
      if (!label.is_scalar() || label.is_null()) continue;
      if (trim_ascii_space(label_text_of(label, storage)) == text) return numbers[i];
    }
  }
  if (auto n = parse_int_text(text)) return *n;
  throw PositionError("Invalid box: " + std::string(text), "invalid_box");
}

// Only strings are looked up among the labels. An integer value is already a box number, so 2 and
// "2" can name different boxes when labels are themselves numeric.
std::int64_t display_to_box(const Value& box, const Value& layout) {
  if (box.is_string()) return display_to_box(box.as_string(), layout);
  if (auto n = to_int(box)) return *n;
  throw PositionError("Invalid box: " + box.text(), "invalid_box");
}

// Tags are keyed by the box number as decimal text, unlike labels, which go by index. A missing or
// non-scalar tag gives an empty string, which callers read as no tag.
std::string box_tag_text(std::int64_t box, const Value& layout) {
  const Value& tags = layout.get("box_tags");
  if (!tags.is_map()) return {};
  const Value& tag = tags.get(std::to_string(box));
  if (tag.is_null() || !tag.is_scalar()) return {};
  std::string text = tag.text();
  // Line breaks become spaces so that a tag cannot split the one-line texts built from it.
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return std::string(trim_ascii_space(text));
}

std::string box_tag_text(const Value& box, const Value& layout) {
  if (auto n = to_int(box)) return box_tag_text(*n, layout);
  return {};
}

// Uses the box number and tag, not box_labels: box 3 tagged "RNA" gives "3 (RNA)", and an untagged
// one gives "3".
std::string box_identity_label(std::int64_t box, const Value& layout) {
  std::string out = std::to_string(box);
  std::string tag = box_tag_text(box, layout);
  if (!tag.empty()) out += " (" + tag + ")";
  return out;
}

// An absent box shows "?", and a non-integer one its own text without a tag.
std::string box_identity_label(const Value& box, const Value& layout) {
  if (!is_present_value(box)) return "?";
  if (auto n = to_int(box)) return box_identity_label(*n, layout);
  return box.text();
}

// --- Standard texts ---------------------------------------------------------

std::string format_box_position_display(const Value& box, const Value& position, const Value& layout,
                                        std::string_view box_label, std::string_view position_label) {
  // With labels "Box" and "Position", box 3 tagged "RNA" and position 12 in a 9-column
  // alphanumeric layout give "Box 3 (RNA) Position B3".
  std::string out(box_label);
  out += ' ';
  out += box_identity_label(box, layout);
  out += ' ';
  out += position_label;
  out += ' ';
  out += position_display_text(position, layout);
  return out;
}

std::string format_box_position_display(std::int64_t box, std::int64_t position, const Value& layout,
                                        std::string_view box_label, std::string_view position_label) {
  // Wrapping the integers as values sends both overloads through the same formatting, so their
  // texts cannot drift apart.
  return format_box_position_display(Value(box), Value(position), layout, box_label, position_label);
}

std::string format_box_position_compact(const Value& box, const Value& position, const Value& layout,
                                        std::string_view separator) {
  std::string out = box_identity_label(box, layout);
  out += separator;
  out += position_display_text(position, layout);
  return out;
}

std::string format_box_position_compact(std::int64_t box, std::int64_t position, const Value& layout,
                                        std::string_view separator) {
  return format_box_position_compact(Value(box), Value(position), layout, separator);
}

std::string format_box_positions_display(const Value& box, const Value& positions, const Value& layout,
                                         std::string_view box_label, std::string_view positions_label) {
  // A list is formatted item by item and a single value as a list of one. Null leaves the vector
  // empty, which ends up as "[?]".
  std::vector<std::string> shown;
  if (positions.is_list()) {
    for (const Value& p : positions.as_list()) shown.push_back(position_display_text(p, layout));
  } else if (!positions.is_null()) {
    shown.push_back(position_display_text(positions, layout));
  }
  return positions_text(box_label, box_identity_label(box, layout), positions_label, shown);
}

std::string format_box_positions_display(const Value& box, const std::vector<std::int64_t>& positions,
                                         const Value& layout, std::string_view box_label,
                                         std::string_view positions_label) {
  // These positions are already integers, so pos_to_display is called directly, without the
  // absent-value handling the other overload needs. An empty vector also ends up as "[?]".
  std::vector<std::string> shown;
  shown.reserve(positions.size());
  for (std::int64_t p : positions) shown.push_back(pos_to_display(p, layout));
  return positions_text(box_label, box_identity_label(box, layout), positions_label, shown);
}

}  // namespace tundrel
