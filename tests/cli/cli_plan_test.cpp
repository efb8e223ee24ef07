// tundrel-cli plan preflight|execute|sheet, run as a real child process on a temporary data root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::kCli;
using test::kInventory;
using test::count_lines;

// The tests write a plan, a JSON list of items, to a file and pass it to plan preflight, execute
// or sheet on the fixture's two-record dataset. Exit code 0 means the plan went through, 1 that it
// was refused or failed with a JSON report on standard output, and 2 that the command line or the
// plan file was unusable, with standard output left empty. Where a run must change nothing, the
// dataset file is compared with its earlier text. marked_cells turns a grid sheet back into short
// strings that can be compared.
const char* const kAdd =
    R"({"action": "add", "box": 2, "position": 5, "record_id": null, "payload": {"box": 2, "positions": [5], "stored_at": "2024-05-02", "fields": {"medium": "DMEM"}}})";
// This matches the fixture, where record 2 sits in box 1 at position 2; changing kInventory can
// make the takeout fail.
const char* const kTakeout =
    R"({"action": "takeout", "box": 1, "record_id": 2, "position": 2, "payload": {"record_id": 2, "position": 2, "date_str": "2024-05-03"}})";
// Record 1 is not at position 7: this move fails.
const char* const kBadMove =
    R"({"action": "move", "box": 1, "record_id": 1, "position": 7, "to_position": 9, "to_box": 2, "payload": {"record_id": 1, "position": 7, "to_box": 2, "to_position": 9, "date_str": "2024-05-03"}})";

// The items are pasted in as they are, so each must be a complete JSON object. The separator goes
// before every item but the first, and an empty list gives "[]", a valid plan with no items.
std::string plan_of(const std::vector<const char*>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\n" : "") + std::string(items[i]);
  return out + "]";
}

// "<box title>: <operation> at <cell title> (<occupied|empty>)" for every marked
// cell of a grid sheet, box by box.
std::vector<std::string> marked_cells(const std::string& html) {
  // Static, so that the patterns are compiled once, on the first call.
  static const std::regex box_title(R"re(<span class="grid-box-title">([^<]*)</span>)re");
  // The attributes must come in this order: class, title, data-operation. Since [^>] cannot run
  // past the end of the tag, a cell without data-operation does not match and is left out.
  static const std::regex cell(
      R"re(<div class="cell (occupied|empty)"[^>]*? title="([^"]*)"[^>]*? data-operation="([^"]*)")re");
  std::vector<std::string> out;
  // Offset and text of each box title, in document order, which the lookup below relies on.
  std::vector<std::pair<std::size_t, std::string>> boxes;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), box_title); it != std::sregex_iterator(); ++it)
    boxes.emplace_back(static_cast<std::size_t>(it->position()), (*it)[1].str());
  for (auto it = std::sregex_iterator(html.begin(), html.end(), cell); it != std::sregex_iterator(); ++it) {
    std::string box = "(no box)";
    // The last title that starts before the cell wins. With titles at offsets 100 and 900, a cell
    // at 500 belongs to the first and one at 950 to the second; a cell ahead of both would keep
    // "(no box)".
    for (const auto& [at, title] : boxes)
      if (at < static_cast<std::size_t>(it->position())) box = title;
    out.push_back(box + ": " + (*it)[3].str() + " at " + (*it)[2].str() + " (" + (*it)[1].str() + ")");
  }
  return out;
}

class CliPlanTest : public test::CliDatasetTest {
 protected:
  // The counter goes up before use, giving plan1.json, plan2.json and so on, so several plans can
  // exist side by side in one test. They lie beside the data folder, not in it, and so do not
  // disturb inventories(). The content is written unchecked, which lets tests pass broken JSON.
  std::string plan_file(const std::string& content) {
    fs::path p = dir_.path() / ("plan" + std::to_string(++plans_) + ".json");
    write_file(p, content);
    return p.string();
  }
  // Only the dataset itself: no preflight scratch directory left beside it.
  std::size_t inventories() const {
    // Counts the direct entries, files and folders alike, by walking to the default-constructed
    // end iterator. The folder must exist, or the iterator throws; SetUp creates it.
    fs::path root = dir_.path() / "data" / "inventories";
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }
  int plans_ = 0;
};

TEST_F(CliPlanTest, PreflightReportsWithoutTouchingTheDataset) {
  struct Case {
    const char* name;
    std::vector<const char*> items;
    int exit_code;
    std::vector<bool> item_ok;
  };
  const Case cases[] = {
      {"all pass", {kAdd, kTakeout}, 0, {true, true}},
      {"one blocked", {kAdd, kBadMove}, 1, {true, false}},
      {"empty plan", {}, 0, {}},
  };
  const std::string before = read_file(yaml_);
  // The cases share one dataset, which works because each round ends by checking that preflight
  // left the file unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"plan", "preflight", plan_file(plan_of(c.items))});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
    Value report = json_of(r);
    // This has to be an ASSERT: the loop below indexes the report by the expected count.
    ASSERT_EQ(report.get("items").size(), c.item_ok.size());
    for (std::size_t i = 0; i < c.item_ok.size(); ++i) {
      const Value& item = report.get("items").at(i);
      EXPECT_EQ(item.get("ok").as_bool(), c.item_ok[i]) << i;
      // item_index counts from 0 in plan order, and passing items are reported as well as blocked
      // ones.
      EXPECT_EQ(item.get("item_index").as_int(), static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(read_file(yaml_), before);
  }
  EXPECT_EQ(backups(), 0u);
  EXPECT_EQ(inventories(), 1u);
  EXPECT_FALSE(fs::exists(yaml_.parent_path() / "audit" / "events.jsonl"));
}

TEST_F(CliPlanTest, ExecuteWritesEveryItem) {
  auto r = run({"plan", "execute", plan_file(plan_of({kAdd, kTakeout}))});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  Value report = json_of(r);
  EXPECT_TRUE(report.get("ok").as_bool());
  EXPECT_FALSE(report.get("rollback").get("attempted").as_bool());
  EXPECT_TRUE(fs::exists(report.get("backup_path").text()));
  const std::string after = read_file(yaml_);
  // Neither position 5 nor the date 2024-05-03 occurs in the fixture, so finding them shows that
  // both the add and the takeout were written.
  EXPECT_NE(after.find("position: 5"), std::string::npos);
  EXPECT_NE(after.find("2024-05-03"), std::string::npos);
  // A lower bound, so the test does not fix how many backups one run makes.
  EXPECT_GE(backups(), 1u);
}

// The executor's writes tell their warnings through the command line, on
// standard error; the report alone is on standard output.
TEST_F(CliPlanTest, ExecuteTellsTheWritesWarningsOnStandardError) {
  // A 9 by 9 box has 81 cells, so with a threshold of 80 a single tube is enough: 81 - 1 = 80, and
  // the warning also fires when the count equals the threshold.
  write_file(dir_.path() / "runtime.json", R"({"safety": {"box_empty_warning_threshold": 80}})");
  // run() sets just the two root variables; the third one, naming the config file, needs a direct
  // call.
  auto r = test::run_process(kCli, {"plan", "execute", plan_file(plan_of({kAdd}))}, {},
                             {"TUNDREL_CONFIG_ROOT=" + (dir_.path() / "config").string(),
                              "TUNDREL_DATA_ROOT=" + (dir_.path() / "data").string(),
                              "VO2_CONFIG_FILE=" + (dir_.path() / "runtime.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_TRUE(json_of(r).get("ok").as_bool());
  // Box 1 holds two tubes, box 2 one after the add: 79 and 80 empty.
  EXPECT_EQ(r.err, "[WARN] 容量预警: 盒子 1 仅剩 79 个空位 (阈值 80)\n"
                   "[WARN] 容量预警: 盒子 2 仅剩 80 个空位 (阈值 80)\n");
}

TEST_F(CliPlanTest, FailedRunLeavesTheDatasetAsItWas) {
  struct Case {
    const char* name;
    std::vector<const char*> items;
    std::optional<bool> rollback_attempted;  // unset: either way, as long as the file is unchanged
  };
  const Case cases[] = {
      // the add phase writes before the move fails: the backup is restored
      {"fails part-way", {kAdd, kBadMove}, true},
      // refused whole before anything is written
      {"rollback mixed in", {kAdd, R"({"action": "rollback", "payload": {"backup_path": "x.bak"}})"}, false},
      {"unsupported action", {R"({"action": "thaw", "box": 1, "record_id": 1, "payload": {}})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew in each round, so a case is measured against the state it started from.
    const std::string before = read_file(yaml_);
    auto r = run({"plan", "execute", plan_file(plan_of(c.items))});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    Value report = json_of(r);
    EXPECT_FALSE(report.get("ok").as_bool());
    const Value& rollback = report.get("rollback");
    // This tests whether a value is set, not whether it is true: the case that holds false also
    // enters and requires that no rollback was attempted.
    if (c.rollback_attempted) {
      EXPECT_EQ(rollback.get("attempted").as_bool(), *c.rollback_attempted) << rollback.get("message").text();
    }
    // Applies to the unset case too: whenever a rollback was attempted, it must have succeeded.
    if (rollback.get("attempted").as_bool()) {
      EXPECT_TRUE(rollback.get("ok").as_bool()) << rollback.get("message").text();
    }
    EXPECT_EQ(read_file(yaml_), before);
  }
  EXPECT_EQ(inventories(), 1u);
}

// A plan file is written by hand or by a script: the gate's shape checks run
// before anything else, and an action in capitals is read in its one form.
TEST_F(CliPlanTest, ItemsPassTheGateBeforeTheyRun) {
  const std::string before = read_file(yaml_);
  // The item says box 1, its payload box 2: which one is meant cannot be told.
  const char* disagreeing =
      R"({"action": "add", "box": 1, "position": 5, "record_id": null, "payload": {"box": 2, "positions": [5], "stored_at": "2024-05-02", "fields": {}}})";
  for (const char* mode : {"preflight", "execute"}) {
    SCOPED_TRACE(mode);
    // The takeout is valid by itself, yet the one bad item blocks the whole plan in both modes.
    auto r = run({"plan", mode, plan_file(plan_of({kTakeout, disagreeing}))});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    Value report = json_of(r);
    EXPECT_FALSE(report.get("ok").as_bool());
    // A plan stopped at the gate reports the blocked item alone, so there is one entry here
    // although the summary counts 1/2.
    ASSERT_EQ(report.get("items").size(), 1u) << report.debug_string();
    EXPECT_EQ(report.get("items").at(0).get("message"), Value("payload.box must match item.box"));
    EXPECT_EQ(report.get("summary"), Value("Blocked: 1/2 items cannot execute."));
    EXPECT_EQ(read_file(yaml_), before);
  }
  EXPECT_EQ(backups(), 0u);

  std::string shouting = kTakeout;
  // The 9 is the length of "takeout" with its two quotes; the quotes are part of the search so
  // that the whole JSON string is replaced.
  shouting.replace(shouting.find("\"takeout\""), 9, "\"TakeOut\"");
  auto r = run({"plan", "execute", plan_file(plan_of({shouting.c_str()}))});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  // The takeout date in the file shows that the item was carried out, not merely accepted.
  EXPECT_NE(read_file(yaml_).find("2024-05-03"), std::string::npos);
}

TEST_F(CliPlanTest, BadInputExitsTwoAndChangesNothing) {
  const std::string before = read_file(yaml_);
  // A plan that would run, so the cases using it can fail only because of their other arguments.
  const std::string good = plan_file(plan_of({kAdd}));
  // The cases cover a missing or unknown mode, a missing plan file, cut-off JSON, an object in
  // place of the list, list entries that are not objects, options that are unknown or do not fit
  // the mode, a second plan, and options left without a value.
  const std::vector<std::vector<std::string>> cases = {
      {"plan"},
      {"plan", "thaw", good},
      {"plan", "execute"},
      {"plan", "execute", (dir_.path() / "missing.json").string()},
      {"plan", "execute", plan_file("[{\"action\": \"add\",")},
      {"plan", "execute", plan_file(R"({"action": "add"})")},
      {"plan", "execute", plan_file("[1, 2]")},
      {"plan", "execute", good, "--bogus"},
      {"plan", "execute", good, "--out", "x.html"},
      {"plan", "execute", good, good},
      {"plan", "sheet", good},
      {"plan", "execute", good, "--dataset"},
      {"plan", "execute", good, "--dataset="},
      {"plan", "sheet", good, "--out="},
  };
  for (const auto& args : cases) {
    // The first case has one argument, so args[1] may be read only after the size check.
    SCOPED_TRACE(args.size() > 1 ? args[1] + " / " + args.back() : "plan");
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    // Together with the prefix check this demands exactly one line of error text, with no usage
    // help after it.
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
  }
  EXPECT_EQ(read_file(yaml_), before);
  EXPECT_EQ(backups(), 0u);
}

TEST_F(CliPlanTest, DatasetOutsideTheDataRootIsRefused) {
  // The file holds the same valid inventory as the fixture, so its place outside the data folder
  // is the sole reason to refuse it.
  fs::path stray = dir_.path() / "elsewhere" / "inventory.yaml";
  write_file(stray, kInventory);
  for (const char* mode : {"preflight", "execute"}) {
    SCOPED_TRACE(mode);
    auto r = run({"plan", mode, plan_file(plan_of({kAdd})), "--dataset", stray.string()});
    // The command line itself is well formed, so the refusal exits with 1 and a JSON report, not
    // with 2.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(json_of(r).get("error_code").text(), "inventory_path_not_allowed");
    EXPECT_EQ(read_file(stray), kInventory);
    // The refusal has to come before the backup step, or a folder would appear beside the foreign
    // file.
    EXPECT_FALSE(fs::exists(stray.parent_path() / "backups"));
  }
}

TEST_F(CliPlanTest, SheetIsTheGridWithADatasetElseTheSimpleOne) {
  const std::string plan = plan_file(plan_of({kAdd, kTakeout}));
  fs::path grid_html = dir_.path() / "grid.html";
  auto grid = run({"plan", "sheet", plan, "--out", grid_html.string()});
  ASSERT_EQ(grid.exit_code, 0) << grid.err;
  Value g = json_of(grid);
  EXPECT_EQ(g.get("sheet").text(), "grid");
  EXPECT_EQ(g.get("path").text(), grid_html.string());

  // A root without datasets leaves nothing to draw a grid from. The command still succeeds with
  // the simple sheet and tells of the fallback in a warning on standard error.
  TempDir empty_root;
  fs::path simple_html = dir_.path() / "simple.html";
  auto simple = run({"plan", "sheet", plan, "--out", simple_html.string()}, empty_root.path().string());
  ASSERT_EQ(simple.exit_code, 0) << simple.err;
  EXPECT_EQ(json_of(simple).get("sheet").text(), "simple");
  EXPECT_NE(simple.err.find("warning: "), std::string::npos);

  const std::string a = read_file(grid_html), b = read_file(simple_html);
  EXPECT_NE(a, b);
  // The grid shows each box, and in it the cells the plan touches, marked with their operation.
  EXPECT_EQ(marked_cells(a), (std::vector<std::string>{"BOX 1: takeout at 2 · RPMI (occupied)",
                                                       "BOX 2: add at 5 · DMEM (empty)"}));
  for (const std::string* html : {&a, &b}) EXPECT_EQ(html->rfind("<!DOCTYPE html>", 0), 0u) << html->substr(0, 80);

  // The parent folders do not exist and are not created for the caller; the failed write is
  // reported as JSON with exit code 1.
  auto nowhere = run({"plan", "sheet", plan, "--out", (dir_.path() / "no" / "dir" / "x.html").string()});
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_FALSE(json_of(nowhere).get("ok").as_bool());
}

TEST_F(CliPlanTest, SheetNeverReplacesTheDataset) {
  const std::string plan = plan_file(plan_of({kAdd}));
  const std::string before = read_file(yaml_);
  // The second target would overwrite nothing, but it lies in the dataset's own folder, and that
  // alone is enough for a refusal.
  for (const fs::path& target : {yaml_, yaml_.parent_path() / "sheet.html"}) {
    SCOPED_TRACE(target.string());
    auto r = run({"plan", "sheet", plan, "--out", target.string()});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_EQ(json_of(r).get("error_code").text(), "invalid_output_path");
    EXPECT_EQ(read_file(yaml_), before);
    EXPECT_FALSE(fs::exists(yaml_.parent_path() / "sheet.html"));
  }
}

}  // namespace
}  // namespace tundrel
