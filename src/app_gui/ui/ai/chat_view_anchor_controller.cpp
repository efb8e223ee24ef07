/*
 * Keeps a scroll area at its bottom while following is on, and otherwise puts the reader's
 * position back after a write. A WriteScope captures the position before the write, and the
 * outermost one hands it to restore() at its end. Two counters keep the program's scrolling from
 * being taken for the reader's: programmatic_ covers setValue calls made here, write_depth_ the
 * writes in progress.
 */
#include "app_gui/ui/ai/chat_view_anchor_controller.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPushButton>
#include <QScrollBar>

#include "app_gui/ui/icons.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

ChatViewAnchorController::ChatViewAnchorController(QAbstractScrollArea* view, QObject* parent)
    : QObject(parent), view_(view), bar_(view->verticalScrollBar()) {
  button_ = new QPushButton(view);
  button_->setObjectName(QStringLiteral("aiNewMessagesButton"));
  button_->setProperty("variant", QStringLiteral("ghost"));
  button_->setIcon(get_icon(Icons::CHEVRON_DOWN, 14));
  button_->setCursor(Qt::PointingHandCursor);
  button_->setFocusPolicy(Qt::StrongFocus);
  button_->hide();
  connect(button_, &QPushButton::clicked, this, &ChatViewAnchorController::jump_to_latest);
  connect(bar_, &QScrollBar::valueChanged, this, &ChatViewAnchorController::on_user_scroll);
  connect(bar_, &QScrollBar::rangeChanged, this, &ChatViewAnchorController::on_range_changed);
  view->installEventFilter(this);
  view->viewport()->installEventFilter(this);
  update_button();
}

bool ChatViewAnchorController::near_bottom() const {
  // With a maximum of 500, a value of 476 still counts as the bottom and 475 does not. Content
  // that fits the view has maximum 0 and always counts.
  return bar_->maximum() - bar_->value() <= CHAT_BOTTOM_THRESHOLD_PX;
}

ChatViewAnchorController::Anchor ChatViewAnchorController::capture() const {
  return Anchor{bar_->value(), bar_->maximum(), near_bottom()};
}

void ChatViewAnchorController::scroll_to_bottom() {
  // setValue emits valueChanged before it returns; the raised counter makes on_user_scroll ignore
  // it.
  ++programmatic_;
  bar_->setValue(bar_->maximum());
  --programmatic_;
}

void ChatViewAnchorController::restore(const Anchor& anchor, bool new_message, bool force_follow) {
  if (anchor.near_bottom || force_follow) {
    unseen_ = 0;
    set_follow(true);
    scroll_to_bottom();
  } else {
    ++programmatic_;
    // The scroll bar clamps the value. If a cut shrinks the maximum from 500 to 200, an old value
    // of 300 lands at 200, which is the bottom, so following comes back on.
    bar_->setValue(anchor.value);
    --programmatic_;
    set_follow(near_bottom());
    if (auto_follow_)
      unseen_ = 0;
    else if (new_message)
      ++unseen_;
  }
  update_button();
}

// The depth is read before it is raised, so only the first of nested scopes is outer. An inner
// scope's new_message and force_follow have no effect.
ChatViewAnchorController::WriteScope::WriteScope(ChatViewAnchorController& owner, bool new_message, bool force_follow)
    : owner_(owner), anchor_(owner.capture()), new_message_(new_message), force_follow_(force_follow),
      outer_(owner.write_depth_ == 0) {
  // A reader who left the bottom keeps following off even when the
  // position still reads as near the bottom (a short document).
  if (!owner.auto_follow_) anchor_.near_bottom = false;
  ++owner.write_depth_;
}

ChatViewAnchorController::WriteScope::~WriteScope() {
  --owner_.write_depth_;
  if (outer_) owner_.restore(anchor_, new_message_, force_follow_);
}

void ChatViewAnchorController::jump_to_latest() {
  unseen_ = 0;
  set_follow(true);
  scroll_to_bottom();
  update_button();
}

void ChatViewAnchorController::reset() { jump_to_latest(); }

void ChatViewAnchorController::on_user_scroll() {
  if (programmatic_ > 0 || write_depth_ > 0) return;
  set_follow(near_bottom());
  if (auto_follow_) unseen_ = 0;
  update_button();
}

// During a write nothing is done here, because the outermost scope sets the position when it ends.
void ChatViewAnchorController::on_range_changed() {
  // The document lays itself out after a write; a follower stays at the bottom.
  if (auto_follow_ && write_depth_ == 0) scroll_to_bottom();
}

void ChatViewAnchorController::set_follow(bool follow) {
  // Signals real changes only, and stores the new value first so that slots reading auto_follow()
  // agree with the signal.
  if (follow == auto_follow_) return;
  auto_follow_ = follow;
  emit follow_changed(follow);
}

QString ChatViewAnchorController::button_text() const {
  return ui_t("ai.newMessages", vmap({{"count", unseen_}})) + QStringLiteral(" · ") + ui_t("ai.jumpToLatest");
}

void ChatViewAnchorController::update_button() {
  const bool show = unseen_ > 0 && !auto_follow_;
  if (show) {
    const QString text = button_text();
    button_->setText(text);
    button_->setAccessibleName(text);
    button_->setToolTip(text);
    button_->adjustSize();
    place_button();
    button_->raise();
  }
  button_->setVisible(show);
}

void ChatViewAnchorController::place_button() {
  if (!view_) return;
  const QRect vp = view_->viewport()->geometry();
  const QSize size = button_->sizeHint();
  button_->resize(size);
  // QRect::right() is the last pixel inside, hence the + 1. For a viewport 400 wide at x = 0 and a
  // button 120 wide, 399 - 10 - 120 + 1 = 270, which leaves 10 px free.
  button_->move(vp.right() - CHAT_NEW_MESSAGES_MARGIN_PX - size.width() + 1,
                vp.bottom() - CHAT_NEW_MESSAGES_MARGIN_PX - size.height() + 1);
}

bool ChatViewAnchorController::eventFilter(QObject* watched, QEvent* event) {
  // A hidden button is skipped because update_button places it before showing it. The event itself
  // is passed on.
  if (event->type() == QEvent::Resize && button_->isVisible()) place_button();
  return QObject::eventFilter(watched, event);
}

}  // namespace tundrel
