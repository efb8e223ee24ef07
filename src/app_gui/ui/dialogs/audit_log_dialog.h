// The audit log of the current dataset: a date range, action and status
// filters, newest first, a summary per event and the details of the one
// clicked. A backup event offers a rollback, which the dialog hands to the
// operations panel as a plan item: the dialog itself never writes.
#pragma once

#include <QDialog>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/audit_view.h"
#include "app_gui/ui/ui_text.h"  // Value as a signal argument
#include "lib/base/value.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableWidget;

namespace tundrel {

class GuiToolBridge;

class AuditLogDialog : public QDialog {
  Q_OBJECT
 public:
  using PathGetter = std::function<std::filesystem::path()>;
  AuditLogDialog(QWidget* parent, PathGetter path, const GuiToolBridge& bridge,
                 std::optional<AuditViewUseCase> use_case = std::nullopt);

  void load_events();
  void stage_rollback_from_selected();

  QTableWidget* table() const { return table_; }
  QPushButton* load_button() const { return load_button_; }
  QPushButton* rollback_button() const { return rollback_button_; }
  QLabel* info_label() const { return info_; }
  QLabel* detail_label() const { return detail_; }
  QDateEdit* start_date_edit() const { return start_; }
  QDateEdit* end_date_edit() const { return end_; }
  QComboBox* action_combo() const { return action_combo_; }
  QComboBox* status_combo() const { return status_combo_; }
  // The loaded events, newest first.
  const std::vector<Value>& events() const { return events_; }

 signals:
  void rollback_plan_staged(const tundrel::Value& items);

 private:
  void build_ui();
  void rebuild_table();
  void show_event_details(int row);
  void update_rollback_button();
  // The events behind the selected rows (through the index each row carries).
  std::vector<std::size_t> selected_event_indices() const;

  PathGetter path_;
  const GuiToolBridge& bridge_;
  std::optional<AuditViewUseCase> use_case_;
  std::vector<Value> events_;
  std::vector<std::string> field_order_;

  QDateEdit* start_ = nullptr;
  QDateEdit* end_ = nullptr;
  QComboBox* action_combo_ = nullptr;
  QComboBox* status_combo_ = nullptr;
  QPushButton* load_button_ = nullptr;
  QPushButton* rollback_button_ = nullptr;
  QLabel* info_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* detail_ = nullptr;
};

}  // namespace tundrel
