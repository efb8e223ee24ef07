// A table of structured validation messages: record id, location, field,
// value, rule and what was expected, one row per message, with a button that
// copies them all as text.
#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

#include "lib/base/value.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace tundrel {

// One row of the table; the texts the cells show.
struct ValidationMessageRow {
  std::string record_id;
  std::string location;
  std::string field;
  std::string value;
  std::string rule;
  std::string expected;
  std::string message;  // the tooltip of every cell
};

// The mapping entries of `messages` (anything else is left out), as rows.
std::vector<ValidationMessageRow> validation_message_rows(const Value& messages);
// What Copy puts on the clipboard.
std::string validation_messages_clipboard_text(const std::vector<ValidationMessageRow>& rows);

class ValidationErrorDialog : public QDialog {
  Q_OBJECT
 public:
  ValidationErrorDialog(const Value& messages, const QString& summary = {}, QWidget* parent = nullptr);

  QLabel* summary_label() const { return summary_; }
  QTableWidget* table() const { return table_; }
  QPushButton* copy_button() const { return copy_; }

 private:
  std::vector<ValidationMessageRow> rows_;
  QLabel* summary_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPushButton* copy_ = nullptr;
};

// Does nothing when there is no message to show; otherwise shows the dialog, modal.
void show_validation_error_dialog(QWidget* parent, const Value& messages, const QString& summary = {});

}  // namespace tundrel
