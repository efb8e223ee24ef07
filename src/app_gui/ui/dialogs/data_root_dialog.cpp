/*
 * Asks the questions about where the data is kept, as modal dialogs that block until answered. The
 * prompter only reports the answer, a bool or a path, and stores nothing, so acting on it is up to
 * the caller. Its dialogs are stack objects parented to the widget given at construction, which
 * must outlive every call.
 */
#include "app_gui/ui/dialogs/data_root_dialog.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app_gui/ui/ui_text.h"

namespace tundrel {

QString choose_data_root_directory(QWidget* parent, const QString& title, const QString& start_dir) {
  QFileDialog dialog(parent, title, start_dir);
  dialog.setObjectName("dataRootChooser");
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // A picked link comes back as the link's own path, not as the path it points to.
  dialog.setOption(QFileDialog::DontResolveSymlinks, true);
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  return chosen.isEmpty() ? QString() : chosen.first();
}

bool DataRootSetupPrompter::confirm_setup(bool legacy_data) {
  QMessageBox box(parent_);
  box.setObjectName("dataRootSetupBox");
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle(ui_t("main.dataRootSetupTitle"));
  box.setText(legacy_data ? ui_t("main.dataRootSetupLegacyText") : ui_t("main.dataRootSetupText"));
  box.setInformativeText(legacy_data ? ui_t("main.dataRootSetupLegacyDetail") : ui_t("main.dataRootSetupDetail"));
  QPushButton* choose = box.addButton(ui_t("main.dataRootChooseAction"), QMessageBox::AcceptRole);
  box.addButton(ui_t("common.cancel"), QMessageBox::RejectRole);
  box.setDefaultButton(choose);
  box.exec();
  // Comparing the clicked button means that Cancel, Escape and closing the box all count as no.
  return box.clickedButton() == choose;
}

// A cancelled chooser becomes an empty string here, so callers must test for empty before using
// the path.
std::string DataRootSetupPrompter::choose_directory(const std::filesystem::path& start_dir) {
  return stdstr(choose_data_root_directory(parent_, ui_t("main.dataRootChooseTitle"), qstr(start_dir.string())));
}

void DataRootSetupPrompter::show_failure(const std::string& error) {
  QMessageBox box(parent_);
  box.setObjectName("dataRootSetupFailedBox");
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(ui_t("main.dataRootSetupTitle"));
  box.setTextFormat(Qt::PlainText);  // the error names paths
  box.setText(ui_t("main.dataRootSetupFailed", vmap({{"error", error}})));
  box.addButton(ui_t("common.ok"), QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace tundrel
