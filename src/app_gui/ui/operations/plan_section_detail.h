// The private half of OperationsPlanSection: its state and the steps its
// three source files share (the table, the run and undo, printing and export).
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/operations/plan_row_model.h"
#include "app_gui/ui/background_work.h"
#include "app_gui/ui/operations/plan_section.h"
#include "lib/base/value.h"

class QTimer;

namespace tundrel {

class PlanTable;
class ResultCard;

// State shared by the section's three source files. It holds references only, so the owner, host,
// bridge, store and plan_run must all outlive it. The print and run code reads and writes these
// fields directly, so a field's rule binds every method that touches it.
struct OperationsPlanSection::Impl {
  Impl(OperationsPlanSection& owner, PlanSectionHost& host, const GuiToolBridge& bridge, PlanStore& store,
       const PlanRunUseCase& plan_run)
      : self(owner), host(host), bridge(bridge), store(store), plan_run(plan_run), background(&owner) {}

  OperationsPlanSection& self;
  PlanSectionHost& host;
  const GuiToolBridge& bridge;
  PlanStore& store;
  const PlanRunUseCase& plan_run;

  // --- widgets
  QLabel* empty_label = nullptr;
  PlanTable* table = nullptr;
  QPlainTextEdit* detail = nullptr;
  QPushButton* execute_button = nullptr;
  QPushButton* print_button = nullptr;
  QPushButton* clear_button = nullptr;
  QWidget* card_row = nullptr;
  ResultCard* card = nullptr;
  QTimer* refresh_timer = nullptr;
  QTimer* undo_timer = nullptr;

  // --- settings and handlers
  bool worker_execution = false;
  bool coalescing = true;
  std::uintmax_t background_threshold = OPERATIONS_BACKGROUND_THRESHOLD_BYTES;
  PlanConfirmFn confirm;
  // An unset handler means the built-in way: QFileDialog here, the browser for open_html, the
  // validation error dialog for show_validation_details.
  PlanSaveFileFn save_file;
  PlanOpenHtmlFn open_html;
  PlanMenuRunner menu_runner;
  PlanValidationDetailsFn show_validation_details;

  // --- plan view
  bool migration = false;
  bool delegate_installed = false;
  bool refresh_pending = false;
  QStringList headers;
  std::vector<std::string> row_signatures;
  Value shown_items = Value::make_list();  // the items the table shows, in row order
  std::size_t refresh_count = 0;
  std::size_t rows_written = 0;

  // --- preflight
  Value report;
  PlanValidationIndex validation;
  std::uint64_t preflight_generation = 0;
  std::size_t preflights_out = 0;
  BackgroundWork background;

  // --- execution
  bool running = false;
  // A QPointer turns null by itself once the thread object is deleted, so it can't dangle after
  // the run.
  QPointer<QThread> run_thread;
  // The plan exactly as handed to the run. run_finished puts it back whole after a failure, and
  // compares it with the store to find what was staged meanwhile.
  Value starting_plan;
  std::filesystem::path run_path;

  // --- result and undo
  Value last_executed = Value::make_list();
  Value print_snapshot;  // {items, grid_state, table_rows} or null
  // Having a value is what makes undo available; stop_undo resets it, and on_undo_last refuses
  // without it.
  std::optional<std::string> last_backup;
  // With dataset_version this is the state the run left behind, against which on_undo_last detects
  // later writes. Both mean something only while last_backup is set.
  std::int64_t audit_seq_after = 0;
  std::string dataset_version;
  // Lowered by one on each undo_tick; zero ends the offer.
  int undo_remaining = 0;
  // A non-empty list shows the card's details button; null or an empty list hides it.
  Value validation_messages;
  QString validation_summary;

  // --- shared steps
  PlanRowContext row_context() const;
  std::filesystem::path dataset_path() const;
  void build_ui();
  void rebuild_table();
  void refresh_detail_pane();
  void refresh_toolbar();
  void refresh_result_actions();
  void selection_changed();
  std::vector<int> selected_rows() const;
  void apply_report(const Value& report);
  bool confirm_with(const PlanConfirmRequest& request);
  void publish(PanelNotice notice);

  // run (plan_section_run.cpp)
  void run_finished(const Value& execution);
  void run_failed(const QString& message);
  void show_card(const std::string& state, const std::vector<std::string>& lines);
  void start_undo_countdown();
  // With forget_plan the executed items and their print snapshot go too; without it they stay
  // printable after undo has ended.
  void stop_undo(bool forget_plan);
  void undo_tick();
  void forget_last_executed();
  void hide_result();
  void show_validation_details_now();
  void undo_finished(const Value& response, const Value& executed);
  // Writes and exports of files this big leave the GUI thread.
  bool runs_in_background(const std::filesystem::path& path) const;

  // printing (plan_section_print.cpp)
  Value grid_state_for(const Value& items) const;
  void export_finished(const Value& response, const std::string& output);
  void open_sheet(const Value& items, const Value& grid_state, const Value& rows, const char* opened_key);
};

}  // namespace tundrel
