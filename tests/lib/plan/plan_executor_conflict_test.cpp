// Another program writes the dataset while a plan runs: the run's next write
// is refused as a conflict, and restoring the run's backup afterwards must not
// throw the other program's change away.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "lib/plan/plan_executor.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;
using test::read_file;

const char* const kTheirNote = "changed by another program";

Value add_item(std::int64_t box, std::int64_t pos) {
  return vmap({{"action", "add"},
               {"box", box},
               {"position", pos},
               {"record_id", Value()},
               {"source", "human"},
               {"payload", vmap({{"box", box},
                                 {"positions", vlist({pos})},
                                 {"stored_at", "2025-03-01"},
                                 {"fields", vmap({{"note", "added by the plan"}})}})}});
}

Value takeout_item(std::int64_t id, std::int64_t box, std::int64_t pos) {
  return vmap({{"action", "takeout"}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
               {"payload", vmap({{"record_id", id}, {"position", pos}, {"date_str", "2025-03-14"},
                                 {"action", "takeout"}})}});
}

// Another program, in a process of its own: it edits record 4's note the way
// any program may, a new file renamed over the dataset. When asked to hold the
// dataset's write lock it takes it first and keeps it until it ends.
class OtherProgram {
 public:
  OtherProgram(const fs::path& dataset, bool hold_lock) {
    int commands[2], answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      FileStore theirs;  // another program reads with a store of its own
      ::close(commands[1]);
      ::close(answers[0]);
      std::unique_ptr<DatasetWriteLock> lock;
      if (hold_lock) {
        lock = std::make_unique<DatasetWriteLock>(dataset);
        if (!lock->held()) ::_exit(1);
      }
      if (::write(answers[1], "r", 1) != 1) ::_exit(1);
      char c = 0;
      while (::read(commands[0], &c, 1) == 1 && c == 'w') {
        Value doc = theirs.load_yaml_raw(dataset);
        for (Value& r : doc["inventory"].as_list())
          if (r.get("id") == Value(4)) r.set("note", kTheirNote);
        const fs::path temp = dataset.parent_path() / "other-program.tmp";
        test::write_file(temp, dump_yaml(doc));
        if (::rename(temp.c_str(), dataset.c_str()) != 0) ::_exit(1);
        if (::write(answers[1], "d", 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
    char c = 0;
    ready_ = ::read(answers_, &c, 1) == 1;
  }
  ~OtherProgram() { finish(); }
  bool ready() const { return ready_; }
  // Makes the edit and gives whether it landed.
  bool edit() {
    char c = 0;
    return ::write(commands_, "w", 1) == 1 && ::read(answers_, &c, 1) == 1 && c == 'd';
  }
  // Ends the program (and its lock); gives its exit code.
  int finish() {
    if (pid_ <= 0) return code_;
    ::close(commands_);
    ::close(answers_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1, answers_ = -1;
  bool ready_ = false;
  int code_ = -1;
};

class PlanConflictTest : public test::FileStoreTest {
 protected:
  PlanConflictTest() {
    put(dataset(), test::document(vlist({test::record(1, 1, 1, "one"), test::record(2, 1, 2, "two"),
                                         test::record(3, 1, 3, "three"), test::record(4, 2, 1, "four")})));
    clear_plan_source_document_cache(store);
  }
  ~PlanConflictTest() override { clear_plan_source_document_cache(store); }

  Value record_on_disk(std::int64_t id) const {
    const Value doc = store.load_yaml_raw(dataset());
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("id") == Value(id)) return r;
    return Value();
  }
  bool slot_taken_on_disk(std::int64_t box, std::int64_t pos) const {
    const Value doc = store.load_yaml_raw(dataset());
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("box") == Value(box) && r.get("position") == Value(pos)) return true;
    return false;
  }
  static std::vector<std::string> codes_of(const Value& report) {
    std::vector<std::string> out;
    for (const Value& r : report.get("items").as_list())
      out.push_back(r.get("ok").as_bool() ? "ok" : std::string(r.get("error_code").as_string()));
    return out;
  }

  GuiToolBridge bridge{store};
};

TEST_F(PlanConflictTest, AChangeBetweenTwoPhasesStopsTheRunAndIsNeverRestoredAway) {
  // The other program holds the lock, so each phase waits for it (a short
  // while) and says so; once the add phase has landed, the next phase's wait
  // is where the other program writes.
  set_write_lock_timeout_for_testing(300ms);
  OtherProgram other(dataset(), /*hold_lock=*/true);
  ASSERT_TRUE(other.ready());
  bool edited = false;
  set_write_lock_wait_hook_for_testing([&](const fs::path&) {
    if (edited || !slot_taken_on_disk(3, 1)) return;
    edited = other.edit();
  });

  const Value items = vlist({add_item(3, 1), takeout_item(2, 1, 2)});
  Value report;
  {
    CapturedOutput quiet;  // the timed-out waits print their warnings
    report = run_plan(store, dataset(), items, &bridge);
  }
  store.clear_write_through_cache();
  set_write_lock_wait_hook_for_testing({});
  ASSERT_TRUE(edited) << "the other program never wrote between the phases";
  EXPECT_EQ(other.finish(), 0);

  // The takeout's write was refused: the file was no longer the one the run had written.
  EXPECT_EQ(codes_of(report), (std::vector<std::string>{"ok", "write_failed"})) << report.debug_string();
  EXPECT_EQ(report.get("items").at(1).get("message"),
            Value("Batch update failed: Dataset file changed on disk since it was loaded: " + dataset().string() +
                  ". Reload and try again."));
  EXPECT_FALSE(report.get("ok").as_bool());
  EXPECT_EQ(report.get("remaining_items"), vlist({takeout_item(2, 1, 2)}));

  Value outcome = restore_plan_run_backup(store, &bridge, dataset(), report);
  // Nothing is restored: the other program's change and the plan's add both stay.
  EXPECT_FALSE(outcome.get("attempted").as_bool()) << outcome.debug_string();
  EXPECT_FALSE(outcome.get("ok").as_bool());
  EXPECT_EQ(outcome.get("error_code"), Value("write_conflict"));
  EXPECT_EQ(outcome.get("message"),
            Value("The dataset was changed by another program since the plan started; its backup was not "
                  "restored, so that change is kept. Left applied: 1 of 2 item(s)."));
  EXPECT_EQ(outcome.get("left_applied"), vlist({add_item(3, 1)}));
  EXPECT_EQ(outcome.get("backup_path"), report.get("backup_path"));
  EXPECT_EQ(record_on_disk(4).get("note"), Value(kTheirNote));
  EXPECT_TRUE(slot_taken_on_disk(3, 1));
  EXPECT_EQ(record_on_disk(2).get("position"), Value(2)) << "the takeout did not run";

  // The user is told what stayed applied.
  Value summary = summarize_plan_execution(report, outcome);
  EXPECT_EQ(summary.get("applied_count"), Value(1));
  EXPECT_EQ(summary.get("fail_count"), Value(1));
  EXPECT_EQ(summary.get("rollback_attempted"), Value(false));
  EXPECT_EQ(summary.get("rollback_message"), outcome.get("message"));
}

TEST_F(PlanConflictTest, AChangeAfterTheRunIsNotRestoredAway) {
  // The takeout names a slot record 2 is not in: the run fails on its own.
  const Value items = vlist({add_item(3, 1), takeout_item(2, 1, 7)});
  Value report = run_plan(store, dataset(), items, &bridge);
  store.clear_write_through_cache();
  EXPECT_EQ(codes_of(report), (std::vector<std::string>{"ok", "from_mismatch"})) << report.debug_string();

  OtherProgram other(dataset(), /*hold_lock=*/false);
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(other.edit());
  EXPECT_EQ(other.finish(), 0);

  Value outcome = restore_plan_run_backup(store, &bridge, dataset(), report);
  EXPECT_FALSE(outcome.get("attempted").as_bool()) << outcome.debug_string();
  EXPECT_EQ(outcome.get("error_code"), Value("write_conflict"));
  EXPECT_EQ(outcome.get("left_applied"), vlist({add_item(3, 1)}));
  EXPECT_EQ(record_on_disk(4).get("note"), Value(kTheirNote));
  EXPECT_TRUE(slot_taken_on_disk(3, 1));
}

TEST_F(PlanConflictTest, WithoutAnyOtherChangeTheFailedRunIsRestored) {
  const std::string before = read_file(dataset());
  Value report = run_plan(store, dataset(), vlist({add_item(3, 1), takeout_item(2, 1, 7)}), &bridge);
  store.clear_write_through_cache();
  ASSERT_FALSE(report.get("ok").as_bool());
  ASSERT_TRUE(slot_taken_on_disk(3, 1));

  Value outcome = restore_plan_run_backup(store, &bridge, dataset(), report);
  EXPECT_TRUE(outcome.get("attempted").as_bool()) << outcome.debug_string();
  EXPECT_TRUE(outcome.get("ok").as_bool()) << outcome.debug_string();
  EXPECT_EQ(outcome.get("message"), Value("Restored " + report.get("backup_path").text()));
  EXPECT_EQ(outcome.get("left_applied"), Value::make_list());
  EXPECT_FALSE(slot_taken_on_disk(3, 1));
  EXPECT_EQ(read_file(dataset()), before);
  EXPECT_EQ(summarize_plan_execution(report, outcome).get("applied_count"), Value(0));
}

}  // namespace
}  // namespace tundrel
