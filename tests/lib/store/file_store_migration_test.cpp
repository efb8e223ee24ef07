// The one-time migration of legacy names when a dataset is opened.
#include <gtest/gtest.h>

#include "file_store_fixture.h"
#include "support/notice_log.h"
#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/store/yaml_backup.h"

namespace tundrel {
namespace {

using test::FileStoreTest;
using test::one_record_document;
using test::read_file;
using test::write_file;

// Puts hand-written YAML with legacy names on disk and runs the store's two entry points over it:
// inspection, which reports what would change, and the ensuring call, which backs the file up and
// rewrites it. For a document that cannot be migrated, inspection returns the error inside its
// result while the ensuring call throws it. Many tests compare a snapshot of the whole data root
// before and after, which also covers backups, audit log and lock files, since the temporary
// directory lies below that root.
constexpr const char* kLegacy =
    "meta:\n"
    "  box_layout: {rows: 9, cols: 9, box_count: 5, box_numbers: [1, 2, 3, 4, 5]}\n"
    "  cell_line_options: [K562, HeLa]\n"
    "inventory:\n"
    "- {id: 1, box: 1, position: 1, frozen_at: '2024-01-02', parent_cell_line: K562}\n"
    "- {id: 2, box: 1, position: 2, frozen_at: '2024-01-03', thaw_events: []}\n";

class MigrationTest : public FileStoreTest {
 protected:
  // Gives the error code of a refused migration, or "(done)" when nothing was thrown. The message
  // is filled in only on a throw.
  std::string code_of_ensure(std::string* message = nullptr) {
    try {
      store.ensure_runtime_dataset_canonical(dataset());
    } catch (const TundrelError& e) {
      if (message) *message = e.what();
      return e.code();
    }
    return "(done)";
  }
};

TEST_F(MigrationTest, InspectingACanonicalDatasetFindsNothingToDo) {
  store.write_yaml(one_record_document(), dataset());
  const auto before = test::tree(root.path());
  Value r = store.inspect_runtime_dataset_migration(dataset());
  EXPECT_EQ(r["ok"], Value(true));
  EXPECT_EQ(r["path"], Value(dataset().string()));
  EXPECT_EQ(r["changed"], Value(false));
  // Compared with the raw load because the normal load adds both names of each structural alias,
  // which are not on disk.
  EXPECT_EQ(r["data"], store.load_yaml_raw(dataset()));
  EXPECT_EQ(r["summary"]["structural_alias_changed"], Value(false));
  EXPECT_EQ(r["summary"]["alias_records_changed"], Value(0));
  // Exactly the five keys read above, so a success carries no error fields.
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(test::tree(root.path()), before);
}

// Opening a dataset tells the opener what the migrating write has to say.
TEST_F(MigrationTest, TheMigratingWriteTellsItsWarningsToTheSink) {
  // One row by two columns in one box gives 2 positions, and the single record leaves 1 free. That
  // is low for the box and for the whole dataset at once, hence two notices.
  write_file(dataset(),
             "meta:\n"
             "  box_layout: {rows: 1, cols: 2, box_count: 1, box_numbers: [1]}\n"
             "inventory:\n"
             "- {id: 1, box: 1, position: 1, frozen_at: '2024-01-02'}\n");
  test::NoticeLog notices;
  test::CapturedOutput output;
  Value r = store.ensure_runtime_dataset_canonical(dataset(), "tests", notices.sink());
  output.stop();
  EXPECT_EQ(r["changed"], Value(true));
  // With a sink given, the notices go there and nothing is printed.
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(notices.codes(), (std::vector<std::string>{std::string(notice_codes::CAPACITY_TOTAL_LOW),
                                                       std::string(notice_codes::CAPACITY_BOX_LOW)}));
}

TEST_F(MigrationTest, InspectionSaysWhatChanges) {
  struct Case {
    const char* name;
    const char* yaml;
    bool structural;
    // Counts only records whose cell-line name changes. The first case has two records with
    // frozen_at but one with parent_cell_line, so it gives 1; a record with only structural names
    // gives 0.
    std::int64_t alias_records;
  } cases[] = {
      {"structural and cell-line names", kLegacy, true, 1},
      {"structural names only",
       "meta: {}\ninventory:\n- {id: 1, box: 1, position: 1, frozen_at: '2024-01-02'}\n", true, 0},
      {"cell-line name only",
       "meta: {}\ninventory:\n- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', parent_cell_line: K562}\n",
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dataset(), c.yaml);
    Value r = store.inspect_runtime_dataset_migration(dataset());
    EXPECT_EQ(r["ok"], Value(true));
    EXPECT_EQ(r["changed"], Value(true));
    EXPECT_EQ(r["summary"]["structural_alias_changed"], Value(c.structural));
    EXPECT_EQ(r["summary"]["alias_records_changed"], Value(c.alias_records));
    const std::string migrated = dump_yaml(r["data"]);
    // Searching the dumped text finds a legacy name at whatever depth it sits, in the metadata as
    // well as in the records.
    for (const char* legacy : {"frozen_at", "thaw_events", "parent_cell_line", "cell_line_options"})
      EXPECT_EQ(migrated.find(legacy), std::string::npos) << legacy;
    EXPECT_EQ(read_file(dataset()), c.yaml);  // inspection only looks
  }
}

TEST_F(MigrationTest, InspectionFailures) {
  struct Case {
    const char* name;
    const char* yaml;
    std::string code;
    std::string message;
  } cases[] = {
      {"conflicting structural names",
       "meta: {}\ninventory:\n- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', frozen_at: '2023-01-01'}\n",
       "legacy_structural_alias_conflict",
       "Legacy dataset auto-migration failed\n- Record #1 (id=1): conflicting structural aliases 'stored_at' and "
       "legacy 'frozen_at'"},
      {"inventory not a list", "meta: {}\ninventory: {id: 1}\n", "invalid_inventory", "YAML inventory must be a list."},
      {"empty file", "", "invalid_data", "YAML root must be a mapping."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dataset(), c.yaml);
    // Taken before either call and compared after both, so neither a backup nor an audit entry may
    // appear when the document cannot be migrated.
    const auto before = test::tree(root.path());
    Value r = store.inspect_runtime_dataset_migration(dataset());
    EXPECT_EQ(r["ok"], Value(false));
    EXPECT_EQ(r["error_code"], Value(c.code));
    EXPECT_EQ(r["message"], Value(c.message));
    EXPECT_EQ(r["data"], Value());
    EXPECT_EQ(r["changed"], Value(false));

    std::string message;
    // The ensuring call must fail with the same code and message that inspection reported.
    EXPECT_EQ(code_of_ensure(&message), c.code);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(test::tree(root.path()), before);
  }
}

TEST_F(MigrationTest, OnlyExistingManagedDatasetsAreInspected) {
  // Below the data root but not below its inventories directory, so the store does not manage it,
  // and even inspection refuses.
  fs::path outside = root.path() / "elsewhere" / "x" / "inventory.yaml";
  write_file(outside, kLegacy);
  EXPECT_THROW(store.inspect_runtime_dataset_migration(outside), WriteRefusedError);
  EXPECT_THROW(store.ensure_runtime_dataset_canonical(outside), WriteRefusedError);
  EXPECT_EQ(read_file(outside), kLegacy);
  // Written out as a try block because EXPECT_THROW checks the type but not the code.
  try {
    store.inspect_runtime_dataset_migration(dataset("missing"));
    FAIL() << "inspected";
  } catch (const TundrelError& e) {
    EXPECT_EQ(e.code(), "file_not_found");
  }
}

TEST_F(MigrationTest, OpeningALegacyDatasetMigratesItOnceAfterAFreshBackup) {
  // A recent backup of another version sits in the throttle window: it must not stand in for this one.
  write_file(dataset(), std::string(kLegacy) + "# an older version\n");
  // The older version differs from the legacy file by a trailing YAML comment only. The document
  // is the same but the bytes are not, so a check on parsed content would wrongly accept this
  // backup.
  ASSERT_TRUE(create_yaml_backup(inventories(), dataset()));
  write_file(dataset(), kLegacy);

  Value r = store.ensure_runtime_dataset_canonical(dataset(), "tests.open");
  EXPECT_EQ(r["path"], Value(dataset().string()));
  EXPECT_EQ(r["changed"], Value(true));
  const std::string backup(r["backup_path"].as_string());
  EXPECT_EQ(fs::path(backup).parent_path(), backup_dir());
  // The backup holds the exact bytes from before the migration, flow style included.
  EXPECT_EQ(read_file(backup), kLegacy);
  // The older backup made above and the one made by the migration.
  EXPECT_EQ(backups().size(), 2u);
  EXPECT_EQ(r["summary"]["structural_alias_changed"], Value(true));

  const std::string text = read_file(dataset());
  for (const char* legacy : {"frozen_at", "thaw_events", "parent_cell_line", "cell_line_options"})
    EXPECT_EQ(text.find(legacy), std::string::npos) << legacy;
  // The raw load shows the names as they are in the file, without the aliases the normal load
  // adds.
  Value migrated = store.load_yaml_raw(dataset());
  EXPECT_EQ(migrated["inventory"].at(0)["cell_line"], Value("K562"));
  // The empty list under thaw_events moves to the new name and is not dropped.
  EXPECT_EQ(migrated["inventory"].at(1)["storage_events"], Value::make_list());

  std::vector<Value> events = audit();
  // Oldest first, so the backup comes before the migration. The direct create_yaml_backup call
  // above left no event of its own.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], Value("backup"));
  EXPECT_EQ(events[0]["source"], Value("tests.open"));
  EXPECT_EQ(events[0]["backup_path"], Value(backup));
  EXPECT_EQ(events[0]["details"], vmap({{"kind", "legacy_auto_migration"},
                                        {"migration_action", "backup_before_canonicalize"}}));
  EXPECT_EQ(events[1]["action"], Value("dataset_auto_migrate_legacy"));
  EXPECT_EQ(events[1]["source"], Value("tests.open"));
  // Record 1 had parent_cell_line, so it is counted and listed. Record 2 had only structural
  // names, which show up in the structural flag alone.
  EXPECT_EQ(events[1]["details"], vmap({{"kind", "legacy_auto_migration"},
                                        {"backup_path", backup},
                                        {"alias_records_changed", 1},
                                        {"alias_conflict_count", 0},
                                        {"structural_alias_changed", true},
                                        {"custom_field_alias_changes", Value::make_list()},
                                        {"alias_changed_record_ids", vlist({1})}}));

  // Opening it again changes nothing.
  const auto after = test::tree(root.path());
  // The file now has no legacy names, so the call must leave the tree alone: no second backup and
  // no further audit event.
  Value again = store.ensure_runtime_dataset_canonical(dataset());
  EXPECT_EQ(again["changed"], Value(false));
  EXPECT_EQ(again["backup_path"], Value());
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(test::tree(root.path()), after);
}

TEST_F(MigrationTest, TheDefaultSourceTagAndNoRecordIdsWhenNoneChanged) {
  write_file(dataset(), "meta: {}\ninventory:\n- {id: 1, box: 1, position: 1, frozen_at: '2024-01-02'}\n");
  store.ensure_runtime_dataset_canonical(dataset());
  // audit() puts the oldest first, so the last entry is the migration and not its backup.
  const Value last = audit().back();
  EXPECT_EQ(last["source"], Value("runtime.dataset_open"));
  // The key is left out altogether when no record had a cell-line alias, rather than holding an
  // empty list.
  EXPECT_FALSE(last["details"].contains("alias_changed_record_ids"));
}

TEST_F(MigrationTest, NoBackupNoMigration) {
  write_file(dataset(), kLegacy);
  // A plain file at this path keeps the directory from being created, so the backup fails even
  // when the tests run as root.
  write_file(backup_dir(), "a file where the backup directory should be");
  const auto before = test::tree(root.path());
  std::string message;
  // The backup comes first, so its failure stops the migration before the dataset is touched.
  EXPECT_EQ(code_of_ensure(&message), "backup_create_failed");
  EXPECT_EQ(message, "Failed to create backup before auto-migrating dataset: " + dataset().string());
  EXPECT_EQ(test::tree(root.path()), before);
}

TEST_F(MigrationTest, AMigratedDocumentThatFailsValidationIsNotWritten) {
  // Both records have id 1. Renaming the fields works, so the fault shows only when the migrated
  // document is validated, after the backup has been made.
  write_file(dataset(),
             "meta: {}\ninventory:\n"
             "- {id: 1, box: 1, position: 1, frozen_at: '2024-01-02'}\n"
             "- {id: 1, box: 1, position: 2, frozen_at: '2024-01-02'}\n");
  const std::string original = read_file(dataset());
  EXPECT_EQ(code_of_ensure(), "validation_failed");
  EXPECT_EQ(read_file(dataset()), original);
  // The backup taken first stays, and says so in the log.
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(read_file(backup_dir() / backups().front()), original);
  // Only the backup is logged; the migration event must not appear for a write that was refused.
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit().front()["action"], Value("backup"));
}

}  // namespace
}  // namespace tundrel
