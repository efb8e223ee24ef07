#include "app_gui/ui/ai/chat_view.h"

#include <QDesktopServices>
#include <QTextDocument>

#include "app_gui/ai/chat_html.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

namespace {

// The document itself loads nothing either: a plain QTextDocument reads local
// files and data: addresses on its own when the view gives nothing.
class ChatTextDocument : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;

 protected:
  QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

}  // namespace

ChatView::ChatView(QWidget* parent) : QTextBrowser(parent) {
  setDocument(new ChatTextDocument(this));
  setObjectName(QStringLiteral("aiChatArea"));
  setReadOnly(true);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setUndoRedoEnabled(false);
  setPlaceholderText(ui_t("ai.chatPlaceholder"));
  setAccessibleName(ui_t("ai.chatAccessibleName"));
  document()->setDefaultStyleSheet(QStringLiteral("p { margin-top: 2px; margin-bottom: 2px; }"));
  viewport()->setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::StrongFocus);
  connect(this, &QTextBrowser::anchorClicked, this, &ChatView::on_anchor);
}

QVariant ChatView::loadResource(int, const QUrl&) { return QVariant(); }

bool ChatView::is_openable_link(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

void ChatView::on_anchor(const QUrl& url) {
  const QString href = url.toString(QUrl::FullyEncoded);
  const QString raw = url.toString();
  for (const QString& text : {raw, href}) {
    if (text.startsWith(QLatin1String(CHAT_DETAILS_LINK_PREFIX.data(), CHAT_DETAILS_LINK_PREFIX.size())) ||
        text.startsWith(QLatin1String(CHAT_ACTION_LINK_PREFIX.data(), CHAT_ACTION_LINK_PREFIX.size()))) {
      emit chat_link_activated(text);
      return;
    }
  }
  if (!is_openable_link(url)) return;
  if (opener_)
    opener_(url);
  else
    QDesktopServices::openUrl(url);
}

}  // namespace tundrel
