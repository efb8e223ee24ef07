// Sizes shared by every pane: type scale, spacing steps and pane widths (pixels
// unless stated). The FONT_ values are also placeholders of the common style
// sheet ("{FONT_SIZE_MD}").
#pragma once

namespace tundrel {

inline constexpr int FONT_SIZE_CELL = 13;
inline constexpr int FONT_SIZE_MONO = 12;
inline constexpr int FONT_SIZE_XS = 12;
inline constexpr int FONT_SIZE_SM = 13;
inline constexpr int FONT_SIZE_MD = 13;
inline constexpr int FONT_SIZE_LG = 16;
inline constexpr int FONT_SIZE_XL = 20;
inline constexpr int FONT_SIZE_XXL = 24;
inline constexpr int FONT_POINT_SIZE = 10;  // points: the application font
inline constexpr int FONT_WEIGHT_NORMAL = 400;
inline constexpr int FONT_WEIGHT_MEDIUM = 500;
inline constexpr int FONT_WEIGHT_SEMIBOLD = 600;
inline constexpr int FONT_WEIGHT_BOLD = 700;

inline constexpr int SPACE_1 = 4;
inline constexpr int SPACE_2 = 8;

inline constexpr int LAYOUT_OVERVIEW_MIN_WIDTH = 400;
inline constexpr int LAYOUT_OPS_MIN_WIDTH = 280;
inline constexpr int LAYOUT_OPS_MAX_WIDTH = 450;
inline constexpr int LAYOUT_OPS_DEFAULT_WIDTH = 350;
inline constexpr int LAYOUT_AI_MIN_WIDTH = 280;
inline constexpr int LAYOUT_AI_MAX_WIDTH = 450;
inline constexpr int LAYOUT_AI_DEFAULT_WIDTH = 320;
inline constexpr int LAYOUT_SPLITTER_HANDLE_WIDTH = 6;

// Highest box count the box dialogs offer.
inline constexpr int MAX_BOX_COUNT_UI = 200;

}  // namespace tundrel
