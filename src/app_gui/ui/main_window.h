// The main window: a top bar with the dataset switcher and four icon buttons,
// three panes (overview, operations, AI) in one splitter, and a status bar.
// It shows an application session (configuration, dataset, bridge, plan
// store, bus, use cases), observes it through the session's event bus, and
// wires the panels to each other.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/application/app_session.h"
#include "app_gui/theme_constants.h"
#include "lib/base/value.h"

class QComboBox;
class QDialog;
class QLabel;
class QSplitter;
class QToolButton;

namespace tundrel {

class AIPanel;
class OperationsPanel;
class OverviewPanel;
class LocalOpenApiService;
class MainThreadDispatcher;
class WindowLocalApiHost;
class StartupFlow;
class WindowManageBoxesHost;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // The window of `session`, which must outlive it (main builds the session first).
  explicit MainWindow(AppSession& session, QWidget* parent = nullptr);
  // A window with a session of its own, opened from the configuration file.
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  AppSession& session() { return session_; }
  std::filesystem::path current_yaml_path() const { return session_.current_yaml_path(); }
  Value& gui_config() { return session_.gui_config(); }

  // Used by a restart to free the lock before the new process starts.
  void set_instance_lock_release(std::function<void()> release) { release_instance_lock_ = std::move(release); }

  void show_status(const QString& message, int timeout_ms = 2000, const QString& level = {});
  Value emit_system_notice(const std::string& code, const std::string& text, const std::string& level = "info",
                           const std::string& source = "main_window", int timeout_ms = 2000,
                           const std::string& details = {}, const Value& data = Value());
  void update_stats_bar(const Value& stats);
  void update_hover_stats(const QString& text);
  void show_nonblocking_dialog(QDialog* dialog);
  void on_operation_completed(bool success);
  // The audit log of the current dataset, modal; its rollbacks go to the operations panel.
  void on_open_audit_log();

  // --- Dataset, settings and state flows ---------------------------------------------
  // New dataset: layout, name, field definitions; switched to when `update_window`.
  std::optional<std::filesystem::path> on_create_new_dataset(bool update_window = true);
  // Rename and delete throw on failure (the settings dialog shows why).
  std::filesystem::path on_rename_dataset(const std::filesystem::path& current, const std::string& new_name);
  std::filesystem::path on_delete_dataset(const std::filesystem::path& current);
  void on_open_settings();
  void on_manage_boxes(const std::filesystem::path& path = {});
  // The import of existing spreadsheets; gives its stage ("" when it did not start).
  std::string on_import_existing_data(QWidget* parent = nullptr);
  // The AI panel imported a dataset: open it; the switched path (a failure is thrown back).
  std::filesystem::path handle_ai_imported_dataset(const std::filesystem::path& path);
  // Applies an accepted settings dialog; the restart reasons (translation keys) it raised.
  std::vector<std::string> apply_settings_submission(const Value& submission);
  // One question for all restart reasons; true when the user restarts now.
  bool ask_restart(const std::vector<std::string>& reason_keys);
  void restore_ui_settings();
  // False when closing must wait; otherwise state and configuration are saved.
  bool handle_close_event();
  // Starts the next process (program, arguments, environment); tests replace it.
  using RestartLauncher =
      std::function<bool(const QString& program, const QStringList& arguments, const std::map<std::string, std::string>& env)>;
  void set_restart_launcher(RestartLauncher launcher) { restart_launcher_ = std::move(launcher); }

  // The local API: the configuration's `open_api` as the server takes it, and
  // applying it (a token made on first enable); the server's answer.
  Value current_local_open_api_config() const;
  Value apply_local_open_api_settings(bool show_feedback);
  LocalOpenApiService* local_api_service() const { return local_api_service_.get(); }
  // The help dialog (feedback, contacts, about and the manual update check), modal.
  void on_open_help();
  StartupFlow* startup_flow() const { return startup_flow_; }
  bool focus_main_window_for_external_api();

  // Fills the switcher with the managed datasets, newest first, selecting `selected`.
  void refresh_dataset_combo(const std::filesystem::path& selected);
  // The user chose a row of the switcher.
  void on_dataset_combo_activated(int index);

  void report_operation_completed(bool success, const std::string& operation, const std::string& source);
  void request_migration_mode(bool enabled, const std::string& reason);
  bool migration_mode() const { return migration_mode_; }

  // True (and the status bar says why, with `reason_key`) while a plan runs:
  // closing, switching datasets and restarting wait for it.
  bool refuse_while_plan_runs(const char* reason_key);

  // After a failed start-up dataset: pick a directory, set it up as the data
  // root and open its newest (or a new default) dataset.
  void choose_another_data_root();

  // What went wrong opening the start-up dataset; empty when it opened.
  QString startup_error() const;

  QComboBox* dataset_combo() const { return dataset_combo_; }
  QLabel* stats_bar() const { return stats_bar_; }
  QLabel* migration_badge() const { return migration_badge_; }
  QLabel* migration_status_indicator() const { return migration_indicator_; }
  QSplitter* splitter() const { return splitter_; }
  OverviewPanel* overview_panel() const { return overview_panel_; }
  OperationsPanel* operations_panel() const { return operations_panel_; }
  AIPanel* ai_panel() const { return ai_panel_; }
  const std::vector<QToolButton*>& toolbar_buttons() const { return toolbar_buttons_; }
  EventBus& event_bus() { return session_.event_bus(); }
  // The session's one tool bridge and one plan store; every panel and flow uses these.
  const GuiToolBridge& bridge() const { return session_.gui_bridge(); }
  PlanStore& plan_store() { return session_.plan_store(); }
  const BoxLayoutMutationUseCase& box_layout_use_case() const { return session_.box_layout_use_case(); }
  DatasetSessionController& session_controller() { return session_.session_controller(); }
  const DatasetLifecycleUseCase& dataset_lifecycle() const { return session_.dataset_lifecycle(); }
  std::size_t open_dialog_count() const { return open_dialogs_.size(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void init();
  void setup_ui();
  void connect_signals();
  void setup_shortcuts();
  void observe_session();
  void on_dataset_switched(const DatasetSwitched& event);
  void apply_migration_mode(bool enabled);
  void run_startup_checks();
  void create_manage_boxes_host();
  void create_startup_flow();

  std::unique_ptr<AppSession> own_session_;  // only when none was handed in
  AppSession& session_;
  std::vector<EventBus::Unsubscribe> subscriptions_;
  QSettings settings_;

  QComboBox* dataset_combo_ = nullptr;
  QLabel* migration_badge_ = nullptr;
  QLabel* stats_bar_ = nullptr;
  QLabel* migration_indicator_ = nullptr;
  QSplitter* splitter_ = nullptr;
  std::vector<QToolButton*> toolbar_buttons_;
  OverviewPanel* overview_panel_ = nullptr;
  OperationsPanel* operations_panel_ = nullptr;
  AIPanel* ai_panel_ = nullptr;

  bool migration_mode_ = false;
  bool startup_checks_scheduled_ = false;
  QString stats_text_;
  std::vector<QPointer<QDialog>> open_dialogs_;
  StartupFlow* startup_flow_ = nullptr;  // the release notice and updates
  std::unique_ptr<WindowManageBoxesHost> manage_boxes_host_;  // the session's manage-boxes flow asks through it
  std::function<void()> release_instance_lock_;
  RestartLauncher restart_launcher_;
  // The local API: requests reach the window through the dispatcher; the
  // service is stopped before the others go.
  std::unique_ptr<MainThreadDispatcher> local_api_dispatcher_;
  std::unique_ptr<WindowLocalApiHost> local_api_host_;
  std::unique_ptr<LocalOpenApiService> local_api_service_;
  void create_local_api();
  void restart_application();
  void finish_settings();
};

}  // namespace tundrel
