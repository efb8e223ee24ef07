// Applying a theme to the application: Fusion style, the font chain, the
// palette and the style sheet built from the theme's tokens, with glyphs that
// a style sheet cannot recolour written as tinted SVG copies.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <string_view>

#include "app_gui/theme_tokens.h"
#include "lib/base/value.h"

class QApplication;

namespace tundrel {

// Dark when the application palette's window colour has a lightness below
// 128, light otherwise; dark when there is no application. Off the GUI thread
// the theme applied last (the palette belongs to the GUI thread).
ThemeMode palette_theme_mode();

inline QColor to_qcolor(const Rgb& c) { return QColor(c.r, c.g, c.b); }

void apply_theme(ThemeMode mode);
void apply_dark_theme();
void apply_light_theme();
// The theme a setting asks for: "light", "auto" (the platform's own palette:
// light when its window colour is light) or anything else for dark.
ThemeMode theme_mode_for_setting(std::string_view setting, const QPalette& platform_palette);
// Start-up: the icon colour from the theme's "icon-default" (fallback black on
// light, white on dark), then the theme itself, as the configuration's `theme`
// says. "auto" reads the platform's palette, remembered the first time this runs,
// before the application's own palette replaces it.
void apply_configured_theme(const Value& gui_config);

QPalette build_theme_palette(ThemeMode mode);

// The application font: the platform's first installed family, point size
// FONT_POINT_SIZE, with a family chain that reaches a Chinese font.
QFont build_application_font();
QStringList application_font_families();
QFont build_mono_font(int point_size = FONT_SIZE_MONO);

// Where tinted glyph copies are kept: "tundrel-qss-icons" in the per-user cache
// directory, owner-only. Empty when there is none.
QString glyph_cache_dir();
// The style-sheet value of an icon tinted in a colour ("url(\"/path.svg\")"), or
// "none" when the icon is missing or the copy cannot be written.
QString glyph_token_value(const QString& icon_name, const QString& color);
// icon-chevron-down, icon-chevron-up and icon-check-on-primary of a theme.
ThemeDeclarations glyph_token_declarations(ThemeMode mode);

}  // namespace tundrel
