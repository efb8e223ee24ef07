/*
 * Shows the inventory as a table that can be filtered and sorted, and in which empty slots can be
 * filled in directly. Each change of sort, filter, draft or plan ends in requery, which runs the
 * last query again, over the loaded records or through the bridge when inactive ones are included,
 * and redraws the rows that differ. Typed text becomes a draft for its slot, and the confirm
 * column turns it into a request to the plan or asks for its withdrawal. The rows kept in memory
 * and the table rows share one index, so the table must not sort itself. While the code fills the
 * table a flag is raised, so that its own changes are not taken for the user's.
 */
#include "app_gui/ui/overview/overview_table_view.h"

#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTableWidget>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "app_gui/error_localizer.h"
#include "app_gui/theme_colors.h"
#include "app_gui/theme_tokens.h"
#include "app_gui/ui/icon_names.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/operations/tinted_row_delegate.h"
#include "app_gui/ui/overview/column_filter_dialog.h"
#include "app_gui/overview/overview_loaded_data.h"
#include "lib/base/helpers.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/io/json_io.h"

namespace tundrel {

using overview::CONFIRM_COLUMN;
using overview::OverviewQueryState;
using overview::TABLE_ROW_LIMIT;

namespace {

constexpr int kIconSize = 14;
constexpr int kIconMargin = 6;
// Presses this close to a section's edge, in pixels, are left to the base class, which resizes the
// column with them.
constexpr int kResizeMargin = 6;

bool is_history(std::string_view column) { return OverviewQueryState::is_history_column(column); }

// Starting widths in pixels, set each time the columns are set up. The sections stay interactive,
// so the user can drag them afterwards.
int column_width(const std::string& column) {
  if (column == "id") return 60;
  if (column == "location") return 220;
  if (column == "frozen_at" || column == "stored_at") return 100;
  if (is_history(column)) return 200;
  if (column == "cell_line") return 100;
  if (column == "note") return 180;
  if (column == "short_name") return 150;
  if (column == CONFIRM_COLUMN) return 34;
  return 120;
}

// Edits a cell with the editor its item asks for: a date, a fixed choice or text.
class TypedEditorDelegate : public TintedTableDelegate {
 public:
  using TintedTableDelegate::TintedTableDelegate;

  // The kind, the options and the required flag come from the item roles that render_row fills in.
  // An unknown or missing kind gets a plain text field.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const QString kind = index.data(table_roles::EDITOR_KIND).toString();
    if (kind == QLatin1String("date")) {
      auto* edit = new QDateEdit(parent);
      edit->setCalendarPopup(true);
      edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
      return edit;
    }
    if (kind == QLatin1String("choice")) {
      auto* combo = new QComboBox(parent);
      // The list only suggests: other text may be typed, and NoInsert keeps that text from being
      // added to the options.
      combo->setEditable(true);
      combo->setInsertPolicy(QComboBox::NoInsert);
      // An optional field gets a blank first entry, so that its value can be taken back from the
      // list.
      if (!index.data(table_roles::EDITOR_REQUIRED).toBool()) combo->addItem(QString());
      QStringList seen;
      // Blank options are dropped, and so are repeats that differ only in case or outer spaces.
      // From "Red", " red" and "Blue" the list keeps "Red" and "Blue".
      for (const QString& option : index.data(table_roles::EDITOR_OPTIONS).toStringList()) {
        const QString trimmed = option.trimmed();
        if (trimmed.isEmpty() || seen.contains(trimmed, Qt::CaseInsensitive)) continue;
        seen << trimmed;
        combo->addItem(trimmed);
      }
      return combo;
    }
    return new QLineEdit(parent);
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    const QString text = index.data(Qt::EditRole).toString();
    if (auto* date = qobject_cast<QDateEdit*>(editor)) {
      const QDate parsed = QDate::fromString(text.trimmed(), QStringLiteral("yyyy-MM-dd"));
      // A date editor can't stand empty, so a missing or unreadable date opens at today, and
      // committing the editor as it stands writes today's date.
      date->setDate(parsed.isValid() ? parsed : QDate::currentDate());
    } else if (auto* combo = qobject_cast<QComboBox*>(editor)) {
      combo->setCurrentText(text);
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      line->setText(text);
      line->selectAll();
    }
  }

  // Writing to the model raises itemChanged, which is how an edit reaches on_item_changed. Line
  // text keeps its outer spaces here; entry_snapshot trims them when it reads the cell.
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    if (auto* date = qobject_cast<QDateEdit*>(editor))
      model->setData(index, date->date().toString(QStringLiteral("yyyy-MM-dd")), Qt::EditRole);
    else if (auto* combo = qobject_cast<QComboBox*>(editor))
      model->setData(index, combo->currentText().trimmed(), Qt::EditRole);
    else if (auto* line = qobject_cast<QLineEdit*>(editor))
      model->setData(index, line->text(), Qt::EditRole);
  }
};

// The text of a value as shown, compared in row signatures and counted for column filters. Null
// gives an empty string, lists and maps give JSON, and a value that can't be written as JSON falls
// back to its plain text.
std::string value_text(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_list() || v.is_map()) {
    try {
      return dump_json(v, JsonWriteOptions{-1, true, ", ", ": ", false});
    } catch (const std::exception&) {
      return v.text();
    }
  }
  return v.text();
}

}  // namespace

// --- Header ---------------------------------------------------------------------

FilterableHeader::FilterableHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(true);
  // Without tracking, move events come only while a button is held, and the icon would not light
  // up under a passing mouse.
  setMouseTracking(true);
  setSectionsMovable(false);
}

// Columns are matched by name when painted, so the list stays right whatever their order. The
// repaint is needed because only the icon colour changes.
void FilterableHeader::set_filtered_columns(std::vector<std::string> columns) {
  filtered_ = std::move(columns);
  viewport()->update();
}

// The column's key sits in the user role, where setup_columns puts it. The visible label is only
// the fallback, since it is translated and two columns may share one.
std::string FilterableHeader::column_name(int logical_index) const {
  const QVariant name = model() ? model()->headerData(logical_index, Qt::Horizontal, Qt::UserRole) : QVariant();
  if (name.isValid() && !name.toString().isEmpty()) return stdstr(name.toString());
  return model() ? stdstr(model()->headerData(logical_index, Qt::Horizontal, Qt::DisplayRole).toString()) : "";
}

// The clickable area, in viewport coordinates. It must match the place where paintSection draws
// the icon: a section at x 100 that is 120 wide has its icon at x 200 in both.
QRect FilterableHeader::icon_rect(int logical_index) const {
  const int x = sectionViewportPosition(logical_index);
  const int w = sectionSize(logical_index);
  return QRect(x + w - kIconMargin - kIconSize, (height() - kIconSize) / 2, kIconSize, kIconSize);
}

void FilterableHeader::paintSection(QPainter* painter, const QRect& rect, int logical_index) const {
  QHeaderView::paintSection(painter, rect, logical_index);
  const std::string column = column_name(logical_index);
  if (column == skip_column_) return;
  const bool filtered = std::find(filtered_.begin(), filtered_.end(), column) != filtered_.end();
  std::string color;
  // An active filter outranks the hover colour, so a filtered column stays recognisable under the
  // mouse.
  if (filtered)
    color = resolve_theme_token("accent", std::nullopt, "#3b82f6");
  else if (hovered_ == logical_index)
    color = resolve_theme_token("text-strong", std::nullopt, "#e5e7eb");
  else
    color = resolve_theme_token("text-muted", std::nullopt, "#9ca3af");
  // QRect::right() is left plus width minus one, hence the added 1. For a section from 100 to 219
  // that is 219 - 6 - 14 + 1 = 200, the same x as in icon_rect.
  const QRect icon(rect.right() - kIconMargin - kIconSize + 1, rect.top() + (rect.height() - kIconSize) / 2, kIconSize,
                   kIconSize);
  painter->save();
  // The base class leaves its own clip behind; the icon belongs to this section.
  painter->setClipRect(rect);
  get_icon(Icons::FILTER, kIconSize, qstr(color)).paint(painter, icon);
  painter->restore();
}

// The order of the tests decides what a press means. Near an edge it goes to the base class for
// resizing, even on the skipped column. Elsewhere the skipped column swallows it, so it doesn't
// sort, and a press on the icon asks for the filter instead of sorting. The icon ends just where
// the right resize strip begins, so the two don't compete.
void FilterableHeader::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint pos = event->position().toPoint();
    const int logical = logicalIndexAt(pos);
    if (logical >= 0) {
      const int left = sectionViewportPosition(logical);
      const int right = left + sectionSize(logical);
      const bool near_edge = pos.x() - left <= kResizeMargin || right - pos.x() <= kResizeMargin;
      const std::string column = column_name(logical);
      if (column == skip_column_ && !near_edge) {
        event->accept();
        return;
      }
      if (!near_edge && icon_rect(logical).contains(pos)) {
        emit filter_requested(logical, qstr(column));
        event->accept();
        return;
      }
    }
  }
  QHeaderView::mousePressEvent(event);
}

void FilterableHeader::mouseMoveEvent(QMouseEvent* event) {
  const int logical = logicalIndexAt(event->position().toPoint());
  // Repainting only when the section changes spares a redraw for each small movement of the mouse.
  if (logical != hovered_) {
    hovered_ = logical;
    viewport()->update();
  }
  QHeaderView::mouseMoveEvent(event);
}

void FilterableHeader::leaveEvent(QEvent* event) {
  // No section has index -1, so this removes the hover colour.
  hovered_ = -1;
  viewport()->update();
  QHeaderView::leaveEvent(event);
}

// --- View ---------------------------------------------------------------------------

OverviewTableView::OverviewTableView(const GuiToolBridge& bridge, PathGetter path, QWidget* parent)
    : QWidget(parent), bridge_(bridge), path_(std::move(path)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  table_ = new QTableWidget(this);
  table_->setObjectName("overviewInventoryTable");
  table_->setAccessibleName(ui_t("overview.viewTable"));
  header_ = new FilterableHeader(table_);
  header_->set_skip_column(CONFIRM_COLUMN);
  table_->setHorizontalHeader(header_);
  table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  table_->verticalHeader()->setVisible(false);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setItemDelegate(new TypedEditorDelegate(table_roles::TINT, false, table_));
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Rows arrive already sorted by the query. If the widget sorted them too, a table row would no
  // longer point at the same entry of rows_.
  table_->setSortingEnabled(false);
  table_->installEventFilter(this);
  layout->addWidget(table_);

  connect(table_, &QTableWidget::cellClicked, this, &OverviewTableView::on_cell_clicked);
  connect(table_, &QTableWidget::cellDoubleClicked, this, &OverviewTableView::on_cell_clicked);
  connect(table_, &QTableWidget::itemChanged, this, &OverviewTableView::on_item_changed);
  connect(table_, &QTableWidget::customContextMenuRequested, this, &OverviewTableView::show_context_menu);
  connect(header_, &FilterableHeader::filter_requested, this, [this](int column, const QString&) {
    open_column_filter(column);
  });
  // The flag filters out the indicator changes that requery makes itself; without it each query
  // would start another. The sort is kept by column name, because an index would go stale when the
  // columns change.
  connect(header_, &QHeaderView::sortIndicatorChanged, this, [this](int logical, Qt::SortOrder order) {
    if (rendering_ || logical < 0 || logical >= static_cast<int>(displayed_.size())) return;
    const std::string& column = displayed_[static_cast<std::size_t>(logical)];
    if (column == CONFIRM_COLUMN) {
      // Not a sort column: put the indicator back.
      const int at = column_of(state_.sort_by);
      rendering_ = true;
      header_->setSortIndicator(at, state_.sort_order == "desc" ? Qt::DescendingOrder : Qt::AscendingOrder);
      rendering_ = false;
      return;
    }
    state_.sort_by = column;
    state_.sort_order = order == Qt::DescendingOrder ? "desc" : "asc";
    requery();
  });
}

OverviewTableView::~OverviewTableView() = default;

void OverviewTableView::set_plan_store(const PlanStore* store) { drafts_.set_plan_store(store); }

// Only the data is swapped here; the table keeps its rows until the next query. The id map holds
// pointers to records, so it is emptied and filled again together with the data. Drafts get the
// new field definitions and records, and cached filter values are dropped because they were
// counted from older rows.
void OverviewTableView::set_loaded(std::shared_ptr<const OverviewPanelLoadedData> data) {
  data_ = std::move(data);
  record_by_id_.clear();
  if (!data_) return;
  record_by_id_ = data_->view.records_by_id;
  const Value* records = data_->response.at_path("result.inventory_preview");
  drafts_.set_field_context(data_->view.meta, records ? *records : Value::make_list());
  state_.drop_unique_values();
}

// Gives -1 for a column that is not displayed. As a sort indicator section, that means no
// indicator.
int OverviewTableView::column_of(std::string_view column) const {
  for (std::size_t i = 0; i < displayed_.size(); ++i)
    if (displayed_[i] == column) return static_cast<int>(i);
  return -1;
}

// The two date names share one label, and so do the history columns. Other columns take the label
// of their field definition, or their key when the label is empty or no definition matches.
QString OverviewTableView::header_label(const std::string& column) const {
  if (column == CONFIRM_COLUMN) return QStringLiteral("√");
  if (column == "frozen_at" || column == "stored_at") return ui_t("operations.colFrozenAt");
  if (is_history(column)) return ui_t("operations.colStorageEvents");
  if (data_ && data_->view.effective_fields.is_list())
    for (const Value& def : data_->view.effective_fields.as_list())
      if (scalar_text(def.get("key")) == column) {
        const std::string label = scalar_text(def.get("label"));
        return qstr(label.empty() ? column : label);
      }
  return qstr(column);
}

// The query is kept so that later changes of sort, filters or drafts can run it again without the
// caller.
void OverviewTableView::apply(const Query& query) {
  last_query_ = query;
  has_query_ = true;
  requery();
}

void OverviewTableView::requery() {
  if (!has_query_) return;
  const Query& q = last_query_;
  // Set before the query runs, because rendering, editing and clicks all read it to tell whether
  // the rows are open to entry.
  include_inactive_shown_ = q.include_inactive;
  Value result;  // {ok, columns, column_types, rows, total_count, matched_boxes, applied_filters} or a failure
  // Both branches return the same shape, a map with "ok" and either the rows or an error, so the
  // code after the call need not know which one ran.
  auto run = [&]() -> Value {
    if (q.include_inactive) {
      const Value kwargs = vmap({{"keyword", q.keyword},
                                 {"box", q.box ? Value(*q.box) : Value()},
                                 {"color_value", q.color_value.empty() ? Value() : Value(q.color_value)},
                                 {"include_inactive", true},
                                 {"column_filters", state_.active_column_filters(true)},
                                 {"sort_by", state_.sort_by},
                                 {"sort_order", state_.sort_order},
                                 {"limit", TABLE_ROW_LIMIT},
                                 {"offset", 0}});
      try {
        Value response = bridge_.call("filter_records", path_(), Value(), kwargs);
        if (!truthy(response.get("ok"))) return response;
        // The rows may sit under "result" or at the top level. Either way "ok" is set on the map
        // that is returned, since the inner one may lack it.
        Value out = response.get("result").is_map() ? response.get("result") : response;
        out.set("ok", true);
        return out;
      } catch (const std::exception& e) {
        return vmap({{"ok", false}, {"message", e.what()}});
      }
    }
    // Locally, over the records already loaded, with drafts and staged adds laid over.
    if (!data_) return vmap({{"ok", false}, {"message", "no data"}});
    const Value* records = data_->response.at_path("result.inventory_preview");
    const Value empty = Value::make_list();
    OverviewProjection projection =
        build_overview_table_projection(records ? *records : empty, data_->view.meta, data_->view.layout, true);
    // Without the history columns: their filters never apply here.
    std::vector<std::size_t> keep;
    for (std::size_t c = 0; c < projection.columns.size(); ++c)
      if (!is_history(projection.columns[c])) keep.push_back(c);
    // Column names and row values are cut down by the same index list, which keeps them aligned.
    // With the columns id, a history column and note, keep is {0, 2}, and each row retains its
    // first and third value.
    if (keep.size() != projection.columns.size()) {
      std::vector<std::string> columns;
      for (std::size_t c : keep) columns.push_back(projection.columns[c]);
      for (OverviewRow& row : projection.rows) {
        std::vector<std::string> values;
        values.reserve(keep.size());
        for (std::size_t c : keep) values.push_back(std::move(row.values[c]));
        row.values = std::move(values);
      }
      projection.columns = std::move(columns);
    }
    // There is one overlay for each projection row, in the same order; the lookup after the query
    // relies on that. The rows must not be moved or resized from here on.
    const std::vector<overview::RowOverlay> overlays = drafts_.resolve_rows(projection);
    // This may change the sort, so it has to come before the query value is built from it.
    state_.reconcile_sort(projection.columns);
    const Value query_value = vmap({{"keyword", q.keyword},
                                    {"box", q.box ? Value(*q.box) : Value()},
                                    {"color_value", q.color_value},
                                    {"include_inactive", false},
                                    {"column_filters", state_.active_column_filters(false)},
                                    {"sort_by", state_.sort_by},
                                    {"sort_order", state_.sort_order},
                                    {"limit", TABLE_ROW_LIMIT}});
    TableQueryResult local;
    try {
      // The error's details are kept in the returned map, because the retry below reads from them
      // which field was refused.
      local = query_table_projection(projection, query_value);
    } catch (const TundrelError& e) {
      return vmap({{"ok", false}, {"error_code", e.code()}, {"message", e.what()}, {"details", e.details()}});
    }
    Value out = table_query_result_to_value(local);
    out.set("ok", true);
    // The overlays travel with the rows, matched by their place in the projection.
    Value& rows = out["rows"];
    for (std::size_t i = 0; i < local.rows.size() && i < rows.size(); ++i) {
      // The result rows are pointers into projection.rows, so subtracting its start gives the
      // original index. If the first result row points at projection row 7, it takes overlay 7,
      // however the query has sorted or filtered.
      const std::size_t index = static_cast<std::size_t>(local.rows[i] - projection.rows.data());
      const overview::RowOverlay& o = overlays.at(index);
      Value& row = rows.as_list()[i];
      row.set("row_confirmed", o.confirmed);
      row.set("row_locked", o.locked);
      row.set("slot_state", o.slot_state);
    }
    return out;
  };
  result = run();
  if (!truthy(result.get("ok")) && state_.sort_by != "location" &&
      scalar_text(result.get("details").get("field")) == "sort_by") {
    // The refused column may be gone from the data. The query is tried once more with the default
    // sort, and a second failure is reported like any other. A sort by location is not retried.
    state_.reset_sort();
    result = run();
  }
  // On failure the table and the row and column lists are emptied together, so no click or edit
  // can meet a row that is no longer shown. Sort and filters stay for the next query. The message
  // shown is the localized one, then the raw one, then a fixed text.
  if (!truthy(result.get("ok"))) {
    rendering_ = true;
    table_->clear();
    table_->setRowCount(0);
    table_->setColumnCount(0);
    rendering_ = false;
    data_columns_.clear();
    displayed_.clear();
    labels_.clear();
    column_types_ = Value();
    rows_.clear();
    signatures_.clear();
    state_.drop_unique_values();
    std::string error = localize_error_payload(result, std::nullopt);
    if (error.empty()) error = scalar_text(result.get("message"));
    if (error.empty()) error = "unknown error";
    emit status_text(ui_t("overview.loadFailed", vmap({{"error", error}})));
    return;
  }

  std::vector<std::string> columns;
  for (const Value& c : result.get("columns").as_list()) columns.push_back(c.text());
  std::vector<std::string> displayed;
  // History columns appear only with inactive records. The confirm column appears only without
  // them, as the last one, since rows can be staged only in that mode.
  for (const std::string& c : columns)
    if (q.include_inactive || !is_history(c)) displayed.push_back(c);
  if (!q.include_inactive) displayed.push_back(CONFIRM_COLUMN);
  QStringList labels;
  for (const std::string& c : displayed) labels << header_label(c);
  // Labels are compared as well as keys, so a renamed field sets up the header again even when the
  // columns are the same.
  const bool columns_changed = displayed != displayed_ || labels != labels_;
  data_columns_ = columns;
  if (columns_changed) setup_columns(displayed, labels);
  const bool types_changed = !(column_types_ == result.get("column_types"));
  column_types_ = result.get("column_types");
  state_.drop_unique_values();
  // The result says which sort was really applied. Taking it over keeps the header indicator and
  // the next query in step with the rows.
  if (const Value* applied = result.at_path("applied_filters.sort_by"); applied && applied->is_string())
    state_.sort_by = applied->text();
  if (const Value* applied = result.at_path("applied_filters.sort_order"); applied && applied->is_string())
    state_.sort_order = applied->text();
  // rows_ must be filled before rendering, which reads from it. Changed column types force all
  // rows to be drawn again even if their text is the same.
  rows_.clear();
  for (const Value& row : result.get("rows").as_list()) rows_.push_back(row);
  render_rows(columns_changed || types_changed);

  state_.reconcile_sort(displayed_);
  // Setting the indicator emits the same signal as a click on the header, so the flag has to be
  // up.
  rendering_ = true;
  header_->setSortIndicatorShown(true);
  header_->setSortIndicator(column_of(state_.sort_by),
                            state_.sort_order == "desc" ? Qt::DescendingOrder : Qt::AscendingOrder);
  rendering_ = false;

  const Value& total = result.get("total_count");
  // If the result has no whole number as its total, the number of rows received stands in for it.
  QString status = ui_t("overview.filterStatusTable",
                        vmap({{"records", total.is_int() ? total : Value(static_cast<std::int64_t>(rows_.size()))},
                              {"boxes", static_cast<std::int64_t>(result.get("matched_boxes").size())},
                              {"time", stdstr(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))}}));
  const std::size_t filters = state_.active_column_filters(q.include_inactive).size();
  if (filters > 0)
    status += QStringLiteral(" | ") + ui_t("overview.activeFilters", vmap({{"count", static_cast<std::int64_t>(filters)}}));
  emit status_text(status);
}

// Dropping the rows first deletes the items of the old columns. The saved signatures describe
// those items, so they go too, and the next render draws every row.
void OverviewTableView::setup_columns(const std::vector<std::string>& columns, const QStringList& labels) {
  rendering_ = true;
  table_->setRowCount(0);
  table_->setColumnCount(static_cast<int>(columns.size()));
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    auto* item = new QTableWidgetItem(labels[i]);
    // The key travels with the header item, and FilterableHeader::column_name reads it back from
    // there.
    item->setData(Qt::UserRole, qstr(columns[static_cast<std::size_t>(i)]));
    table_->setHorizontalHeaderItem(i, item);
    header_->setSectionResizeMode(i, QHeaderView::Interactive);
    table_->setColumnWidth(i, column_width(columns[static_cast<std::size_t>(i)]));
  }
  rendering_ = false;
  displayed_ = columns;
  labels_ = labels;
  signatures_.clear();
  std::vector<std::string> filtered;
  for (const auto& e : state_.column_filters.as_map()) filtered.emplace_back(e.key());
  header_->set_filtered_columns(filtered);
}

// Gives null for a row without a record id, such as an empty slot, and for an id that is not in
// the loaded data.
const Value* OverviewTableView::loaded_record(const Value& row) const {
  const auto id = to_int(row.get("record_id"));
  if (!id) return nullptr;
  const auto it = record_by_id_.find(*id);
  return it == record_by_id_.end() ? nullptr : it->second;
}

// Each row has a signature made of the fields and values that affect its look, and a row whose
// signature is unchanged keeps its items. A forced render or a new row count discards the
// signatures and draws all rows. Updates are off meanwhile, so the table repaints once at the end.
void OverviewTableView::render_rows(bool force) {
  const bool rebuild = force || table_->rowCount() != static_cast<int>(rows_.size());
  rendering_ = true;
  table_->setUpdatesEnabled(false);
  table_->setRowCount(static_cast<int>(rows_.size()));
  if (rebuild) signatures_.assign(rows_.size(), std::string());
  signatures_.resize(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Value& row = rows_[i];
    // The separator keeps neighbouring fields apart: without it, box 1 with position 23 and box 12
    // with position 3 would both read "123". Anything new that changes a row's look has to be
    // added here, or the row will not be redrawn.
    std::string signature = scalar_text(row.get("row_kind")) + '\x1f' + scalar_text(row.get("box")) + '\x1f' +
                            scalar_text(row.get("position")) + '\x1f' + scalar_text(row.get("record_id")) + '\x1f' +
                            scalar_text(row.get("color_value")) + '\x1f' + (truthy(row.get("row_confirmed")) ? "1" : "0") +
                            (truthy(row.get("row_locked")) ? "1" : "0") + scalar_text(row.get("slot_state"));
    for (const std::string& column : displayed_) signature += '\x1f' + value_text(row.get("values").get(column));
    if (!rebuild && signatures_[i] == signature) continue;
    signatures_[i] = std::move(signature);
    render_row(static_cast<int>(i));
  }
  table_->setUpdatesEnabled(true);
  rendering_ = false;
}

// Builds new items for one row from rows_. Callers raise rendering_ around it, because placing
// items would otherwise come back through on_item_changed as edits.
void OverviewTableView::render_row(int r) {
  const Value& row = rows_.at(static_cast<std::size_t>(r));
  const std::string kind = scalar_text(row.get("row_kind"));
  const bool empty_slot = kind == "empty_slot";
  const bool locked = truthy(row.get("row_locked"));
  const bool confirmed = truthy(row.get("row_confirmed"));
  const std::string state = scalar_text(row.get("slot_state"));
  const std::string color_value = scalar_text(row.get("color_value"));
  const QColor tint(qstr(cell_color(color_value)));
  const Value* record = loaded_record(row);
  const Value box = row.get("box");
  const Value position = row.get("position");
  // Only an unlocked empty slot can be typed into, and only while inactive records are not shown.
  // Within such a row, just the entry columns become editable.
  const bool editable_row = !include_inactive_shown_ && empty_slot && !locked;
  const std::vector<std::string>& entry = drafts_.entry_columns();
  for (int c = 0; c < static_cast<int>(displayed_.size()); ++c) {
    const std::string& column = displayed_[static_cast<std::size_t>(c)];
    auto* item = new QTableWidgetItem();
    if (column == CONFIRM_COLUMN) {
      // A tick marks a staged slot, locked or not, and a plus marks a draft that is not staged
      // yet. Other rows leave the cell blank.
      if (state == "staged" || state == "staged_locked") {
        item->setText(QStringLiteral("√"));
        item->setForeground(QColor(QStringLiteral("#2e7d32")));
      } else if (state == "draft") {
        item->setText(QStringLiteral("+"));
        item->setForeground(QColor(QStringLiteral("#9e9e9e")));
      }
      item->setTextAlignment(Qt::AlignCenter);
      item->setToolTip(ui_t(state == "draft" ? "overview.confirmDraft"
                                             : (confirmed ? "overview.withdrawStaged" : "overview.confirmColumn")));
    } else if (column == "location") {
      // Box 2 with position 5 becomes (2 << 32) | 5 = 8589934597, above every position of box 1. A
      // position of 2^32 or more would spill into the box part, so it gets no sort value, and
      // neither does a negative or unreadable number.
      const auto b = to_int(box);
      const auto p = to_int(position);
      item->setText(qstr(format_box_position_display(box, position, data_ ? data_->view.layout : Value(),
                                                     t("operations.box"), t("operations.position"))));
      // The sort value orders (box, position) as a pair, whatever the layout's size.
      if (b && p && *b >= 0 && *p >= 0 && *p < (std::int64_t{1} << 32))
        item->setData(Qt::UserRole, static_cast<qlonglong>((*b << 32) | *p));
    } else {
      const Value& v = row.get("values").get(column);
      item->setText(qstr(value_text(v)));
      if (column == "id")
        if (const auto id = to_int(row.get("record_id"))) item->setData(Qt::UserRole, static_cast<qlonglong>(*id));
    }
    // A colour is set only if it is valid and the row has a record or a colour value of its own.
    // Otherwise the role is left empty, so that plain empty slots stay untinted.
    item->setData(table_roles::TINT, tint.isValid() && (record || !color_value.empty()) ? QVariant(tint) : QVariant());
    item->setData(table_roles::ROW_KIND, qstr(kind));
    item->setData(table_roles::BOX, box.is_int() ? QVariant(static_cast<qlonglong>(box.as_int())) : QVariant());
    item->setData(table_roles::POSITION,
                  position.is_int() ? QVariant(static_cast<qlonglong>(position.as_int())) : QVariant());
    item->setData(table_roles::COLUMN, qstr(column));
    item->setData(table_roles::ROW_LOCKED, locked);
    item->setData(table_roles::ROW_CONFIRMED, confirmed);
    item->setData(table_roles::ROW, QVariant::fromValue(row));
    if (record) item->setData(table_roles::RECORD, QVariant::fromValue(*record));
    const bool editable = editable_row && std::find(entry.begin(), entry.end(), column) != entry.end();
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (editable) {
      flags |= Qt::ItemIsEditable;
      QString editor = QStringLiteral("text");
      bool required = false;
      QStringList options;
      // The date columns are required dates whatever the field definitions say; the definitions
      // are looked up only for the others.
      if (column == "frozen_at" || column == "stored_at") {
        editor = QStringLiteral("date");
        required = true;
      } else if (data_ && data_->view.effective_fields.is_list()) {
        // Options decide first: a field with at least one option that is not blank gets the choice
        // editor, even if its type is date. Without options a date type gets the date editor, and
        // the rest stay with text.
        for (const Value& def : data_->view.effective_fields.as_list()) {
          if (scalar_text(def.get("key")) != column) continue;
          required = truthy(def.get("required"));
          if (def.get("options").is_list())
            for (const Value& o : def.get("options").as_list())
              if (!trimmed_scalar_text(o).empty()) options << qstr(scalar_text(o));
          if (!options.isEmpty())
            editor = QStringLiteral("choice");
          else if (scalar_text(def.get("type")) == "date")
            editor = QStringLiteral("date");
        }
      }
      item->setData(table_roles::EDITOR_KIND, editor);
      item->setData(table_roles::EDITOR_OPTIONS, options);
      item->setData(table_roles::EDITOR_REQUIRED, required);
    }
    item->setFlags(flags);
    // The table takes ownership of the item and deletes the one it replaces, so pointers to a
    // row's old items are dead after this.
    table_->setItem(r, c, item);
  }
}

// Starts from the values stored in the row and lays the text of the visible cells over them. An
// entry column that is not displayed therefore keeps its stored value instead of being lost.
Value OverviewTableView::entry_snapshot(int r) const {
  const Value& row = rows_.at(static_cast<std::size_t>(r));
  Value values = Value::make_map();
  const Value& shown = row.get("values");
  for (const std::string& column : drafts_.entry_columns()) values.set(column, trimmed_scalar_text(shown.get(column)));
  std::string changed_date;
  for (int c = 0; c < static_cast<int>(displayed_.size()); ++c) {
    const std::string& column = displayed_[static_cast<std::size_t>(c)];
    const auto& entry = drafts_.entry_columns();
    if (std::find(entry.begin(), entry.end(), column) == entry.end()) continue;
    const QTableWidgetItem* item = table_->item(r, c);
    if (!item) continue;
    const std::string text = stdstr(item->text().trimmed());
    // The typed date is found by comparing each date cell with its stored value. It then goes to
    // both names below, so an edit under either one is kept. If both cells differ, the later
    // column wins.
    if ((column == "frozen_at" || column == "stored_at") && text != scalar_text(values.get(column))) changed_date = text;
    values.set(column, text);
  }
  if (!changed_date.empty() || values.contains("frozen_at")) {
    // One date, whichever of its two names the table shows.
    const std::string date = !changed_date.empty() ? changed_date : scalar_text(values.get("frozen_at"));
    values.set("stored_at", date);
    values.set("frozen_at", date);
  }
  return drafts_.normalize_entry_values(values);
}

// Turns a finished edit into a draft for the slot. Changes made while rendering, rows that are not
// empty slots and slots without a valid key are ignored.
void OverviewTableView::on_item_changed(QTableWidgetItem* item) {
  if (rendering_ || !item || include_inactive_shown_) return;
  const int r = item->row();
  if (r < 0 || r >= static_cast<int>(rows_.size())) return;
  Value& row = rows_[static_cast<std::size_t>(r)];
  if (scalar_text(row.get("row_kind")) != "empty_slot") return;
  const auto key = overview::normalize_cell_key(row.get("box"), row.get("position"));
  if (!key) return;
  const Value snapshot = entry_snapshot(r);
  // The snapshot covers the whole row, not just the edited cell, so the draft holds a complete
  // entry.
  drafts_.set_draft(*key, snapshot);
  // The row again, with what was typed.
  const auto staged = drafts_.staged_slot_map();
  Value& values = row["values"];
  // A draft may be absent even right after it was set. The staged values are shown then, and
  // failing those the text just typed. staged is a local copy, so the reference into it stays
  // valid to the end.
  const Value* draft = drafts_.draft(*key);
  const Value& shown = draft ? *draft : (staged.count(*key) ? staged.at(*key).values : snapshot);
  for (const auto& e : shown.as_map())
    if (values.contains(e.key())) values.set(e.key(), e.value);
  const bool is_staged = staged.count(*key) != 0;
  // A draft hides the staged state: a staged slot that has been edited again counts as a draft and
  // as not confirmed. The lock does not depend on the draft, only on whether the staged item can
  // be edited.
  row.set("slot_state", draft ? "draft" : !is_staged ? "empty" : staged.at(*key).editable ? "staged" : "staged_locked");
  row.set("row_confirmed", !draft && is_staged);
  row.set("row_locked", is_staged && !staged.at(*key).editable);
  const int current_column = table_->currentColumn();
  // The stored signature describes the row before the edit. Emptied, it matches nothing, so the
  // next render draws the row again.
  signatures_.at(static_cast<std::size_t>(r)).clear();
  rendering_ = true;
  // This deletes the item the signal came with; only the row and column numbers read earlier may
  // be used after it.
  render_row(r);
  rendering_ = false;
  table_->setCurrentCell(r, current_column);
}

// A click on the confirm cell of an empty slot withdraws a staged add or stages the row. Other
// clicks only ask for a form to be filled in: the add form for an empty slot, and for a row with a
// record the form with its box, position and id.
void OverviewTableView::on_cell_clicked(int r, int c) {
  if (r < 0 || r >= static_cast<int>(rows_.size()) || c < 0 || c >= static_cast<int>(displayed_.size())) return;
  const Value& row = rows_[static_cast<std::size_t>(r)];
  const std::string kind = scalar_text(row.get("row_kind"));
  const bool empty_slot = kind == "empty_slot";
  if (displayed_[static_cast<std::size_t>(c)] == CONFIRM_COLUMN && empty_slot && !include_inactive_shown_) {
    const bool confirmed = truthy(row.get("row_confirmed"));
    const bool locked = truthy(row.get("row_locked"));
    const auto key = overview::normalize_cell_key(row.get("box"), row.get("position"));
    // The row may be older than the plan, so the staged map is asked again before a withdrawal is
    // requested.
    if (confirmed && !locked) {
      if (!key) return;
      const auto staged = drafts_.staged_slot_map();
      const auto it = staged.find(*key);
      if (it != staged.end() && it->second.editable) {
        // A connected slot may change the plan at once and have rows_ refilled, which would leave
        // row dangling. From here on only the copied key is used.
        emit plan_item_removal_requested(
            vlist({vmap({{"action", "add"}, {"box", key->box}, {"position", key->position}})}));
        drafts_.clear_draft(*key);
      }
      return;
    }
    if (confirmed && locked) return;
    stage_row(r);
    return;
  }
  const auto box = to_int(row.get("box"));
  const auto position = to_int(row.get("position"));
  if (empty_slot) {
    if (!box || !position) return;
    const auto staged = drafts_.staged_slot_map();
    const auto it = staged.find(overview::CellKey{*box, *position});
    // A staged item that can't be edited in the table is passed on with all its positions, so the
    // form gets the whole item, with the clicked position as the active one.
    if (it != staged.end() && !it->second.editable) {
      Value positions = Value::make_list();
      for (std::int64_t p : it->second.positions) positions.push_back(p);
      emit request_add_prefill_background(
          vmap({{"box", *box}, {"position", *position}, {"positions", positions}, {"active_position", *position}}));
    } else {
      emit request_add_prefill_background(vmap({{"box", *box}, {"position", *position}}));
    }
    return;
  }
  Value prefill = Value::make_map();
  if (box) prefill.set("box", *box);
  if (position) prefill.set("position", *position);
  if (const auto id = to_int(row.get("record_id"))) prefill.set("record_id", *id);
  emit request_prefill_background(prefill);
}

// Tries to make an add item from the row. If that fails, the reason is shown for four seconds and
// the draft is left alone, so nothing typed is lost.
void OverviewTableView::stage_row(int r) {
  const Value& row = rows_.at(static_cast<std::size_t>(r));
  const auto key = overview::normalize_cell_key(row.get("box"), row.get("position"));
  const Value snapshot = entry_snapshot(r);
  const Value* records = data_ ? data_->response.at_path("result.inventory_preview") : nullptr;
  const overview::TableEntryStage stage = overview::build_table_entry_add_item(
      snapshot, data_ ? data_->view.meta : Value(), records ? *records : Value::make_list(), row.get("box"),
      row.get("position"), [this](std::string_view column) -> std::string {
        // The labels are there to name a column in a message. A column that is not displayed gives
        // an empty label.
        const int at = column_of(column);
        return at < 0 ? std::string() : stdstr(labels_.at(at));
      });
  if (!stage.item) {
    emit status_message(qstr(stage.message), 4000);
    return;
  }
  // Read before the signal goes out, because a directly connected slot may add the item to the
  // plan before emit returns, and the answer would then always be yes. The row reference may be
  // dead by then too, so the code below works with key and stage only.
  const bool was_staged = key && drafts_.is_staged(*key);
  emit plan_items_requested(vlist({*stage.item}));
  if (key) {
    // What stays visible until the plan shows the item: the item's own values
    // (an option typed in another case is staged in the option's spelling, so
    // the typed text would never match the staged item and never go).
    if (was_staged)
      drafts_.clear_draft(*key);
    else
      drafts_.set_draft(*key, drafts_.item_entry_values(*stage.item));
  }
  requery();
}

// Does nothing for a row out of range or a slot without a draft. After the query the slot shows
// its staged values again, or is empty.
void OverviewTableView::discard_draft_at(int r) {
  if (r < 0 || r >= static_cast<int>(rows_.size())) return;
  const Value& row = rows_[static_cast<std::size_t>(r)];
  const auto key = overview::normalize_cell_key(row.get("box"), row.get("position"));
  if (!key || !drafts_.has_draft(*key)) return;
  drafts_.clear_draft(*key);
  requery();
}

// Drafts are matched with the new plan first, so that the query lays the right ones over the rows.
// With inactive records shown there are no overlays, and nothing has to be redrawn.
void OverviewTableView::on_plan_changed() {
  if (include_inactive_shown_) return;
  drafts_.reconcile_with_staged();
  requery();
}

// Only the filters and their header marks are cleared. The rows change at the next query, which
// the caller has to start.
void OverviewTableView::clear_column_filters() {
  state_.column_filters = Value::make_map();
  header_->set_filtered_columns({});
}

// The menu opens only over an empty slot with a draft, as discarding it is the only action. The
// rows can change while the menu is open, and discard_draft_at checks the index again.
void OverviewTableView::show_context_menu(const QPoint& pos) {
  const int r = table_->rowAt(pos.y());
  if (r < 0 || r >= static_cast<int>(rows_.size()) || include_inactive_shown_) return;
  const Value& row = rows_[static_cast<std::size_t>(r)];
  const auto key = overview::normalize_cell_key(row.get("box"), row.get("position"));
  if (scalar_text(row.get("row_kind")) != "empty_slot" || !key || !drafts_.has_draft(*key)) return;
  QMenu menu(this);
  QAction* discard = menu.addAction(qstr(tundrel::tr("overview.discardDraft", "Discard changes")));
  if (menu.exec(table_->viewport()->mapToGlobal(pos)) == discard) discard_draft_at(r);
}

bool OverviewTableView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // While a cell is edited its editor gets the keys, not the table.
    if (key->key() == Qt::Key_Escape) {
      const int r = table_->currentRow();
      if (r >= 0 && r < static_cast<int>(rows_.size())) {
        const Value& row = rows_[static_cast<std::size_t>(r)];
        const auto slot = overview::normalize_cell_key(row.get("box"), row.get("position"));
        // Escape is used up only when there is a draft to discard. In all other cases it goes on
        // to the table.
        if (scalar_text(row.get("row_kind")) == "empty_slot" && slot && drafts_.has_draft(*slot)) {
          discard_draft_at(r);
          return true;
        }
      }
    }
    // Ctrl+Shift+L, as in spreadsheets: the filter of the current column.
    if (key->key() == Qt::Key_L && (key->modifiers() & Qt::ControlModifier) && (key->modifiers() & Qt::ShiftModifier)) {
      // The current column is -1 when no cell is current; the first column is taken then.
      open_column_filter(std::max(0, table_->currentColumn()));
      return true;
    }
    // Space or Enter on a row acts as its click, so the keyboard reaches the forms and the confirm column.
    if ((key->key() == Qt::Key_Space || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        table_->currentRow() >= 0) {
      on_cell_clicked(table_->currentRow(), std::max(0, table_->currentColumn()));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Asks for a filter on one column and runs the query again if it was set or cleared. The confirm
// column has no values to filter, so it is turned away.
void OverviewTableView::open_column_filter(int column) {
  if (column < 0 || column >= static_cast<int>(displayed_.size())) return;
  const std::string name = displayed_[static_cast<std::size_t>(column)];
  if (name == CONFIRM_COLUMN) return;
  std::string type = scalar_text(column_types_.get(name));
  // Unique values and a detected type from the rows shown.
  Value unique;
  // Counts the distinct texts in the rows now shown, leaving out empty ones, and puts the most
  // frequent first. The map yields them in text order and the stable sort keeps that order among
  // equals: A twice, B twice and C five times give C, A, B. The list is cached until the next
  // query drops it.
  const auto compute_unique = [&] {
    if (const Value* cached = state_.cached_unique_values(name)) return *cached;
    std::map<std::string, std::int64_t> counts;
    for (const Value& row : rows_) {
      const std::string text = value_text(row.get("values").get(name));
      if (!text.empty()) ++counts[text];
    }
    std::vector<std::pair<std::string, std::int64_t>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Value out = Value::make_list();
    for (const auto& [value, count] : sorted) out.push_back(vmap({{"value", value}, {"count", count}}));
    state_.cache_unique_values(name, out);
    return out;
  };
  if (type.empty()) type = "text";
  // Only these two types are given the values; for the others the counting is skipped.
  if (type == "list" || type == "number") unique = compute_unique();
  const QString label = labels_.at(column);
  const Value current = state_.column_filters.get(name);
  bool cleared = false;
  std::optional<Value> chosen;
  // A runner, if one is set, takes the place of the dialog. It gets the same input and reports its
  // outcome the same way, through the returned value and the cleared flag.
  if (filter_runner_) {
    chosen = filter_runner_(label, type, unique, current, cleared);
  } else {
    ColumnFilterDialog dialog(label, type, unique, current, this);
    dialog.exec();
    if (dialog.outcome() == ColumnFilterDialog::Outcome::Applied) chosen = dialog.configuration();
    cleared = dialog.outcome() == ColumnFilterDialog::Outcome::Cleared;
  }
  // Neither a choice nor a clear means the dialog was cancelled, and the filter stays as it was. A
  // choice that is null removes the filter, just as clearing does.
  if (!chosen && !cleared) return;
  if (chosen && !chosen->is_null())
    state_.column_filters.set(name, *chosen);
  else
    state_.column_filters.erase(name);
  std::vector<std::string> filtered;
  for (const auto& e : state_.column_filters.as_map()) filtered.emplace_back(e.key());
  header_->set_filtered_columns(filtered);
  requery();
}

}  // namespace tundrel
