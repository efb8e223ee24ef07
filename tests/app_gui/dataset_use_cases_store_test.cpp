// The dataset use cases open datasets through the file store.
#include <gtest/gtest.h>

#include "app_gui/application/dataset_use_cases.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"
#include "lib/store/audit_log.h"
#include "lib/base/errors.h"
#include "lib/store/file_store_fixture.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The members depend on their order: dir comes first because the lines below build on its path,
// and it is destroyed last, after the store that works inside it.
class DatasetUseCasesStoreTest : public ::testing::Test {
 protected:
  fs::path inventories() const { return store.inventories_root(); }
  TempDir dir;
  test::ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
  fs::path yaml = dir.path() / "inventories" / "old" / "inventory.yaml";
  FileStore store{dir.path()};
  DatasetLifecycleUseCase lifecycle{store};
};

// The stale copy holds an inventory.yaml of its own, so a plain search for that file name would
// count two datasets.
TEST_F(DatasetUseCasesStoreTest, StalePreflightCopiesAreNeverListedAndGoAtStartUp) {
  write_file(yaml, "meta: {}\ninventory: []\n");
  const fs::path stale = dir.path() / "inventories" / "__preflight__deadbeef";
  fs::create_directories(stale / "audit");
  write_file(stale / "inventory.yaml", "");
  EXPECT_EQ(list_managed_datasets(inventories()).size(), 1u);
  EXPECT_EQ(latest_managed_inventory_yaml_path(inventories()), yaml);
  // This has to follow the writes above, since creating an entry in a directory refreshes that
  // directory's modification time and would undo the two hours.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));

  EXPECT_EQ(lifecycle.resolve_startup_yaml_path(""), yaml);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(test::names_in(dir.path() / "inventories"), (std::vector<std::string>{"old"}));
}

// The file loses frozen_at, while the loaded document still offers it to callers. Text checks
// therefore use read_file and the last check uses load_yaml.
TEST_F(DatasetUseCasesStoreTest, OpeningALegacyDatasetMigratesItOnce) {
  write_file(yaml, "meta: {}\ninventory:\n- {id: 1, box: 1, position: 1, frozen_at: '2024-01-02'}\n");
  EXPECT_EQ(lifecycle.prepare_runtime_yaml_path(yaml, "tests.open"), yaml);
  EXPECT_EQ(read_file(yaml).find("frozen_at"), std::string::npos);
  std::vector<Value> events = read_audit_events_reverse(inventories(), yaml);
  // The newest event comes first, so the backup was logged before the migration that it protects
  // against.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], Value("dataset_auto_migrate_legacy"));
  EXPECT_EQ(events[0]["source"], Value("tests.open"));
  EXPECT_EQ(events[1]["action"], Value("backup"));

  // A second open must leave the text identical and add no event, which keeps the count at 2.
  const std::string migrated = read_file(yaml);
  EXPECT_EQ(lifecycle.prepare_runtime_yaml_path(yaml), yaml);
  EXPECT_EQ(read_file(yaml), migrated);
  EXPECT_EQ(read_audit_events_reverse(inventories(), yaml).size(), 2u);

  // The loader gives the runtime view.
  Value doc = lifecycle.services.load_yaml(yaml);
  EXPECT_EQ(doc["inventory"].at(0)["frozen_at"], Value("2024-01-02"));
}

TEST_F(DatasetUseCasesStoreTest, ADatasetThatCannotBeMigratedIsNotOpened) {
  // The record carries both date keys with different dates, 2024-01-02 and 2023-01-01. The open
  // must throw and leave the file as it was.
  write_file(yaml, "meta: {}\ninventory:\n- {id: 1, stored_at: '2024-01-02', frozen_at: '2023-01-01'}\n");
  const std::string original = read_file(yaml);
  EXPECT_THROW(lifecycle.prepare_runtime_yaml_path(yaml), TundrelError);
  EXPECT_EQ(read_file(yaml), original);
}

}  // namespace
}  // namespace tundrel
