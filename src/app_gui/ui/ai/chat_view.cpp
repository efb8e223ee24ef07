/*
 * Shows the chat as read-only rich text and sends each activated link one of two ways. Links with
 * one of the chat's two own prefixes leave through chat_link_activated; other addresses reach the
 * opener or the desktop only if is_openable_link accepts them. Mouse and key handlers try the
 * chat's own links first, and what they do not take goes on to QTextBrowser, whose anchorClicked
 * ends in on_anchor.
 */
#include "app_gui/ui/ai/chat_view.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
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
  // Must come before the style sheet below, which is set on whichever document the view holds at
  // that moment.
  setDocument(new ChatTextDocument(this));
  setObjectName(QStringLiteral("aiChatArea"));
  setReadOnly(true);
  // With this off, QTextBrowser does not navigate by itself but still emits anchorClicked, so
  // on_anchor decides.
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

bool ChatView::pass_chat_link(const QString& href) {
  if (!href.startsWith(QLatin1String(CHAT_DETAILS_LINK_PREFIX.data(), CHAT_DETAILS_LINK_PREFIX.size())) &&
      !href.startsWith(QLatin1String(CHAT_ACTION_LINK_PREFIX.data(), CHAT_ACTION_LINK_PREFIX.size())))
    return false;
  emit chat_link_activated(href);
  return true;
}

// The chat's action links ("ai_action:copy:turn_1") are no valid URLs, so
// they are read from the document as written, before the browser makes a
// URL of them.
void ChatView::mousePressEvent(QMouseEvent* event) {
  pressed_anchor_ = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
  QTextBrowser::mousePressEvent(event);
}

void ChatView::mouseReleaseEvent(QMouseEvent* event) {
  // Cleared before any return, so an old press can't pair with a later release.
  const QString pressed = pressed_anchor_;
  pressed_anchor_.clear();
  // A drag that selects text inside a link is not a click. Returning without the base handler
  // keeps the same click from also arriving through anchorClicked.
  if (event->button() == Qt::LeftButton && !pressed.isEmpty() && anchorAt(event->position().toPoint()) == pressed &&
      !textCursor().hasSelection() && pass_chat_link(pressed)) {
    event->accept();
    return;
  }
  QTextBrowser::mouseReleaseEvent(event);
}

void ChatView::keyPressEvent(QKeyEvent* event) {
  // Tab puts the cursor on a link; Return or Enter there activates it.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    const QString href = textCursor().charFormat().anchorHref();
    // Raised only around the emit, so a directly connected slot sees it, but a queued one would
    // run too late.
    keyboard_activation_ = true;
    const bool passed = !href.isEmpty() && pass_chat_link(href);
    keyboard_activation_ = false;
    if (passed) {
      event->accept();
      return;
    }
  }
  QTextBrowser::keyPressEvent(event);
}

bool ChatView::focus_link(const QString& href, int start, int end) {
  int from = -1;
  int to = -1;
  for (QTextBlock b = document()->findBlock(start); b.isValid() && b.position() < end; b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      // Mixed formatting splits one link into several fragments. Pieces at 40 (length 5) and 45
      // (length 3) give from = 40 and to = 48.
      const bool link = f.isValid() && f.charFormat().isAnchor() && f.charFormat().anchorHref() == href;
      if (link && from < 0) from = f.position();
      if (link) to = f.position() + f.length();
      if (!link && from >= 0) break;
    }
    if (from >= 0) break;
  }
  if (from < 0) return false;
  // The cursor ends just after the link's last character. charFormat() describes the character
  // before the cursor, so Return in keyPressEvent then finds this href.
  QTextCursor c(document());
  c.setPosition(from);
  c.setPosition(to, QTextCursor::KeepAnchor);
  setTextCursor(c);
  return true;
}

void ChatView::on_anchor(const QUrl& url) {
  if (pass_chat_link(url.toString())) return;
  if (!is_openable_link(url)) return;
  if (opener_)
    opener_(url);
  else
    QDesktopServices::openUrl(url);
}

}  // namespace tundrel
