/*
 * Shows one value in a line or a text box, with a lock button and a confirm button beside it. The
 * buttons only emit signals: the host answers them by calling set_editing() and by storing the
 * text, so the field never unlocks itself or writes anything. Choices given through set_choices()
 * are remembered while the field is locked and bind the line edit only while it is open. Just one
 * of line_ and text_ is created, and the methods branch on which one exists.
 */
#include "app_gui/ui/operations/context_field.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>

#include "app_gui/ui/icon_names.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/operations/choice_constraint.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

namespace {

QToolButton* inline_button(const char* name, const char* icon, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setIcon(get_icon(icon, 12));
  b->setIconSize(QSize(12, 12));
  b->setFixedSize(16, 16);
  b->setAutoRaise(true);
  return b;
}

}  // namespace

ContextField::ContextField(std::string key, const QString& label, bool multiline, QWidget* parent)
    : QWidget(parent), key_(std::move(key)), label_(label) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  if (multiline) {
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    // Tab moves on to the next widget instead of putting a tab character into the text.
    text_->setTabChangesFocus(true);
    const QFontMetrics fm(text_->font());
    // Room for two lines: with a line spacing of 15 and a frame of 1 this gives 30 + 2 + 8 = 40
    // pixels.
    text_->setFixedHeight(2 * fm.lineSpacing() + 2 * text_->frameWidth() + 8);
    text_->setProperty("role", "contextEditable");
    text_->setAccessibleName(label);
    row->addWidget(text_, 1);
  } else {
    line_ = new QLineEdit(this);
    line_->setReadOnly(true);
    line_->setProperty("role", "contextEditable");
    line_->setAccessibleName(label);
    row->addWidget(line_, 1);
  }
  lock_ = inline_button("inlineLockBtn", Icons::LOCK, this);
  lock_->setToolTip(ui_t("operations.edit"));
  lock_->setAccessibleName(ui_t("operations.edit") + QStringLiteral(": ") + label);
  confirm_ = inline_button("inlineConfirmBtn", Icons::CHECK, this);
  confirm_->setAccessibleName(ui_t("operations.editConfirm") + QStringLiteral(": ") + label);
  confirm_->setToolTip(ui_t("operations.editConfirm"));
  confirm_->setVisible(false);
  row->addWidget(lock_, 0, Qt::AlignTop);
  row->addWidget(confirm_, 0, Qt::AlignTop);
  connect(lock_, &QToolButton::clicked, this, &ContextField::lock_clicked);
  connect(confirm_, &QToolButton::clicked, this, &ContextField::confirm_clicked);
  // Return counts as a confirm only while the field is open. With a choice constraint on the line,
  // Qt emits returnPressed only when the validator finds the text acceptable, so half an option
  // does not confirm.
  if (line_) connect(line_, &QLineEdit::returnPressed, this, [this] {
      if (editing_) emit confirm_clicked();
    });
}

QWidget* ContextField::editor() const { return line_ ? static_cast<QWidget*>(line_) : static_cast<QWidget*>(text_); }

void ContextField::set_text(const QString& text) {
  if (line_) {
    line_->setText(text);
    // Brings the start of a long value into view, not its end.
    line_->setCursorPosition(0);
  } else {
    text_->setPlainText(text);
  }
}

QString ContextField::text() const { return line_ ? line_->text() : text_->toPlainText(); }

// An open line takes the new list at once; a locked one gets it at the next set_editing(true). A
// multiline field stores the list but is not held to it.
void ContextField::set_choices(std::vector<std::string> options, bool allow_empty) {
  choices_ = std::move(options);
  allow_empty_ = allow_empty;
  if (line_ && editing_) {
    if (choices_.empty())
      ChoiceConstraint::remove(line_);
    else
      ChoiceConstraint::apply(line_, choices_, allow_empty_, {}, true);
  }
}

void ContextField::set_editing(bool editing) {
  editing_ = editing;
  if (line_) {
    // Locking takes the constraint off, so a value outside the list can be shown in a locked field
    // without a validator on it.
    if (editing && !choices_.empty())
      ChoiceConstraint::apply(line_, choices_, allow_empty_, {}, true);
    else
      ChoiceConstraint::remove(line_);
    line_->setReadOnly(!editing);
  } else {
    text_->setReadOnly(!editing);
  }
  lock_->setIcon(get_icon(editing ? Icons::UNLOCK : Icons::LOCK, 12));
  confirm_->setVisible(editing);
  // Focus and selection are for opening only; locking leaves the focus where it is.
  if (!editing) return;
  QWidget* target = editor();
  target->setFocus(Qt::OtherFocusReason);
  if (line_)
    line_->selectAll();
  else
    text_->selectAll();
}

}  // namespace tundrel
