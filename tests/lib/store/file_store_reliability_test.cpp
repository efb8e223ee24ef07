// The file store under crashes and concurrent writers, with real processes and
// real files: a writer killed with SIGKILL at random moments, two writers on one
// dataset, and a lock held past its timeout.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "lib/paths/app_storage.h"
#include "lib/store/audit_log.h"
#include "lib/store/file_store.h"
#include "lib/store/yaml_backup.h"
#include "lib/document/inventory_document.h"
#include "lib/io/json_io.h"
#include "lib/platform/digest.h"
#include "lib/validation/validation.h"
#include "lib/io/yaml_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;

const std::string kChurn = TUNDREL_BIN_DIR "/store_churn";

std::string inventory_digest_on_disk(FileStore& store, const fs::path& dataset) {
  Value doc = prepare_document_for_write(store.load_yaml_raw(dataset));
  return platform::sha256_hex(dump_json(doc.get("inventory"), audit_line_json_options()));
}

std::string journal_entry(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  std::string text = read_file(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

pid_t spawn(const fs::path& data_root, const std::vector<std::string>& args) {
  return test::spawn_quiet(kChurn, args, "TUNDREL_DATA_ROOT", data_root.string());
}

int wait_for(pid_t pid) { return test::wait_for_exit(pid); }

// Every line of the audit log but possibly a torn last one is a JSON object;
// gives the audit_seq values in file order.
std::vector<std::int64_t> check_audit_log(const fs::path& dataset) {
  std::vector<std::int64_t> seqs;
  fs::path log = dataset.parent_path() / "audit" / "events.jsonl";
  std::error_code ec;
  if (!fs::exists(log, ec)) return seqs;
  std::string text = read_file(log);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  bool ends_with_newline = !text.empty() && text.back() == '\n';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    bool may_be_torn = i + 1 == lines.size() && !ends_with_newline;
    try {
      Value v = parse_json(lines[i]);
      EXPECT_TRUE(v.is_map()) << "line " << i + 1;
      if (v.get("audit_seq").is_int()) seqs.push_back(v.get("audit_seq").as_int());
    } catch (const std::exception& e) {
      // A writer killed inside the one write() of a long event leaves its first
      // part; the next writer starts on a fresh line, so the log reads on. Only
      // such a prefix of an event may be unreadable.
      const bool torn_event = lines[i].rfind("{\"", 0) == 0;
      if (!may_be_torn && !torn_event)
        ADD_FAILURE() << "audit line " << i + 1 << " is not JSON: " << lines[i].substr(0, 80);
    }
  }
  return seqs;
}

class FileStoreReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataset = root.path() / "inventories" / "churn" / "inventory.yaml";
    fs::create_directories(dataset.parent_path());
    Value doc = default_inventory_document();
    for (int i = 1; i <= 20; ++i)
      doc["inventory"].push_back(vmap({{"id", i}, {"box", 1 + (i - 1) / 9}, {"position", 1 + (i - 1) % 9},
                                       {"note", "initial " + std::to_string(i)}, {"stored_at", "2024-01-02"}}));
    store.write_yaml(doc, dataset);
    fs::create_directories(journal);
  }

  TempDir root;
  FileStore store{root.path()};
  fs::path dataset;
  fs::path journal = root.path() / "journal";
  test::ScopedEnv no_throttle{"VO2_BACKUP_THROTTLE_SECONDS", "0"};
};

TEST_F(FileStoreReliabilityTest, AKilledWriterLeavesTheDatasetAsItWasOrAsItShouldBe) {
  int kills = 25;
  if (const char* env = std::getenv("TUNDREL_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  constexpr int kIterations = 20;
  std::mt19937 rng(12345);

  // An uninterrupted writer tells how long its run takes on this machine now,
  // start-up included; the kills fall anywhere in that window.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(spawn(root.path(), {"churn", dataset.string(), journal.string(), std::to_string(kIterations), "1"})),
            0);
  const auto run_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  const auto span = std::max<std::int64_t>(2000, run_time * 11 / 10);
  std::string initial = inventory_digest_on_disk(store, dataset);
  test::write_file(journal / "committed", initial + "\n");
  test::write_file(journal / "pending", initial + "\n");

  // Backups are immutable once listed: each is checked once, after the kill that may have torn it.
  std::set<std::string> checked_backups;
  int killed = 0, mid_write = 0, round = 0;
  // More rounds only when none of the first ones caught a write in the middle.
  for (; round < kills || (mid_write == 0 && round < kills * 8); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = spawn(root.path(), {"churn", dataset.string(), journal.string(), std::to_string(kIterations),
                                    std::to_string(round + 2)});
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
    kill(pid, SIGKILL);
    int code = wait_for(pid);
    if (code == 128 + SIGKILL) ++killed;
    ASSERT_TRUE(code == 128 + SIGKILL || code == 0) << "writer failed with " << code;

    Value raw;
    ASSERT_NO_THROW(raw = store.load_yaml_raw(dataset));
    ValidationResult check = validate_inventory(raw);
    ASSERT_TRUE(check.ok()) << check.errors.front().text;
    std::string now = inventory_digest_on_disk(store, dataset);
    std::string pending = journal_entry(journal / "pending");
    std::string committed = journal_entry(journal / "committed");
    std::set<std::string> allowed = {pending, committed.empty() ? initial : committed};
    ASSERT_TRUE(allowed.count(now)) << "the dataset holds neither the document before nor the one after the "
                                    << "interrupted write";
    // The journal shows a write that was begun and never committed: the kill came in the middle of it.
    if (code == 128 + SIGKILL && pending != committed) ++mid_write;
    for (const fs::path& backup : list_yaml_backups(store.inventories_root(), dataset)) {
      if (!checked_backups.insert(backup.filename().string()).second) continue;
      Value valid = validate_backup_file(backup);
      EXPECT_TRUE(valid.get("valid").as_bool()) << backup.filename().string() << ": " << valid.get("error").text();
    }
    // The journal now describes the state on disk for the next round.
    test::write_file(journal / "committed", now + "\n");
    test::write_file(journal / "pending", now + "\n");
    check_audit_log(dataset);
  }
  std::cout << "kills: " << killed << " of " << round << " rounds, " << mid_write << " in the middle of a write\n";
  EXPECT_GT(mid_write, 0) << "no kill came while a write was under way";
  EXPECT_GT(killed, 0);
  // A later write still works, whatever the killed writers left behind.
  LoadedDocument loaded = store.load_yaml_with_base(dataset);
  Value doc = loaded.document();
  doc["inventory"].as_list()[0].set("note", "after the crashes");
  WriteOptions opts;
  opts.expected_base = loaded.base;
  EXPECT_NO_THROW(store.write_yaml(doc, dataset, opts));
  EXPECT_EQ(store.load_yaml_raw(dataset).at_path("inventory.0.note")->as_string(), "after the crashes");
}

TEST_F(FileStoreReliabilityTest, TwoWritersNeverLoseAWrite) {
  pid_t a = spawn(root.path(), {"tags", dataset.string(), journal.string(), "30", "alpha"});
  pid_t b = spawn(root.path(), {"tags", dataset.string(), journal.string(), "30", "beta"});
  ASSERT_EQ(wait_for(a), 0);
  ASSERT_EQ(wait_for(b), 0);
  std::multiset<std::string> landed;
  for (const char* owner : {"alpha", "beta"}) {
    std::istringstream in(read_file(journal / (std::string(owner) + ".landed")));
    for (std::string line; std::getline(in, line);) landed.insert(line);
  }
  EXPECT_EQ(landed.size(), 60u);
  std::multiset<std::string> in_dataset;
  Value doc = store.load_yaml_raw(dataset);
  for (const Value& r : doc.get("inventory").as_list()) {
    std::string note(r.get("note").as_string());
    if (note.rfind("alpha-", 0) == 0 || note.rfind("beta-", 0) == 0) in_dataset.insert(note);
  }
  EXPECT_EQ(in_dataset, landed);
  EXPECT_TRUE(validate_inventory(doc).ok());
  std::vector<std::int64_t> seqs = check_audit_log(dataset);
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]) << "at line " << i + 1;
}

// Runs f with standard error going to a file; gives what was written there.
template <typename F>
std::string with_stderr_captured(const fs::path& file, F&& f) {
  std::fflush(stderr);
  int saved = dup(2);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  try {
    f();
  } catch (...) {
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    throw;
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return read_file(file);
}

TEST_F(FileStoreReliabilityTest, ALockHeldPastItsTimeoutDelaysButNeverLosesAnUpdate) {
  set_write_lock_timeout_for_testing(std::chrono::milliseconds(400));
  LoadedDocument loaded = store.load_yaml_with_base(dataset);

  // Another process takes the lock and keeps it until told on `release`; while
  // holding it, it replaces the file.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);
    {
      DatasetWriteLock lock(dataset);
      if (!lock.held()) _exit(3);
      Value other = store.load_yaml(dataset);
      other["inventory"].as_list()[1].set("note", "written by the lock holder");
      std::string text = dump_yaml(prepare_document_for_write(other));
      std::ofstream(dataset.string() + ".holder.tmp") << text;
      fs::rename(dataset.string() + ".holder.tmp", dataset);
      char c = 'x';
      (void)!write(ready[1], &c, 1);
      // Held until the parent says so, or until it is gone.
      (void)!read(release[0], &c, 1);
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  Value mine = loaded.document();
  mine["inventory"].as_list()[0].set("note", "my stale edit");
  WriteOptions opts;
  opts.expected_base = loaded.base;
  std::string code;
  with_stderr_captured(root.path() / "stderr.txt", [&] {
    try {
      store.write_yaml(mine, dataset, opts);
    } catch (const WriteRefusedError& e) {
      code = e.code();
    }
  });
  EXPECT_EQ(code, "write_conflict");
  EXPECT_EQ(store.load_yaml_raw(dataset).at_path("inventory.1.note")->as_string(), "written by the lock holder");

  // A fresh load writes fine after the same wait.
  LoadedDocument fresh = store.load_yaml_with_base(dataset);
  Value again = fresh.document();
  again["inventory"].as_list()[0].set("note", "my fresh edit");
  opts.expected_base = fresh.base;
  std::string err = with_stderr_captured(root.path() / "stderr2.txt", [&] { store.write_yaml(again, dataset, opts); });
  EXPECT_NE(err.find("warning: timed out waiting for inventory write lock: "), std::string::npos) << err;
  EXPECT_EQ(store.load_yaml_raw(dataset).at_path("inventory.0.note")->as_string(), "my fresh edit");
  ASSERT_EQ(write(release[1], "r", 1), 1);
  close(release[1]);
  EXPECT_EQ(wait_for(holder), 0);
  set_write_lock_timeout_for_testing(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace tundrel
