// Colours without a GUI library: parsing colour texts, WCAG contrast, the
// status colours and palettes of the two themes, and the colours given to the
// values of the colour field.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

enum class ThemeMode { Dark, Light };

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colour texts a style sheet or Qt's colour class reads: "#rgb", "#rrggbb",
// "#aarrggbb", "#rrrgggbbb", "#rrrrggggbbbb" and the common colour names
// (case-insensitive, blanks around allowed). Alpha is dropped.
std::optional<Rgb> parse_color(std::string_view text);
// "#" and six lower-case hexadecimal digits.
std::string color_hex(const Rgb& c);

// WCAG 2 relative luminance (0 to 1) and the contrast ratio of two luminances.
double relative_luminance(const Rgb& c);
double contrast_ratio(double luminance_a, double luminance_b);

// Whichever of `light` and `dark` reads better on `background`; the light one
// on a tie. An invalid background gives "#0f172a"; invalid light or dark colours
// count as "#ffffff" and "#0f172a".
std::string pick_contrasting_text_color(std::string_view background, std::string_view light = "#ffffff",
                                        std::string_view dark = "#0f172a");

// "success", "warning", "error" and "muted" of each theme; anything else is
// grey 128, 128, 128.
Rgb get_theme_color(std::string_view name, bool dark = true);

// The palette roles the themes set.
enum class PaletteRole {
  Window,
  WindowText,
  Base,
  AlternateBase,
  ToolTipBase,
  ToolTipText,
  Text,
  Button,
  ButtonText,
  BrightText,
  Link,
  Highlight,
  HighlightedText,
  PlaceholderText,
};

struct PaletteEntry {
  PaletteRole role;
  bool disabled;  // the colour of the disabled group only
  Rgb color;
};

// The palette of a theme, in the order it is applied.
const std::vector<PaletteEntry>& theme_palette(ThemeMode mode);

// The colour cycle given to the options of the colour field, and the colour of
// an empty value or of a value outside the options.
inline constexpr std::array<const char*, 15> COLOR_CYCLE{
    "#8FA4B3", "#B7A18A", "#8EA892", "#9C8FA8", "#7F8A93", "#B38D8A", "#7FA39C", "#A98F76",
    "#7D99A8", "#A07C7A", "#8DA8A2", "#B2A184", "#9C90A8", "#7E8790", "#8A949B",
};
inline constexpr const char* NEUTRAL_COLOR = "#8A949B";

// Replaces the process-wide palette: the i-th option (from 0) gets cycle entry
// i mod 15. Texts of the option list's items; a non-list gives an empty palette.
void build_color_palette(const std::vector<std::string>& options);
void build_color_palette(const Value& options);
// The colour of a value of the colour field: the neutral colour when empty;
// with options, the option's colour or the neutral one; without options, a
// cycle entry chosen by a hash of the value (the same in every run).
std::string cell_color(std::string_view value);
std::string cell_color(const Value& value);
inline std::string cell_color(const char* value) { return cell_color(std::string_view(value)); }
inline std::string cell_color(const std::string& value) { return cell_color(std::string_view(value)); }

// The tint of an occupied grid cell: the cell colour blended into the theme's
// cell background ("#1e293b" at 0.25 dark, "#ffffff" at 0.18 light), each
// channel truncated. An invalid colour counts as the neutral colour.
Rgb cell_tint(std::string_view color, ThemeMode mode);

}  // namespace tundrel
