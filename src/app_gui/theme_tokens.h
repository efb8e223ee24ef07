// Theme tokens: the named colours of dark.qss and light.qss, references between
// them ("var(--name)"), the application style sheet built from them and
// common.qss, and the style sheets of grid cells.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_gui/theme_colors.h"
#include "app_gui/theme_constants.h"

namespace tundrel {

using ThemeDeclarations = std::vector<std::pair<std::string, std::string>>;
using ThemeTokens = std::map<std::string, std::string, std::less<>>;

// Rounds of reference replacement: token lookups, and whole style sheets.
inline constexpr int TOKEN_RESOLVE_ROUNDS = 6;
inline constexpr int STYLESHEET_RESOLVE_ROUNDS = 4;

// The current theme, as the widget layer reports it; without a report (no
// widget layer linked in) the dark theme.
using ThemeModeProbe = ThemeMode (*)();
// How the widget layer reports it: one registration, made by a static object of
// that layer while the program's static objects are built, so before main()
// and before any thread. The probe is never replaced after, which is why any
// thread may read it without a lock; a second registration is a fault
// (std::logic_error).
struct ThemeModeProbeRegistration {
  explicit ThemeModeProbeRegistration(ThemeModeProbe probe);
};
ThemeMode current_theme_mode();
ThemeMode theme_mode_or_current(std::optional<ThemeMode> mode);
// "light" selects the light theme; any other setting the dark one.
ThemeMode theme_mode_from_setting(std::string_view setting);

// The declarations ("--name: value;") inside every ":root { ... }" block of a
// style sheet, in order, names without the "--", names and values trimmed,
// empty ones skipped. Comments are ignored; ";" inside quotes or parentheses
// belongs to the value.
ThemeDeclarations parse_theme_declarations(std::string_view text);
// The text without its root blocks (and the white space after each).
std::string remove_root_blocks(std::string_view text);

// Replaces every "var(--name)" whose name is in `values`; unknown ones stay.
// Gives true when anything was replaced.
bool replace_token_references(std::string& text, const ThemeTokens& values);

// The declarations as a mapping, with references inside values replaced by the
// declared values for at most `rounds` rounds (each round one level deeper),
// or until a round changes nothing. A later declaration of a name wins.
ThemeTokens resolve_token_map(const ThemeDeclarations& declarations, int rounds = TOKEN_RESOLVE_ROUNDS);

// A style sheet with its root blocks taken out and their tokens put in, the
// whole replacement repeated at most STYLESHEET_RESOLVE_ROUNDS times.
std::string resolve_stylesheet_tokens(std::string_view stylesheet);

// "{FONT_SIZE_MD}" and every other FONT_ constant in braces replaced by its
// value; other braces are left alone.
std::string fill_typography_placeholders(std::string_view text);

// The text of a theme file ("dark.qss", "light.qss", "common.qss"), read once.
const std::string& theme_file_text(std::string_view file_name);

// The tokens of a theme (the current one when none is given).
const ThemeTokens& get_theme_tokens(std::optional<ThemeMode> mode = std::nullopt);
// The value of a token (a leading "--" is dropped), or the fallback.
std::string resolve_theme_token(std::string_view name, std::optional<ThemeMode> mode = std::nullopt,
                                std::string_view fallback = "");

// The application style sheet of a theme: a root block of the theme's
// declarations followed by `extra` (the glyph tokens), then common.qss with its
// typography placeholders filled, all resolved.
std::string build_theme_stylesheet(ThemeMode mode, const ThemeDeclarations& extra = {});
// A fragment built at run time resolved against a theme's tokens.
std::string resolve_inline_fragment(std::string_view fragment, std::optional<ThemeMode> mode = std::nullopt);

// Style sheets of grid cells for a theme (the current one when none is given);
// cached, so repainting the grid builds none. A cell's font size is never part
// of them: cells change fonts through the pixel size.
std::string cell_occupied_style(std::string_view color = "#22c55e", bool selected = false,
                                std::optional<ThemeMode> mode = std::nullopt);
std::string cell_empty_style(bool selected = false, std::optional<ThemeMode> mode = std::nullopt);
void clear_cell_style_caches();
inline constexpr std::size_t CELL_OCCUPIED_STYLE_CACHE_LIMIT = 128;
inline constexpr std::size_t CELL_EMPTY_STYLE_CACHE_LIMIT = 32;

// Monospace families in order of preference, and the same list for HTML and
// style sheets ("'Cascadia Mono', ..., monospace").
extern const std::vector<std::string> MONO_FONT_FAMILIES;
extern const std::string MONO_FONT_CSS_FAMILY;

}  // namespace tundrel
