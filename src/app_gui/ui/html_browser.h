// Opening a generated HTML page (an operation sheet, an export preview) in the
// desktop's browser.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace tundrel {

// Writes the text as UTF-8 to a new temporary file with the suffix (owner-only,
// kept after closing), opens its file URL with the desktop's default handler
// and gives the path; empty when the file could not be written.
QString open_html_in_browser(const QString& html, const QString& suffix = QStringLiteral(".html"));

// Replaces the desktop handler (tests); an empty function restores it.
void set_url_opener_for_testing(std::function<bool(const QUrl&)> opener);

}  // namespace tundrel
