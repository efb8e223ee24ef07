// A plan run killed with SIGKILL at random moments, in a real child process:
// the dataset stays valid and holds the state before the run or the state
// after one of the phases the audit log accounts for, and the run's backup
// gives back the state before the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "lib/plan/plan_executor.h"
#include "lib/store/audit_log.h"
#include "lib/store/file_store_fixture.h"
#include "lib/document/inventory_document.h"
#include "lib/io/json_io.h"
#include "lib/platform/digest.h"
#include "lib/validation/validation.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;

const std::string kRunner = TUNDREL_BIN_DIR "/plan_runner";
constexpr const char* kDate = "2025-06-01";
// The write phases in the order the executor runs them, by the audit action of their write.
const char* const kPhaseActions[] = {"add_entry", "edit_entry", "move", "takeout"};
const char* const kPhasePlanActions[] = {"add", "edit", "move", "takeout"};

std::string inventory_digest(const Value& doc) {
  return platform::sha256_hex(dump_json(prepare_document_for_write(doc).get("inventory"), audit_line_json_options()));
}

Value initial_document() {
  Value records = Value::make_list();
  // Boxes 1 and 2 full up to position 30; boxes 3-5 empty.
  std::int64_t id = 1;
  for (int box = 1; box <= 2; ++box)
    for (int pos = 1; pos <= 30; ++pos) records.push_back(test::record(static_cast<int>(id++), box, pos, "initial"));
  return test::document(std::move(records));
}

// 50 items: 15 adds, 12 edits, 12 moves, 11 takeouts.
Value crash_plan() {
  Value items = Value::make_list();
  for (int i = 0; i < 15; ++i) {
    const int box = 4 + i % 2, pos = 1 + i;
    items.push_back(vmap({{"action", "add"}, {"box", box}, {"position", pos}, {"record_id", Value()},
                          {"source", "human"},
                          {"payload", vmap({{"box", box}, {"positions", vlist({pos})}, {"stored_at", "2025-05-01"},
                                            {"frozen_at", "2025-05-01"},
                                            {"fields", vmap({{"note", "added " + std::to_string(i)}})}})}}));
  }
  for (int i = 0; i < 12; ++i) {
    const int id = 31 + i;
    items.push_back(vmap({{"action", "edit"}, {"box", 2}, {"position", i + 1}, {"record_id", id}, {"source", "human"},
                          {"payload", vmap({{"record_id", id}, {"fields", vmap({{"note", "edited"}})}})}}));
  }
  for (int i = 0; i < 12; ++i) {
    const int id = 1 + i, to = 1 + i;
    items.push_back(vmap({{"action", "move"}, {"box", 1}, {"position", id}, {"record_id", id}, {"source", "human"},
                          {"to_position", to}, {"to_box", 3},
                          {"payload", vmap({{"record_id", id}, {"position", id}, {"date_str", kDate},
                                            {"action", "move"}, {"to_position", to}, {"to_box", 3}})}}));
  }
  for (int i = 0; i < 11; ++i) {
    const int id = 13 + i;
    items.push_back(vmap({{"action", "takeout"}, {"box", 1}, {"position", id}, {"record_id", id}, {"source", "human"},
                          {"payload", vmap({{"record_id", id}, {"position", id}, {"date_str", kDate},
                                            {"action", "takeout"}})}}));
  }
  return items;
}

pid_t spawn_runner(const fs::path& data_root, const fs::path& dataset, const fs::path& plan_file) {
  return test::spawn_quiet(kRunner, {dataset.string(), plan_file.string(), kDate}, "TUNDREL_DATA_ROOT",
                           data_root.string());
}

int wait_for(pid_t pid) { return test::wait_for_exit(pid); }

std::int64_t last_audit_seq(const fs::path& dataset) {
  std::vector<Value> events = read_audit_events_reverse(dataset.parent_path().parent_path(), dataset);
  for (const Value& e : events)
    if (e.get("audit_seq").is_int()) return e.get("audit_seq").as_int();
  return 0;
}

class PlanExecutorCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataset = root.path() / "inventories" / "crash" / "inventory.yaml";
    fs::create_directories(dataset.parent_path());
    store.write_yaml(initial_document(), dataset);
    test::write_file(plan_file, dump_json(crash_plan()));
  }

  // The inventory after the first k write phases, from uninterrupted runs of those phases alone.
  std::vector<std::string> phase_states() {
    std::vector<std::string> states;
    const Value plan = crash_plan();
    for (int k = 0; k <= 4; ++k) {
      const fs::path ref = root.path() / "inventories" / ("ref" + std::to_string(k)) / "inventory.yaml";
      fs::create_directories(ref.parent_path());
      store.write_yaml(initial_document(), ref);
      Value items = Value::make_list();
      for (const Value& item : plan.as_list())
        for (int p = 0; p < k; ++p)
          if (item.get("action") == Value(kPhasePlanActions[p])) items.push_back(item);
      if (items.size() > 0) {
        Value report = run_plan(store, ref, items, &bridge, std::string(kDate));
        store.clear_write_through_cache();
        EXPECT_TRUE(report.get("ok").as_bool()) << report.get("summary").text();
      }
      states.push_back(inventory_digest(store.load_yaml_raw(ref)));
    }
    return states;
  }

  // How many write phases landed according to the audit events after seq, and the run's backup.
  std::pair<int, std::optional<fs::path>> audited_run(std::int64_t after_seq) const {
    int landed = 0;
    std::optional<fs::path> backup;
    for (const Value& e : read_audit_events_reverse(store.inventories_root(), dataset)) {
      if (!e.get("audit_seq").is_int() || e.get("audit_seq").as_int() <= after_seq) continue;
      const std::string action(e.get("action").is_string() ? e.get("action").as_string() : "");
      if (action == "backup" && e.get("source") == Value("plan_executor.execute")) {
        const Value& path = e.get("backup_path");
        if (path.is_string()) backup = fs::path(std::string(path.as_string()));
      }
      if (e.get("status") != Value("success")) continue;
      for (int p = 0; p < 4; ++p)
        if (action == kPhaseActions[p]) landed = std::max(landed, p + 1);
    }
    return {landed, backup};
  }

  TempDir root;
  FileStore store{root.path()};
  fs::path dataset;
  fs::path plan_file = root.path() / "plan.json";
  GuiToolBridge bridge{store};
  test::ScopedEnv no_throttle{"VO2_BACKUP_THROTTLE_SECONDS", "0"};
};

TEST_F(PlanExecutorCrashTest, AKilledRunLeavesAStateItAccountsFor) {
  int kills = 20;
  if (const char* env = std::getenv("TUNDREL_PLAN_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  const std::vector<std::string> states = phase_states();
  const std::string initial = states.front();
  ASSERT_EQ(inventory_digest(store.load_yaml_raw(dataset)), initial);

  // An uninterrupted run: every phase lands, and it tells how long a run takes.
  std::int64_t seq = last_audit_seq(dataset);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(spawn_runner(root.path(), dataset, plan_file)), 0);
  const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(inventory_digest(store.load_yaml_raw(dataset)), states.back());
  auto [landed, backup] = audited_run(seq);
  EXPECT_EQ(landed, 4);
  ASSERT_TRUE(backup.has_value());
  store.rollback_yaml(dataset, *backup);
  ASSERT_EQ(inventory_digest(store.load_yaml_raw(dataset)), initial);

  std::mt19937 rng(4242);
  int killed = 0, mid_run = 0, round = 0;
  const auto span = std::max<std::int64_t>(2000, run_time.count() * 13 / 10);
  // More rounds only when none of the first ones stopped a run between its phases.
  for (; round < kills || (mid_run == 0 && round < kills * 8); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    seq = last_audit_seq(dataset);
    pid_t pid = spawn_runner(root.path(), dataset, plan_file);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
    kill(pid, SIGKILL);
    const int code = wait_for(pid);
    if (code == 128 + SIGKILL) ++killed;
    ASSERT_TRUE(code == 128 + SIGKILL || code == 0) << "runner failed with " << code;

    Value raw;
    ASSERT_NO_THROW(raw = store.load_yaml_raw(dataset));
    ValidationResult check = validate_inventory(raw);
    ASSERT_TRUE(check.ok()) << check.errors.front().text;
    const std::string now = inventory_digest(raw);
    auto [phases, run_backup] = audited_run(seq);
    // The file is replaced before its audit event is appended: one more phase may have landed unaudited.
    std::vector<std::string> allowed = {states[static_cast<std::size_t>(phases)]};
    if (phases < 4) allowed.push_back(states[static_cast<std::size_t>(phases) + 1]);
    ASSERT_TRUE(std::find(allowed.begin(), allowed.end(), now) != allowed.end())
        << "the dataset holds a state the run does not account for (" << phases << " phases audited)";
    // Killed with some phases written and others not: the run was stopped part-way.
    if (code == 128 + SIGKILL && phases < 4 && now != initial) ++mid_run;

    // The run's backup is the restore point: it gives back the state before the run.
    if (!run_backup) {
      const auto names = test::names_in(dataset.parent_path() / "backups");
      if (now != initial) {
        ASSERT_FALSE(names.empty()) << "a changed dataset without any backup";
        run_backup = dataset.parent_path() / "backups" / names.back();
      }
    }
    if (run_backup) {
      Value backup_check = validate_backup_file(*run_backup);
      if (now != initial) {
        ASSERT_TRUE(backup_check.get("valid").as_bool()) << run_backup->string();
        ASSERT_EQ(inventory_digest(backup_check.get("data")), initial);
      }
      if (now != initial) store.rollback_yaml(dataset, *run_backup);
    }
    ASSERT_EQ(inventory_digest(store.load_yaml_raw(dataset)), initial);
  }
  std::cout << "kills: " << killed << " of " << round << " rounds, " << mid_run << " stopped the run part-way\n";
  EXPECT_GT(killed, 0);
  EXPECT_GT(mid_run, 0) << "no kill stopped a run between its first and its last phase";

  // A later run still works, whatever the killed runs left behind.
  ASSERT_EQ(wait_for(spawn_runner(root.path(), dataset, plan_file)), 0);
  EXPECT_EQ(inventory_digest(store.load_yaml_raw(dataset)), states.back());
}

}  // namespace
}  // namespace tundrel
