/*
 * Runs the dataset, data root and mode use cases against real directories under a temporary root.
 * Each dataset test builds inventories/<name>/inventory.yaml files, calls a use case, then checks
 * the returned path together with what is on disk and in the audit log. Switching is checked
 * through three outlets that have to agree: the session's path, its configuration and the events
 * on the bus. The mode tests need no files and look at the published events alone.
 */
#include "app_gui/application/dataset_use_cases.h"

#include <gtest/gtest.h>

#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/store/audit_log.h"
#include "lib/base/errors.h"
#include "lib/paths/inventory_paths.h"
#include "lib/io/yaml_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::TempDir;
using test::write_file;

// An in-memory session: it stores whatever path it is given, so any path check seen in the tests
// comes from the use cases. gui_config hands out a reference, which lets a switch write yaml_path
// straight into config.
class FakeWindow : public DatasetSession {
 public:
  fs::path current_yaml_path() const override { return path; }
  void set_current_yaml_path(const fs::path& p) override { path = p; }
  Value& gui_config() override { return config; }
  fs::path path;
  Value config = Value::make_map();
};

class DatasetUseCasesTest : public ::testing::Test {
 protected:
  fs::path inv() const { return dir.path() / "inventories"; }
  // Writes a minimal dataset with an empty inventory and returns the path of its YAML file, not of
  // its directory.
  fs::path dataset(const std::string& name) {
    fs::path p = inv() / name / "inventory.yaml";
    write_file(p, "meta: {}\ninventory: []\n");
    return p;
  }
  TempDir dir;
  FileStore store{dir.path()};
  DatasetLifecycleUseCase lifecycle{store};
};

// A blank configured path and an empty root leave nothing to open, so start-up has to write a
// dataset itself and return its path.
TEST_F(DatasetUseCasesTest, StartupCreatesTheDefaultDatasetWhenThereIsNone) {
  fs::path p = lifecycle.resolve_startup_yaml_path("");
  EXPECT_EQ(p, inv() / "inventory" / "inventory.yaml");
  Value doc = load_yaml_file(p);
  EXPECT_EQ(doc.at_path("meta.box_layout.rows")->as_int(), 9);
  EXPECT_EQ(doc.at_path("meta.box_layout.box_count")->as_int(), 5);
  EXPECT_TRUE(doc.get("inventory").is_list());
}

TEST_F(DatasetUseCasesTest, StartupPrefersTheConfiguredThenTheNewest) {
  fs::path a = dataset("a");
  fs::path b = dataset("b");
  // Files written one after the other may get equal times, so a is put an hour back to make b
  // clearly the newest.
  fs::last_write_time(a, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(lifecycle.resolve_startup_yaml_path(a), a);
  // The configured path lies under the inventories root but does not exist, and the next one lies
  // outside it. Both fall through to the newest dataset, b.
  EXPECT_EQ(lifecycle.resolve_startup_yaml_path(inv() / "gone" / "inventory.yaml"), b);
  EXPECT_EQ(lifecycle.resolve_startup_yaml_path("/elsewhere/inventory.yaml"), b);
}

TEST_F(DatasetUseCasesTest, CreateWritesTheGivenLayoutAndKeys) {
  fs::path target = create_managed_dataset_yaml_path("cells", inv());
  Value layout = vmap({{"rows", 10}, {"cols", 10}, {"box_count", 2}, {"box_numbers", vlist({1, 2})}});
  Value fields = vlist({vmap({{"key", "clone"}, {"label", "Clone"}, {"type", "str"}})});
  // The last argument is the colour key. Passing it blank leaves meta.color_key out of the file
  // instead of storing an empty text.
  lifecycle.create_dataset(target, layout, fields, "clone", "");
  Value doc = load_yaml_file(target);
  EXPECT_EQ(doc.at_path("meta.version")->as_string(), "1.0");
  EXPECT_EQ(doc.at_path("meta.display_key")->as_string(), "clone");
  EXPECT_EQ(doc.at_path("meta.color_key"), nullptr);
  EXPECT_EQ(*doc.at_path("meta.box_layout"), layout);
  // Datasets may be created only under the inventories root. This path sits one level above it,
  // directly in the data root.
  EXPECT_THROW(lifecycle.create_dataset(dir.path() / "x.yaml", layout, fields), InventoryPathError);
}

TEST_F(DatasetUseCasesTest, RenameAppendsItsAuditEvent) {
  fs::path p = dataset("cells");
  auto result = lifecycle.rename_dataset(p, "lines");
  EXPECT_EQ(result.target_path, inv() / "lines" / "inventory.yaml");
  // The text after << is evaluated only when the check fails, so the optional is dereferenced only
  // when it holds an error.
  EXPECT_FALSE(result.audit_error.has_value()) << *result.audit_error;
  // The events are read from the new path with a limit of 1, which gives the newest one. The old
  // name has to be in its details because the directory no longer carries it.
  auto events = read_audit_events_reverse(inv(), result.target_path, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("action").as_string(), "dataset_rename");
  EXPECT_EQ(events[0].get("source").as_string(), "app_gui.settings");
  EXPECT_EQ(events[0].at_path("details.old_dataset_name")->as_string(), "cells");
}

// A deletion must always leave a dataset to open. The event goes to the dataset that takes over,
// as the deleted one's directory is gone.
TEST_F(DatasetUseCasesTest, DeletingTheOnlyDatasetCreatesAFallback) {
  fs::path p = dataset("only");
  auto result = lifecycle.delete_dataset(p);
  EXPECT_TRUE(result.fallback_created);
  EXPECT_EQ(result.target_path, inv() / "inventory" / "inventory.yaml");
  EXPECT_FALSE(fs::exists(p.parent_path()));
  auto events = read_audit_events_reverse(inv(), result.target_path, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("action").as_string(), "dataset_delete");
  EXPECT_EQ(events[0].at_path("details.deleted_dataset_name")->as_string(), "only");

  // Now the fallback itself is deleted while another dataset exists, so that one is chosen and
  // nothing is created.
  fs::path other = dataset("other");
  auto second = lifecycle.delete_dataset(result.target_path);
  EXPECT_FALSE(second.fallback_created);
  EXPECT_EQ(second.target_path, other);
}

TEST_F(DatasetUseCasesTest, SwitchingPublishesOnlyRealChanges) {
  fs::path a = dataset("a"), b = dataset("b");
  EventBus bus;
  std::vector<std::string> seen;
  bus.subscribe<DatasetSwitched>([&](const DatasetSwitched& e) { seen.push_back(e.reason + ":" + e.new_path); });
  DatasetUseCase use_case(store);
  int saves = 0;
  // Counting in place of saving keeps the test away from the configuration file and shows how
  // often a switch would write it.
  use_case.save_gui_config = [&](const Value&) { ++saves; };
  use_case.bus = &bus;
  FakeWindow window;
  window.path = a;
  DatasetSessionController controller(window, use_case);

  // Asking for the path that is already open returns it without a save or an event.
  EXPECT_EQ(controller.switch_to(a), a);
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(seen.empty());

  EXPECT_EQ(controller.switch_to(b), b);
  EXPECT_EQ(window.path, b);
  EXPECT_EQ(window.config.get("yaml_path").as_string(), b.string());
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"manual_switch:" + b.string()});

  // The use case called directly does not skip the current path: b is open already, yet this saves
  // and publishes again. The check for a real change belongs to the controller, and a re-import
  // into the same path relies on that.
  use_case.switch_dataset(window, {b.string(), "import_success"});
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(seen.size(), 2u);
}

// The failing save stands for a full disk. The session must then keep both its old path and a
// configuration without yaml_path, or the window would show one dataset and remember another.
TEST_F(DatasetUseCasesTest, ASwitchThatFailsChangesNothing) {
  fs::path a = dataset("a"), b = dataset("b");
  DatasetUseCase use_case(store);
  use_case.save_gui_config = [](const Value&) { throw IoError("disk full"); };
  FakeWindow window;
  window.path = a;
  EXPECT_THROW(use_case.switch_dataset(window, {b.string(), "manual_switch"}), IoError);
  EXPECT_EQ(window.path, a);
  EXPECT_TRUE(window.config.get("yaml_path").is_null());
  // The save callback still throws IoError, so getting these other types shows that the path is
  // checked before anything is saved.
  EXPECT_THROW(use_case.switch_dataset(window, {(inv() / "nope" / "inventory.yaml").string(), ""}),
               FileNotFoundError);
  EXPECT_THROW(use_case.switch_dataset(window, {"/tmp/elsewhere.yaml", ""}), InventoryPathError);
  EXPECT_EQ(window.path, a);
}

// Initialising creates the inventories directory under a root that did not exist. Migrating copies
// the tree and translates the open path: inventories/a/inventory.yaml keeps its place below the
// new root.
TEST_F(DatasetUseCasesTest, DataRootUseCase) {
  DataRootUseCase roots;
  TempDir other;
  auto init = roots.initialize_root(other.path() / "new");
  EXPECT_FALSE(init.migrated);
  EXPECT_TRUE(fs::is_directory(other.path() / "new" / "inventories"));
  fs::path a = dataset("a");
  auto moved = roots.migrate_root(dir.path(), other.path() / "moved", a);
  EXPECT_TRUE(moved.migrated);
  EXPECT_EQ(moved.yaml_path, other.path() / "moved" / "inventories" / "a" / "inventory.yaml");
  EXPECT_TRUE(fs::exists(moved.yaml_path));
  EXPECT_TRUE(fs::exists(a));  // copied, never moved
  // With the same source and target there is nothing to copy, and the result says so instead of
  // failing.
  auto same = roots.migrate_root(dir.path(), dir.path(), a);
  EXPECT_FALSE(same.migrated);
}

TEST(ModeUseCasesTest, PublishTheirEvents) {
  EventBus bus;
  int migration = 0, operations = 0;
  // Adding 1 for on and 10 for off tells the two apart in one number: 11 means exactly one of
  // each.
  bus.subscribe<MigrationModeChanged>([&](const MigrationModeChanged& e) { migration += e.enabled ? 1 : 10; });
  bus.subscribe<OperationExecuted>([&](const OperationExecuted& e) {
    ++operations;
    EXPECT_EQ(e.reason, "agent");
  });
  MigrationModeUseCase(&bus).set_mode(true);
  // A blank reason is replaced by the default one, so subscribers still get a usable reason.
  EXPECT_EQ(MigrationModeUseCase(&bus).set_mode(false, "").reason, "ai_panel");
  EXPECT_EQ(migration, 11);
  auto ev = PlanExecutionUseCase(&bus).report_operation_completed(true, "plan_execute", "agent", "trace-1");
  EXPECT_EQ(operations, 1);
  EXPECT_EQ(*ev.trace_id, "trace-1");
}

}  // namespace
}  // namespace tundrel
