/*
 * Carries out data root changes, dataset creation, renaming, deletion, startup choice and
 * switching, and announces mode changes and finished operations. The constructors bind
 * std::function members to the file store and the path helpers, and the methods do much of their
 * work through those members, so one step can be replaced without touching the sequence around it.
 * Dataset paths go through the store's managed-path check before a rename, deletion or switch, and
 * the path it returns is the one used from then on. Renames and deletions are followed by an audit
 * event whose failure is handed back as text in the result. Event publishing is optional: without
 * a bus the same results are returned.
 */
#include "app_gui/application/dataset_use_cases.h"

#include "lib/paths/app_storage.h"
#include "lib/store/audit_log.h"
#include "lib/paths/data_root_migration.h"
#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/document/inventory_document.h"
#include "lib/paths/inventory_paths.h"
#include "lib/platform/atomic_file.h"
#include "lib/io/yaml_io.h"

namespace tundrel {

// ---------------------------------------------------------------------------
// Data roots

DataRootUseCase::DataRootUseCase()
    : create_layout([](const fs::path& root) { return ensure_data_root_layout(root); }),
      migrate_tree([](const fs::path& s, const fs::path& t) { return migrate_data_root(s, t); }),
      remap_path([](const fs::path& p, const fs::path& s, const fs::path& t) { return map_active_dataset_path(p, s, t); }),
      normalize_root([](const fs::path& root) { return normalize_data_root(root.string()); }) {}

// Later steps use the root that create_layout returns, not the argument, so a form changed by that
// step is carried into the result. The dataset path stays empty because no dataset has been chosen
// at this point.
DataRootChangeResult DataRootUseCase::initialize_root(const fs::path& target_root) const {
  fs::path root = create_layout(target_root);
  if (!root.empty()) remove_stale_preflight_dirs(root);
  return {root, {}, false};
}

// Both roots are normalized first, so that the tree migration, the path remapping and the final
// comparison work on the same spelling. migrate_tree is called even for equal roots; only the
// migrated flag tells the two cases apart. If it throws, no result is produced.
DataRootChangeResult DataRootUseCase::migrate_root(const fs::path& source_root, const fs::path& target_root,
                                                   const fs::path& current_yaml_path) const {
  fs::path source = normalize_root(source_root);
  fs::path target = normalize_root(target_root);
  migrate_tree(source, target);
  DataRootChangeResult out;
  out.data_root = target;
  // With no dataset open there is nothing to remap, and the empty path is passed on as empty.
  out.yaml_path = current_yaml_path.empty() ? fs::path() : remap_path(current_yaml_path, source, target);
  out.migrated = !paths_equal(source, target);
  return out;
}

// ---------------------------------------------------------------------------
// Dataset lifecycle

DatasetLifecycleUseCase::DatasetLifecycleUseCase(FileStore& store) {
  // The lambdas keep this pointer, so the store must outlive this object and any copy of it. They
  // capture the store and not this, which keeps them valid when the use case itself is copied or
  // moved.
  FileStore* s = &store;
  paths.normalize_yaml_path = [](const std::string& text) { return normalize_inventory_yaml_path(text); };
  paths.assert_allowed_path = [s](const fs::path& p, bool must_exist) { return s->assert_managed_path(p, must_exist); };
  gateway.ensure_inventories_root = [s] { return ensure_inventories_root(s->inventories_root()); };
  gateway.latest_inventory_yaml_path = [s] { return latest_managed_inventory_yaml_path(s->inventories_root()); };
  gateway.create_dataset_yaml_path = [s](const std::string& name) {
    return create_managed_dataset_yaml_path(name, s->inventories_root());
  };
  gateway.rename_dataset_yaml_path = [s](const fs::path& p, const std::string& name) {
    return rename_managed_dataset_yaml_path(p, name, s->inventories_root());
  };
  gateway.delete_dataset_yaml_path = [s](const fs::path& p) {
    return delete_managed_dataset_yaml_path(p, s->inventories_root()).yaml_path;
  };
  services.build_dataset_rename_payload = [](const fs::path& o, const fs::path& n) {
    return build_dataset_rename_payload(o, n);
  };
  services.build_dataset_delete_payload = [](const fs::path& d, const fs::path& s) {
    return build_dataset_delete_payload(d, s);
  };
  services.append_audit_event = [s](const fs::path& dataset, const Value& doc, const Value& meta) {
    append_audit_event(s->inventories_root(), dataset, doc, doc, fs::path(), {}, meta);
  };
  // Legacy names are migrated once, when a dataset is opened.
  services.ensure_runtime_ready = [s](const fs::path& p, const std::string& source) {
    // The store answers with a map, of which only the path entry is used. An empty text there
    // becomes an empty path, which prepare_runtime_yaml_path reads as "keep the path you had".
    return fs::path(std::string(s->ensure_runtime_dataset_canonical(p, source).get("path").as_string()));
  };
  services.load_yaml = [s](const fs::path& p) { return s->load_yaml(p); };
}

Value DatasetLifecycleUseCase::default_inventory_payload() const { return default_inventory_document(); }

// Writes the payload and returns the normalized path. The managed-path check is not made here:
// create_dataset makes it beforehand, and the other callers in these methods pass paths obtained
// from the gateway.
fs::path DatasetLifecycleUseCase::write_inventory_yaml(const fs::path& path, const Value& payload) const {
  std::string text = path.string();
  // Blank text such as two spaces is refused before normalizing, so no directory is created for
  // it.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    throw InventoryPathError("target inventory path is required", "invalid_target_path");
  fs::path abs = normalize_path(path);
  fs::create_directories(abs.parent_path());
  // Only a null payload is replaced by the default document; an empty map is written as it stands.
  const Value doc = payload.is_null() ? default_inventory_payload() : payload;
  platform::atomic_write_file(abs, [&](std::FILE* f) { dump_yaml_to(doc, f); });
  return abs;
}

// The check runs twice because ensure_runtime_ready may answer with a different path from the one
// it was given, and that new path has to be managed and existing as well.
fs::path DatasetLifecycleUseCase::prepare_runtime_yaml_path(const fs::path& path, const std::string& source) const {
  fs::path checked = paths.assert_allowed_path(path, true);
  fs::path prepared = services.ensure_runtime_ready(checked, source);
  if (prepared.empty()) prepared = checked;
  return paths.assert_allowed_path(prepared, true);
}

// Tries the configured dataset, then the newest one, then creates "inventory". Only a failure of
// the configured one is swallowed; an exception while preparing the newest or the created dataset
// reaches the caller.
fs::path DatasetLifecycleUseCase::resolve_startup_yaml_path(const fs::path& configured_path) const {
  fs::path inventories = gateway.ensure_inventories_root();
  // Copies a killed preflight left behind (the listing skips them anyway).
  if (!inventories.empty()) remove_stale_preflight_dirs(inventories.parent_path());
  fs::path configured = paths.normalize_yaml_path(configured_path.string());
  if (!configured.empty()) {
    try {
      paths.assert_allowed_path(configured, true);
      return prepare_runtime_yaml_path(configured, "app_gui.startup.resolve_dataset");
    } catch (const std::exception&) {
      // fall through to the newest dataset
    }
  }
  fs::path latest = gateway.latest_inventory_yaml_path();
  if (!latest.empty()) return prepare_runtime_yaml_path(latest, "app_gui.startup.latest_dataset");
  fs::path created = gateway.create_dataset_yaml_path("inventory");
  // The file has to be written before the next step, since prepare_runtime_yaml_path insists on an
  // existing file.
  write_inventory_yaml(created, default_inventory_payload());
  return prepare_runtime_yaml_path(created, "app_gui.startup.default_dataset");
}

// The target need not exist yet, hence the false in the path check. Custom fields that are not a
// list become an empty list, and empty display or color keys are left out of the metadata instead
// of being stored as empty text.
fs::path DatasetLifecycleUseCase::create_dataset(const fs::path& target_path, const Value& box_layout,
                                                 const Value& custom_fields, const std::string& display_key,
                                                 const std::string& color_key) const {
  fs::path target = paths.assert_allowed_path(target_path, false);
  Value meta = Value::make_map();
  meta.set("version", "1.0");
  meta.set("box_layout", box_layout);
  meta.set("custom_fields", custom_fields.is_list() ? custom_fields : Value::make_list());
  if (!display_key.empty()) meta.set("display_key", display_key);
  if (!color_key.empty()) meta.set("color_key", color_key);
  Value doc = Value::make_map();
  doc.set("meta", std::move(meta));
  doc.set("inventory", Value::make_list());
  return write_inventory_yaml(target, doc);
}

namespace {

// Gives nothing on success and the error text on failure. By the time it runs the file has already
// been renamed or deleted, so an exception thrown here would make a completed change look like a
// failed one.
std::optional<std::string> append_lifecycle_event(const DatasetLifecycleServices& services, const fs::path& dataset,
                                                  const char* action, const std::string& source, Value details) {
  try {
    Value doc;
    try {
      doc = services.load_yaml(dataset);
    } catch (const std::exception&) {
      // An unreadable document does not stop the event: it is recorded with a null document
      // instead.
      doc = Value();
    }
    services.append_audit_event(dataset, doc,
                                vmap({{"action", action}, {"source", source}, {"details", std::move(details)}}));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

DatasetLifecycleResult DatasetLifecycleUseCase::rename_dataset(const fs::path& current_path, const std::string& new_name,
                                                               const std::string& audit_source) const {
  fs::path old_path = paths.assert_allowed_path(current_path, true);
  fs::path new_path = gateway.rename_dataset_yaml_path(old_path, new_name);
  DatasetLifecycleResult out;
  out.target_path = new_path;
  // The event is attached to the new path, because the document is loaded from there; the old path
  // survives only in the payload.
  out.audit_error = append_lifecycle_event(services, new_path, "dataset_rename", audit_source,
                                           services.build_dataset_rename_payload(old_path, new_path));
  return out;
}

DatasetDeleteResult DatasetLifecycleUseCase::delete_dataset(const fs::path& current_path,
                                                            const std::string& fallback_name,
                                                            const std::string& audit_source) const {
  fs::path doomed = paths.assert_allowed_path(current_path, true);
  DatasetDeleteResult out;
  out.deleted_yaml_path = gateway.delete_dataset_yaml_path(doomed);
  // Looked up after the deletion, so that the dataset just removed is not picked as its own
  // replacement.
  fs::path fallback = gateway.latest_inventory_yaml_path();
  if (fallback.empty()) {
    fallback = gateway.create_dataset_yaml_path(fallback_name.empty() ? std::string("inventory") : fallback_name);
    write_inventory_yaml(fallback, default_inventory_payload());
    out.fallback_created = true;
  }
  out.target_path = fallback;
  // The deleted file can no longer be loaded, so the event goes to the fallback dataset. This is
  // why the fallback must be found or created, and written, before the event is appended.
  out.audit_error = append_lifecycle_event(services, fallback, "dataset_delete", audit_source,
                                           services.build_dataset_delete_payload(out.deleted_yaml_path, fallback));
  return out;
}

// ---------------------------------------------------------------------------
// Switching

DatasetUseCase::DatasetUseCase(FileStore& store)
    : normalize_path([](const std::string& text) { return normalize_inventory_yaml_path(text); }),
      assert_managed_existing([s = &store](const fs::path& p) { return s->assert_managed_path(p, true); }),
      save_gui_config([](const Value&) {}) {}

DatasetSwitchResult DatasetUseCase::switch_dataset(DatasetSession& session, const SwitchDatasetCommand& command) const {
  // The qualifier is needed: inside this class the plain name means the normalize_path member,
  // which takes text, as in the next line.
  fs::path old_path = session.current_yaml_path().empty() ? fs::path() : tundrel::normalize_path(session.current_yaml_path());
  fs::path target = assert_managed_existing(normalize_path(command.yaml_path));
  if (prepare_runtime) {
    fs::path prepared = prepare_runtime(target);
    // An empty or blank answer keeps the target already checked; any other path goes through the
    // managed-path check again.
    if (!prepared.empty() && prepared.string().find_first_not_of(" \t") != std::string::npos)
      target = assert_managed_existing(prepared);
  }
  std::string reason = command.reason.empty() ? std::string("manual_switch") : command.reason;
  DatasetSwitchResult out{target, old_path, target, false, reason};
  // Choosing the dataset already open returns with changed still false, and neither saves nor
  // publishes. After "import_success" the same path goes through the full switch, so subscribers
  // are told even though old and new path are equal.
  if (!old_path.empty() && paths_equal(old_path, target) && reason != "import_success") return out;

  // Save first: when the configuration cannot be saved nothing has changed.
  Value config = session.gui_config();
  config.set("yaml_path", target.string());
  save_gui_config(config);
  session.gui_config() = std::move(config);
  session.set_current_yaml_path(target);
  out.changed = true;
  // Published last, so a subscriber that asks the session finds the new path already set.
  if (bus) bus->publish(DatasetSwitched(old_path.string(), target.string(), reason));
  return out;
}

fs::path DatasetSessionController::switch_to(const fs::path& path, const std::string& reason) {
  SwitchDatasetCommand command{path.string(), reason.empty() ? std::string("manual_switch") : reason};
  return use_case_.switch_dataset(session_, command).new_path;
}

// Keeps no mode of its own: the event is the only effect, and subscribers have to act on it. An
// empty reason becomes "ai_panel".
MigrationModeChanged MigrationModeUseCase::set_mode(bool enabled, const std::string& reason) const {
  MigrationModeChanged event(enabled, reason.empty() ? std::string("ai_panel") : reason);
  if (bus_) bus_->publish(event);
  return event;
}

OperationExecuted PlanExecutionUseCase::report_operation_completed(bool success, const std::string& operation,
                                                                   const std::string& source,
                                                                   std::optional<std::string> trace_id) const {
  OperationExecuted event(operation, success, std::move(trace_id), source);
  if (bus_) bus_->publish(event);
  return event;
}

}  // namespace tundrel
