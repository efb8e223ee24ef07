// Keeps a line edit to a list of options: a validator that lets through only
// an option or the start of one, and a completer whose popup narrows to the
// options starting with what was typed, with hint rows that are shown but
// never chosen.
#pragma once

#include <QObject>
#include <QValidator>

#include <string>
#include <vector>

class QComboBox;
class QCompleter;
class QLineEdit;
class QStandardItemModel;

namespace tundrel {

class ChoiceValidator : public QValidator {
  Q_OBJECT
 public:
  ChoiceValidator(std::vector<std::string> options, bool allow_empty, QObject* parent = nullptr);
  State validate(QString& input, int& pos) const override;
  const std::vector<std::string>& options() const { return options_; }
  bool allow_empty() const { return allow_empty_; }

 private:
  std::vector<std::string> options_;
  bool allow_empty_;
};

// Marks the item a hint row: it can be seen, not selected or chosen.
inline constexpr int CHOICE_HINT_ROLE = 0x0100 + 71;  // Qt::UserRole + 71

class ChoiceConstraint : public QObject {
  Q_OBJECT
 public:
  // Sets the constraint on `edit` (replacing one it had). `show_all_rows`: the
  // popup shows every row without scrolling; else 10 rows at most 240 px high.
  static ChoiceConstraint* apply(QLineEdit* edit, const std::vector<std::string>& options, bool allow_empty,
                                 const std::vector<std::string>& hints, bool show_all_rows);
  // Takes the constraint off again (a field without options).
  static void remove(QLineEdit* edit);
  static ChoiceConstraint* of(const QLineEdit* edit);

  QCompleter* completer() const { return completer_; }
  QStandardItemModel* model() const { return model_; }
  ChoiceValidator* validator() const { return validator_; }
  bool show_all_rows() const { return show_all_rows_; }
  // Narrows the rows to the options starting with `text`, the hints always kept.
  void filter(const QString& text);
  // The height the popup gets for the rows it shows.
  int popup_height() const;

 private:
  ChoiceConstraint(QLineEdit* edit, std::vector<std::string> options, bool allow_empty,
                   std::vector<std::string> hints, bool show_all_rows);
  void size_popup();

  QLineEdit* edit_;
  std::vector<std::string> options_;
  std::vector<std::string> hints_;
  bool show_all_rows_;
  ChoiceValidator* validator_ = nullptr;
  QStandardItemModel* model_ = nullptr;
  QCompleter* completer_ = nullptr;
};

// Fills an editable combo with the field's options (an empty item first
// unless required, hint rows last), keeps the previous text when it is an
// option, shows every row at once and puts the constraint on its line edit.
void fill_choice_combo(QComboBox* combo, const std::vector<std::string>& options, bool required,
                       const std::vector<std::string>& hints);
// The popup height that shows every row of the combo at once.
int combo_all_rows_height(const QComboBox* combo);

}  // namespace tundrel
