/*
 * Pins down how dataset backups are taken, skipped, listed and pruned. A backup call weighs the
 * throttle window and the content hash kept in .last_backup.json, then either returns the earlier
 * backup or copies the file under a time-stamped name, rewrites the state and prunes old copies.
 * The tests drive this by changing the dataset, moving a fixed clock and setting the throttle
 * variable. Two times must be kept apart throughout: the stamp in a backup's name comes from the
 * clock, while its file time is copied from the source.
 */
#include "lib/store/yaml_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/io/json_io.h"
#include "lib/platform/digest.h"
#include "lib/platform/local_time.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ScopedEnv;

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// Names of all entries, directories and hidden files included. They are sorted because directory
// iteration has no defined order. A missing directory throws, so a call also proves that the
// directory exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file clock may count from another epoch than the system clock, so the time point has to be
// converted, not just cast.
fs::file_time_type file_time(platform::TimePoint t) {
  return std::chrono::file_clock::from_sys(t);
}

// Sets up one dataset path and a clock that stands still until a test moves it, so calls in a row
// fall in the same second. The dataset file is not created here; tests that need it call
// write_dataset. Member order matters: yaml is built from root, clock from start, and
// clock_override from clock.
class YamlBackupTest : public ::testing::Test {
 protected:
  // The data root's inventories: the backups of datasets there are the test's.
  fs::path inventories() const { return root.path() / "inventories"; }

  // Writes the dataset file and gives it a known modification time.
  void write_dataset(const std::string& content, platform::TimePoint mtime) {
    write_file(yaml, content);
    // Must follow the write, which would otherwise leave the real current time on the file.
    fs::last_write_time(yaml, file_time(mtime));
  }
  void write_dataset(const std::string& content) { write_dataset(content, clock->now()); }
  fs::path backup_dir() const { return yaml.parent_path() / "backups"; }
  std::vector<std::string> backup_names() const {
    std::vector<std::string> out;
    // The length check in the loop keeps substr in range and leaves out a file called just ".bak".
    // The state file is left out too, as it ends in .json.
    for (const auto& n : names_in(backup_dir()))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".bak") out.push_back(n);
    return out;
  }
  // Reads the file afresh on each call, so a test sees what the latest backup call wrote.
  Value state() const { return parse_json(read_file(backup_dir() / ".last_backup.json")); }

  TempDir root;
  fs::path yaml = root.path() / "inventories" / "cells" / "inventory.yaml";
  platform::TimePoint start = platform::local_time_point(2025, 3, 14, 9, 30, 15);
  std::shared_ptr<platform::FixedClock> clock = std::make_shared<platform::FixedClock>(start);
  platform::ScopedClockOverride clock_override{clock};
  // A null value unsets the variable, so a setting in the developer's own environment cannot
  // change the default window of 30 seconds.
  ScopedEnv throttle_env{"VO2_BACKUP_THROTTLE_SECONDS", nullptr};
};

TEST(BackupThrottleSecondsTest, ReadsTheEnvironment) {
  struct Case {
    const char* value;
    // Blanks are trimmed and negatives become 0. Text that is not a whole number, such as "1.5" or
    // the empty string, falls back to 30 instead of being cut to 1 or read as 0.
    std::int64_t expected;
  } cases[] = {
      {nullptr, 30}, {"45", 45}, {" 12 ", 12}, {"0", 0}, {"-5", 0}, {"abc", 30}, {"", 30}, {"1.5", 30},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VO2_BACKUP_THROTTLE_SECONDS", c.value);
    EXPECT_EQ(backup_throttle_seconds(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(YamlBackupTest, MissingDatasetGivesNoBackupAndCreatesNothing) {
  // The dataset's folder exists but its file does not, so a backups folder appearing here could
  // only come from the backup call.
  fs::create_directories(yaml.parent_path());
  EXPECT_EQ(create_yaml_backup(inventories(), yaml), std::nullopt);
  EXPECT_FALSE(fs::exists(backup_dir()));
  EXPECT_TRUE(list_yaml_backups(inventories(), yaml).empty());
}

TEST_F(YamlBackupTest, RefusesPathsOutsideTheInventoriesRoot) {
  fs::path outside = root.path() / "elsewhere" / "inventory.yaml";
  write_file(outside, "meta: {}\n");
  EXPECT_THROW(create_yaml_backup(inventories(), outside), InventoryPathError);
  EXPECT_THROW(list_yaml_backups(inventories(), outside), InventoryPathError);
  // Lies under inventories, but the file is not called inventory.yaml, so the location alone is
  // not enough.
  EXPECT_THROW(get_backup_dir(inventories(), root.path() / "inventories" / "cells" / "data.yaml"), InventoryPathError);
  // The refusal has to come before the backup folder is created.
  EXPECT_FALSE(fs::exists(outside.parent_path() / "backups"));
}

TEST_F(YamlBackupTest, FirstBackupIsAWholeCopyWithTheSourceTimeAndState) {
  const std::string content = "meta: {}\ninventory:\n- id: 1\n  note: 样本\n";
  // Set apart from the clock so that the two times can be told from each other: the name must say
  // 09:30:15, while the copy's file time must be 06:30:15.
  platform::TimePoint written = start - 3h;
  write_dataset(content, written);

  auto backup = create_yaml_backup(inventories(), yaml);
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, backup_dir() / "inventory.yaml.20250314-093015.bak");
  EXPECT_EQ(read_file(*backup), content);
  EXPECT_EQ(fs::last_write_time(*backup), fs::last_write_time(yaml));
  // Only the backup and the state file: no temporary files are left behind.
  EXPECT_EQ(names_in(backup_dir()),
            (std::vector<std::string>{".last_backup.json", "inventory.yaml.20250314-093015.bak"}));

  Value s = state();
  EXPECT_EQ(s.get("hash").as_string(), platform::sha256_file_hex(yaml));
  EXPECT_EQ(s.get("path").as_string(), backup->string());
  // The state records when the backup was taken, not the source's file time. The throttle window
  // is measured from this value.
  EXPECT_DOUBLE_EQ(s.get("mtime").as_float(), platform::to_unix_seconds(start));
}

TEST_F(YamlBackupTest, ThrottleWindowAndContentDeduplication) {
  struct Case {
    const char* env;
    // An empty optional means the configured window applies; a given number, 0 included, replaces
    // it.
    std::optional<std::int64_t> caller_window;
    bool change_content;
    bool expect_new;
  } cases[] = {
      {nullptr, std::nullopt, true, false},  // default window 30 s: the first backup stands
      {"0", std::nullopt, true, true},       // throttling off: changed content gets its own backup
      {"0", std::nullopt, false, false},     // ... unless the content did not change
      {"5", std::nullopt, true, true},       // the window has passed
      {"-3", std::nullopt, true, true},      // negative counts as 0
      {"junk", std::nullopt, true, false},   // unparsable: the default 30 s
      {nullptr, 0, true, true},              // the caller's window wins over the configured one
      {"0", 60, true, false},
      {nullptr, -1, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Removes the backups and the state along with the dataset, so no row is throttled or
    // de-duplicated by the row before it.
    fs::remove_all(yaml.parent_path());
    clock->set(start + std::chrono::hours(++n));
    ScopedEnv env("VO2_BACKUP_THROTTLE_SECONDS", c.env);
    write_dataset("version: 1\n");
    auto first = create_yaml_backup(inventories(), yaml, std::nullopt, c.caller_window);
    ASSERT_TRUE(first);

    // Ten seconds lie inside the windows of 30 and 60 but beyond 5 and 0, and this decides the
    // rows where the content changes.
    clock->advance(10s);
    if (c.change_content) write_dataset("version: 2\n");
    auto second = create_yaml_backup(inventories(), yaml, std::nullopt, c.caller_window);
    ASSERT_TRUE(second);
    // A skipped call still returns a path, that of the earlier backup, so the two paths are equal
    // exactly when no copy was made.
    EXPECT_EQ(*second != *first, c.expect_new);
    EXPECT_EQ(backup_names().size(), c.expect_new ? 2u : 1u);
  }
}

TEST_F(YamlBackupTest, UnchangedContentIsNotBackedUpAgainAfterTheWindow) {
  write_dataset("a: 1\n");
  auto first = create_yaml_backup(inventories(), yaml);
  // One hour is far past the 30 second window, so only the equal content can hold back a second
  // copy.
  clock->advance(1h);
  EXPECT_EQ(create_yaml_backup(inventories(), yaml), first);
  write_dataset("a: 2\n");
  // The clock has not moved since the skipped call, yet a copy is made. A skipped call must
  // therefore leave the recorded time alone; refreshing it would start a new window and throttle
  // this one.
  auto changed = create_yaml_backup(inventories(), yaml);
  EXPECT_NE(changed, first);
  EXPECT_EQ(read_file(*changed), "a: 2\n");
}

TEST_F(YamlBackupTest, ForceAlwaysCopiesAndRewritesTheState) {
  write_dataset("a: 1\n");
  auto first = create_yaml_backup(inventories(), yaml);
  // Same second, same content and the default window: both reasons to skip apply, and force
  // overrides them.
  auto forced = create_yaml_backup(inventories(), yaml, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(forced);
  EXPECT_NE(*forced, *first);
  EXPECT_EQ(state().get("path").as_string(), forced->string());
  // The rewritten state de-duplicates later calls against the forced copy.
  EXPECT_EQ(create_yaml_backup(inventories(), yaml), forced);
}

TEST_F(YamlBackupTest, BackupsWithinOneSecondTakeACounter) {
  ScopedEnv env("VO2_BACKUP_THROTTLE_SECONDS", "0");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // The content changes each time and throttling is off, so each pass makes a copy. The clock
    // stands still, so all three want the same stamp and the later ones need a counter.
    write_dataset("v: " + std::to_string(i) + "\n");
    names.push_back(create_yaml_backup(inventories(), yaml)->filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"inventory.yaml.20250314-093015.bak",
                                             "inventory.yaml.20250314-093015.1.bak",
                                             "inventory.yaml.20250314-093015.2.bak"}));
  // Equal times (same source time): the counter orders them, newest first.
  std::vector<std::string> listed;
  for (const auto& p : list_yaml_backups(inventories(), yaml)) listed.push_back(p.filename().string());
  EXPECT_EQ(listed, (std::vector<std::string>{names[2], names[1], names[0]}));
}

TEST_F(YamlBackupTest, RetentionKeepsTheNewest) {
  ScopedEnv env("VO2_BACKUP_THROTTLE_SECONDS", "0");
  std::vector<fs::path> made;
  // One backup per second gives 201 distinct stamps, from 09:30:15 to 09:33:35. With 200 kept,
  // only the last call has anything to prune, and it removes made[0].
  for (int i = 0; i < 201; ++i) {
    clock->set(start + std::chrono::seconds(i));
    write_dataset("v: " + std::to_string(i) + "\n");
    made.push_back(*create_yaml_backup(inventories(), yaml, 200));
  }
  std::vector<fs::path> listed = list_yaml_backups(inventories(), yaml);
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_FALSE(fs::exists(made.front()));
  EXPECT_EQ(listed.front(), made.back());
  EXPECT_EQ(listed.back(), made[1]);

  // keep 0 or less prunes nothing.
  clock->advance(1s);
  write_dataset("v: extra\n");
  create_yaml_backup(inventories(), yaml, 0);
  // The 200 kept so far plus the extra one: nothing was removed.
  EXPECT_EQ(list_yaml_backups(inventories(), yaml).size(), 201u);
}

TEST_F(YamlBackupTest, RetentionNeverPrunesTheBackupJustTaken) {
  // A restored file keeps its backup's old time, so its next copy can be the
  // oldest file in the directory; it must survive retention all the same.
  ScopedEnv env("VO2_BACKUP_THROTTLE_SECONDS", "0");
  std::vector<fs::path> made;
  for (int i = 1; i <= 3; ++i) {
    clock->set(start + std::chrono::minutes(i));
    write_dataset("v: " + std::to_string(i) + "\n");
    made.push_back(*create_yaml_backup(inventories(), yaml, 3));
  }
  clock->set(start + 1h);
  // The clock stamps this backup as the newest, but its file time is a day before start. Pruning
  // by file time would pick it first out of the four.
  write_dataset("restored and edited\n", start - 24h);
  auto newest = create_yaml_backup(inventories(), yaml, 3);
  ASSERT_TRUE(newest);
  ASSERT_TRUE(fs::exists(*newest));
  EXPECT_EQ(read_file(*newest), "restored and edited\n");
  // Four backups against a limit of 3: the oldest of the earlier ones goes instead of the new
  // copy.
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_TRUE(fs::exists(made[1]));
  EXPECT_TRUE(fs::exists(made[2]));
  EXPECT_EQ(list_yaml_backups(inventories(), yaml).size(), 3u);
}

TEST_F(YamlBackupTest, StateThatCannotBeTrustedIsIgnored) {
  struct Case {
    const char* name;
    // Receives the path of the first backup and returns the text to store as state. It may also
    // change files on disk, as the deleted-backup case does.
    std::function<std::string(const fs::path& first)> state_text;
  } cases[] = {
      {"garbage", [](const fs::path&) { return std::string("{not json"); }},
       {"not an object", [](const fs::path&) { return std::string("[1, 2]"); }},
       {"backup deleted",
        [&](const fs::path& first) {
          // Takes the real state before deleting the file it names, so the hash and time stay
          // right and only the backup is gone.
          std::string text = read_file(first.parent_path() / ".last_backup.json");
          fs::remove(first);
          return text;
        }},
       // A data-root change copies the state, which still names the old root's backup.
       {"backup of another directory",
        [&](const fs::path& first) {
          // The hash matches and the time is current, so the foreign folder is the only ground for
          // rejecting this state.
          fs::path other = root.path() / "old-root" / "backups" / first.filename();
          fs::create_directories(other.parent_path());
          fs::copy_file(first, other);
          return dump_json(vmap({{"hash", platform::sha256_file_hex(yaml)},
                                 {"path", other.string()},
                                 {"mtime", platform::unix_time_seconds()}}));
        }},
       // The clock was set back: a state time in the future must not hold backups off.
       {"time in the future",
        [&](const fs::path& first) {
          // The hash "0" cannot match, which rules out de-duplication. That leaves the time, 3600
          // seconds ahead: read as a negative age it would look like less than 30 and throttle the
          // call.
          return dump_json(vmap({{"hash", "0"}, {"path", first.string()},
                                 {"mtime", platform::unix_time_seconds() + 3600.0}}));
        }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(yaml.parent_path());
    clock->set(start + std::chrono::hours(++n));
    write_dataset("a: 1\n");
    fs::path first = *create_yaml_backup(inventories(), yaml);
    write_file(backup_dir() / ".last_backup.json", c.state_text(first));

    // Stays within the 30 second window, where an accepted state would throttle the call. It also
    // changes the stamp, as the deleted backup's name would otherwise be free to use again.
    clock->advance(1s);
    auto second = create_yaml_backup(inventories(), yaml);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
    EXPECT_EQ(second->parent_path(), backup_dir());
    EXPECT_TRUE(fs::exists(*second));
  }
}

// Neither the clock nor the content changes between the two calls, so the second copy can only be
// explained by the absent state. The failed state write must not fail the backup itself.
TEST_F(YamlBackupTest, UnwritableStateIsIgnored) {
  write_dataset("a: 1\n");
  fs::create_directories(backup_dir() / ".last_backup.json");  // a directory cannot be replaced by a file
  auto first = create_yaml_backup(inventories(), yaml);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_file(*first), "a: 1\n");
  // Without a state the next call is neither throttled nor de-duplicated.
  auto second = create_yaml_backup(inventories(), yaml);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(YamlBackupTest, FailedCopyReportsAndLeavesNoPartialBackup) {
  // A directory named like the dataset file exists but cannot be read as a file.
  fs::create_directories(yaml);
  EXPECT_THROW(create_yaml_backup(inventories(), yaml), IoError);
  // names_in would throw if the folder were absent, so the folder was made but holds neither a
  // partial copy, nor a temporary file, nor a state.
  EXPECT_TRUE(names_in(backup_dir()).empty());

  // A backup directory that cannot be created.
  fs::remove_all(yaml.parent_path());
  write_dataset("a: 1\n");
  write_file(backup_dir(), "not a directory");
  EXPECT_THROW(create_yaml_backup(inventories(), yaml), IoError);
  // The file standing in the folder's place must be left as it was, not replaced.
  EXPECT_EQ(read_file(backup_dir()), "not a directory");
}

TEST_F(YamlBackupTest, ListingOrdersByTimeAndSkipsOtherFiles) {
  EXPECT_TRUE(list_yaml_backups(inventories(), yaml).empty());  // no backup directory yet
  fs::create_directories(backup_dir());
  // Writes a file holding its own name and then sets its time, in that order because writing
  // changes the time.
  auto put = [&](const std::string& name, platform::TimePoint t) {
    write_file(backup_dir() / name, name);
    fs::last_write_time(backup_dir() / name, file_time(t));
  };
  put("inventory.yaml.20250101-000000.bak", start - 3h);
  put("manual-copy.bak", start - 1h);
  put("inventory.yaml.20250201-000000.bak", start - 2h);
  put("notes.txt", start);
  put("inventory.yaml.tmp", start);
  put(".inventory.yaml.4242-0123456789ab.tmp", start);  // left by a copy that never finished
  // Ends in .bak but is a directory, so it must not be listed.
  fs::create_directories(backup_dir() / "folder.bak");

  std::vector<std::string> names;
  for (const auto& p : list_yaml_backups(inventories(), yaml)) names.push_back(p.filename().string());
  // Both stamped names sort the same way by stamp and by file time, so this check does not tell
  // the two rules apart; NewestIsDecidedByTheNameNotTheFileTime does.
  EXPECT_EQ(names, (std::vector<std::string>{"manual-copy.bak", "inventory.yaml.20250201-000000.bak",
                                             "inventory.yaml.20250101-000000.bak"}));
  EXPECT_EQ(list_yaml_backups(inventories(), yaml, 2).size(), 2u);
  // A limit of 0 gives an empty list, unlike a keep count of 0 when taking a backup, which prunes
  // nothing.
  EXPECT_EQ(list_yaml_backups(inventories(), yaml, 0).size(), 0u);
  for (const auto& p : list_yaml_backups(inventories(), yaml)) EXPECT_TRUE(p.is_absolute());

  // Alternatives: newest first, the excluded one skipped however it is spelled.
  fs::path excluded = backup_dir() / "." / "manual-copy.bak";
  auto alternatives = list_alternative_backups(inventories(), yaml, excluded);
  ASSERT_EQ(alternatives.size(), 2u);
  EXPECT_EQ(alternatives[0].path.filename(), "inventory.yaml.20250201-000000.bak");
  // File times are shown in local time: 09:30:15 less 2 hours is 07:30:15, and less 3 hours is
  // 06:30:15 for the next one.
  EXPECT_EQ(alternatives[0].mtime, "2025-03-14T07:30:15");
  EXPECT_EQ(alternatives[1].mtime, "2025-03-14T06:30:15");
  EXPECT_EQ(list_alternative_backups(inventories(), yaml, excluded, 1).size(), 1u);
  // An empty path excludes nothing, so manual-copy.bak is back and there are three.
  EXPECT_EQ(list_alternative_backups(inventories(), yaml, {}).size(), 3u);
}

TEST_F(YamlBackupTest, NewestIsDecidedByTheNameNotTheFileTime) {
  fs::create_directories(backup_dir());
  auto put = [&](const std::string& name, platform::TimePoint t) {
    write_file(backup_dir() / name, name);
    fs::last_write_time(backup_dir() / name, file_time(t));
  };
  // Copies keep their source's time; a rolled-back file carries an old one.
  put("inventory.yaml.20250314-093000.bak", start - 48h);
  // The file times run against the names on purpose: this one has the oldest time but must come
  // first, as it shares the newest stamp and has the higher counter. The next one has the latest
  // time and must come last.
  put("inventory.yaml.20250314-093000.1.bak", start - 72h);
  put("inventory.yaml.20250313-120000.bak", start);
  std::vector<std::string> names;
  for (const auto& p : list_yaml_backups(inventories(), yaml)) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"inventory.yaml.20250314-093000.1.bak", "inventory.yaml.20250314-093000.bak",
                                             "inventory.yaml.20250313-120000.bak"}));
  // Retention drops the oldest by name, whatever its time says.
  write_dataset("new content");
  clock->advance(1h);
  // Makes a fourth backup with a limit of 3, so one has to go: the copy stamped 20250313, although
  // its file time is the latest of the three put there by hand.
  auto taken = create_yaml_backup(inventories(), yaml, 3, 0, true);
  ASSERT_TRUE(taken.has_value());
  // backup_names sorts by text, not by age: ".1.bak" precedes ".bak" because '1' sorts before 'b',
  // and the new stamp, 103015, follows 093000.
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"inventory.yaml.20250314-093000.1.bak",
                                                      "inventory.yaml.20250314-093000.bak",
                                                      taken->filename().string()}));
}

}  // namespace
}  // namespace tundrel
