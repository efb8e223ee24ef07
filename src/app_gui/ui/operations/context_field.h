// One value of the record shown in the takeout or move form: read-only until
// its lock button opens it for an edit, which its confirm button writes.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QToolButton;

namespace tundrel {

class ContextField : public QWidget {
  Q_OBJECT
 public:
  // `multiline`: a text box (the note) instead of a line.
  ContextField(std::string key, const QString& label, bool multiline, QWidget* parent = nullptr);

  const std::string& key() const { return key_; }
  QString label() const { return label_; }

  void set_text(const QString& text);
  QString text() const;
  bool editing() const { return editing_; }
  // Opens (editable, unlock icon, confirm shown, focused and selected) or locks again.
  void set_editing(bool editing);

  // The options an edit is held to (none: free text).
  void set_choices(std::vector<std::string> options, bool allow_empty);
  const std::vector<std::string>& choices() const { return choices_; }
  bool allow_empty() const { return allow_empty_; }

  QLineEdit* line_edit() const { return line_; }
  QPlainTextEdit* text_edit() const { return text_; }
  QWidget* editor() const;
  QToolButton* lock_button() const { return lock_; }
  QToolButton* confirm_button() const { return confirm_; }

 signals:
  void lock_clicked();
  void confirm_clicked();

 private:
  std::string key_;
  QString label_;
  QLineEdit* line_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QToolButton* lock_ = nullptr;
  QToolButton* confirm_ = nullptr;
  bool editing_ = false;
  std::vector<std::string> choices_;
  bool allow_empty_ = true;
};

}  // namespace tundrel
