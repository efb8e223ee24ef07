// Placeholder until the dialog is built: the summary and nothing else.
#include "app_gui/ui/dialogs/validation_error_dialog.h"

namespace tundrel {

ValidationErrorDialog::ValidationErrorDialog(const Value&, const QString& summary, QWidget* parent) : QDialog(parent) {
  setObjectName("validationErrorDialog");
  setWindowTitle(summary);
}

void show_validation_error_dialog(QWidget* parent, const Value& messages, const QString& summary) {
  if (!messages.is_list() || messages.as_list().empty()) return;
  ValidationErrorDialog dialog(messages, summary, parent);
  dialog.exec();
}

}  // namespace tundrel
