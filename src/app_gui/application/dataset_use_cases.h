// The use cases of data roots and datasets: initialising and moving a data
// root, the dataset lifecycle (start-up choice, creation, renaming, deletion)
// and switching the active dataset. Each is built on replaceable functions so
// the GUI, the command line and the tests share one implementation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app_gui/application/event_bus.h"
#include "lib/domain/events.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

class FileStore;

struct DataRootChangeResult {
  fs::path data_root;
  fs::path yaml_path;  // the active dataset mapped into the new root; empty when it could not be mapped
  bool migrated = false;
};

struct DatasetLifecycleResult {
  fs::path target_path;
  std::optional<std::string> audit_error;
};

struct DatasetDeleteResult : DatasetLifecycleResult {
  fs::path deleted_yaml_path;
  bool fallback_created = false;
};

struct DatasetSwitchResult {
  fs::path target_path;
  fs::path old_path;
  fs::path new_path;
  bool changed = false;
  std::string reason;
};

class DataRootUseCase {
 public:
  std::function<fs::path(const fs::path&)> create_layout;
  std::function<Value(const fs::path&, const fs::path&)> migrate_tree;
  std::function<fs::path(const fs::path&, const fs::path&, const fs::path&)> remap_path;
  std::function<fs::path(const fs::path&)> normalize_root;

  DataRootUseCase();
  DataRootChangeResult initialize_root(const fs::path& target_root) const;
  DataRootChangeResult migrate_root(const fs::path& source_root, const fs::path& target_root,
                                    const fs::path& current_yaml_path) const;
};

struct DatasetLifecyclePathPolicy {
  std::function<fs::path(const std::string&)> normalize_yaml_path;
  std::function<fs::path(const fs::path&, bool must_exist)> assert_allowed_path;
};

struct ManagedDatasetGateway {
  std::function<fs::path()> ensure_inventories_root;
  std::function<fs::path()> latest_inventory_yaml_path;
  std::function<fs::path(const std::string& name)> create_dataset_yaml_path;
  std::function<fs::path(const fs::path&, const std::string& new_name)> rename_dataset_yaml_path;
  std::function<fs::path(const fs::path&)> delete_dataset_yaml_path;  // gives the deleted path
};

struct DatasetLifecycleServices {
  std::function<Value(const fs::path&, const fs::path&)> build_dataset_rename_payload;
  std::function<Value(const fs::path&, const fs::path&)> build_dataset_delete_payload;
  // (dataset path, document, audit meta)
  std::function<void(const fs::path&, const Value&, const Value&)> append_audit_event;
  // Brings a dataset to the current schema before use; gives the prepared path.
  std::function<fs::path(const fs::path&, const std::string& source)> ensure_runtime_ready;
  std::function<Value(const fs::path&)> load_yaml;
};

class DatasetLifecycleUseCase {
 public:
  DatasetLifecyclePathPolicy paths;
  ManagedDatasetGateway gateway;
  DatasetLifecycleServices services;

  // The default functions work on the session's store (its root, its caches).
  explicit DatasetLifecycleUseCase(FileStore& store);

  Value default_inventory_payload() const;
  // Writes a new document directly (no lock, backup or audit); null payload: the default document.
  fs::path write_inventory_yaml(const fs::path& path, const Value& payload = Value()) const;
  fs::path resolve_startup_yaml_path(const fs::path& configured_path) const;
  fs::path prepare_runtime_yaml_path(const fs::path& path, const std::string& source = "app_gui.dataset_open") const;
  fs::path create_dataset(const fs::path& target_path, const Value& box_layout, const Value& custom_fields,
                          const std::string& display_key = {}, const std::string& color_key = {}) const;
  DatasetLifecycleResult rename_dataset(const fs::path& current_path, const std::string& new_name,
                                        const std::string& audit_source = "app_gui.settings") const;
  DatasetDeleteResult delete_dataset(const fs::path& current_path, const std::string& fallback_name = "inventory",
                                     const std::string& audit_source = "app_gui.settings") const;
};

// What a dataset switch changes: the window (or any holder of the active path).
class DatasetSession {
 public:
  virtual ~DatasetSession() = default;
  virtual fs::path current_yaml_path() const = 0;
  virtual void set_current_yaml_path(const fs::path& path) = 0;
  virtual Value& gui_config() = 0;
};

class DatasetUseCase {
 public:
  std::function<fs::path(const std::string&)> normalize_path;
  std::function<fs::path(const fs::path&)> assert_managed_existing;
  std::function<void(const Value&)> save_gui_config;
  std::function<fs::path(const fs::path&)> prepare_runtime;  // optional
  EventBus* bus = nullptr;                                   // optional

  // The default checks work under the session's store's root.
  explicit DatasetUseCase(FileStore& store);
  // A switch that cannot be applied changes nothing.
  DatasetSwitchResult switch_dataset(DatasetSession& session, const SwitchDatasetCommand& command) const;
};

// Every dataset switch of the GUI and the local API goes through here.
class DatasetSessionController {
 public:
  DatasetSessionController(DatasetSession& session, const DatasetUseCase& use_case)
      : session_(session), use_case_(use_case) {}
  fs::path switch_to(const fs::path& path, const std::string& reason = "manual_switch");

 private:
  DatasetSession& session_;
  const DatasetUseCase& use_case_;
};

class MigrationModeUseCase {
 public:
  explicit MigrationModeUseCase(EventBus* bus = nullptr) : bus_(bus) {}
  MigrationModeChanged set_mode(bool enabled, const std::string& reason = "ai_panel") const;

 private:
  EventBus* bus_;
};

class PlanExecutionUseCase {
 public:
  explicit PlanExecutionUseCase(EventBus* bus = nullptr) : bus_(bus) {}
  OperationExecuted report_operation_completed(bool success, const std::string& operation = "plan_execute",
                                               const std::string& source = "ui",
                                               std::optional<std::string> trace_id = std::nullopt) const;

 private:
  EventBus* bus_;
};

}  // namespace tundrel
