/*
 * Saves a page to a temporary file and hands its file URL to a replaceable opener or, when none is
 * set, to the desktop.
 */
#include "app_gui/ui/html_browser.h"

#include <QDesktopServices>
#include <QDir>
#include <QTemporaryFile>

#include <iostream>

namespace tundrel {

namespace {

std::function<bool(const QUrl&)>& url_opener() {
  static std::function<bool(const QUrl&)> opener;
  return opener;
}

}  // namespace

void set_url_opener_for_testing(std::function<bool(const QUrl&)> opener) { url_opener() = std::move(opener); }

QString open_html_in_browser(const QString& html, const QString& suffix) {
  // A unique name, created exclusively and readable by this user only.
  QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("tundrel-XXXXXX") + suffix));
  // The file must outlive this function, since the browser reads it later.
  file.setAutoRemove(false);
  if (!file.open()) {
    std::cerr << "warning: cannot write a temporary HTML file: " << file.errorString().toStdString() << "\n";
    return QString();
  }
  const QByteArray bytes = html.toUtf8();
  // Flushing brings out errors that buffering would otherwise hide until the close.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    std::cerr << "warning: cannot write a temporary HTML file: " << file.errorString().toStdString() << "\n";
    file.close();
    // With automatic removal off, a partly written file has to be deleted by hand.
    file.remove();
    return QString();
  }
  const QString path = file.fileName();
  file.close();
  const QUrl url = QUrl::fromLocalFile(path);
  if (url_opener())
    url_opener()(url);
  else
    QDesktopServices::openUrl(url);
  return path;
}

}  // namespace tundrel
