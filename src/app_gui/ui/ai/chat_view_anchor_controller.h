// Scroll following of the chat: new output keeps the view at the bottom
// while the reader is there, and never takes the scroll position from a
// reader who scrolled up; messages that arrive meanwhile are counted on a
// floating button that brings the reader down.
#pragma once

#include <QObject>
#include <QPointer>

class QAbstractScrollArea;
class QPushButton;
class QScrollBar;

namespace tundrel {

inline constexpr int CHAT_BOTTOM_THRESHOLD_PX = 24;
inline constexpr int CHAT_NEW_MESSAGES_MARGIN_PX = 10;

class ChatViewAnchorController : public QObject {
  Q_OBJECT
 public:
  // The button floats over the view, 10 px from its viewport's bottom-right corner.
  explicit ChatViewAnchorController(QAbstractScrollArea* view, QObject* parent = nullptr);

  struct Anchor {
    int value = 0;
    int maximum = 0;
    bool near_bottom = true;
  };
  Anchor capture() const;
  // After a write: follow when the reader was near the bottom (or `force_follow`),
  // else put the old position back and count a new message.
  void restore(const Anchor& anchor, bool new_message, bool force_follow = false);

  // Records the anchor now and restores it when it goes out of scope; while it
  // lives, scroll changes are the program's, not the reader's.
  class WriteScope {
   public:
    WriteScope(ChatViewAnchorController& owner, bool new_message, bool force_follow);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

   private:
    ChatViewAnchorController& owner_;
    Anchor anchor_;
    bool new_message_;
    bool force_follow_;
    bool outer_;
  };
  WriteScope write(bool new_message, bool force_follow = false) { return WriteScope(*this, new_message, force_follow); }

  bool auto_follow() const { return auto_follow_; }
  int unseen_count() const { return unseen_; }
  bool writing() const { return write_depth_ > 0; }
  QPushButton* new_messages_button() const { return button_; }

  // Following on, nothing unseen, at the bottom (the button's action).
  void jump_to_latest();
  // A new chat: following on, nothing unseen.
  void reset();
  void scroll_to_bottom();
  // "N new messages · Jump to latest".
  QString button_text() const;

 signals:
  void follow_changed(bool following);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool near_bottom() const;
  void on_user_scroll();
  void on_range_changed();
  void set_follow(bool follow);
  void update_button();
  void place_button();

  QPointer<QAbstractScrollArea> view_;
  QScrollBar* bar_ = nullptr;
  QPushButton* button_ = nullptr;
  bool auto_follow_ = true;
  int unseen_ = 0;
  int write_depth_ = 0;
  int programmatic_ = 0;
};

}  // namespace tundrel
