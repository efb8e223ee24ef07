// One running session of the application, without widgets: the GUI
// configuration (loaded once, kept in memory and saved whole), the data root,
// the active dataset, the plan store, the event bus, the tool dispatcher of
// the surface that runs it and the use cases built on them. The window, the
// command line and (later) the local API and the agent all work through one.
//
// Observers subscribe to the event bus (DatasetSwitched, MigrationModeChanged,
// OperationExecuted): plain callbacks on the publishing thread, so the session
// needs no Qt event loop and the command line and tests use it as it is.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_gui/application/box_layout_mutation.h"
#include "app_gui/application/dataset_use_cases.h"
#include "app_gui/application/event_bus.h"
#include "app_gui/application/gui_write_guard.h"
#include "app_gui/application/manage_boxes_flow.h"
#include "app_gui/application/plan_run_use_case.h"
#include "lib/base/notice.h"
#include "lib/base/value.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/dispatch/tool_dispatcher.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store.h"

namespace tundrel {

namespace fs = std::filesystem;

class AppSession : public DatasetSession {
 public:
  // `gui_config`: the configuration as loaded at start-up (null: none, as for a
  // command line given its dataset). `channel`: the surface's channel, stamped
  // on every tool call it makes.
  explicit AppSession(Value gui_config, ToolChannel channel = ToolChannel::app_gui,
                      std::optional<std::string> session_id = std::nullopt);
  ~AppSession() override;
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  // DatasetSession: what a dataset switch changes.
  fs::path current_yaml_path() const override { return current_yaml_path_; }
  void set_current_yaml_path(const fs::path& path) override { current_yaml_path_ = path; }
  Value& gui_config() override { return gui_config_; }

  // --- The data root ---------------------------------------------------------------

  // Makes `root` the data root of the session's store, so of every path check
  // of its tool calls; gives it back normalised.
  fs::path adopt_data_root(const fs::path& root);
  fs::path data_root() const { return store_.session_data_root(); }
  // The window's data root: the configured `data_root`, normalised (an empty
  // one is stored as null), adopted.
  void open_configured_data_root();

  // --- The active dataset ----------------------------------------------------------

  // The window's start-up dataset: the configured one when it opens, else the
  // newest managed dataset, else a new default dataset; stored as `yaml_path`
  // and saved. False when none can be opened: the active path is then empty
  // and startup_error() says why.
  bool open_startup_dataset();
  const std::string& startup_error() const noexcept { return startup_error_; }

  // The command line's dataset when none is given: the configured `yaml_path`
  // (made absolute, not checked: a dataset that has gone away is refused
  // later rather than silently replaced), else the newest managed dataset of
  // the data root; empty when there is none.
  fs::path configured_or_newest_dataset() const;

  // After a failed start: sets up `target` as the data root, adopts it and
  // opens its start-up dataset; a change of the active dataset is published
  // (DatasetSwitched, reason "data_root_change"). Throws when the root cannot
  // be set up; nothing has changed then.
  void open_other_data_root(const fs::path& target);

  // Every switch of the active dataset goes through here.
  DatasetSessionController& session_controller() { return session_controller_; }

  // --- Shared objects --------------------------------------------------------------

  // The session's file store: its data root and caches. Everything the
  // session makes works on it; it outlives them all.
  FileStore& store() const noexcept { return store_; }
  ToolChannel channel() const noexcept { return dispatcher().channel(); }
  // Every direct tool call of this surface.
  const ToolDispatcher& dispatcher() const;
  ToolDispatcher& dispatcher();
  // The window's bridge. Plans run through it whichever surface runs them, as
  // the operations panel runs them: the executor's single-tool phases are
  // audited with the window's channel. On the window's channel it is dispatcher().
  const GuiToolBridge& gui_bridge() const { return gui_bridge_; }
  PlanStore& plan_store() { return plan_store_; }
  EventBus& event_bus() { return bus_; }
  // Locked while migration mode is on; every write of the window asks it.
  const GuiWriteGuard& write_guard() const { return write_guard_; }
  GuiWriteGuard& write_guard() { return write_guard_; }

  // --- Use cases -------------------------------------------------------------------

  const DataRootUseCase& data_roots() const { return data_roots_; }
  const DatasetLifecycleUseCase& dataset_lifecycle() const { return lifecycle_; }
  const DatasetUseCase& dataset_use_case() const { return dataset_use_case_; }
  const MigrationModeUseCase& migration_mode_use_case() const { return migration_use_case_; }
  const PlanExecutionUseCase& plan_execution_use_case() const { return plan_execution_use_case_; }
  // Box-layout changes of the active dataset, through dispatcher().
  const BoxLayoutMutationUseCase& box_layout_use_case() const { return box_layout_use_case_; }
  const PlanRunUseCase& plan_run_use_case() const { return plan_run_use_case_; }
  // The manage-boxes flow once a host (the window and its dialogs) is set;
  // null before. Setting another host makes a new flow.
  void set_manage_boxes_host(ManageBoxesHost* host);
  ManageBoxesFlow* manage_boxes_flow() { return manage_boxes_flow_.get(); }

  // --- Observing ---------------------------------------------------------------------

  // Problems the session got over (the configuration could not be saved),
  // also written to standard error as "warning: ..." lines.
  void set_warning_listener(std::function<void(const std::string& message)> listener) {
    warning_listener_ = std::move(listener);
  }

  // Where the core's notices of this session's tool calls and plan runs go
  // (backups taken, capacity warnings); none: standard error. It may be
  // called from a plan worker thread.
  void set_notice_sink(NoticeSink sink);

  // Saves the configuration; a failure is a warning.
  void save_config_or_warn();

  // A window session from the configuration file: the configuration loaded,
  // its data root adopted and the start-up dataset opened.
  static std::unique_ptr<AppSession> open_for_window();

 private:
  void warn(const std::string& message);

  // First made, last gone: every member below works on it. Its methods may be
  // called from any thread (a plan worker, the agent), so a const session
  // hands it out too.
  mutable FileStore store_;
  Value gui_config_;
  fs::path current_yaml_path_;
  std::string startup_error_;

  EventBus bus_;
  GuiWriteGuard write_guard_;
  EventBus::Unsubscribe migration_subscription_;
  PlanStore plan_store_;
  GuiToolBridge gui_bridge_;
  std::unique_ptr<ToolDispatcher> other_dispatcher_;  // the surface's own, when it is not the window

  DataRootUseCase data_roots_;
  DatasetLifecycleUseCase lifecycle_;
  DatasetUseCase dataset_use_case_;
  MigrationModeUseCase migration_use_case_;
  PlanExecutionUseCase plan_execution_use_case_;
  DatasetSessionController session_controller_;
  BoxLayoutBridge box_layout_bridge_;
  BoxLayoutMutationUseCase box_layout_use_case_;
  PlanRunUseCase plan_run_use_case_;
  std::unique_ptr<ManageBoxesFlow> manage_boxes_flow_;

  std::function<void(const std::string&)> warning_listener_;
};

}  // namespace tundrel
