// The overview's table view: one row per record and per empty slot (or, with
// taken-out records, the Tool API's filtered rows with their history), sorted
// and filtered per column, with new records typed into empty-slot rows and
// staged with one click on the confirm column.
#pragma once

#include <QHeaderView>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/overview/flat_map.h"
#include "app_gui/overview/table_entry_drafts.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/value.h"

class QTableWidget;
class QTableWidgetItem;

namespace tundrel {

class GuiToolBridge;
class PlanStore;
struct OverviewPanelLoadedData;

// Item data roles of the table's cells (offsets from Qt::UserRole).
namespace table_roles {
inline constexpr int TINT = Qt::UserRole + 41;
inline constexpr int ROW_KIND = Qt::UserRole + 42;
inline constexpr int BOX = Qt::UserRole + 43;
inline constexpr int POSITION = Qt::UserRole + 44;
inline constexpr int COLUMN = Qt::UserRole + 45;
inline constexpr int EDITOR_KIND = Qt::UserRole + 46;
inline constexpr int EDITOR_OPTIONS = Qt::UserRole + 47;
inline constexpr int EDITOR_REQUIRED = Qt::UserRole + 48;
inline constexpr int ROW_LOCKED = Qt::UserRole + 49;
inline constexpr int ROW_CONFIRMED = Qt::UserRole + 50;
inline constexpr int RECORD = Qt::UserRole + 100;
inline constexpr int ROW = Qt::UserRole + 101;
}  // namespace table_roles

// A header whose sections carry a filter icon: a press on it asks for the
// column's filter; a press near an edge resizes; anything else sorts.
class FilterableHeader : public QHeaderView {
  Q_OBJECT
 public:
  explicit FilterableHeader(QWidget* parent = nullptr);
  void set_filtered_columns(std::vector<std::string> columns);
  void set_skip_column(std::string column) { skip_column_ = std::move(column); }
  // The icon's rectangle inside a section.
  QRect icon_rect(int logical_index) const;
  std::string column_name(int logical_index) const;

 signals:
  void filter_requested(int logical_index, const QString& column);

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logical_index) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::vector<std::string> filtered_;
  std::string skip_column_;
  int hovered_ = -1;
};

class OverviewTableView : public QWidget {
  Q_OBJECT
 public:
  using PathGetter = std::function<std::filesystem::path()>;
  OverviewTableView(const GuiToolBridge& bridge, PathGetter path, QWidget* parent = nullptr);
  ~OverviewTableView() override;

  void set_plan_store(const PlanStore* store);
  // After every load of the overview.
  void set_loaded(std::shared_ptr<const OverviewPanelLoadedData> data);

  struct Query {
    std::string keyword;
    std::optional<std::int64_t> box;
    std::string color_value;
    bool include_inactive = false;
  };
  // Queries and renders the rows; the status label's text comes out on status_text.
  void apply(const Query& query);
  // After a plan store change: drafts the plan now holds go, and the rows are refreshed.
  void on_plan_changed();
  void clear_column_filters();

  overview::OverviewQueryState& query_state() { return state_; }
  overview::TableEntryDraftStore& drafts() { return drafts_; }
  QTableWidget* table() const { return table_; }
  FilterableHeader* header() const { return header_; }
  const std::vector<std::string>& displayed_columns() const { return displayed_; }
  int column_of(std::string_view column) const;
  // The table rows as rendered (resolved rows), for tests.
  const std::vector<Value>& rows() const { return rows_; }

  // The column filter dialog's runner (tests answer it; default: the dialog, modal).
  using FilterDialogRunner = std::function<std::optional<Value>(const QString& label, const std::string& type,
                                                                const Value& unique_values, const Value& current,
                                                                bool& cleared)>;
  void set_filter_dialog_runner(FilterDialogRunner runner) { filter_runner_ = std::move(runner); }
  void open_column_filter(int column);

  // Handlers (the table's signals reach them; tests may call them).
  void on_cell_clicked(int row, int column);
  void on_item_changed(QTableWidgetItem* item);
  void discard_draft_at(int row);

 signals:
  void plan_items_requested(const tundrel::Value& items);
  void plan_item_removal_requested(const tundrel::Value& descriptors);
  void status_message(const QString& text, int timeout_ms);
  void status_text(const QString& text);
  void request_prefill_background(const tundrel::Value& prefill);
  void request_add_prefill_background(const tundrel::Value& prefill);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Rendered;
  void setup_columns(const std::vector<std::string>& columns, const QStringList& labels);
  void render_rows(bool force);
  void render_row(int row);
  QString header_label(const std::string& column) const;
  Value entry_snapshot(int row) const;
  void stage_row(int row);
  void requery();
  void show_context_menu(const QPoint& pos);
  const Value* loaded_record(const Value& row) const;

  const GuiToolBridge& bridge_;
  PathGetter path_;
  std::shared_ptr<const OverviewPanelLoadedData> data_;
  overview::OverviewQueryState state_;
  overview::TableEntryDraftStore drafts_;
  Query last_query_;
  bool has_query_ = false;

  QTableWidget* table_ = nullptr;
  FilterableHeader* header_ = nullptr;
  std::vector<std::string> data_columns_;
  std::vector<std::string> displayed_;
  QStringList labels_;
  Value column_types_;
  std::vector<Value> rows_;  // resolved rows: {row_kind, record_id, box, position, color_value, values{}, overlay...}
  std::vector<std::string> signatures_;
  bool rendering_ = false;
  bool include_inactive_shown_ = false;
  FilterDialogRunner filter_runner_;
  overview::FlatMap<std::int64_t, const Value*> record_by_id_;
};

}  // namespace tundrel
