// Box layouts and positions: reading the `box_layout` mapping with its
// fallbacks, converting positions and boxes between stored and shown forms,
// the standard texts naming a box and a position, and parsing typed lists of
// positions. Every caller that shows, accepts or checks a position goes
// through here so that they all agree.
//
// A layout is a Value map; a missing layout or a non-map counts as empty.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/value.h"

namespace tundrel {

// Boxes a layout can give by count or configured range. A hand-edited
// `box_count: 1000000000000` would otherwise ask for a list that does not fit in
// memory; boxes past the limit are out of range.
inline constexpr std::int64_t MAX_BOX_COUNT = 100000;
// The last box a count or range from `low` to `high` gives, within MAX_BOX_COUNT.
inline std::int64_t clamp_box_range_high(std::int64_t low, std::int64_t high) {
  return high - low >= MAX_BOX_COUNT ? low + MAX_BOX_COUNT - 1 : high;
}

inline constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::array<std::string_view, 2> BOX_LAYOUT_INDEXING_VALUES = {"numeric", "alphanumeric"};
inline constexpr std::string_view DEFAULT_BOX_LAYOUT_INDEXING = "numeric";
inline constexpr std::int64_t DEFAULT_GRID_DIMENSION = 9;
// Row letters run out after Z.
inline constexpr std::int64_t MAX_ALPHANUMERIC_ROWS = static_cast<std::int64_t>(LETTERS.size());

// A position or box text that cannot be read. what() is the user-facing message.
// Code "invalid_position", or "invalid_box" for box texts.
class PositionError : public TundrelError {
 public:
  explicit PositionError(const std::string& message, std::string code = "invalid_position",
                         Value details = Value())
      : TundrelError(std::move(code), message, std::move(details)) {}
};

// --- Indexing -------------------------------------------------------------

// Trimmed and lower-cased; anything but a valid value gives default_value.
std::string normalize_box_layout_indexing(const Value& value,
                                          std::string_view default_value = DEFAULT_BOX_LAYOUT_INDEXING);
// True when the trimmed, lower-cased value is "numeric" or "alphanumeric".
bool is_valid_box_layout_indexing(const Value& value);
// The layout's indexing, normalized ("numeric" when absent or invalid).
std::string get_box_layout_indexing(const Value& layout);

// A clear message when the layout cannot be shown in row letters (alphanumeric
// with more than 26 rows); nullopt otherwise. Validation refuses such layouts.
std::optional<std::string> alphanumeric_layout_issue(const Value& layout);

// --- Layout reading ---------------------------------------------------------

// `rows` / `cols` as integers; absent, unconvertible or below 1 gives 9.
std::int64_t get_rows(const Value& layout);
std::int64_t get_cols(const Value& layout);
// rows x cols (saturating at the int64 maximum for absurd layouts).
std::int64_t get_total_slots(const Value& layout);
// {1, rows x cols}.
std::pair<std::int64_t, std::int64_t> get_position_range(const Value& layout);

// The box numbers in use, ascending: from `box_numbers`, else `box_count`,
// else the configured box range.
std::vector<std::int64_t> get_box_numbers(const Value& layout);
// The number of box numbers, computed without building the list (so a huge
// `box_count` can be checked before anything is allocated).
std::int64_t get_box_count(const Value& layout);

// --- Positions --------------------------------------------------------------

// Stored position to its shown text ("A1" or "1").
std::string pos_to_display(std::int64_t position, const Value& layout);
// Like pos_to_display for any value: null or "" gives default_text, a value
// that does not convert to an integer gives its own text.
std::string position_display_text(const Value& position, const Value& layout,
                                  std::string_view default_text = "?");
// Shown text to stored position. Throws PositionError. In numeric indexing the
// range is not tested (callers test it against get_position_range).
std::int64_t display_to_pos(std::string_view text, const Value& layout);

// A typed list ("1,3-5" or "A1, b2") to the sorted distinct stored positions,
// each within the layout's position range (or the configured position range
// when layout is null, which also means numeric parsing). Throws PositionError.
std::vector<std::int64_t> parse_positions(std::string_view text, const Value* layout);
inline std::vector<std::int64_t> parse_positions(std::string_view text, const Value& layout) {
  return parse_positions(text, &layout);
}

// --- Boxes ------------------------------------------------------------------

// The box's label from `box_labels` when it has one, else the number as text.
std::string box_to_display(std::int64_t box, const Value& layout);
// A box given as any value: integers by label, other values as their text.
std::string box_to_display(const Value& box, const Value& layout);
// A shown box (label or number) to its number. Throws PositionError ("invalid_box").
std::int64_t display_to_box(std::string_view text, const Value& layout);
// Strings as above; other values converted to an integer.
std::int64_t display_to_box(const Value& box, const Value& layout);
inline std::int64_t display_to_box(const char* text, const Value& layout) {
  return display_to_box(std::string_view(text), layout);
}
inline std::int64_t display_to_box(const std::string& text, const Value& layout) {
  return display_to_box(std::string_view(text), layout);
}

// The box's one-line tag from `box_tags` ("" when none).
std::string box_tag_text(std::int64_t box, const Value& layout);
std::string box_tag_text(const Value& box, const Value& layout);
// "2" or "2 (Media)". A box that is not a number is its text, without tag;
// null or "" gives "?".
std::string box_identity_label(std::int64_t box, const Value& layout);
std::string box_identity_label(const Value& box, const Value& layout);

// --- Standard texts ---------------------------------------------------------

// "Box 2 (Media) Position B3"; "?" for a missing box or position.
std::string format_box_position_display(const Value& box, const Value& position, const Value& layout,
                                        std::string_view box_label = "Box",
                                        std::string_view position_label = "Position");
std::string format_box_position_display(std::int64_t box, std::int64_t position, const Value& layout,
                                        std::string_view box_label = "Box",
                                        std::string_view position_label = "Position");

// "1:A1" or "2 (Media):15".
std::string format_box_position_compact(const Value& box, const Value& position, const Value& layout,
                                        std::string_view separator = ":");
std::string format_box_position_compact(std::int64_t box, std::int64_t position, const Value& layout,
                                        std::string_view separator = ":");

// "Box 1 Positions [A1, A2]"; "[?]" for no positions. positions may be a list
// or a single value (null counts as none).
std::string format_box_positions_display(const Value& box, const Value& positions, const Value& layout,
                                         std::string_view box_label = "Box",
                                         std::string_view positions_label = "Positions");
std::string format_box_positions_display(const Value& box, const std::vector<std::int64_t>& positions,
                                         const Value& layout, std::string_view box_label = "Box",
                                         std::string_view positions_label = "Positions");

}  // namespace tundrel
