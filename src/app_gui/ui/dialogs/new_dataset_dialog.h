// The box layout of a new dataset: a size preset or custom rows and columns,
// the box count and the indexing. A second way out starts the import of
// existing data instead.
#pragma once

#include <QDialog>

#include "lib/base/value.h"

class QComboBox;
class QPushButton;
class QSpinBox;

namespace tundrel {

// The indexing choices ("numeric", "alphanumeric" as item data), first selected.
QComboBox* create_indexing_combo(QWidget* parent);

class NewDatasetDialog : public QDialog {
  Q_OBJECT
 public:
  // exec() ends with this when the user chose to import existing data.
  static constexpr int RESULT_IMPORT_EXISTING = QDialog::Accepted + 1;

  explicit NewDatasetDialog(QWidget* parent = nullptr);

  // rows, cols, box_count, box_numbers (1..box_count) and indexing when not the default.
  Value get_layout() const;

  QComboBox* preset_combo() const { return preset_; }
  QSpinBox* rows_spin() const { return rows_; }
  QSpinBox* cols_spin() const { return cols_; }
  QSpinBox* box_count_spin() const { return box_count_; }
  QComboBox* indexing_combo() const { return indexing_; }
  QPushButton* import_button() const { return import_; }

 private:
  void on_preset_changed(int index);

  QComboBox* preset_ = nullptr;
  QSpinBox* rows_ = nullptr;
  QSpinBox* cols_ = nullptr;
  QSpinBox* box_count_ = nullptr;
  QComboBox* indexing_ = nullptr;
  QPushButton* import_ = nullptr;
};

}  // namespace tundrel
