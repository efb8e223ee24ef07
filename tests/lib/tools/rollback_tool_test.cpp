/*
 * Exercises tool_rollback on a dataset that already has one backup, through success, dry run and
 * refusal. The fixture constructor writes one record, keeps that text as original, then runs
 * tool_set_box_tag, which yields the backup and the text kept as changed. The tests then call the
 * tool with a backup path and judge it by its response, the dataset's bytes and the growth of the
 * audit log. A dataset still equal to changed shows that a refused or dry-run call wrote nothing.
 */
#include "lib/tools/rollback_tool.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"
#include "lib/tools/box_tools.h"
#include "lib/store/yaml_backup.h"
#include "lib/io/yaml_io.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::read_file;
using test::record;
using test::write_file;

// A dataset whose first version is kept as a backup, then changed by a tag write.
class RollbackToolTest : public FileStoreTest {
 protected:
  // The order matters: original has to be read before the tag write replaces the file's text.
  // EXPECT is used because googletest's ASSERT macros return from the function, which a
  // constructor does not allow.
  RollbackToolTest() {
    put(dataset(), document(vlist({record(1, 1, 1, "first")})));
    original = read_file(dataset());
    Value r = tool_set_box_tag(dataset(), vmap({{"box", 1}, {"tag", "Media"}}), context());
    EXPECT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    first_backup = fs::path(std::string(r.get("backup_path").as_string()));
    changed = read_file(dataset());
  }
  ToolCallContext dry() {
    ToolCallContext ctx = context();
    ctx.dry_run = true;
    return ctx;
  }

  // Both are full file texts, so comparing them with read_file catches any byte that differs.
  std::string original, changed;
  fs::path first_backup;
};

TEST_F(RollbackToolTest, RestoresTheBackupAndRecordsWhatItUndid) {
  // The empty session_id and the null error are there to be dropped: the audit check below expects
  // the action and trace_id alone.
  Value event = vmap({{"action", "set_box_tag"}, {"trace_id", "trace-1"}, {"session_id", ""}, {"error", Value()}});
  // Only the file name is passed here, yet restored_from and the audited requested_backup must
  // both be the full path.
  Value r = tool_rollback(dataset(), vmap({{"backup_path", first_backup.filename().string()}, {"source_event", event}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("dry_run"), Value(false));
  EXPECT_EQ(r.get("result").get("restored_from"), Value(first_backup.string()));
  // The rollback saves the state it is about to replace. That snapshot must hold the changed text,
  // so the rollback can itself be undone.
  const Value& snapshot = r.get("result").get("snapshot_before_rollback");
  ASSERT_TRUE(snapshot.is_string());
  EXPECT_EQ(r.get("backup_path"), snapshot);
  EXPECT_EQ(read_file(std::string(snapshot.as_string())), changed);
  EXPECT_FALSE(store.load_yaml_raw(dataset()).get("meta").get("box_layout").contains("box_tags"));

  const Value last = audit().back();
  EXPECT_EQ(last.get("action"), Value("rollback"));
  EXPECT_EQ(last.get("status"), Value("success"));
  EXPECT_EQ(last.get("details").get("requested_from_event"),
            vmap({{"action", "set_box_tag"}, {"trace_id", "trace-1"}}));
  EXPECT_EQ(last.get("details").get("requested_backup"), Value(first_backup.string()));
}

TEST_F(RollbackToolTest, DryRunNamesTheBackupAndWritesNothing) {
  // The constructor's tag write has already left a backup behind, so the checks compare with
  // counts taken here and not with zero.
  const std::size_t events = audit().size();
  const auto kept = backups();
  Value r = tool_rollback(dataset(), vmap({{"backup_path", first_backup.string()}}), dry());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("result"), vmap({{"requested_backup", first_backup.string()}}));
  EXPECT_EQ(read_file(dataset()), changed);
  EXPECT_EQ(audit().size(), events);
  EXPECT_EQ(backups(), kept);
}

TEST_F(RollbackToolTest, OnlyBackupsOfTheDatasetAreRestored) {
  const fs::path outside = tmp / "elsewhere.bak";
  // This file holds valid dataset text, so its location is the only ground for refusing it.
  write_file(outside, original);
  // This one is in the right folder and parses, so it gets past the path checks and fails for
  // lacking an inventory.
  write_file(backup_dir() / "no_inventory.bak", "meta:\n  box_layout: {rows: 9, cols: 9}\n");
  fs::create_directories(backup_dir() / "folder.bak");
  struct Case {
    std::string path;
    std::string source;
    std::string code;
    bool audited;
  } cases[] = {
      {"../inventory.yaml", "tool_api", "path.backup_scope_denied", true},
      {outside.string(), "tool_api", "path.backup_scope_denied", true},
      // A preflight is held to the same rule: no file from anywhere else.
      {outside.string(), "plan_executor.preflight", "path.backup_scope_denied", true},
      {"missing.bak", "tool_api", "path.not_found", true},
      {"missing.bak", "plan_executor.preflight", "path.not_found", false},
      {"folder.bak", "tool_api", "path.not_file", true},
      {"no_inventory.bak", "tool_api", "backup_missing_inventory", true},
      {"", "tool_api", "missing_backup_path", true},
  };
  for (const auto& c : cases) {
    // Counted afresh in each round, because the audited cases each add one event.
    const std::size_t events = audit().size();
    ToolCallContext ctx = context();
    ctx.source = c.source;
    if (c.source == "plan_executor.preflight") ctx.execution_mode = "execute";
    Value r = tool_rollback(dataset(), vmap({{"backup_path", c.path}}), ctx);
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << c.path << " " << r.debug_string();
    EXPECT_EQ(read_file(dataset()), changed) << c.path;
    EXPECT_EQ(audit().size(), events + (c.audited ? 1 : 0)) << c.path << " from " << c.source;
    if (c.code != "missing_backup_path") {
      ASSERT_TRUE(r.get("alternative_backups").is_list()) << c.path << r.debug_string();
      bool listed = false;
      for (const Value& b : r.get("alternative_backups").as_list()) {
        // Other entries may be listed too, since the folder also holds the .bak file written
        // above, so the loop only needs to meet first_backup once.
        listed = listed || b.get("path") == Value(first_backup.string());
        EXPECT_TRUE(b.get("mtime").is_string());
        EXPECT_NE(b.get("path"), r.get("resolved_path")) << "the refused file is not its own alternative";
      }
      EXPECT_TRUE(listed) << c.path;
    }
  }
}

TEST_F(RollbackToolTest, RefusalsOfADryRunAreNotAudited) {
  const std::size_t events = audit().size();
  Value r = tool_rollback(dataset(), vmap({{"backup_path", "../inventory.yaml"}}), dry());
  EXPECT_EQ(r.get("error_code"), Value("path.backup_scope_denied"));
  EXPECT_TRUE(r.get("resolved_path").is_string());
  EXPECT_EQ(r.get("backup_path"), Value("../inventory.yaml"));
  EXPECT_EQ(audit().size(), events);
}

TEST_F(RollbackToolTest, ABrokenCurrentFileCanStillBeRolledBack) {
  // The unclosed bracket makes the current file unparsable, so success shows that a rollback does
  // not depend on reading it.
  write_file(dataset(), "meta: [unclosed\n");
  Value r = tool_rollback(dataset(), vmap({{"backup_path", first_backup.string()}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(store.load_yaml_raw(dataset()).get("inventory").size(), 1u);
}

TEST_F(RollbackToolTest, RetiredBoxFieldsModelIsRefused) {
  // This file parses, and the backup named is one the other tests restore, so the refusal comes
  // from box_fields in the current dataset.
  write_file(dataset(), "meta:\n  box_fields: {}\n  box_layout: {rows: 9, cols: 9}\ninventory: []\n");
  Value r = tool_rollback(dataset(), vmap({{"backup_path", first_backup.string()}}), context());
  EXPECT_EQ(r.get("error_code"), Value("unsupported_box_fields"));
}

TEST_F(RollbackToolTest, UnknownParametersAreRefused) {
  Value r = tool_rollback(dataset(), vmap({{"backup_path", first_backup.string()}, {"force", true}}), context());
  EXPECT_EQ(r.get("error_code"), Value("invalid_tool_input"));
  EXPECT_EQ(read_file(dataset()), changed);
}

}  // namespace
}  // namespace tundrel
