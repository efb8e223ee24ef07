/*
 * Wraps escaped text in one preformatted paragraph, so that runs of spaces survive too.
 */
#include "app_gui/ui/plain_text.h"

namespace tundrel {

QString plain_tooltip(const QString& text) {
  if (text.isEmpty()) return text;
  // Escaping comes first, or the inserted break tags would be escaped as well.
  QString html = text.toHtmlEscaped();
  html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  return QStringLiteral("<p style='white-space:pre'>") + html + QStringLiteral("</p>");
}

}  // namespace tundrel
