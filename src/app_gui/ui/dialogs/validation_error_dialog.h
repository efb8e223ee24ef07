// A table of structured validation messages: record id, location, field,
// value, rule and what was expected.
#pragma once

#include <QDialog>
#include <QString>

#include "lib/base/value.h"

namespace tundrel {

class ValidationErrorDialog : public QDialog {
  Q_OBJECT
 public:
  ValidationErrorDialog(const Value& messages, const QString& summary = {}, QWidget* parent = nullptr);
};

// Does nothing for an empty list; otherwise shows the dialog, modal.
void show_validation_error_dialog(QWidget* parent, const Value& messages, const QString& summary = {});

}  // namespace tundrel
