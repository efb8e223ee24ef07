/*
 * Guards the renaming and deleting of a dataset with modal questions; the functions only return
 * the answer, and the caller carries it out. Deletion chains a warning, a typed phrase and a last
 * critical question, and stops at the first refusal. The phrase step uses a line edit that turns
 * away pasting and drops, and its dialog compares the text on each change, on OK and once more
 * after closing.
 */
#include "app_gui/ui/dialogs/dataset_dialogs.h"

#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

// --- PasteProofLineEdit ---------------------------------------------------------------

PasteProofLineEdit::PasteProofLineEdit(QWidget* parent) : QLineEdit(parent) {
  // Drops and the menu are switched off here; the handlers below still ignore such events if
  // either setting is changed later.
  setAcceptDrops(false);
  setContextMenuPolicy(Qt::NoContextMenu);
}

// Shift+Insert is tested apart from the platform's own paste binding, which need not include it.
// The mask test also catches it with further modifiers held, such as Ctrl+Shift+Insert. Other keys
// must reach the base class, or typing stops working.
void PasteProofLineEdit::keyPressEvent(QKeyEvent* event) {
  const bool shift_insert = event->key() == Qt::Key_Insert && (event->modifiers() & Qt::ShiftModifier);
  if (event->matches(QKeySequence::Paste) || shift_insert) {
    event->ignore();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void PasteProofLineEdit::contextMenuEvent(QContextMenuEvent* event) { event->ignore(); }

void PasteProofLineEdit::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::MiddleButton) {
    event->ignore();
    return;
  }
  QLineEdit::mousePressEvent(event);
}

void PasteProofLineEdit::mouseReleaseEvent(QMouseEvent* event) {
  // The selection paste of X11 happens on the middle button's release.
  if (event->button() == Qt::MiddleButton) {
    event->ignore();
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

void PasteProofLineEdit::dragEnterEvent(QDragEnterEvent* event) { event->ignore(); }
void PasteProofLineEdit::dragMoveEvent(QDragMoveEvent* event) { event->ignore(); }
void PasteProofLineEdit::dropEvent(QDropEvent* event) { event->ignore(); }

// --- TypedPhraseDialog ------------------------------------------------------------------

TypedPhraseDialog::TypedPhraseDialog(const QString& title, const QString& prompt, const QString& phrase, bool trim,
                                     QWidget* parent)
    : QDialog(parent), phrase_(phrase), trim_(trim) {
  setObjectName("typedPhraseDialog");
  setWindowTitle(title);
  configure_dialog(this, DEFAULT_DIALOG_MIN_WIDTH);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(create_wrapping_label(prompt, false, DEFAULT_DIALOG_TEXT_WIDTH, this));
  input_ = new PasteProofLineEdit(this);
  input_->setObjectName("typedPhraseInput");
  // A placeholder is not part of text(), so the phrase can be read while the field still counts as
  // empty.
  input_->setPlaceholderText(phrase);
  layout->addWidget(input_);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(ui_t("common.ok"), QDialogButtonBox::AcceptRole);
  buttons->addButton(ui_t("common.cancel"), QDialogButtonBox::RejectRole);
  // textChanged does not fire before the first edit, so the disabled state has to be set by hand.
  ok_->setEnabled(false);
  layout->addWidget(buttons);
  connect(input_, &QLineEdit::textChanged, this, [this] { ok_->setEnabled(matches()); });
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (matches()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  input_->setFocus();
}

// Case counts, and only the input is trimmed: for the phrase "abc", the input " abc " matches with
// trim_ set and fails without it. A phrase with outer spaces could therefore never match when
// trim_ is set.
bool TypedPhraseDialog::matches() const {
  const QString text = input_->text();
  return (trim_ ? text.trimmed() : text) == phrase_;
}

bool ask_typed_phrase(QWidget* parent, const QString& title, const QString& prompt, const QString& phrase,
                      bool trim) {
  TypedPhraseDialog dialog(title, prompt, phrase, trim, parent);
  dialog.exec();
  return dialog.confirmed();
}

// --- Rename and delete -----------------------------------------------------------------

std::optional<QString> ask_dataset_rename_name(QWidget* parent, const QString& current_name) {
  QInputDialog dialog(parent);
  dialog.setObjectName("datasetRenameDialog");
  dialog.setWindowTitle(ui_t("settings.renameDataset"));
  dialog.setLabelText(ui_t("settings.renameDatasetPrompt"));
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextValue(current_name);
  dialog.setOkButtonText(ui_t("common.ok"));
  dialog.setCancelButtonText(ui_t("common.cancel"));
  dialog.setMinimumWidth(DEFAULT_DIALOG_MIN_WIDTH);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // The text is returned as typed, so it can be empty or equal to the current name; the caller has
  // to handle both.
  return dialog.textValue();
}

namespace {

// Only the destructive button goes on; Cancel is the default.
bool ask_delete_step(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& informative) {
  MessageBoxContent content;
  content.title = ui_t("settings.deleteDataset");
  content.text = text;
  content.informative = informative;
  content.icon = icon;
  QMessageBox* box = create_message_box(parent, content);
  box->setObjectName("datasetDeleteBox");
  QPushButton* remove = box->addButton(ui_t("settings.deleteDatasetAction"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(ui_t("common.cancel"), QMessageBox::RejectRole);
  // Enter and Escape both land on Cancel, so a stray key press cannot confirm a step.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->exec();
  // The answer is read before the box is handed to deleteLater().
  const bool go = box->clickedButton() == remove;
  box->deleteLater();
  return go;
}

}  // namespace

bool confirm_dataset_delete(QWidget* parent, const QString& dataset_name) {
  const Value name_arg = vmap({{"name", stdstr(dataset_name)}});
  if (!ask_delete_step(parent, QMessageBox::Warning, ui_t("settings.deleteDatasetPrompt", name_arg),
                       ui_t("settings.deleteDatasetPromptDetail")))
    return false;
  // One string serves as both the prompt's argument and the text to match, so the two agree in
  // every language. Passing false for trim makes outer spaces count.
  const QString phrase = ui_t("settings.deleteDatasetPhrase", name_arg);
  if (!ask_typed_phrase(parent, ui_t("settings.deleteDataset"),
                        ui_t("settings.deleteDatasetPhrasePrompt", vmap({{"phrase", stdstr(phrase)}})), phrase, false))
    return false;
  return ask_delete_step(parent, QMessageBox::Critical, ui_t("settings.deleteDatasetFinalPrompt", name_arg), {});
}

}  // namespace tundrel
