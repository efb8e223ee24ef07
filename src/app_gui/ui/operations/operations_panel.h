// The middle pane of the main window: one form per operation (takeout, move,
// add) above the plan section. The forms never write the inventory: they turn
// what the user entered into plan items and stage them through the plan gate,
// all or nothing. The one exception is the edit of a single field of the
// record shown in the takeout or move form, written at once. While an import
// is being prepared every write is refused and a cover lies over the panel.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_gui/ui/operations/plan_section_host.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/value.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

namespace tundrel {

class ContextField;
class GuiToolBridge;
class GuiWriteGuard;
class MigrationLockOverlay;
class OperationsPlanSection;
class OverviewPanel;
struct OverviewPanelLoadedData;
class PlanRunUseCase;
class PlanStore;
class SvgWatermarkLabel;

class OperationsPanel : public QWidget, public PlanSectionHost {
  Q_OBJECT
 public:
  using PathGetter = std::function<std::filesystem::path()>;

  // `store` null: the panel keeps a plan of its own. `overview` (may be null)
  // is read only for its active slot; `guard` (may be null) refuses writes
  // while an import is prepared. Everything handed in outlives the panel.
  OperationsPanel(const GuiToolBridge& bridge, PathGetter yaml_path_getter, PlanStore* store, OverviewPanel* overview,
                  const PlanRunUseCase& plan_run, const GuiWriteGuard* guard = nullptr, QWidget* parent = nullptr);
  ~OperationsPanel() override;

  // --- Entry points ------------------------------------------------------------------
  // {box, position, record_id}, each optional: fills the takeout form.
  void set_prefill(const Value& prefill);
  void set_prefill_background(const Value& prefill) { set_prefill(prefill); }
  // {box, position, positions, active_position}: fills the add form, or shows
  // the staged add it names, locked.
  void set_add_prefill(const Value& prefill);
  void set_add_prefill_background(const Value& prefill) { set_add_prefill(prefill); }
  // The overview's load: field definitions and records for the forms.
  void update_records_cache(std::shared_ptr<const OverviewPanelLoadedData> data);
  // True while the records of a big file are still being read off the GUI thread.
  bool records_pending() const;
  // Records by id (a mapping) or a list of records; the fields come from the file.
  void update_records_cache(const Value& records);
  // Rebuilds the forms for the dataset's fields; without a meta, from the file.
  void apply_meta_update(const Value& meta = Value(), const Value& inventory = Value());
  // "takeout", "move" or "add" (anything else counts as "takeout").
  void set_mode(const QString& mode);
  QString mode() const;
  void set_migration_mode_enabled(bool enabled);
  bool migration_mode_enabled() const;
  // Stages through the plan gate, all or nothing: the number that entered the
  // plan when it ran at once; 0 when refused or when it runs off the GUI
  // thread (big files). staging_finished tells the outcome either way.
  std::size_t add_plan_items(const Value& items);
  bool staging_idle() const;
  // From this file size on, stagings and the records of a load are handled
  // off the GUI thread (tests lower it).
  void set_background_staging_threshold(std::uintmax_t bytes);
  // Passes a notice from elsewhere on to operation_event (its text to the status bar).
  void emit_external_operation_event(const Value& notice);

  // --- The plan section's operations -------------------------------------------------
  void execute_plan();
  void clear_plan();
  void print_plan();
  void on_undo_last();
  void remove_selected_plan_items();
  std::size_t remove_plan_items_by_payload(const Value& descriptors);
  void on_export_inventory_csv();
  void reset_for_dataset_switch();
  // Queued from any thread on every plan change.
  Q_INVOKABLE void refresh_plan_store_view();
  // A plan runs: the window must not close, switch datasets or restart.
  bool has_running_task() const;
  // What the panel's store listener does, for a window that shares the store
  // with other listeners: safe to call from any thread.
  std::function<void()> plan_store_listener();

  OperationsPlanSection* plan_section() const;
  PlanStore& plan_store() const;

  // --- PlanSectionHost ------------------------------------------------------------------
  std::filesystem::path dataset_path() const override;
  const std::map<std::int64_t, Value>& records_cache() const override;
  const Value& effective_fields() const override;
  const Value& meta() const override;
  const Value& layout() const override;
  bool migration_mode() const override;
  bool allow_write(std::string_view action) override;
  void publish_notice(const PanelNotice& notice) override;
  void show_status(const QString& text, int timeout_ms, const QString& level) override;
  void set_plan_feedback(const QString& text) override;
  void emit_operation_completed(bool ok) override;
  void plan_view_refreshed() override;
  void plan_selection_changed(const Value* single_selected_add_item) override;
  Value overview_grid_state() const override;
  bool staging_in_progress() const override { return !staging_idle(); }

  // --- The widgets, for tests and accessibility checks ------------------------------
  struct Forms {
    QComboBox* mode_combo = nullptr;
    QStackedWidget* stack = nullptr;
    QLabel* feedback = nullptr;
    QLabel* takeout_status = nullptr;
    QLabel* move_status = nullptr;
    // add
    QSpinBox* add_box = nullptr;
    QLineEdit* add_positions = nullptr;
    QDateEdit* add_date = nullptr;
    QPushButton* add_button = nullptr;
    // takeout
    QSpinBox* takeout_box = nullptr;
    QLineEdit* takeout_position = nullptr;
    QSpinBox* takeout_record_id = nullptr;
    QComboBox* takeout_positions = nullptr;  // hidden: the found record's position
    QDateEdit* takeout_date = nullptr;
    QPushButton* takeout_button = nullptr;
    // move
    QSpinBox* move_box = nullptr;
    QLineEdit* move_position = nullptr;
    QSpinBox* move_to_box = nullptr;
    QLineEdit* move_to_position = nullptr;
    QSpinBox* move_record_id = nullptr;
    QDateEdit* move_date = nullptr;
    QPushButton* move_button = nullptr;
  };
  const Forms& forms() const;
  // The add form's input for a field key, or null.
  QWidget* add_field_widget(std::string_view key) const;
  // A context row of the takeout ("takeout") or move ("move") form, by field
  // key ("stored_at", "note", "cell_line", ...), or null.
  ContextField* context_field(std::string_view form, std::string_view key) const;
  QLabel* context_history(std::string_view form) const;
  QWidget* context_row_label(std::string_view form, std::string_view key) const;
  MigrationLockOverlay* migration_overlay() const;
  SvgWatermarkLabel* watermark() const;
  // The staged-add lock: the source ("overview" or "plan") while the add form
  // shows a staged add, else empty.
  std::string staged_add_lock_source() const;

  // Confirms the inline edit of a context field (as its confirm button does).
  void confirm_context_edit(std::string_view form, std::string_view key);
  // The stage buttons' actions.
  void stage_add_from_form();
  void stage_takeout_from_form();
  void stage_move_from_form();

 signals:
  void status_message(const QString& message, int timeout_ms, const QString& level);
  void operation_event(const tundrel::Value& notice);
  void operation_completed(bool success);
  // A staging ended: {status, added, feedback, code, text, level, data}.
  void staging_finished(const tundrel::Value& outcome);
  // The dataset changed and the panel was reset.
  void dataset_switch_reset();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend struct OperationsPanelAccess;
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace tundrel
