// The chat area of the AI panel: a read-only rich-text view that loads no
// resources at all (a model's Markdown may name images anywhere) and hands
// every activated link to its owner; only http and https addresses ever
// leave the program, and only on the user's click or key press.
#pragma once

#include <QTextBrowser>
#include <QUrl>

#include <functional>

namespace tundrel {

class ChatView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit ChatView(QWidget* parent = nullptr);

  // Nothing is loaded: images and style sheets named by the document stay away.
  QVariant loadResource(int type, const QUrl& name) override;

  // How an http(s) link is opened (the desktop's handler by default).
  using ExternalOpener = std::function<void(const QUrl&)>;
  void set_external_opener(ExternalOpener opener) { opener_ = std::move(opener); }

  // True for the addresses the view opens: http and https with a host.
  static bool is_openable_link(const QUrl& url);

  // While a link activated from the keyboard is passed on.
  bool activating_by_keyboard() const { return keyboard_activation_; }
  // Puts the keyboard focus on the first link with this address inside
  // [start, end), as Tab would; false when there is none.
  bool focus_link(const QString& href, int start, int end);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 signals:
  // A link of the chat itself ("toggle_details_...", "ai_action:..."), as written.
  void chat_link_activated(const QString& href);

 private:
  void on_anchor(const QUrl& url);
  // True when the text is one of the chat's own links (then it was passed on).
  bool pass_chat_link(const QString& href);

  ExternalOpener opener_;
  QString pressed_anchor_;
  bool keyboard_activation_ = false;
};

}  // namespace tundrel
