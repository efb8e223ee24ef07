/*
 * Edits field definitions as rows of widgets and gives them back as a list of maps. The
 * constructor shows disabled rows for the structural fields, then one CustomFieldRow for each
 * effective field. Rows only emit signals; the dialog moves and removes them and edits their
 * options. rows_ holds the order and rows_layout_ has to mirror it, and a changed key or row list
 * refills the display and color selectors. accept checks the keys and passes the dialog to the
 * save handler, which can keep it open; get_custom_fields reads the widgets as they stand when it
 * is called.
 */
#include "app_gui/ui/dialogs/custom_fields_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"
#include "lib/base/text_utils.h"
#include "lib/document/field_definitions.h"

namespace tundrel {

namespace {

// The header and the rows take their widths from here, which keeps the columns lined up.
constexpr int kKeyWidth = 140;
constexpr int kLabelWidth = 120;
constexpr int kTypeMinWidth = 70;
constexpr int kDefaultWidth = 100;
constexpr int kActionsWidth = 120;

// One fixed field shown for reference. The type has to be among CUSTOM_FIELD_TYPES, or
// type_combo_for shows the first type instead.
struct StructuralRow {
  const char* key;
  const char* label_key;
  const char* fallback;
  const char* type;
};
constexpr StructuralRow kStructuralRows[] = {
    {"id", tr_key("main.cfStructuralIdLabel"), "ID", "int"},
    {"box", tr_key("main.cfStructuralBoxLabel"), "Box", "int"},
    {"position", tr_key("main.cfStructuralPositionLabel"), "Position", "int"},
    {"stored_at", tr_key("main.cfStructuralStoredAtLabel"), "Deposited Date", "date"},
    {"storage_events", tr_key("main.cfStructuralStorageEventsLabel"), "Storage Events", "str"},
};

// At least 70 px, and wide enough that the type names are never cut off.
int type_column_width() {
  // Measured on the first call and then kept. The probe is a widget and needs the running
  // application, so this cannot be a constant at namespace level. A size hint of 58 gives 70, one
  // of 92 gives 92.
  static const int width = [] {
    QComboBox probe;
    for (const char* t : CUSTOM_FIELD_TYPES) probe.addItem(QString::fromLatin1(t));
    return std::max(kTypeMinWidth, probe.sizeHint().width());
  }();
  return width;
}

QComboBox* type_combo_for(const QString& type, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  for (const char* t : CUSTOM_FIELD_TYPES) combo->addItem(QString::fromLatin1(t), QString::fromLatin1(t));
  // findData gives -1 for a type that is not listed, and the first type is selected then.
  const int index = combo->findData(type);
  combo->setCurrentIndex(index >= 0 ? index : 0);
  combo->setFixedWidth(type_column_width());
  return combo;
}

// The rule is shared: accept names the keys that break it, and get_custom_fields leaves them out.
bool is_field_key(const QString& key) { return is_unicode_identifier(stdstr(key)); }

// The keys 1x and a b become "1x", "a b" for the warning texts.
QString quoted_list(const QStringList& keys) {
  QStringList quoted;
  for (const QString& k : keys) quoted << QStringLiteral("\"%1\"").arg(k);
  return quoted.join(QStringLiteral(", "));
}

// These rows are for display only. They are never put into rows_, so neither the selectors nor
// get_custom_fields see them.
QWidget* structural_row(const StructuralRow& row_def, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* key = new QLineEdit(QString::fromLatin1(row_def.key), row);
  key->setFixedWidth(kKeyWidth);
  auto* label = new QLineEdit(qstr(tr(row_def.label_key, row_def.fallback)), row);
  label->setFixedWidth(kLabelWidth);
  QComboBox* type = type_combo_for(QString::fromLatin1(row_def.type), row);
  auto* required = new QCheckBox(ui_t("main.cfRequired"), row);
  required->setChecked(true);
  for (QWidget* w : std::initializer_list<QWidget*>{key, label, type, required}) {
    w->setEnabled(false);
    layout->addWidget(w);
    // Under the header's columns: these rows have no default.
    if (w == type) layout->addSpacing(kDefaultWidth + 4);
  }
  layout->addSpacing(kActionsWidth);
  layout->addStretch(1);
  return row;
}

}  // namespace

// --- CustomFieldRow -------------------------------------------------------------------------

CustomFieldRow::CustomFieldRow(const Value& field, bool keep_original_key, QWidget* parent) : QWidget(parent) {
  setObjectName("customFieldRow");
  const QString key = qstr(str_or_empty(field.get("key")));
  // Decided once from the first key. A new row in which the user types note does not get the locks
  // below; get_custom_fields goes by the key text and treats both alike.
  note_ = key == QLatin1String("note");
  // Only rows built from existing definitions remember their key. Without one, get_custom_fields
  // cannot report a rename.
  if (keep_original_key) original_key_ = key;
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);

  key_ = new QLineEdit(key, this);
  key_->setObjectName("cfKeyEdit");
  key_->setFixedWidth(kKeyWidth);
  key_->setPlaceholderText(ui_t("main.cfKeyPh"));
  label_ = new QLineEdit(qstr(str_or_empty(field.get("label"))), this);
  label_->setObjectName("cfLabelEdit");
  label_->setFixedWidth(kLabelWidth);
  label_->setPlaceholderText(ui_t("main.cfLabelPh"));
  type_ = type_combo_for(qstr(str_or_empty(field.get("type"))), this);
  default_ = new QLineEdit(qstr(str_or_empty(field.get("default"))), this);
  default_->setObjectName("cfDefaultEdit");
  default_->setFixedWidth(kDefaultWidth);
  default_->setPlaceholderText(ui_t("main.cfDefaultPh"));
  required_ = new QCheckBox(ui_t("main.cfRequired"), this);
  required_->setChecked(is_true(field.get("required")));
  options_button_ = new QPushButton(this);
  options_button_->setObjectName("cfOptionsBtn");
  options_button_->setFixedWidth(36);
  options_button_->setToolTip(ui_t("main.cfEditOptions"));
  up_ = new QToolButton(this);
  up_->setObjectName("cfMoveUpBtn");
  up_->setIcon(get_icon(Icons::CHEVRON_UP, 14));
  up_->setFixedSize(24, 24);
  up_->setToolTip(ui_t("operations.moveUp"));
  up_->setProperty("variant", "ghost");
  down_ = new QToolButton(this);
  down_->setObjectName("cfMoveDownBtn");
  down_->setIcon(get_icon(Icons::CHEVRON_DOWN, 14));
  down_->setFixedSize(24, 24);
  down_->setToolTip(ui_t("operations.moveDown"));
  down_->setProperty("variant", "ghost");
  remove_ = new QPushButton(ui_t("main.cfRemove"), this);
  remove_->setObjectName("cfRemoveBtn");
  remove_->setFixedWidth(60);

  QStringList options;
  if (field.get("options").is_list())
    for (const Value& o : field.get("options").as_list()) options << qstr(str_or_empty(o));
  // Called for an empty list too, because this is what gives the button its text.
  set_options(options);

  // The note field keeps only its label and its place in the order open to change. Its stored type
  // does not depend on the combo: get_custom_fields writes it as a fixed value.
  if (note_) {
    key_->setReadOnly(true);
    type_->setCurrentIndex(0);
    type_->setEnabled(false);
    default_->clear();
    default_->setEnabled(false);
    required_->setChecked(false);
    required_->setEnabled(false);
    options_button_->setEnabled(false);
    remove_->setEnabled(false);
  }

  for (QWidget* w : std::initializer_list<QWidget*>{key_, label_, type_, default_, required_, options_button_, up_,
                                                    down_, remove_})
    layout->addWidget(w);
  layout->addStretch(1);

  connect(key_, &QLineEdit::textChanged, this, &CustomFieldRow::key_edited);
  // The step is added to the row's index in move_row, so -1 means up and 1 means down.
  connect(up_, &QToolButton::clicked, this, [this] { emit move_requested(-1); });
  connect(down_, &QToolButton::clicked, this, [this] { emit move_requested(1); });
  connect(remove_, &QPushButton::clicked, this, &CustomFieldRow::remove_requested);
  connect(options_button_, &QPushButton::clicked, this, &CustomFieldRow::options_requested);
}

void CustomFieldRow::set_options(const QStringList& options) {
  options_ = options;
  // The button doubles as a counter: three options show 3, none shows dots.
  options_button_->setText(options_.isEmpty() ? QStringLiteral("...") : QString::number(options_.size()));
}

// --- CustomFieldsDialog ---------------------------------------------------------------------

CustomFieldsDialog::CustomFieldsDialog(QWidget* parent, const Value& custom_fields, const QString& display_key,
                                       const QString& color_key)
    : QDialog(parent) {
  setObjectName("customFieldsDialog");
  setWindowTitle(ui_t("main.customFieldsTitle"));
  setMinimumSize(620, 400);
  auto* layout = new QVBoxLayout(this);

  QLabel* description = create_wrapping_label(ui_t("main.customFieldsDesc"), false, DEFAULT_DIALOG_TEXT_WIDTH, this);
  description->setProperty("role", "dialogHint");
  layout->addWidget(description);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("customFieldsScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setSpacing(8);
  auto* group = new QGroupBox(ui_t("main.cfFields"), content);
  group->setObjectName("customFieldsGroup");
  auto* group_layout = new QVBoxLayout(group);
  group_layout->setContentsMargins(8, 4, 8, 4);
  group_layout->setSpacing(6);

  auto* header = new QWidget(group);
  auto* header_layout = new QHBoxLayout(header);
  header_layout->setContentsMargins(0, 0, 0, 0);
  header_layout->setSpacing(4);
  const std::pair<const char*, int> headers[] = {{tr_key("main.cfKey"), kKeyWidth},
                                                 {tr_key("main.cfLabel"), kLabelWidth},
                                                 {tr_key("main.cfType"), type_column_width()},
                                                 {tr_key("main.cfDefault"), kDefaultWidth},
                                                 {tr_key("main.cfRequired"), 0}};
  for (const auto& [key, width] : headers) {
    auto* label = new QLabel(ui_t(key), header);
    label->setProperty("role", "cfHeaderLabel");
    // A width of 0 leaves the label at its natural size.
    if (width > 0) label->setFixedWidth(width);
    header_layout->addWidget(label);
  }
  auto* actions_header = new QLabel(header);
  actions_header->setProperty("role", "cfHeaderLabel");
  actions_header->setFixedWidth(kActionsWidth);
  header_layout->addWidget(actions_header);
  header_layout->addStretch(1);
  group_layout->addWidget(header);

  for (const StructuralRow& row_def : kStructuralRows) group_layout->addWidget(structural_row(row_def, group));

  // The custom rows get a layout of their own, below the structural ones, so that a row's index in
  // it equals its index in rows_. move_row relies on that.
  rows_layout_ = new QVBoxLayout();
  rows_layout_->setSpacing(6);
  group_layout->addLayout(rows_layout_);
  add_ = new QPushButton(ui_t("main.cfAdd"), group);
  add_->setObjectName("cfAddBtn");
  group_layout->addWidget(add_, 0, Qt::AlignLeft);
  content_layout->addWidget(group);
  content_layout->addStretch(1);
  scroll->setWidget(content);
  layout->addWidget(scroll, 1);

  auto* selectors = new QFormLayout();
  display_ = new QComboBox(this);
  display_->setObjectName("cfDisplayKeyCombo");
  color_ = new QComboBox(this);
  color_->setObjectName("cfColorKeyCombo");
  selectors->addRow(ui_t("main.cfDisplayKey"), display_);
  selectors->addRow(ui_t("main.cfColorKey"), color_);
  layout->addLayout(selectors);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(ui_t("common.ok"), QDialogButtonBox::AcceptRole);
  buttons->addButton(ui_t("common.cancel"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &CustomFieldsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // The rows are the effective fields of these definitions: the note field is always there.
  const Value effective =
      get_effective_fields(vmap({{"custom_fields", custom_fields.is_list() ? custom_fields : Value::make_list()}}));
  // True because these keys exist already: a changed key is then handed back as a rename, not as a
  // new field.
  for (const Value& field : effective.as_list()) insert_row(field, true);
  connect(add_, &QPushButton::clicked, this, [this] { add_row(); });

  // insert_row leaves both refreshes to its caller, so the loop above does not refill the
  // selectors for each row.
  refresh_row_buttons();
  refresh_selectors();
  // Has to follow refresh_selectors, which fills the combos. A wanted key that is empty or not
  // among the rows leaves the first entry selected.
  for (auto [combo, wanted] : {std::pair<QComboBox*, QString>{display_, display_key.trimmed()},
                               {color_, color_key.trimmed()}}) {
    const int index = combo->findText(wanted);
    if (!wanted.isEmpty() && index >= 0) combo->setCurrentIndex(index);
  }
}

// Appends to rows_ and rows_layout_ together to keep their order equal. The dialog is the row's
// parent, and the connections end when the row is destroyed.
CustomFieldRow* CustomFieldsDialog::insert_row(const Value& field, bool keep_original_key) {
  auto* row = new CustomFieldRow(field, keep_original_key, this);
  rows_.push_back(row);
  rows_layout_->addWidget(row);
  connect(row, &CustomFieldRow::key_edited, this, &CustomFieldsDialog::refresh_selectors);
  connect(row, &CustomFieldRow::move_requested, this, [this, row](int step) { move_row(row, step); });
  connect(row, &CustomFieldRow::remove_requested, this, [this, row] { remove_row(row); });
  connect(row, &CustomFieldRow::options_requested, this, [this, row] { edit_options(row); });
  return row;
}

CustomFieldRow* CustomFieldsDialog::add_row() {
  // The empty key keeps the row out of the selectors and the result until the user types one.
  CustomFieldRow* row = insert_row(vmap({{"key", ""}, {"type", "str"}}), false);
  refresh_row_buttons();
  refresh_selectors();
  return row;
}

void CustomFieldsDialog::move_row(CustomFieldRow* row, int step) {
  auto it = std::find(rows_.begin(), rows_.end(), row);
  if (it == rows_.end()) return;
  const auto from = static_cast<int>(it - rows_.begin());
  const int to = from + step;
  // Moves past either end are ignored: with three rows, index 2 and step 1 give 3.
  if (to < 0 || to >= static_cast<int>(rows_.size())) return;
  std::swap(rows_[from], rows_[to]);
  // The row is taken out first, so the target index counts in the shortened layout. Moving A down
  // in A, B, C leaves B, C, and inserting at 1 gives B, A, C, the same as the swap in rows_.
  rows_layout_->removeWidget(row);
  rows_layout_->insertWidget(to, row);
  refresh_row_buttons();
  // The selectors list the keys in row order, so a move changes them too.
  refresh_selectors();
}

void CustomFieldsDialog::remove_row(CustomFieldRow* row) {
  if (row->is_note()) return;
  QString key = row->key_edit()->text().trimmed();
  // Stands in for the missing name in the question below.
  if (key.isEmpty()) key = QStringLiteral("?");
  if (!ask_confirmation(this, ui_t("main.customFieldsTitle"), ui_t("main.cfRemoveConfirm", vmap({{"field", stdstr(key)}})),
                        {}, {}, QMessageBox::Question, QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes,
                        QMessageBox::Cancel))
    return;
  // Has to happen before the refreshes, which read rows_ and would still offer the removed key.
  rows_.erase(std::remove(rows_.begin(), rows_.end(), row), rows_.end());
  rows_layout_->removeWidget(row);
  // The row lives on until control is back in the event loop, so it is hidden at once.
  row->hide();
  // This runs inside a signal sent by the row's own button; deleting the row directly would
  // destroy the sender during its call.
  row->deleteLater();
  refresh_row_buttons();
  refresh_selectors();
}

void CustomFieldsDialog::edit_options(CustomFieldRow* row) {
  if (row->is_note()) return;
  QString key = row->key_edit()->text().trimmed();
  if (key.isEmpty()) key = QStringLiteral("?");
  QDialog dialog(this);
  dialog.setObjectName("cfOptionsDialog");
  dialog.setWindowTitle(ui_t("main.cfFieldOptionsTitle", vmap({{"field", stdstr(key)}})));
  dialog.setMinimumWidth(360);
  auto* layout = new QVBoxLayout(&dialog);
  QLabel* hint = create_wrapping_label(ui_t("main.cfFieldOptionsHint"), false, DEFAULT_DIALOG_TEXT_WIDTH, &dialog);
  hint->setProperty("role", "dialogHint");
  layout->addWidget(hint);
  auto* editor = new QPlainTextEdit(row->options().join(QLatin1Char('\n')), &dialog);
  editor->setObjectName("cfOptionsEdit");
  editor->setMaximumHeight(120);
  layout->addWidget(editor);
  auto* buttons = new QDialogButtonBox(&dialog);
  buttons->addButton(ui_t("common.ok"), QDialogButtonBox::AcceptRole);
  buttons->addButton(ui_t("common.cancel"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  // Cancel leaves the row's options untouched, as the text is read only after OK.
  if (dialog.exec() != QDialog::Accepted) return;
  QStringList options;
  // One option per line, trimmed, with blank lines dropped: "red", "", " blue " gives red and
  // blue. An empty editor splits into one empty string, which is dropped too and clears the
  // options. Repeated lines are kept.
  for (const QString& line : editor->toPlainText().trimmed().split(QLatin1Char('\n'))) {
    const QString item = line.trimmed();
    if (!item.isEmpty()) options << item;
  }
  row->set_options(options);
}

// Has to run after each change to the row order or count. With a single row both arrows are off.
void CustomFieldsDialog::refresh_row_buttons() {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i]->up_button()->setEnabled(i > 0);
    rows_[i]->down_button()->setEnabled(i + 1 < rows_.size());
  }
}

// May hold the same key twice, and keys that accept would refuse, since it is also read while the
// user types.
QStringList CustomFieldsDialog::row_keys() const {
  QStringList keys;
  for (CustomFieldRow* row : rows_) {
    const QString key = row->key_edit()->text().trimmed();
    if (!key.isEmpty()) keys << key;
  }
  return keys;
}

void CustomFieldsDialog::refresh_selectors() {
  const QStringList keys = row_keys();
  for (QComboBox* combo : {display_, color_}) {
    // The choice is carried over by its text, because the indexes change with the rows. If the key
    // is gone the first one is selected, and with no keys the index is -1.
    const QString previous = combo->currentText();
    // Clearing and refilling would otherwise send index changes for states that last only a
    // moment.
    const QSignalBlocker block(combo);
    combo->clear();
    QSet<QString> seen;
    for (const QString& key : keys) {
      if (seen.contains(key)) continue;
      seen.insert(key);
      combo->addItem(key, key);
    }
    const int index = combo->findText(previous);
    combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
  }
}

// Empty when the selector has no entries, as is the color key.
QString CustomFieldsDialog::get_display_key() const { return display_->currentText().trimmed(); }
QString CustomFieldsDialog::get_color_key() const { return color_->currentText().trimmed(); }

// Builds the list in row order and does not depend on accept having run, so it applies its own
// tests: rows with an empty or invalid key are skipped, as are structural keys and repeats.
Value CustomFieldsDialog::get_custom_fields() const {
  Value out = Value::make_list();
  QSet<QString> seen;
  for (CustomFieldRow* row : rows_) {
    const QString key = row->key_edit()->text().trimmed();
    if (key.isEmpty() || !is_field_key(key)) continue;
    QString label = row->label_edit()->text().trimmed();
    // A field without a label is shown under its key.
    if (label.isEmpty()) label = key;
    QString type = row->type_combo()->currentData().toString();
    if (type.isEmpty()) type = QStringLiteral("str");
    const QString original = row->original_key().trimmed();
    if (!original.isEmpty() && key != original &&
        !protected_custom_field_rename_target_reason(stdstr(key)).empty()) {
      // Handed back so that the save names the refused rename instead of dropping the field.
      out.push_back(vmap({{"key", stdstr(key)},
                          {"label", stdstr(label)},
                          {"type", stdstr(type)},
                          {"_original_key", stdstr(original)}}));
      // Leaves before the structural and duplicate tests, either of which could drop the entry.
      // The key does not enter seen, and default, required and options are not passed on.
      continue;
    }
    // The first row with a key wins; later ones are left out.
    if (is_structural_field_key(stdstr(key)) || seen.contains(key)) continue;
    seen.insert(key);
    Value field = vmap({{"key", stdstr(key)}, {"label", stdstr(label)}});
    // Type and multiline are fixed for this key, and its default, required and options entries are
    // never written.
    if (key == QLatin1String("note")) {
      field.set("type", "str");
      field.set("multiline", true);
    } else {
      field.set("type", stdstr(type));
      const QString default_text = row->default_edit()->text().trimmed();
      // Optional entries are written only when they are set, so an unchecked required box leaves
      // no entry instead of a false one.
      if (!default_text.isEmpty()) field.set("default", stdstr(default_text));
      if (row->required_check()->isChecked()) field.set("required", true);
      if (!row->options().isEmpty()) {
        Value options = Value::make_list();
        for (const QString& o : row->options()) options.push_back(Value(stdstr(o)));
        field.set("options", std::move(options));
      }
    }
    // Written for unchanged keys as well. A field renamed from size to volume has the key volume
    // and the original key size; a row from add_row has no such entry.
    if (!original.isEmpty()) field.set("_original_key", stdstr(original));
    out.push_back(std::move(field));
  }
  return out;
}

// Collects the faulty keys of all rows before it shows a message, so one warning names them
// together. Invalid keys are reported first, and duplicates only once there are none. Rows with an
// empty key do not block closing.
void CustomFieldsDialog::accept() {
  QStringList invalid;
  QStringList duplicates;
  QSet<QString> seen;
  for (CustomFieldRow* row : rows_) {
    const QString key = row->key_edit()->text().trimmed();
    if (key.isEmpty()) continue;
    if (!is_field_key(key)) {
      invalid << key;
      continue;
    }
    // A key used in three rows is named once: the second row adds it and the third finds it
    // listed.
    if (seen.contains(key) && !duplicates.contains(key)) duplicates << key;
    seen.insert(key);
  }
  if (!invalid.isEmpty()) {
    // Qualified because inside this class a plain tr would find the static QObject::tr.
    show_warning_message(this, qstr(tundrel::tr("main.cfKeyInvalidTitle", "Invalid field key")),
                         ui_t("main.cfKeyInvalidMessage", vmap({{"keys", stdstr(quoted_list(invalid))}})));
    return;
  }
  // Only one row of a key would be kept: a field renamed onto another would vanish.
  if (!duplicates.isEmpty()) {
    show_warning_message(this, ui_t("main.cfKeyDuplicateTitle"),
                         ui_t("main.cfKeyDuplicateMessage", vmap({{"keys", stdstr(quoted_list(duplicates))}})));
    return;
  }
  // A handler that returns false keeps the dialog open with the edits in place. Without a handler
  // the dialog closes as accepted, and the caller can read the getters.
  if (save_handler_ && !save_handler_(*this)) return;
  QDialog::accept();
}

}  // namespace tundrel
