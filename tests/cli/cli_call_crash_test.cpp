// tundrel-cli call --execute killed with SIGKILL at random moments, as a real
// child process: the dataset always validates and holds either the records
// before the call or the records after it, never anything in between.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "cli/cli_fixture.h"
#include "lib/document/inventory_document.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "lib/platform/digest.h"
#include "lib/store/audit_log.h"
#include "lib/store/file_store.h"
#include "lib/validation/validation.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::string inventory_digest(const Value& doc) {
  return platform::sha256_hex(dump_json(prepare_document_for_write(doc).get("inventory"), audit_line_json_options()));
}

// Boxes 1-3 of five full, so every write carries a document of some size.
std::string initial_inventory() {
  std::string text =
      "meta:\n  version: '1.0'\n  box_layout: {rows: 9, cols: 9, box_count: 5, box_numbers: [1, 2, 3, 4, 5]}\n"
      "inventory:\n";
  int id = 1;
  for (int box = 1; box <= 3; ++box)
    for (int pos = 1; pos <= 81; ++pos, ++id)
      text += "  - {id: " + std::to_string(id) + ", box: " + std::to_string(box) + ", position: " +
              std::to_string(pos) + ", note: initial " + std::to_string(id) + ", stored_at: 2024-01-02}\n";
  return text;
}

// Sixty new records in boxes 4 and 5.
std::string add_request() {
  std::string positions;
  for (int pos = 1; pos <= 60; ++pos) positions += (pos > 1 ? ", " : "") + std::to_string(pos);
  return R"({"box": 4, "positions": [)" + positions + R"(], "stored_at": "2025-05-01", "fields": {"note": "added"}})";
}

class CliCallCrashTest : public test::CliDatasetTest {
 protected:
  void SetUp() override {
    test::CliDatasetTest::SetUp();
    initial_ = initial_inventory();
    reset();
  }
  // The dataset as it was before the call, with no restore point and no audit trail yet.
  void reset() {
    write_file(dataset_dir() / "reset.tmp", initial_);
    fs::rename(dataset_dir() / "reset.tmp", yaml_);
    for (const auto& e : fs::directory_iterator(dataset_dir()))
      if (e.path() != yaml_) fs::remove_all(e.path());
  }
  int spawn_call() {
    return test::spawn_quiet(test::kCli, {"call", "add_entry", "--execute", "--args", add_request()},
                             {"TUNDREL_CONFIG_ROOT=" + (dir_.path() / "config").string(),
                              "TUNDREL_DATA_ROOT=" + (dir_.path() / "data").string()});
  }
  bool add_audited() const {
    std::error_code ec;
    if (!fs::exists(dataset_dir() / "audit" / "events.jsonl", ec)) return false;
    bool found = false;
    for (const Value& e : read_audit_events_reverse(store_.inventories_root(), yaml_))
      if (e.get("action") == Value("add_entry") && e.get("status") == Value("success")) found = true;
    return found;
  }
  std::size_t backups_now() const { return test::count_backups(dataset_dir()); }

  std::string initial_;
  // This test's own view of the data root the calls write to.
  FileStore store_{dir_.path() / "data"};
};

TEST_F(CliCallCrashTest, AKilledCallLeavesTheRecordsAsTheyWereOrAsTheyShouldBe) {
  int kills = 20;
  if (const char* env = std::getenv("TUNDREL_CLI_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  const std::string before = inventory_digest(parse_yaml(initial_));

  // An uninterrupted call gives the state after, and how long a call takes here and now.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(test::wait_for_exit(spawn_call()), 0);
  const auto call_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  const std::string after = inventory_digest(store_.load_yaml_raw(yaml_));
  ASSERT_NE(after, before);
  ASSERT_TRUE(add_audited());

  std::mt19937 rng(777);
  const auto span = std::max<std::int64_t>(2000, call_time * 11 / 10);
  int killed = 0, mid_write = 0, round = 0;
  // More rounds only when none of the first ones caught the call in its write.
  for (; round < kills || (mid_write == 0 && round < kills * 8); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    reset();
    const int pid = spawn_call();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
    ::kill(pid, SIGKILL);
    const int code = test::wait_for_exit(pid);
    ASSERT_TRUE(code == 128 + SIGKILL || code == 0) << "the call failed with " << code;
    if (code == 128 + SIGKILL) ++killed;

    Value raw;
    ASSERT_NO_THROW(raw = store_.load_yaml_raw(yaml_));
    ValidationResult check = validate_inventory(raw);
    ASSERT_TRUE(check.ok()) << check.errors.front().text;
    const std::string now = inventory_digest(raw);
    ASSERT_TRUE(now == before || now == after) << "the dataset holds neither the records before nor after the call";
    // The restore point is taken first and the audit line appended last: with
    // one and not the other, the kill came while the call was writing.
    const bool begun = backups_now() > 0, audited = add_audited();
    if (code == 128 + SIGKILL && begun && !audited) ++mid_write;
    if (audited) {
      EXPECT_EQ(now, after) << "an audited write that did not land";
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dataset_dir() / "backups", ec)) {
      if (e.path().extension() != ".bak") continue;
      Value backup = validate_backup_file(e.path());
      ASSERT_TRUE(backup.get("valid").as_bool()) << e.path().filename() << ": " << backup.get("error").text();
      EXPECT_EQ(inventory_digest(backup.get("data")), before) << "the restore point is not the state before";
    }
  }
  std::cout << "kills: " << killed << " of " << round << " rounds, " << mid_write << " while the call wrote\n";
  EXPECT_GT(mid_write, 0) << "no kill came while the call was writing";
}

}  // namespace
}  // namespace tundrel
