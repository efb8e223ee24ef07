// The look of one grid cell (background, text, border, radius, weight and what
// changes under the mouse), resolved from the theme tokens by the same rules
// as the cells' style sheets, so a cell can paint itself without one.
#pragma once

#include <QColor>
#include <QString>
#include <string>

#include "app_gui/theme_colors.h"

namespace tundrel::overview {

struct CellLook {
  QColor background, text, border;
  qreal border_width = 1;
  bool dashed = false;
  int radius = 3;
  int font_weight = 400;
  // Under the mouse; an invalid colour (or a width of 0) leaves that part as
  // it is. A hover border is always solid.
  QColor hover_border;
  qreal hover_border_width = 0;
  QColor hover_background, hover_text;
};

// Cached per (colour, selected, mode) and (selected, mode). The references stay
// valid for the life of the process, across clear_cell_look_caches() too:
// cells keep pointers to them.
const CellLook& occupied_cell_look(const std::string& color, bool selected, ThemeMode mode);
const CellLook& empty_cell_look(bool selected, ThemeMode mode);
// On a theme change: later lookups resolve the tokens afresh.
void clear_cell_look_caches();

// A colour text as the themes write them: "#rgb", "#rrggbb", colour names,
// "transparent", "rgb(r, g, b)" and "rgba(r, g, b, a)" with a as 0-255, a
// fraction ("0.16") or a percentage. Invalid for anything else.
QColor parse_theme_color(const QString& text);
// A token's colour, or the fallback's when the token is missing or no colour.
QColor theme_token_color(const char* token, ThemeMode mode, const char* fallback);

}  // namespace tundrel::overview

// The cell widget sits in tundrel and speaks of looks without the prefix.
namespace tundrel {
using overview::CellLook;
using overview::clear_cell_look_caches;
using overview::empty_cell_look;
using overview::occupied_cell_look;
}  // namespace tundrel
