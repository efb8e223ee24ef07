/*
 * Builds a filterable table of audit events and turns one selected backup event into a rollback
 * item, sent out as a signal. load_events asks the bridge for the timeline, stores the answer in
 * events_ in display order and rebuilds the table from it. The user can sort the table, so a row
 * number says nothing about the position in events_: the first cell of each row carries that
 * index, and the selection, detail and rollback code go through it. events_ and the table
 * therefore have to be replaced together.
 */
#include "app_gui/ui/dialogs/audit_log_dialog.h"

#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <set>

#include "app_gui/theme_tokens.h"
#include "app_gui/ui/icon_names.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"
#include "lib/dispatch/gui_bridge.h"

namespace tundrel {

namespace {

// Set on column 0 only, so readers fetch that cell whichever column was clicked. kBackupRole is
// set on each cell, because the delegate paints cell by cell.
constexpr int kEventIndexRole = Qt::UserRole + 1;
constexpr int kBackupRole = Qt::UserRole + 2;

// Backup rows: bold, and a warm overlay after the normal paint (lighter when selected).
class BackupRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Done here and not in paint, because the base class calls this for both painting and size
    // hints, so the bold text is measured as it is drawn.
    if (index.data(kBackupRole).toBool()) option->font.setBold(true);
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    if (!index.data(kBackupRole).toBool()) return;
    QColor overlay(QStringLiteral("#FFF4CC"));
    // The fill lies over text already drawn, so it has to stay translucent: 120 of 255 is about 47
    // percent, 72 about 28 percent.
    overlay.setAlpha(option.state & QStyle::State_Selected ? 72 : 120);
    painter->fillRect(option.rect, overlay);
  }
};

QLabel* muted_label(const char* key, QWidget* parent) {
  auto* label = new QLabel(ui_t(key), parent);
  label->setProperty("role", "mutedInline");
  return label;
}

}  // namespace

AuditLogDialog::AuditLogDialog(QWidget* parent, PathGetter path, const GuiToolBridge& bridge,
                               std::optional<AuditViewUseCase> use_case)
    : QDialog(parent), path_(std::move(path)), bridge_(bridge), use_case_(std::move(use_case)) {
  // After this line use_case_ holds a value, which is why load_events dereferences it without a
  // test. The bridge is kept by reference and has to outlive the dialog.
  if (!use_case_) use_case_.emplace(bridge_.store());
  setObjectName("auditLogDialog");
  setWindowTitle(ui_t("operations.auditLog"));
  setAccessibleName(ui_t("operations.auditLog"));
  resize(1000, 700);
  build_ui();
}

void AuditLogDialog::build_ui() {
  auto* layout = new QVBoxLayout(this);

  auto* filters = new QHBoxLayout();
  filters->setSpacing(6);
  const QDate today = QDate::currentDate();
  const auto date_edit = [this](const QDate& date, const char* name_key) {
    auto* edit = new QDateEdit(date, this);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    edit->setFixedWidth(120);
    edit->setAccessibleName(ui_t(name_key));
    return edit;
  };
  auto* from_label = muted_label("operations.from", this);
  // The range opens a week back: on the 15th it runs from the 8th to the 15th.
  start_ = date_edit(today.addDays(-7), "operations.from");
  from_label->setBuddy(start_);
  auto* to_label = muted_label("operations.to", this);
  end_ = date_edit(today, "operations.to");
  to_label->setBuddy(end_);
  filters->addWidget(from_label);
  filters->addWidget(start_);
  filters->addWidget(to_label);
  filters->addWidget(end_);
  filters->addSpacing(6);

  auto* action_label = muted_label("operations.auditAction", this);
  action_combo_ = new QComboBox(this);
  action_combo_->setMinimumWidth(130);
  action_combo_->setAccessibleName(ui_t("operations.auditAction"));
  // The shown text is translated, so load_events reads the item data instead and turns this marker
  // into a null filter.
  action_combo_->addItem(ui_t("operations.all"), QStringLiteral("All"));
  // The data keeps the raw action name for the filter, while the label comes from the same
  // function as the table's action column.
  for (const char* action : {"add_entry", "takeout", "move", "rollback", "backup", "edit_custom_fields"})
    action_combo_->addItem(qstr(audit_action_label(Value(action))), QString::fromLatin1(action));
  action_label->setBuddy(action_combo_);
  filters->addWidget(action_label);
  filters->addWidget(action_combo_);
  filters->addSpacing(6);

  auto* status_label = muted_label("operations.auditStatus", this);
  status_combo_ = new QComboBox(this);
  status_combo_->setMinimumWidth(100);
  status_combo_->setAccessibleName(ui_t("operations.auditStatus"));
  status_combo_->addItem(ui_t("operations.all"), QStringLiteral("All"));
  status_combo_->addItem(ui_t("operations.auditStatusSuccess"), QStringLiteral("success"));
  status_combo_->addItem(ui_t("operations.auditStatusFailed"), QStringLiteral("failed"));
  status_label->setBuddy(status_combo_);
  filters->addWidget(status_label);
  filters->addWidget(status_combo_);
  filters->addStretch(1);

  load_button_ = new QPushButton(get_icon(Icons::FOLDER_OPEN, 16), ui_t("operations.loadAuditLog"), this);
  load_button_->setProperty("variant", "primary");
  load_button_->setAccessibleName(ui_t("operations.loadAuditLog"));
  load_button_->setDefault(true);
  rollback_button_ = new QPushButton(get_icon(Icons::ROTATE_CCW, 16), ui_t("operations.auditRollbackFromSelected"), this);
  rollback_button_->setAccessibleName(ui_t("operations.auditRollbackFromSelected"));
  rollback_button_->setEnabled(false);
  filters->addWidget(load_button_);
  filters->addWidget(rollback_button_);
  layout->addLayout(filters);

  info_ = new QLabel(ui_t("operations.clickLoadAudit"), this);
  info_->setProperty("role", "mutedInline");
  info_->setObjectName("auditInfoLabel");
  // Messages from the bridge end up in this label; plain text keeps characters such as < from
  // being read as markup.
  info_->setTextFormat(Qt::PlainText);
  info_->setWordWrap(true);
  layout->addWidget(info_);

  table_ = new QTableWidget(0, 4, this);
  table_->setObjectName("auditEventTable");
  table_->setAccessibleName(ui_t("operations.auditLog"));
  table_->setHorizontalHeaderLabels({ui_t("operations.colTimestamp"), ui_t("operations.colAction"),
                                     ui_t("operations.colStatus"), ui_t("operations.colDetails")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->verticalHeader()->setVisible(false);
  table_->setSortingEnabled(true);
  // The view does not take ownership of a delegate, so the table is also made its parent.
  table_->setItemDelegate(new BackupRowDelegate(table_));
  layout->addWidget(table_, 1);

  detail_ = new QLabel(this);
  detail_->setObjectName("auditEventDetail");
  detail_->setTextFormat(Qt::RichText);
  detail_->setWordWrap(true);
  detail_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  detail_->setProperty("state", "default");
  detail_->setVisible(false);
  layout->addWidget(detail_);

  connect(load_button_, &QPushButton::clicked, this, &AuditLogDialog::load_events);
  connect(rollback_button_, &QPushButton::clicked, this, &AuditLogDialog::stage_rollback_from_selected);
  connect(table_, &QTableWidget::itemSelectionChanged, this, &AuditLogDialog::update_rollback_button);
  // Needed beside currentCellChanged: a click on the cell that is already current changes nothing
  // there, yet has to bring back details hidden by a reload.
  connect(table_, &QTableWidget::cellClicked, this, [this](int row, int) { show_event_details(row); });
  // The keyboard reaches the details too: the current row follows the arrow keys.
  connect(table_, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
    // The row is -1 when the table has no current cell left.
    if (row >= 0) show_event_details(row);
  });
}

void AuditLogDialog::load_events() {
  // Stays off on the early returns below. The earlier events remain in the table then, and a new
  // selection switches the button again.
  rollback_button_->setEnabled(false);
  // The getter is asked on each load, not once in the constructor, so the path may change while
  // the dialog is open.
  const std::filesystem::path path = std::filesystem::absolute(path_());
  field_order_ = use_case_->load_field_order(path);
  if (!bridge_.has_method("list_audit_timeline")) {
    info_->setText(ui_t("operations.failedToLoadAudit",
                        vmap({{"error", "Bridge must provide list_audit_timeline()."}})));
    return;
  }
  // Gives a null Value for "All" and otherwise the raw name, such as "takeout".
  const auto filter = [](const QComboBox* combo) -> Value {
    const QString value = combo->currentData().toString();
    return value == QLatin1String("All") ? Value() : Value(stdstr(value));
  };
  const Value kwargs = vmap({{"limit", Value()},
                             {"offset", 0},
                             {"action_filter", filter(action_combo_)},
                             {"status_filter", filter(status_combo_)},
                             {"start_date", stdstr(start_->date().toString(QStringLiteral("yyyy-MM-dd")))},
                             {"end_date", stdstr(end_->date().toString(QStringLiteral("yyyy-MM-dd")))}});
  Value response;
  try {
    response = bridge_.call("list_audit_timeline", path, Value(), kwargs);
  } catch (const std::exception& e) {
    // An exception is put into the same form as a refused call, so the branch below reports both.
    response = vmap({{"ok", false}, {"message", e.what()}});
  }
  if (!response.is_map() || !truthy(response.get("ok"))) {
    // An answer that is not a map has no message to read and gets the general text.
    const std::string message =
        response.is_map() ? scalar_text(response.get("message")) : t("operations.unknownError");
    info_->setText(ui_t("operations.failedToLoadAudit", vmap({{"error", message}})));
    return;
  }
  // Two answer forms are accepted: the list under result.items, or else a top-level items entry.
  const Value& items = response.at_path("result.items") ? *response.at_path("result.items") : response.get("items");
  events_.clear();
  // The order is applied while copying, so the index a row carries counts positions in events_,
  // not in the answer.
  for (std::size_t i : audit_display_order(items)) events_.push_back(items.at(i));
  rebuild_table();
  // A row can stay selected while its event is replaced, which sends no selection signal, so the
  // button is worked out again here.
  update_rollback_button();
  info_->setText(ui_t("operations.auditEventsShown",
                      vmap({{"count", static_cast<std::int64_t>(events_.size())},
                            {"start", stdstr(start_->date().toString(QStringLiteral("yyyy-MM-dd")))},
                            {"end", stdstr(end_->date().toString(QStringLiteral("yyyy-MM-dd")))}})));
}

void AuditLogDialog::rebuild_table() {
  // With sorting on, setting a cell in the sort column could move the row at once, and the rest of
  // its cells would land in another row.
  table_->setSortingEnabled(false);
  table_->clearContents();
  table_->setRowCount(static_cast<int>(events_.size()));
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const Value& event = events_[i];
    const bool backup = is_backup_event(event);
    const QStringList cells = {qstr(scalar_text(event.get("timestamp"))), qstr(audit_action_label(event.get("action"))),
                               qstr(scalar_text(event.get("status"))), qstr(audit_event_summary(event, field_order_))};
    for (int column = 0; column < cells.size(); ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      item->setData(kBackupRole, backup);
      if (column == 0) item->setData(kEventIndexRole, static_cast<qulonglong>(i));
      table_->setItem(static_cast<int>(i), column, item);
    }
  }
  // Turning sorting back on sorts by the header's current column straight away, so row i need not
  // show events_[i] from here on.
  table_->setSortingEnabled(true);
  // The text describes an event of the earlier load.
  detail_->setVisible(false);
}

std::vector<std::size_t> AuditLogDialog::selected_event_indices() const {
  // The set gives ascending table order, whatever order the rows were picked in. If row 5 carries
  // index 0 and row 2 carries index 7, the result is 7, 0.
  std::set<int> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.insert(index.row());
  std::vector<std::size_t> out;
  for (int row : rows) {
    const QTableWidgetItem* item = table_->item(row, 0);
    if (!item) continue;
    out.push_back(static_cast<std::size_t>(item->data(kEventIndexRole).toULongLong()));
  }
  return out;
}

void AuditLogDialog::update_rollback_button() {
  const std::vector<std::size_t> selected = selected_event_indices();
  // The bounds test has to come before the lookup: a carried index of 25 with 3 events gives a
  // disabled button instead of a read past the end.
  rollback_button_->setEnabled(selected.size() == 1 && selected.front() < events_.size() &&
                               is_backup_event(events_[selected.front()]));
}

void AuditLogDialog::show_event_details(int row) {
  const QTableWidgetItem* item = table_->item(row, 0);
  // While rebuild_table shrinks the table the current cell can move to a row whose items are
  // already cleared.
  if (!item) return;
  const auto index = static_cast<std::size_t>(item->data(kEventIndexRole).toULongLong());
  if (index >= events_.size()) return;
  const Value& event = events_[index];
  AuditDetailColors colors;
  colors.success = resolve_theme_token("status-success", std::nullopt, "#22c55e");
  colors.error = resolve_theme_token("status-error", std::nullopt, "#ef4444");
  colors.muted = resolve_theme_token("status-muted", std::nullopt, "#94a3b8");
  detail_->setText(qstr(audit_event_detail_html(event, field_order_, colors)));
  // Two states only: a status other than "success", an unexpected word included, is styled as an
  // error.
  const bool success = lower_trimmed(scalar_text(event.get("status"))) == "success";
  detail_->setProperty("state", success ? "success" : "error");
  // Qt does not apply style sheet rules that depend on a property again when the property changes;
  // unpolish and polish force it.
  detail_->style()->unpolish(detail_);
  detail_->style()->polish(detail_);
  detail_->setVisible(true);
}

void AuditLogDialog::stage_rollback_from_selected() {
  // This method is public and can be called while the button is disabled, so it checks the
  // selection itself and gives a message for each reason to refuse.
  const std::vector<std::size_t> selected = selected_event_indices();
  if (selected.empty()) {
    info_->setText(ui_t("operations.selectAuditRowsFirst"));
    return;
  }
  if (selected.size() > 1) {
    info_->setText(ui_t("operations.selectSingleAuditRow"));
    return;
  }
  const Value& event = events_.at(selected.front());
  if (!is_backup_event(event)) {
    info_->setText(ui_t("operations.selectedAuditNoBackup"));
    return;
  }
  // The signal carries a list of plan items, here with exactly one entry.
  Value items = Value::make_list();
  items.push_back(build_audit_rollback_item(event));
  emit rollback_plan_staged(items);
}

}  // namespace tundrel
