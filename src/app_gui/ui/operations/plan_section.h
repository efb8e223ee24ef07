// The lower half of the operations panel: the staged plan as a table, its
// toolbar (execute, print, clear), the result card with undo, printing and
// the inventory export. The one place in the application that executes a plan.
#pragma once

#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_gui/ui/operations/plan_section_host.h"
#include "lib/base/value.h"

class QAction;
class QMenu;
class QPushButton;
class QLabel;
class QPlainTextEdit;
class QTableWidget;
class QTextBrowser;

namespace tundrel {

class GuiToolBridge;
class PlanRunUseCase;
class PlanStore;

// A yes/no question the section asks before it acts (execute, undo). Tests
// answer it; the window asks with ask_yes_no (warning icon, No as default).
struct PlanConfirmRequest {
  QString title;
  QString text;
  QString informative;
  QString detailed;  // empty: none
};
using PlanConfirmFn = std::function<bool(QWidget* parent, const PlanConfirmRequest& request)>;
// The save dialog of the CSV export: the chosen file, or none when cancelled.
using PlanSaveFileFn =
    std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& title,
                                                        const std::filesystem::path& suggested, const QString& filter)>;
// Opens an HTML page in the desktop's browser (tests record it instead).
using PlanOpenHtmlFn = std::function<bool(const std::string& html)>;
// Runs a context menu at a global point and gives the chosen action (none: dismissed).
using PlanMenuRunner = std::function<QAction*(QMenu& menu, const QPoint& global_pos)>;
// Shows the validation messages of a failed item (the window: the validation error dialog).
using PlanValidationDetailsFn = std::function<void(QWidget* parent, const Value& messages, const QString& summary)>;

class OperationsPlanSection : public QWidget {
  Q_OBJECT
 public:
  OperationsPlanSection(PlanSectionHost& host, const GuiToolBridge& bridge, PlanStore& store,
                        const PlanRunUseCase& plan_run, QWidget* parent = nullptr);
  ~OperationsPlanSection() override;

  // The window runs plans on a worker thread; tests may run them inline.
  void set_worker_execution(bool enabled);
  // Store changes coalesced into one refresh per 50 ms (on by default).
  void set_refresh_coalescing(bool enabled);
  void set_confirm_handler(PlanConfirmFn fn);
  void set_save_file_handler(PlanSaveFileFn fn);
  void set_open_html_handler(PlanOpenHtmlFn fn);
  void set_menu_runner(PlanMenuRunner fn);
  void set_validation_details_handler(PlanValidationDetailsFn fn);
  // From this dataset file size on, preflights, the undo's restore and the
  // CSV export run off the GUI thread (OPERATIONS_BACKGROUND_THRESHOLD_BYTES unless set).
  void set_background_threshold(std::uintmax_t bytes);
  // The undo countdown's tick (1000 ms unless set).
  void set_undo_tick_interval(int ms);

  // --- Called by the panel -------------------------------------------------------
  // Rebuild the table, toolbar, migration state, staged-add lock and the mirrored row.
  void refresh_plan_view();
  // The gate's preflight report of a staging, stored as the validation by key.
  void set_preflight_report(const Value& report);
  void clear_preflight_report();
  // Preflight of the current plan again (off the GUI thread; Execute stays
  // disabled until it answers). `trigger` names why ("meta_updated", "post_execute", ...).
  void rerun_preflight(const std::string& trigger);
  void set_migration_mode(bool locked);
  bool execution_running() const;
  // No preflight of the plan is out.
  bool preflight_idle() const;
  // Validation by plan-item key, for the panel's tests and the table.
  const Value& preflight_report() const;

  // --- Operations (also reached through the panel) -----------------------------------
  void execute_plan();
  void clear_plan();
  void print_plan();
  void print_last_executed();
  void on_undo_last();
  void remove_selected_plan_items();
  // The row menu at a point of the table's viewport.
  void on_plan_table_context_menu(const QPoint& pos);
  std::size_t remove_plan_items_by_payload(const Value& descriptors);
  void on_export_inventory_csv(QWidget* parent = nullptr,
                               const std::optional<std::filesystem::path>& path_override = std::nullopt);
  void reset_for_dataset_switch();

  // --- For tests and the window's accessibility checks -------------------------------
  QTableWidget* plan_table() const;
  QPushButton* execute_button() const;
  QPushButton* print_button() const;
  QPushButton* clear_button() const;
  QPushButton* undo_button() const;
  QWidget* result_card() const;
  QTextBrowser* result_summary() const;
  QPlainTextEdit* detail_pane() const;
  QLabel* empty_label() const;
  // The row holding the result card; the panel may lay it out below the section.
  QWidget* result_card_row() const;
  QPushButton* validation_details_button() const;
  QPushButton* print_last_button() const;
  QPushButton* hide_result_button() const;
  int undo_seconds_remaining() const;
  // The items the last execution applied (a list).
  const Value& last_executed_plan() const;
  // How often the table was rebuilt and how many rows were written, since construction.
  std::size_t plan_view_refresh_count() const;
  std::size_t plan_rows_written() const;

 public slots:
  // Queued from any thread on every PlanStore change.
  void refresh_plan_store_view();

 signals:
  // A run finished (true/false) or an undo ended; re-emitted by the panel.
  void execution_finished(bool ok);
  // A preflight of the plan answered (applied or dropped for a newer one).
  void preflight_finished();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tundrel
