/*
 * Turns a list of structured validation messages into rows of display text, then offers those rows
 * as a read-only table and as clipboard text. The dialog builds its rows once, in the constructor,
 * and keeps them, so the table, the counted summary and the Copy button all work from the same
 * data. Entries that cannot become a row are dropped before anything is counted or shown. The
 * modal entry point converts the messages once beforehand, just to decide whether a dialog is
 * worth opening.
 */
#include "app_gui/ui/dialogs/validation_error_dialog.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/plain_text.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

constexpr int MIN_WIDTH = 720;
constexpr int MIN_HEIGHT = 420;

// A value as the table shows it: "" for none, a list joined with ", ".
std::string cell_text(const Value& v) {
  // Each element is converted on its own, so a list of 1 and 2 shows as "1, 2".
  if (v.is_list()) {
    std::vector<std::string> parts;
    for (const Value& item : v.as_list()) parts.push_back(str_or_empty(item));
    return join_texts(parts, ", ");
  }
  return str_or_empty(v);
}

// Only null and the empty string count as missing; a number 0 is present, so a zero box or
// position still gets its label.
bool present(const Value& v) { return !v.is_null() && !(v.is_string() && v.as_string().empty()); }

// Box 3 with position 12 gives "Box 3 / Pos 12"; with one of them missing the other stands alone,
// and with neither the text is empty, which the clipboard text then leaves out.
std::string location_text(const Value& message) {
  const Value& box = message.get("box");
  const Value& position = message.get("position");
  if (present(box) && present(position)) return "Box " + cell_text(box) + " / Pos " + cell_text(position);
  if (present(box)) return "Box " + cell_text(box);
  if (present(position)) return "Pos " + cell_text(position);
  return "";
}

// The order here must match the cells array in the dialog's constructor, and the length of this
// array sets the table's column count.
const char* const COLUMN_KEYS[] = {
    tr_key("operations.validationError.columnRecordId"), tr_key("operations.validationError.columnLocation"),
    tr_key("operations.validationError.columnField"),    tr_key("operations.validationError.columnValue"),
    tr_key("operations.validationError.columnRule"),     tr_key("operations.validationError.columnExpected"),
};

}  // namespace

std::vector<ValidationMessageRow> validation_message_rows(const Value& messages) {
  std::vector<ValidationMessageRow> rows;
  if (!messages.is_list()) return rows;
  for (const Value& m : messages.as_list()) {
    // Skipping non-map entries means there can be fewer rows than list elements.
    if (!m.is_map()) continue;
    // Filled by position: the order must follow the fields of ValidationMessageRow, and since all
    // of them are strings the compiler would not notice a swap.
    rows.push_back({cell_text(m.get("record_id")), location_text(m), cell_text(m.get("field")),
                    cell_text(m.get("value")), cell_text(m.get("rule")), cell_text(m.get("expected")),
                    cell_text(m.get("message"))});
  }
  return rows;
}

// Record 7 in box 3 with rule "range" gives the line "id=7 | Box 3 | rule=range" and the message
// indented by two spaces below it. Value and expected are not part of this text.
std::string validation_messages_clipboard_text(const std::vector<ValidationMessageRow>& rows) {
  std::vector<std::string> entries;
  for (const ValidationMessageRow& row : rows) {
    std::vector<std::string> header;
    if (!row.record_id.empty()) header.push_back("id=" + row.record_id);
    if (!row.location.empty()) header.push_back(row.location);
    if (!row.field.empty()) header.push_back("field=" + row.field);
    if (!row.rule.empty()) header.push_back("rule=" + row.rule);
    // A row without any header part contributes its bare message, with no indent.
    entries.push_back(header.empty() ? row.message : join_texts(header, " | ") + "\n  " + row.message);
  }
  return join_texts(entries, "\n");
}

ValidationErrorDialog::ValidationErrorDialog(const Value& messages, const QString& summary, QWidget* parent)
    : QDialog(parent), rows_(validation_message_rows(messages)) {
  setObjectName("validationErrorDialog");
  setWindowTitle(ui_t("operations.validationError.title"));
  setMinimumWidth(MIN_WIDTH);
  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);

  auto* layout = new QVBoxLayout(this);
  // The default summary counts the rows kept, not the entries passed in.
  const QString text = summary.isEmpty()
                           ? ui_t("operations.validationError.summary",
                                  vmap({{"count", static_cast<std::int64_t>(rows_.size())}}))
                           : summary;
  summary_ = create_wrapping_label(text, false, DEFAULT_DIALOG_TEXT_WIDTH, this);
  summary_->setMaximumWidth(QWIDGETSIZE_MAX);  // the table is wider than a message box text
  summary_->setObjectName("validationErrorSummary");
  layout->addWidget(summary_);

  const int columns = static_cast<int>(std::size(COLUMN_KEYS));
  table_ = new QTableWidget(static_cast<int>(rows_.size()), columns, this);
  table_->setObjectName("validationErrorTable");
  table_->setAccessibleName(ui_t("operations.validationError.title"));
  QStringList headers;
  for (const char* key : COLUMN_KEYS) headers << ui_t(key);
  table_->setHorizontalHeaderLabels(headers);
  table_->verticalHeader()->setVisible(false);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the table for the buttons; the arrow keys move inside it.
  table_->setTabKeyNavigation(false);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table_->horizontalHeader()->setStretchLastSection(true);
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    const ValidationMessageRow& row = rows_[r];
    // Same order as COLUMN_KEYS. The message has no column of its own and is reachable as the
    // tooltip, which falls back to the cell's own text when the message is empty.
    const std::string* cells[] = {&row.record_id, &row.location, &row.field, &row.value, &row.rule, &row.expected};
    for (int c = 0; c < columns; ++c) {
      auto* item = new QTableWidgetItem(qstr(*cells[c]));
      item->setFlags(item->flags() & ~Qt::ItemIsEditable);
      // Messages and values come from the data: shown literally.
      item->setToolTip(plain_tooltip(qstr(row.message.empty() ? *cells[c] : row.message)));
      // The table takes ownership of the item.
      table_->setItem(r, c, item);
    }
  }
  // Runs after the cells are filled, because the widths are measured from their contents.
  table_->resizeColumnsToContents();
  layout->addWidget(table_, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // The action role neither accepts nor rejects, so the dialog stays open after copying.
  copy_ = buttons->addButton(ui_t("operations.validationError.copy"), QDialogButtonBox::ActionRole);
  copy_->setObjectName("validationErrorCopyButton");
  // Keeps Copy from becoming the button that Enter triggers when it has the focus.
  copy_->setAutoDefault(false);
  buttons->button(QDialogButtonBox::Close)->setText(ui_t("common.close"));
  connect(copy_, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(qstr(validation_messages_clipboard_text(rows_))); });
  // The Close button has the reject role, so pressing it arrives here.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void show_validation_error_dialog(QWidget* parent, const Value& messages, const QString& summary) {
  // Tests the converted rows rather than the raw list, so a list holding no map entries opens
  // nothing either.
  if (validation_message_rows(messages).empty()) return;
  ValidationErrorDialog dialog(messages, summary, parent);
  dialog.exec();
}

}  // namespace tundrel
