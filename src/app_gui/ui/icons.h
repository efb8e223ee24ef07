// Icons drawn from the SVG files of the resources in one colour: the global
// icon colour (set at start-up from the theme's "icon-default") or the
// caller's. They are rendered at the size and pixel ratio asked for, so they
// stay sharp at every UI scale.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QString>

#include <optional>

#include "app_gui/ui/icon_names.h"

namespace tundrel {

inline constexpr int DEFAULT_ICON_SIZE = 24;

void set_icon_color(const QString& color = QStringLiteral("#ffffff"));
QString icon_color();

// ":/app_gui/assets/icons/<name>.svg".
QString icon_resource_path(const QString& name);
// The icon's SVG text; nullopt when there is no such icon.
std::optional<QByteArray> icon_svg(const QString& name);
// The SVG with its `stroke="currentColor"` drawn in the colour (an invalid
// colour keeps the text as it is).
QByteArray tint_svg(const QByteArray& svg, const QString& color);

// The icon in the colour (the global one when empty) at `size` pixels; an empty
// icon when there is no such icon. Cached until a theme is applied.
QIcon get_icon(const QString& name, int size = DEFAULT_ICON_SIZE, const QString& color = QString());
inline QIcon get_icon(const char* name, int size = DEFAULT_ICON_SIZE, const QString& color = QString()) {
  return get_icon(QString::fromLatin1(name), size, color);
}
void clear_icon_cache();

}  // namespace tundrel
