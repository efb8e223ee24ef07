// Backup validation, rollback and recorded backups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "file_store_fixture.h"
#include "support/notice_log.h"
#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/store/yaml_backup.h"

namespace tundrel {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;
using test::quiet_output_for_the_limit;
using test::document;
using test::FileStoreTest;
using test::one_record_document;
using test::read_file;
using test::record;
using test::write_file;

// Checks how a store restores a dataset from a backup: which backup files count as valid, which
// paths are refused, what a restore writes to disk, to the audit log and to the caches, and how a
// backup is recorded without a restore. The fixture's helpers place backup files with chosen
// stamps and turn a refused rollback into its error code, so a test can compare plain strings.
// Most tests put a current document in place, add a backup beside it, call rollback_yaml, then
// read back the file, the result map and the last audit event. A rollback first keeps the current
// file as a snapshot, so tests that count backups expect one more after it unless the caller
// supplied a request backup.
class RollbackTest : public FileStoreTest {
 protected:
  // A backup file with the given content, named as the store names them, at a given stamp.
  fs::path make_backup(const std::string& stamp, const std::string& content) {
    fs::path p = backup_dir() / ("inventory.yaml." + stamp + ".bak");
    write_file(p, content);
    return p;
  }
  // A string literal converts to both std::string and Value, so without this exact match such a
  // call would be ambiguous. The text is written as it stands, which lets a test store broken
  // YAML.
  fs::path make_backup(const std::string& stamp, const char* content) { return make_backup(stamp, std::string(content)); }
  fs::path make_backup(const std::string& stamp, const Value& doc) { return make_backup(stamp, dump_yaml(doc)); }
  // Reads through load_yaml_raw and takes the note of the first record only, which is enough
  // because the documents compared this way tell themselves apart by that one note.
  std::string note_on_disk() { return std::string(store.load_yaml_raw(dataset())["inventory"].at(0)["note"].as_string()); }
  // Turns the outcome into a string: the error code on refusal, "(restored)" on success. Only
  // TundrelError is caught, so an exception of another kind fails the test. On success `message`
  // keeps its former value.
  std::string try_rollback(const std::optional<fs::path>& backup, std::string* message = nullptr) {
    try {
      store.rollback_yaml(dataset(), backup);
    } catch (const TundrelError& e) {
      if (message) *message = e.what();
      return e.code();
    }
    return "(restored)";
  }
  // Passes no backup, so the refusals seen through it come from the dataset path and not from the
  // choice of a backup.
  std::string code_of_rollback(const fs::path& path) {
    try {
      store.rollback_yaml(path);
    } catch (const TundrelError& e) {
      return e.code();
    }
    return "(restored)";
  }
};

// Each way a backup can be unusable has its own code. The cases run from the file system (missing,
// directory, unreadable) through parsing to the structure and the integrity of the inventory.
TEST_F(RollbackTest, ValidatingABackupFile) {
  fs::create_directories(backup_dir());
  // Made here because the loop only writes regular files; with `create` false the case finds this
  // directory in place.
  fs::create_directories(backup_dir() / "dir.bak");
  // Two records share id 1 but sit at positions 1 and 2, so the repeated id is the conflict, not
  // the place.
  Value duplicate_ids = document(vlist({record(1, 1, 1), record(1, 1, 2)}));
  // Longer than the 255 bytes that common file systems allow for a name, so looking the file up
  // fails with an error other than "not found" and reaches the unreadable case.
  const std::string long_name(300, 'x');
  struct Case {
    std::string name;
    std::string content;  // empty with create false: nothing made
    bool create;
    std::string code;
    std::string error;  // exact, or a beginning when it ends with "..."
  } cases[] = {
      {"missing.bak", "", false, "backup_not_found", "Backup file not found: " + (backup_dir() / "missing.bak").string()},
      {"dir.bak", "", false, "backup_not_file", "Backup path is not a file: " + (backup_dir() / "dir.bak").string()},
      {long_name, "", false, "backup_unreadable", "Cannot read backup file: File name too long"},
      {"empty.bak", "", true, "backup_empty", "Backup file is empty (0 bytes): empty.bak"},
      {"broken.bak", "meta: [\n", true, "backup_parse_failed", "Backup file is not valid YAML: line ..."},
      {"list.bak", "- 1\n- 2\n", true, "backup_invalid_structure",
       "Backup file does not contain a YAML mapping (got list)"},
      {"text.bak", "just text\n", true, "backup_invalid_structure",
       "Backup file does not contain a YAML mapping (got str)"},
      {"comment.bak", "# nothing here\n", true, "backup_invalid_structure",
       "Backup file does not contain a YAML mapping (got NoneType)"},
      {"no-inventory.bak", "meta: {}\n", true, "backup_missing_inventory",
       "Backup file missing required 'inventory' key"},
      {"duplicates.bak", dump_yaml(duplicate_ids), true, "backup_integrity_failed",
       "Backup integrity check failed (duplicates.bak)\n- ..."},
      {"not-a-list.bak", "meta: {}\ninventory: 5\n", true, "backup_integrity_failed",
       "Backup integrity check failed (not-a-list.bak)\n- YAML inventory must be a list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.name.substr(0, 20));
    const fs::path p = backup_dir() / c.name;
    if (c.create) write_file(p, c.content);
    Value r = validate_backup_file(p);
    EXPECT_EQ(r["valid"], Value(false));
    EXPECT_EQ(r["error_code"], Value(c.code));
    EXPECT_EQ(r["data"], Value());
    const std::string error(r["error"].as_string());
    // An expected text ending in "..." is compared without those three characters. "Backup file is
    // not valid YAML: line ..." thus checks everything up to and including the space after "line",
    // and leaves the parser's own wording free.
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...")
      EXPECT_EQ(error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << error;
    else
      EXPECT_EQ(error, c.error);
    // The four keys are valid, error, error_code and data. A refused backup still carries `data`,
    // as null, so callers can read every key in either outcome.
    EXPECT_EQ(r.size(), 4u);
  }
}

// The returned data is the migrated form: the old key frozen_at comes back as stored_at and is
// gone under its old name. The file itself is a separate matter, since a rollback restores its
// bytes unmigrated.
TEST_F(RollbackTest, AValidBackupGivesItsCanonicalDocument) {
  fs::path p = make_backup("20250101-000000",
                           "meta:\n  box_layout: {rows: 9, cols: 9, box_count: 5, box_numbers: [1, 2, 3, 4, 5]}\n"
                           "inventory:\n- {id: 1, box: 1, position: 1, frozen_at: '2024-01-02'}\n");
  Value r = validate_backup_file(p);
  EXPECT_EQ(r["valid"], Value(true));
  EXPECT_EQ(r["error"], Value());
  EXPECT_EQ(r["error_code"], Value());
  const Value& rec = r["data"]["inventory"].at(0);
  EXPECT_EQ(rec["stored_at"], Value("2024-01-02"));
  EXPECT_FALSE(rec.contains("frozen_at"));
}

TEST_F(RollbackTest, RestoresTheBackupsBytesAndTimeAndAuditsIt) {
  store.write_yaml(one_record_document("current"), dataset());
  const std::string current_bytes = read_file(dataset());
  // Legacy names stay in the restored bytes; the next opening migrates them.
  const std::string old_bytes = dump_yaml(one_record_document("old")) + "# kept as it was\n";
  fs::path backup = make_backup("20250101-000000", old_bytes);
  // Ten days back, so a restored file that merely got the time of the rollback could not match by
  // chance.
  const auto old_time = fs::file_time_type::clock::now() - 240h;
  fs::last_write_time(backup, old_time);

  Value meta = vmap({{"source", "tests"}, {"details", vmap({{"op", "rollback"}})}});
  Value result = store.rollback_yaml(dataset(), backup, std::nullopt, meta);

  EXPECT_EQ(read_file(dataset()), old_bytes);
  EXPECT_EQ(fs::last_write_time(dataset()), old_time);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result["restored_from"], Value(backup.string()));
  const fs::path snapshot(std::string(result["snapshot_before_rollback"].as_string()));
  EXPECT_EQ(snapshot.parent_path(), backup_dir());
  // The comparison is by bytes, so the snapshot has to be a copy of the file and not a new dump of
  // its document.
  EXPECT_EQ(read_file(snapshot), current_bytes);  // the state before the rollback is kept

  const Value event = audit().back();
  EXPECT_EQ(event["action"], Value("rollback"));
  EXPECT_EQ(event["source"], Value("tests"));
  EXPECT_EQ(event["backup_path"], Value(snapshot.string()));
  // The caller's details are kept and the two rollback paths are added to them; the caller's `op`
  // must survive the merge.
  EXPECT_EQ(event["details"], vmap({{"op", "rollback"},
                                    {"restored_from", backup.string()},
                                    {"snapshot_before_rollback", snapshot.string()}}));
  EXPECT_FALSE(event["inventory_instance_id"].is_null());  // from the document it replaced
  // The restore must leave no temporary file behind in the dataset directory.
  for (const auto& name : test::names_in(dataset_dir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(RollbackTest, TheSnapshotIsFreshEvenWithinTheThrottleWindow) {
  store.write_yaml(one_record_document("v1"), dataset());
  store.write_yaml(one_record_document("v2"), dataset());  // backs up v1
  store.write_yaml(one_record_document("v3"), dataset());  // throttled: v2 is in no backup
  // These bytes exist nowhere but in the dataset file at this point, so a rollback that respected
  // the throttle would lose them.
  const std::string v3_bytes = read_file(dataset());
  ASSERT_EQ(backups().size(), 1u);
  fs::path v1_backup = backup_dir() / backups().front();

  Value result = store.rollback_yaml(dataset(), v1_backup);
  EXPECT_EQ(note_on_disk(), "v1");
  // The v1 backup plus the new snapshot of v3.
  EXPECT_EQ(backups().size(), 2u);
  EXPECT_EQ(read_file(std::string(result["snapshot_before_rollback"].as_string())), v3_bytes);
}

TEST_F(RollbackTest, ARequestBackupIsTheSnapshotAndNoOtherIsTaken) {
  store.write_yaml(one_record_document("current"), dataset());
  fs::path target = make_backup("20250101-000000", one_record_document("old"));
  fs::path request = make_backup("20250314-093000", one_record_document("current"));
  Value result = store.rollback_yaml(dataset(), target, request);
  EXPECT_EQ(result["snapshot_before_rollback"], Value(request.string()));
  // Only the target and the request backup made above; a third file would mean the store took its
  // own snapshot as well.
  EXPECT_EQ(backups().size(), 2u);
  EXPECT_EQ(audit().back()["backup_path"], Value(request.string()));
}

TEST_F(RollbackTest, NewestBackupAndNoBackupAtAll) {
  put(dataset(), one_record_document("current"));
  std::string message;
  EXPECT_EQ(try_rollback(std::nullopt, &message), "no_backup_available");
  // The message is in Chinese and says that no backup is available to roll back to.
  EXPECT_EQ(message, "没有可用备份可回滚");
  EXPECT_EQ(note_on_disk(), "current");

  make_backup("20250101-000000", one_record_document("older"));
  make_backup("20250102-000000", one_record_document("newest"));
  Value result = store.rollback_yaml(dataset());
  EXPECT_EQ(note_on_disk(), "newest");
  EXPECT_EQ(fs::path(std::string(result["restored_from"].as_string())).filename(),
            "inventory.yaml.20250102-000000.bak");
}

// The alternatives are listed newest first and stop at three, so of the four good backups the one
// of 1 January is left out. The refused file is not offered, although its stamp is the newest.
TEST_F(RollbackTest, AnInvalidBackupIsRefusedWithUpToThreeAlternatives) {
  put(dataset(), one_record_document("current"));
  for (int day = 1; day <= 4; ++day) make_backup("2025010" + std::to_string(day) + "-000000", one_record_document());
  fs::path bad = make_backup("20250105-000000", "meta: {}\n");
  const auto before = test::tree(root.path());

  std::string message;
  EXPECT_EQ(try_rollback(bad, &message), "backup_missing_inventory");
  EXPECT_EQ(message,
            "Backup file missing required 'inventory' key | Available alternatives: "
            "inventory.yaml.20250104-000000.bak, inventory.yaml.20250103-000000.bak, "
            "inventory.yaml.20250102-000000.bak");
  // Comparing the whole tree shows that the refusal came before any snapshot, audit line or
  // replacement.
  EXPECT_EQ(test::tree(root.path()), before);

  // Alone, it has no alternatives to offer.
  for (int day = 1; day <= 4; ++day) fs::remove(backup_dir() / ("inventory.yaml.2025010" + std::to_string(day) + "-000000.bak"));
  EXPECT_EQ(try_rollback(bad, &message), "backup_missing_inventory");
  EXPECT_EQ(message, "Backup file missing required 'inventory' key");
}

// The scope is decided by where a path really leads, not by how it is spelled. The backups offered
// here hold well-formed documents, so the refusal is due to their location alone.
TEST_F(RollbackTest, OnlyThisDatasetsBackupsCanBeRestored) {
  put(dataset(), one_record_document("current"));
  put(dataset("other"), one_record_document("other"));
  fs::path other_backup = backup_dir("other") / "inventory.yaml.20250101-000000.bak";
  write_file(other_backup, dump_yaml(one_record_document("from another dataset")));
  fs::path loose = root.path() / "loose.bak";
  write_file(loose, dump_yaml(one_record_document("loose")));
  fs::create_directories(backup_dir());
  // The link's own path lies inside backups, so a check of the path text alone would accept it;
  // the link has to be resolved first.
  fs::create_symlink(loose, backup_dir() / "link.bak");
  // Taken after the link and the other files are made, so the comparison in the loop sees only
  // what a rollback attempt changes.
  const auto before = test::tree(root.path());

  // The relative case starts from this dataset's backups: the first ".." leaves backups, the
  // second leaves the dataset directory, and the rest leads into the sibling "other".
  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"another dataset's backup", other_backup},
      {"a file outside any dataset", loose},
      {"a relative path out of backups", fs::path("..") / ".." / "other" / "backups" / other_backup.filename()},
      {"a link inside backups to a file outside", backup_dir() / "link.bak"},
      {"the dataset file itself", dataset()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(try_rollback(c.path), "path.backup_scope_denied");
    EXPECT_EQ(test::tree(root.path()), before);
  }
  // A relative name is taken inside this dataset's backups.
  fs::path own = make_backup("20250101-000000", one_record_document("own"));
  EXPECT_EQ(store.rollback_yaml(dataset(), own.filename())["restored_from"], Value(own.string()));
}

TEST_F(RollbackTest, TheDatasetMustBeAnExistingManagedFile) {
  fs::path outside = root.path() / "elsewhere" / "x" / "inventory.yaml";
  // The file exists and holds a good document, so the error can only come from its place outside
  // the managed inventories.
  put(outside, one_record_document());
  EXPECT_EQ(code_of_rollback(outside), "inventory_path_error");
  EXPECT_EQ(code_of_rollback(dataset("missing")), "file_not_found");
}

TEST_F(RollbackTest, AFailedAuditAppendStillReportsTheRestore) {
  put(dataset(), one_record_document("current"));
  fs::path backup = make_backup("20250101-000000", one_record_document("old"));
  // With a plain file under this name the audit directory cannot be made, so the append fails
  // after the dataset has been replaced. The restore then stands and the failure is reported as a
  // warning, not thrown.
  write_file(dataset_dir() / "audit", "a file where the audit directory should be");
  CapturedOutput output;
  Value result = store.rollback_yaml(dataset(), backup);
  output.stop();
  EXPECT_EQ(note_on_disk(), "old");
  EXPECT_EQ(result["restored_from"], Value(backup.string()));
  ASSERT_EQ(result["warnings"].size(), 1u);
  const std::string warning(result["warnings"].at(0).as_string());
  EXPECT_EQ(warning.rfind("failed to append audit log: ", 0), 0u) << warning;
  // No sink is passed here, so the warning goes to standard error, with the same text as in the
  // result.
  EXPECT_EQ(output.err, "warning: " + warning + "\n");
}

TEST_F(RollbackTest, TheRestoredFilesWarningsAreToldToTheSink) {
  // The backup holds a 2x2 box with three tubes: nearly full.
  Value full = test::document(vlist({test::record(1, 1, 1), test::record(2, 1, 2), test::record(3, 1, 3)}),
                              test::layout(2, 2, vlist({1})));
  put(dataset(), one_record_document("current"));
  fs::path backup = make_backup("20250101-000000", full);
  test::NoticeLog notices;
  CapturedOutput output;
  // With a sink given, the notices go there and nothing is printed to either stream.
  store.rollback_yaml(dataset(), backup, std::nullopt, Value(), notices.sink());
  output.stop();
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(notices.codes(), (std::vector<std::string>{std::string(notice_codes::CAPACITY_TOTAL_LOW),
                                                       std::string(notice_codes::CAPACITY_BOX_LOW)}));
  // The audit line keeps the warnings as they have always been written.
  Value logged = audit().back()["warnings"];
  ASSERT_EQ(logged.size(), 2u);
  // The sink's text is the logged one with "[WARN] " in front; the audit line itself has no such
  // prefix.
  EXPECT_EQ(notices.texts()[0], "[WARN] " + std::string(logged.at(0).as_string()));
}

TEST_F(RollbackTest, AFileThatNoLongerLoadsCanBeRolledBack) {
  put(dataset(), "meta: [garbage\n");
  fs::path backup = make_backup("20250101-000000", one_record_document("good"));
  Value result = store.rollback_yaml(dataset(), backup);
  EXPECT_EQ(note_on_disk(), "good");
  // The unreadable file is still kept byte for byte, so the snapshot cannot depend on parsing the
  // current document.
  EXPECT_EQ(read_file(std::string(result["snapshot_before_rollback"].as_string())), "meta: [garbage\n");
  EXPECT_EQ(audit().back()["action"], Value("rollback"));
}

// The current file is too large for the child's file size limit, the backup
// to restore is not: the snapshot fails, and the restore must not go ahead.
TEST_F(RollbackTest, WhenNoSnapshotCanBeTakenNothingIsReplaced) {
  Value big = document();
  // Fills boxes of 81 places in order: record 81 gets box 1, position 81; record 82 gets box 2,
  // position 1; record 200 gets box 3, position 38.
  for (int i = 1; i <= 200; ++i) big["inventory"].push_back(record(i, 1 + (i - 1) / 81, 1 + (i - 1) % 81, "padding"));
  put(dataset(), big);
  // Twice the limit set in the child. If the document ever shrank below the limit, the snapshot
  // would succeed and the test would no longer exercise the failure.
  ASSERT_GT(fs::file_size(dataset()), 8192u);
  fs::path backup = make_backup("20250101-000000", one_record_document("old"));
  const auto before = test::tree(dataset_dir());

  // The limit goes into a child process because it holds for the whole process and, with the hard
  // limit lowered too, an ordinary process could not raise it again for later tests.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the file size limit raises SIGXFSZ, which kills the process by default. Ignored,
    // it lets the write fail with an error that the store can turn into a refusal.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4096;
    quiet_output_for_the_limit();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Stays 1 for a rollback that succeeds, a different code or message, or any other exception;
    // only the expected refusal sets 0.
    int code = 1;
    try {
      store.rollback_yaml(dataset(), backup);
    } catch (const WriteRefusedError& e) {
      if (e.code() == "backup_create_failed" &&
          std::string(e.what()).rfind("Failed to create backup before rollback: " + dataset().string(), 0) == 0)
        code = 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal fails here, before its exit status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::tree(dataset_dir()), before);
}

TEST_F(RollbackTest, CachesFollowTheRestoredFile) {
  store.write_yaml(one_record_document("current"), dataset());
  fs::path backup = make_backup("20250101-000000", one_record_document("old"));
  {
    // The load inside this scope gives it a snapshot of the old state. The rollback must drop
    // that, so the next load reports "disk" and the restored note.
    ReadSnapshotScope scope(store, "reader");
    store.load_yaml(dataset(), READONLY);
    store.rollback_yaml(dataset(), backup);
    LoadedDocument loaded = store.load_yaml_with_base(dataset());
    EXPECT_EQ(loaded.source, "disk");
    EXPECT_EQ(loaded.document()["inventory"].at(0)["note"], Value("old"));
    store.clear_read_snapshot();
  }

  store.set_write_through_cache_entry(dataset(), std::make_shared<const Value>(one_record_document("cached")));
  use_preflight(dataset_dir("preflight") / "inventory.yaml", one_record_document("cached"));
  // The last backup is the snapshot the first rollback took, which holds "current". The dataset
  // now has "old" on disk and "cached" in its cache entry, so each of the three possible sources
  // would show a different note.
  store.rollback_yaml(dataset(), backup_dir() / backups().back());
  LoadedDocument loaded = store.load_yaml_with_base(dataset());
  EXPECT_EQ(loaded.source, "write_through_cache");
  // The cached entry must carry the fingerprint of the restored file, since a later write uses
  // this base to detect conflicts.
  EXPECT_EQ(loaded.base, file_fingerprint(dataset()));
  EXPECT_EQ(loaded.document()["inventory"].at(0)["note"], Value("current"));
  // An entry of another path is left alone.
  EXPECT_EQ(store.load_yaml(dataset_dir("preflight") / "inventory.yaml")["inventory"].at(0)["note"], Value("cached"));
}

TEST_F(RollbackTest, RecordingABackup) {
  store.write_yaml(one_record_document(), dataset());
  const Value id = store.load_yaml_raw(dataset())["meta"]["inventory_instance_id"];
  try {
    // A path of blanks only counts as missing; the audit count below stays at the one event of the
    // first write.
    store.append_backup_event(dataset(), fs::path("  "));
    FAIL() << "recorded";
  } catch (const TundrelError& e) {
    EXPECT_EQ(std::string(e.what()), "backup_path is required for append_backup_event");
  }
  EXPECT_EQ(audit().size(), 1u);

  // The path is normalised before it is recorded, so "backups/../backups/x.bak" is logged as
  // "backups/x.bak". No such file was made: recording does not require the backup to exist.
  fs::path log = store.append_backup_event(dataset(), backup_dir() / ".." / "backups" / "x.bak");
  EXPECT_EQ(log, store.get_instance_audit_path(dataset()));
  Value event = audit().back();
  EXPECT_EQ(event["action"], Value("backup"));
  EXPECT_EQ(event["source"], Value("lib.tool_api_write_validation.resolve_request_backup_path"));
  EXPECT_EQ(event["backup_path"], Value((backup_dir() / "x.bak").string()));
  EXPECT_EQ(event["details"], vmap({{"kind", "request_backup"}}));
  EXPECT_EQ(event["inventory_instance_id"], id);

  // Given details replace the default ones and are not merged with them.
  store.append_backup_event(dataset(), backup_dir() / "y.bak", "tests", vmap({{"kind", "custom"}, {"extra", 1}}));
  EXPECT_EQ(audit().back()["details"], vmap({{"kind", "custom"}, {"extra", 1}}));
  EXPECT_EQ(audit().back()["source"], Value("tests"));

  // A dataset that does not load is recorded all the same.
  put(dataset(), "meta: [garbage\n");
  store.append_backup_event(dataset(), backup_dir() / "z.bak");
  // The id comes from the dataset's document, so it is null when that cannot be read.
  EXPECT_EQ(audit().back()["inventory_instance_id"], Value());
}

TEST_F(RollbackTest, InstancePathsRequireAManagedDataset) {
  EXPECT_EQ(store.get_instance_backup_dir(dataset()), backup_dir());
  EXPECT_EQ(store.get_instance_audit_path(dataset()), dataset_dir() / "audit" / "events.jsonl");
  EXPECT_THROW(store.get_instance_backup_dir(root.path() / "x" / "inventory.yaml"), InventoryPathError);
  // The directory is managed but the file name is not inventory.yaml, so the path is refused just
  // like one outside the inventories.
  EXPECT_THROW(store.get_instance_audit_path(dataset_dir() / "other.yaml"), InventoryPathError);
}

}  // namespace
}  // namespace tundrel
