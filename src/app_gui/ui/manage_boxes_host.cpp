/*
 * Turns the box-management questions into message boxes, and the pressed button back into a
 * BoxDialogButton. Each button carries its enum value as a property, which is read back when the
 * box ends, so modal and non-modal questions share one way of answering. A modal question blocks
 * and returns the answer, while a non-modal one hands it to a callback. There the box and its
 * handle share a small state, and whichever settles it first decides whether the callback runs.
 */
#include "app_gui/ui/manage_boxes_host.h"

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

#include "app_gui/ui/dialogs/manage_boxes_dialog.h"
#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

namespace {

constexpr const char* ANSWER_PROPERTY = "boxDialogButton";

// KeepGaps and Renumber have no standard button, so they start without text and get it below. A
// new enum value needs its own case, because pushed is used after the switch without a null check.
QPushButton* add_question_button(QMessageBox* box, BoxDialogButton button) {
  QPushButton* pushed = nullptr;
  switch (button) {
    case BoxDialogButton::Yes: pushed = box->addButton(QMessageBox::Yes); break;
    case BoxDialogButton::Cancel: pushed = box->addButton(QMessageBox::Cancel); break;
    case BoxDialogButton::KeepGaps:
    case BoxDialogButton::Renumber: pushed = box->addButton(QString(), QMessageBox::AcceptRole); break;
  }
  // The toolkit's own words for Yes and Cancel are not in the window's language.
  pushed->setText(ui_t(box_dialog_button_key(button)));
  pushed->setProperty(ANSWER_PROPERTY, static_cast<int>(button));
  return pushed;
}

// A non-modal question. Its answer goes out once: when the user ends the
// box, or never when the flow closes it first.
class NonblockingQuestion final : public BoxDialogHandle {
 public:
  // Shared by the handle and the box's finished handler, so it outlives whichever of them goes
  // first.
  struct State {
    bool settled = false;
  };
  NonblockingQuestion(QMessageBox* box, std::shared_ptr<State> state) : box_(box), state_(std::move(state)) {}
  void close() override {
    if (state_->settled) return;  // answered: the box is closing already
    // Set before done(), which emits finished at once; otherwise the handler would report an
    // answer for a box the flow has closed.
    state_->settled = true;
    if (box_) {
      box_->done(QDialog::Rejected);
      box_->deleteLater();
    }
  }

 private:
  QPointer<QMessageBox> box_;
  std::shared_ptr<State> state_;
};

}  // namespace

QMessageBox* create_box_question(QWidget* parent, const BoxQuestion& question) {
  MessageBoxContent content;
  content.title = ui_t(question.title_key);
  content.text = qstr(question.text);
  content.icon = question.warning ? QMessageBox::Warning : QMessageBox::Question;
  QMessageBox* box = create_message_box(parent, content);
  box->setObjectName("manageBoxesQuestion");
  QPushButton* default_button = nullptr;
  QPushButton* cancel = nullptr;
  for (BoxDialogButton button : question.buttons) {
    QPushButton* pushed = add_question_button(box, button);
    if (button == question.default_button) default_button = pushed;
    if (button == BoxDialogButton::Cancel) cancel = pushed;
  }
  if (default_button) box->setDefaultButton(default_button);
  if (cancel) box->setEscapeButton(cancel);
  return box;
}

// Gives nullopt for a null box, for one that ended without a clicked button, and for a button that
// carries no answer property.
std::optional<BoxDialogButton> box_question_answer(QMessageBox* box) {
  QAbstractButton* clicked = box ? box->clickedButton() : nullptr;
  if (!clicked) return std::nullopt;
  const QVariant answer = clicked->property(ANSWER_PROPERTY);
  if (!answer.isValid()) return std::nullopt;
  return static_cast<BoxDialogButton>(answer.toInt());
}

WindowManageBoxesHost::WindowManageBoxesHost(QWidget* window, WindowManageBoxesCallbacks callbacks)
    : window_(window), callbacks_(std::move(callbacks)) {}

std::filesystem::path WindowManageBoxesHost::current_yaml_path() {
  return callbacks_.current_yaml_path ? callbacks_.current_yaml_path() : std::filesystem::path();
}

std::optional<BoxDialogButton> WindowManageBoxesHost::ask_question(const BoxQuestion& question) {
  // exec() runs its own event loop, in which the window can be destroyed together with the box.
  // The guarded pointer then becomes null, and the answer is nullopt.
  QPointer<QMessageBox> box = create_box_question(window_, question);
  box->exec();
  std::optional<BoxDialogButton> answer = box_question_answer(box);
  delete box;  // a null pointer when its window went away meanwhile
  return answer;
}

std::shared_ptr<BoxDialogHandle> WindowManageBoxesHost::show_nonblocking_question(const BoxQuestion& question,
                                                                                  AnswerCallback on_answer) {
  QMessageBox* box = create_box_question(window_, question);
  auto state = std::make_shared<NonblockingQuestion::State>();
  // With the box as context, the connection ends with the box, so the captured raw pointer is
  // valid whenever the handler runs.
  QObject::connect(box, &QDialog::finished, box, [box, state, on_answer = std::move(on_answer)] {
    if (state->settled) return;
    state->settled = true;
    if (on_answer) on_answer(box_question_answer(box));
  });
  auto handle = std::make_shared<NonblockingQuestion>(box, state);
  // The callback takes over the box, including its deletion. Without one, the box deletes itself
  // on close and is shown non-modal here. The handle only watches the box and does not own it.
  if (callbacks_.show_nonblocking_dialog) {
    callbacks_.show_nonblocking_dialog(box);
  } else {
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->setModal(false);
    box->show();
  }
  return handle;
}

void WindowManageBoxesHost::show_status(const std::string& text, int timeout_ms) {
  if (callbacks_.show_status) callbacks_.show_status(qstr(text), timeout_ms);
}

void WindowManageBoxesHost::apply_meta_update() {
  if (callbacks_.apply_meta_update) callbacks_.apply_meta_update();
}

void WindowManageBoxesHost::refresh_overview() {
  if (callbacks_.refresh_overview) callbacks_.refresh_overview();
}

void WindowManageBoxesHost::on_operation_completed(bool success) {
  if (callbacks_.on_operation_completed) callbacks_.on_operation_completed(success);
}

void WindowManageBoxesHost::emit_external_operation_event(const Value& notice) {
  if (callbacks_.emit_external_operation_event) callbacks_.emit_external_operation_event(notice);
}

// Cancelling gives nullopt, which keeps it apart from a request that was made.
std::optional<Value> WindowManageBoxesHost::show_manage_boxes_dialog(const Value& box_layout) {
  ManageBoxesDialog dialog(box_layout, window_);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.get_request();
}

void WindowManageBoxesHost::show_info(const std::string& title_key, const std::string& text) {
  show_info_message(window_, ui_t(title_key), qstr(text));
}

void WindowManageBoxesHost::show_warning(const std::string& title_key, const std::string& text) {
  show_warning_message(window_, ui_t(title_key), qstr(text));
}

}  // namespace tundrel
