// The choices of an option field as the forms offer them: the options cleaned
// once, how far a typed text is from being one of them, the rows a popup
// shows while typing, the hint rows under the cell-line options and the
// popup's height. No widgets here; the choice constraint puts it on a line edit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

// Trimmed, empty ones dropped, repeats (ignoring case) dropped keeping the
// first written form. Anything that is not a list gives none.
std::vector<std::string> normalize_choice_options(const Value& options);

enum class ChoiceTextState { acceptable, intermediate, invalid };

// Empty: acceptable when empty is allowed, else intermediate; one of the
// options ignoring case: acceptable; the start of one ignoring case:
// intermediate; anything else: invalid.
ChoiceTextState choice_text_state(std::string_view text, const std::vector<std::string>& options, bool allow_empty);

// The options that start with the trimmed text ignoring case (all of them for
// an empty text), in their order.
std::vector<std::string> filter_choice_options(std::string_view text, const std::vector<std::string>& options);

// The option equal to `value`, exactly first, then ignoring case.
std::optional<std::string> match_choice_option(std::string_view value, const std::vector<std::string>& options);

// The hint rows shown (never chosen) under a field's options: two for
// "cell_line", none for any other field; empty or repeated texts dropped.
std::vector<std::string> choice_hint_rows(std::string_view field_key);

// Height of a popup that shows `rows` rows at once: rows x the row height (or
// max(18, font height + 6) when the view gives none) plus both frame edges.
int choice_popup_height(int rows, int row_height, int font_height, int frame_width);

// A popup that scrolls shows this many rows and is at most this high.
inline constexpr int CHOICE_SCROLLING_ROWS = 10;
inline constexpr int CHOICE_SCROLLING_MAX_HEIGHT = 240;

}  // namespace tundrel
