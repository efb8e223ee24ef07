/*
 * Collects the grid size, box count and indexing of a new dataset and returns them as a layout
 * value. The row and column spin boxes are the single source for the size: a preset writes its
 * numbers into them and locks them, and the custom entry unlocks them. get_layout therefore never
 * needs to know which preset is chosen. The import button closes the dialog with a result code of
 * its own.
 */
#include "app_gui/ui/dialogs/new_dataset_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSize>
#include <QSpinBox>
#include <QVBoxLayout>

#include <string>

#include "app_gui/theme_constants.h"
#include "app_gui/ui/ui_text.h"
#include "lib/document/box_layout.h"

namespace tundrel {

namespace {

constexpr int MIN_WIDTH = 360;
// Presets must stay within this limit too, because a spin box silently clamps values outside its
// range.
constexpr int MAX_GRID_DIMENSION = 26;
constexpr int DEFAULT_BOX_COUNT = 5;

struct Preset {
  const char* label;
  int rows;
  int cols;
};
constexpr Preset PRESETS[] = {
    {"9 x 9  (81)", 9, 9},
    {"10 x 10  (100)", 10, 10},
    {"8 x 12  (96)", 8, 12},
    {"5 x 5  (25)", 5, 5},
};

// The range is set before the value, since setValue clamps to the range in force, which for a new
// spin box ends at 99.
QSpinBox* spin(QWidget* parent, int low, int high, int value, const QString& name) {
  auto* box = new QSpinBox(parent);
  box->setRange(low, high);
  box->setValue(value);
  box->setAccessibleName(name);
  return box;
}

}  // namespace

// The item data holds the raw value and the text its translation, so callers select and read by
// data. Any value other than "numeric" gets the alphanumeric text; a further indexing value would
// need its own key here.
QComboBox* create_indexing_combo(QWidget* parent) {
  auto* combo = new QComboBox(parent);
  for (std::string_view value : BOX_LAYOUT_INDEXING_VALUES) {
    const char* key = value == "numeric" ? tr_key("main.indexNumeric") : tr_key("main.indexAlpha");
    combo->addItem(ui_t(key), qstr(value));
  }
  combo->setAccessibleName(ui_t("main.indexing"));
  return combo;
}

NewDatasetDialog::NewDatasetDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("newDatasetDialog");
  setWindowTitle(ui_t("main.newDatasetLayout"));
  setMinimumWidth(MIN_WIDTH);

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  layout->addLayout(form);

  preset_ = new QComboBox(this);
  // QSize takes the width first, so columns come before rows: "8 x 12" is stored as QSize(12, 8)
  // and read back as height 8 for rows and width 12 for columns.
  for (const Preset& p : PRESETS) preset_->addItem(QString::fromLatin1(p.label), QSize(p.cols, p.rows));
  // Added without item data on purpose: on_preset_changed recognises the custom entry by its
  // invalid variant.
  preset_->addItem(ui_t("main.custom"));
  preset_->setAccessibleName(ui_t("main.boxSize"));
  form->addRow(ui_t("main.boxSize"), preset_);

  rows_ = spin(this, 1, MAX_GRID_DIMENSION, static_cast<int>(DEFAULT_GRID_DIMENSION), ui_t("main.rows"));
  form->addRow(ui_t("main.rows"), rows_);
  cols_ = spin(this, 1, MAX_GRID_DIMENSION, static_cast<int>(DEFAULT_GRID_DIMENSION), ui_t("main.cols"));
  form->addRow(ui_t("main.cols"), cols_);
  box_count_ = spin(this, 1, MAX_BOX_COUNT_UI, DEFAULT_BOX_COUNT, ui_t("main.boxCount"));
  form->addRow(ui_t("main.boxCount"), box_count_);
  indexing_ = create_indexing_combo(this);
  form->addRow(ui_t("main.indexing"), indexing_);

  auto* footer = new QHBoxLayout();
  import_ = new QPushButton(ui_t("main.importExistingDataTitle"), this);
  import_->setObjectName("newDatasetImportButton");
  import_->setToolTip(ui_t("main.importExistingDataHint"));
  // Push buttons in a dialog are auto-default and would take over the Enter key when focused.
  // Switching it off leaves Enter with OK.
  import_->setAutoDefault(false);
  // The code differs from Accepted, so callers must compare the result with it and not merely test
  // for non-zero. Closing this way emits neither accepted nor rejected.
  connect(import_, &QPushButton::clicked, this, [this] { done(RESULT_IMPORT_EXISTING); });
  footer->addWidget(import_);
  footer->addStretch(1);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(ui_t("common.ok"), QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(ui_t("common.cancel"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  footer->addWidget(buttons);
  layout->addLayout(footer);

  // Connected after the spin boxes exist, because the slot writes to them and adding the first
  // preset already changes the index.
  connect(preset_, &QComboBox::currentIndexChanged, this, &NewDatasetDialog::on_preset_changed);
  preset_->setCurrentIndex(0);
  // Index 0 is already current after filling, so setting it again emits no signal. This direct
  // call puts the first preset's 9 by 9 into the spin boxes and locks them.
  on_preset_changed(0);
}

void NewDatasetDialog::on_preset_changed(int index) {
  const QVariant data = preset_->itemData(index);
  const bool custom = !data.isValid();
  // A custom size starts from the preset shown last.
  if (!custom) {
    const QSize size = data.toSize();
    rows_->setValue(size.height());
    cols_->setValue(size.width());
  }
  rows_->setEnabled(custom);
  cols_->setEnabled(custom);
}

// Rows and columns are read even while locked, since the preset has written them. Boxes are
// numbered without gaps, so a count of 3 gives the list 1, 2, 3.
Value NewDatasetDialog::get_layout() const {
  const int count = box_count_->value();
  Value numbers = Value::make_list();
  for (int box = 1; box <= count; ++box) numbers.push_back(box);
  Value layout = vmap({{"rows", rows_->value()},
                       {"cols", cols_->value()},
                       {"box_count", count},
                       {"box_numbers", std::move(numbers)}});
  const std::string indexing = normalize_box_layout_indexing(Value(stdstr(indexing_->currentData().toString())));
  // A missing key stands for the default indexing, so the value is normalised before the
  // comparison and stored only when it differs.
  if (indexing != DEFAULT_BOX_LAYOUT_INDEXING) layout.set("indexing", indexing);
  return layout;
}

}  // namespace tundrel
