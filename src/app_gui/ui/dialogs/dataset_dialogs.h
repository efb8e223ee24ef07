// The questions before a dataset is renamed or deleted, and the typed-phrase
// confirmation they share with the removal of field data: a destructive step
// the user must spell out by hand, never paste.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QString>

#include <optional>

class QPushButton;

namespace tundrel {

// A line edit that only takes typed text: no paste (shortcut, Shift+Insert,
// middle button, context menu) and no drops.
class PasteProofLineEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit PasteProofLineEdit(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

class TypedPhraseDialog : public QDialog {
  Q_OBJECT
 public:
  TypedPhraseDialog(const QString& title, const QString& prompt, const QString& phrase, bool trim,
                    QWidget* parent = nullptr);

  bool matches() const;
  // Accepted, and the input matches at that moment.
  bool confirmed() const { return result() == QDialog::Accepted && matches(); }
  PasteProofLineEdit* input() const { return input_; }
  QPushButton* ok_button() const { return ok_; }

 private:
  QString phrase_;
  bool trim_;
  PasteProofLineEdit* input_;
  QPushButton* ok_;
};

// Runs the typed-phrase dialog; true only when it is confirmed.
bool ask_typed_phrase(QWidget* parent, const QString& title, const QString& prompt, const QString& phrase,
                      bool trim = false);

// The new name of a dataset, prefilled with its current one; nullopt when cancelled.
std::optional<QString> ask_dataset_rename_name(QWidget* parent, const QString& current_name);

// The three questions before a dataset is deleted: the warning, the typed
// name phrase, the last critical question. True only when all three say go.
bool confirm_dataset_delete(QWidget* parent, const QString& dataset_name);

}  // namespace tundrel
