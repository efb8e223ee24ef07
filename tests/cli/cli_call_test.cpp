// tundrel-cli call, run as a real child process on a temporary data root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "lib/dispatch/registry.h"
#include "lib/dispatch/tool_dispatcher.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::kCli;
using test::kInventory;
using test::count_backups;
using test::count_lines;

// Counts the direct entries of a directory without descending. Subdirectories count as well, so
// one new folder raises the result by one.
std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  // The form with an error code makes a missing directory count as zero where the other form could
  // throw.
  if (!fs::is_directory(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own while run(),
// json_of(), audit_lines(), yaml_ and dataset_dir() come from the base.
class CliCallTest : public test::CliDatasetTest {};

// A read needs no --execute and answers with exit code 0 and the tool's response as JSON on
// standard output.
TEST_F(CliCallTest, ReadToolPrintsItsResponse) {
  auto r = run({"call", "search_records", "--args", R"({"query": "RPMI"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value v = json_of(r);
  EXPECT_TRUE(v.get("ok").as_bool());
  // Searches the raw text and not the parsed value, because the line break and the two blanks are
  // lost once the JSON is parsed.
  EXPECT_NE(r.out.find("\n  \"ok\": true"), std::string::npos) << "indented JSON expected";
  const Value& records = v.get("result").get("records");
  ASSERT_EQ(records.size(), 1u) << r.out;
  EXPECT_EQ(records.at(0).get("id"), Value(2));
  EXPECT_EQ(records.at(0).get("medium"), Value("RPMI"));

  // A read with no --args at all.
  auto stats = run({"call", "generate_stats"});
  EXPECT_EQ(stats.exit_code, 0) << stats.err;
  EXPECT_TRUE(json_of(stats).get("ok").as_bool());
}

// The same arguments run first without and then with --execute, so the flag alone accounts for the
// difference between an untouched dataset and a written one.
TEST_F(CliCallTest, WritesAreDryRunsUnlessExecuted) {
  const std::string before = read_file(yaml_);
  const std::string args = R"({"box": 1, "positions": [5, 6], "stored_at": "2024-05-01", "fields": {"medium": "DMEM"}})";
  auto dry = run({"call", "add_entry", "--args", args});
  ASSERT_EQ(dry.exit_code, 0) << dry.err << dry.out;
  EXPECT_TRUE(json_of(dry).get("ok").as_bool());
  // A dry run must report success and still leave three things alone: the file's bytes, the
  // restore points and the audit trail.
  EXPECT_EQ(read_file(yaml_), before);
  EXPECT_EQ(count_backups(dataset_dir()), 0u);
  EXPECT_EQ(audit_lines(), 0u);

  auto exec = run({"call", "add_entry", "--args", args, "--execute"});
  ASSERT_EQ(exec.exit_code, 0) << exec.err << exec.out;
  Value v = json_of(exec);
  EXPECT_TRUE(v.get("ok").as_bool());
  EXPECT_NE(read_file(yaml_), before);
  // Position 6 serves as the marker of this write: it must be present now and gone again after the
  // rollback below.
  EXPECT_NE(read_file(yaml_).find("position: 6"), std::string::npos);
  // The user sees a restore point and an audit line, and the file store's
  // notice went to standard error, not into the JSON.
  EXPECT_EQ(count_backups(dataset_dir()), 1u);
  EXPECT_NE(exec.err.find("backup created: "), std::string::npos) << exec.err;
  ASSERT_GE(audit_lines(), 1u);
  std::string log = read_file(dataset_dir() / "audit" / "events.jsonl");
  // The audit line has to name the command line as its origin, so that these writes can be told
  // from those made in the window.
  EXPECT_NE(log.find("\"source\": \"cli\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"source\": \"app_gui\""), std::string::npos) << log;
  EXPECT_NE(log.find("add_entry"), std::string::npos);

  // The reported restore point undoes the write.
  const std::string backup = v.get("backup_path").text();
  ASSERT_TRUE(fs::exists(backup)) << backup;
  auto undo = run({"call", "rollback", "--execute", "--args", "{\"backup_path\": \"" + backup + "\"}"});
  ASSERT_EQ(undo.exit_code, 0) << undo.err << undo.out;
  EXPECT_EQ(read_file(yaml_).find("position: 6"), std::string::npos);
  // An original position must still be there, which shows that the rollback restored the earlier
  // records and did not just empty the file.
  EXPECT_NE(read_file(yaml_).find("position: 2"), std::string::npos);
}

TEST_F(CliCallTest, FileStoreNoticesGoToStandardError) {
  // A nearly full box and a tiny size threshold: the write prints the
  // capacity warning and the file-size line, which must not spoil the JSON.
  write_file(yaml_, R"(meta:
  box_layout: {rows: 2, cols: 2, box_count: 1, box_numbers: [1]}
inventory:
  - {id: 1, box: 1, position: 1, stored_at: 2024-01-02}
)");
  // The threshold is about ten bytes, so even this tiny inventory exceeds it and the size line is
  // printed.
  write_file(dir_.path() / "runtime.json", R"({"safety": {"yaml_size_warning_mb": 0.00001}})");
  // The child is started directly because it needs VO2_CONFIG_FILE besides the two root variables.
  // That variable points it at the threshold file written above.
  auto r = test::run_process(kCli, {"call", "add_entry", "--execute", "--args",
                                    R"({"box": 1, "positions": [2], "stored_at": "2024-05-01"})"},
                             {},
                             {"TUNDREL_CONFIG_ROOT=" + (dir_.path() / "config").string(),
                              "TUNDREL_DATA_ROOT=" + (dir_.path() / "data").string(),
                              "VO2_CONFIG_FILE=" + (dir_.path() / "runtime.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Parsing standard output comes first: a notice printed there would break the JSON before the
  // checks on standard error are reached.
  EXPECT_TRUE(json_of(r).get("ok").as_bool());
  EXPECT_NE(r.err.find("[WARN] "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" MB"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("backup created: "), std::string::npos) << r.err;
}

// The lines a script's log shows, each whole and in order, and nothing but
// the JSON document on standard output.
TEST_F(CliCallTest, NoticeLinesAreTheWholeOfStandardErrorAndJsonTheWholeOfStandardOutput) {
  write_file(yaml_, R"(meta:
  box_layout: {rows: 2, cols: 2, box_count: 1, box_numbers: [1]}
inventory:
  - {id: 1, box: 1, position: 1, stored_at: 2024-01-02}
)");
  write_file(dir_.path() / "runtime.json", R"({"safety": {"yaml_size_warning_mb": 0.00001}})");
  auto r = test::run_process(kCli, {"call", "add_entry", "--execute", "--args",
                                    R"({"box": 1, "positions": [2], "stored_at": "2024-05-01"})"},
                             {},
                             {"TUNDREL_CONFIG_ROOT=" + (dir_.path() / "config").string(),
                              "TUNDREL_DATA_ROOT=" + (dir_.path() / "data").string(),
                              "VO2_CONFIG_FILE=" + (dir_.path() / "runtime.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  Value v = json_of(r);
  ASSERT_TRUE(v.get("ok").as_bool());
  // The first character and the last two are checked on the raw text, so neither a notice before
  // the document nor one after it can slip through.
  EXPECT_EQ(r.out.substr(0, 1), "{");
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
  // The box has 2 x 2 = 4 slots, one was taken and the call fills another, which leaves 2. That is
  // below the limit of 20 for the whole tank and of 5 for one box, hence two capacity lines. The
  // file size and its threshold are so small that both round to zero in the text. The backup path
  // differs from run to run, so it is taken from the response.
  const std::string expected = "[WARN] 容量预警: 全罐仅剩 2 个空位 (阈值 20)\n"
                               "[WARN] 容量预警: 盒子 1 仅剩 2 个空位 (阈值 5)\n"
                               "⚠️  文件体积预警: inventory.yaml 当前 0.00 MB (阈值 0.0 MB)，建议归档长期不活动记录\n"
                               "backup created: " + v.get("backup_path").text() + "\n";
  EXPECT_EQ(r.err, expected);
}

// Two writes follow each other on the same dataset, and a raw read then shows what both left
// behind.
TEST_F(CliCallTest, ExecutedMoveAndTakeoutUseSlotEntries) {
  // Each entry names the record and the slot it is expected in. The source is checked against the
  // dataset, so a stale plan is refused and does not move the wrong tube.
  auto move = run({"call", "move", "--execute", "--args",
                   R"({"entries": [{"record_id": 1, "from": {"box": 1, "position": 1}, "to": {"box": 2, "position": 9}}],
                       "date_str": "2024-06-01"})"});
  ASSERT_EQ(move.exit_code, 0) << move.err << move.out;
  EXPECT_TRUE(json_of(move).get("ok").as_bool());
  EXPECT_EQ(json_of(move).get("result").get("record_ids"), vlist({1})) << move.out;

  auto takeout = run({"call", "takeout", "--execute", "--args",
                      R"({"entries": [{"record_id": 2, "from": {"box": 1, "position": 2}}], "date_str": "2024-06-02"})"});
  ASSERT_EQ(takeout.exit_code, 0) << takeout.err << takeout.out;
  EXPECT_EQ(json_of(takeout).get("result").get("record_ids"), vlist({2})) << takeout.out;

  // The raw entries show the stored fields themselves, including the events, so the moves are
  // checked against the dataset and not against the write's own report.
  auto raw = run({"call", "get_raw_entries", "--args", R"({"ids": [1, 2]})"});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  const Value result = json_of(raw).get("result");
  EXPECT_EQ(result.get("missing_ids"), Value::make_list());
  const Value& entries = result.get("entries");
  ASSERT_EQ(entries.size(), 2u) << raw.out;
  // Record 1 moved to box 2 position 9, record 2 taken out, each on its own date.
  EXPECT_EQ(entries.at(0).get("id"), Value(1));
  EXPECT_EQ(entries.at(0).get("box"), Value(2));
  // The position comes back as text while the box comes back as a number, so the comparison needs
  // "9" in quotes.
  EXPECT_EQ(entries.at(0).get("position"), Value("9"));
  EXPECT_EQ(entries.at(0).get("storage_events").at(0).get("date"), Value("2024-06-01"));
  EXPECT_EQ(entries.at(1).get("id"), Value(2));
  // A record that was taken out stays in the inventory with its history; the null position is what
  // says that it no longer occupies a slot.
  EXPECT_TRUE(entries.at(1).get("position").is_null()) << raw.out;
  EXPECT_EQ(entries.at(1).get("storage_events").at(0).get("date"), Value("2024-06-02"));
  // Each executed write has a restore point of its own, however quickly they follow.
  EXPECT_EQ(count_backups(dataset_dir()), 2u);
  std::string log = read_file(dataset_dir() / "audit" / "events.jsonl");
  std::size_t backup_rows = 0;
  // The search starts again one character after the last match, so each backup row is counted once
  // and the loop ends when find returns npos.
  for (std::size_t at = 0; (at = log.find("\"action\": \"backup\"", at)) != std::string::npos; ++at) ++backup_rows;
  EXPECT_EQ(backup_rows, 2u) << log;
}

// A refusal by the tool is exit code 1 with a JSON answer that carries an error code, unlike a
// usage error, which exits with 2 and prints no JSON. The cases use --execute, so the unchanged
// file is due to the refusal and not to a dry run.
TEST_F(CliCallTest, RefusedWriteExitsOneAndChangesNothing) {
  const std::string before = read_file(yaml_);
  struct Case {
    const char* tool;
    const char* args;
    const char* error_code;
  };
  const Case cases[] = {
      // the slot is taken by record 1
      {"add_entry", R"({"box": 1, "positions": [1], "stored_at": "2024-05-01"})", "position_conflict"},
      // wrong source slot
      {"takeout", R"({"entries": [{"record_id": 1, "from": {"box": 1, "position": 7}}], "date_str": "2024-06-02"})",
       "from_mismatch"},
      // a key the tool does not take
      {"edit_entry", R"({"record_id": 1, "fields": {"medium": "RPMI"}, "colour": "red"})", "invalid_tool_input"},
      {"rollback", R"({"backup_path": "no-such-backup.yaml"})", "path.not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto r = run({"call", c.tool, "--execute", "--args", c.args});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    Value v = json_of(r);
    // Being a boolean is checked first, so a response without "ok" cannot pass for a false one.
    EXPECT_TRUE(v.get("ok").is_bool() && !v.get("ok").as_bool());
    EXPECT_EQ(v.get("error_code"), Value(c.error_code)) << r.out;
    EXPECT_EQ(read_file(yaml_), before);
    EXPECT_EQ(r.err.find("backup created: "), std::string::npos) << "no restore point announced for a refused write";
    // Only a key the tool does not take earns the pointer to its parameters.
    const bool hinted = r.err.find("hint: tundrel-cli call " + std::string(c.tool) + " --help") != std::string::npos;
    // An equality and not a plain check for presence: the hint must appear for edit_entry, which
    // gets the unknown key, and must be absent for the other tools.
    EXPECT_EQ(hinted, std::string(c.tool) == "edit_entry") << r.err;
  }
}

// Usage errors exit with 2, leave standard output empty and print one line beginning with "error:
// ". A script can therefore tell a wrong command line from a tool's refusal by the exit code
// alone.
TEST_F(CliCallTest, UsageErrorsExitTwoWithOneLine) {
  write_file(dir_.path() / "list.json", "[1, 2]");
  const std::string before = read_file(yaml_);
  // Besides malformed command lines, the table holds keys inside --args that would decide what the
  // command line decides itself: dry_run and execution_mode against --execute, and yaml_path
  // against --dataset. They are refused even when they agree with the flag. Arguments must also
  // form a JSON object, whether given inline or through @file.
  const std::vector<std::vector<std::string>> cases = {
      {"call"},
      {"call", "no_such_tool"},
      {"call", "shell", "--args", R"({"command": "ls", "description": "list"})"},  // migration workspace only
      {"call", "fs_read"},
      {"call", "staged_plan"},
      {"call", "search_records", "--args", "{query: x}"},
      {"call", "search_records", "--args", "[1]"},
      {"call", "search_records", "--args", "@" + (dir_.path() / "list.json").string()},
      {"call", "search_records", "--args", "@" + (dir_.path() / "missing.json").string()},
      {"call", "search_records", "--args"},
      {"call", "search_records", "--bogus"},
      {"call", "search_records", "extra"},
      {"call", "search_records", "--execute"},  // a read cannot be executed
      {"call", "add_entry", "--args", R"({"box": 1, "positions": [5], "stored_at": "2024-05-01", "dry_run": false})"},
      {"call", "add_entry", "--args", R"({"box": 1, "positions": [5], "stored_at": "2024-05-01", "yaml_path": "/x"})"},
      {"call", "edit_entry", "--execute", "--args", R"({"record_id": 1, "fields": {}, "execution_mode": "execute"})"},
      // an empty dataset (an unset variable in a script) is not "the default dataset"
      {"call", "add_entry", "--execute", "--dataset=", "--args", R"({"box": 1, "positions": [5], "stored_at": "2024-05-01"})"},
      {"call", "add_entry", "--execute", "--dataset", "", "--args", R"({"box": 1, "positions": [5], "stored_at": "2024-05-01"})"},
  };
  for (const auto& args : cases) {
    // The trace shows the tool and the last argument. The size checks keep the bare "call" case
    // from reading past its single element.
    SCOPED_TRACE(args.size() > 1 ? args[1] + (args.size() > 2 ? " " + args.back() : "") : "call");
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // With a start position of 0, rfind can match only at the beginning, so this tests the prefix
    // and not an occurrence further on.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
  }
  // Some cases above carry --execute, so one comparison at the end shows that none of them reached
  // the dataset.
  EXPECT_EQ(read_file(yaml_), before);
}

// The stray file is a valid inventory, so its location is the one thing that can cause the
// refusal. The answer is a JSON error with exit code 1.
TEST_F(CliCallTest, DatasetOutsideTheDataRootIsRefusedBeforeTheTool) {
  fs::path stray = dir_.path() / "elsewhere" / "inventory.yaml";
  write_file(stray, kInventory);
  auto r = run({"call", "add_entry", "--execute", "--dataset", stray.string(), "--args",
                R"({"box": 1, "positions": [5], "stored_at": "2024-05-01"})"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Value v = json_of(r);
  EXPECT_EQ(v.get("error_code").text(), "inventory_path_not_allowed");
  EXPECT_EQ(read_file(stray), kInventory);
  // Neither a restore point nor an audit trail may appear beside the stray file, as either would
  // mean that the write had begun there.
  EXPECT_FALSE(fs::exists(stray.parent_path() / "backups"));
  EXPECT_FALSE(fs::exists(stray.parent_path() / "audit"));

  // A path in the right place but without a file gets the same error code as one outside the data
  // root.
  auto missing = run({"call", "generate_stats", "--dataset", (dataset_dir().parent_path() / "gone" / "inventory.yaml").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(json_of(missing).get("error_code").text(), "inventory_path_not_allowed");
}

// Walks through the order of choice: the newest dataset when nothing is configured, then the
// configured one although it is older, then --dataset over both. Record 3 exists in one dataset
// only, so finding it or not tells which file was read.
TEST_F(CliCallTest, DefaultDatasetIsTheConfiguredOneElseTheNewest) {
  fs::path other = dir_.path() / "data" / "inventories" / "other" / "inventory.yaml";
  write_file(other, std::string(kInventory) + "  - {id: 3, box: 2, position: 4, medium: DMEM, stored_at: 2024-02-01}\n");
  auto one_time = fs::last_write_time(other);
  // The times are set 60 seconds apart because two files written in quick succession may otherwise
  // carry equal times.
  fs::last_write_time(yaml_, one_time + std::chrono::seconds(60));  // lab is the newest

  // Record 3 is only in "other".
  auto expect_missing = [&](const ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 1) << r.out;
    Value v = json_of(r);
    EXPECT_EQ(v.get("error_code"), Value("not_found")) << r.out;
    EXPECT_EQ(v.get("missing_ids"), vlist({3})) << r.out;
  };
  expect_missing(run({"call", "get_raw_entries", "--args", R"({"ids": [3]})"}));

  write_file(dir_.path() / "config" / "Tundrel" / "config.yaml", "yaml_path: " + other.string() + "\n");
  // Record 9 is in neither dataset. One found and one missing id is still a success with exit code
  // 0, and the missing one is listed in the result; when nothing is found, as in the lambda above,
  // the call fails.
  auto configured = run({"call", "get_raw_entries", "--args", R"({"ids": [3, 9]})"});
  EXPECT_EQ(configured.exit_code, 0) << configured.out << configured.err;
  Value found = json_of(configured).get("result");
  std::vector<std::int64_t> ids;
  for (const Value& e : found.get("entries").as_list()) ids.push_back(e.get("id").as_int());
  EXPECT_EQ(ids, std::vector<std::int64_t>{3}) << configured.out;
  EXPECT_EQ(found.get("missing_ids"), vlist({9})) << configured.out;

  expect_missing(run({"call", "get_raw_entries", "--dataset", yaml_.string(), "--args", R"({"ids": [3]})"}));
}

// Two situations with the same exit code and different messages: a data root that holds no
// dataset, and a data root variable that is empty.
TEST_F(CliCallTest, NoDatasetOrNoDataRootIsAUsageError) {
  TempDir empty;
  auto none = test::run_process(kCli, {"call", "generate_stats"}, {},
                                {"TUNDREL_CONFIG_ROOT=" + (empty.path() / "config").string(),
                                 "TUNDREL_DATA_ROOT=" + (empty.path() / "data").string()});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("no dataset"), std::string::npos) << none.err;
  auto no_root = test::run_process(kCli, {"call", "generate_stats"}, {},
                                   {"TUNDREL_CONFIG_ROOT=" + (empty.path() / "config").string(), "TUNDREL_DATA_ROOT="});
  EXPECT_EQ(no_root.exit_code, 2);
  EXPECT_NE(no_root.err.find("no data root"), std::string::npos) << no_root.err;
}

// The help must offer what a caller may pass and leave out what the command line settles itself,
// such as dry_run and execution_mode. The nested from and to of a move are listed as well, and a
// tool that only reads has no --execute in its help.
TEST_F(CliCallTest, ToolHelpListsTheFunctionParameters) {
  struct Case {
    const char* tool;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"add_entry", {"box", "positions", "stored_at", "fields", "--execute"}, {"dry_run"}},
      {"move", {"entries", "from:", "to:", "date_str"}, {"from_box"}},
      {"set_box_tag", {"box", "tag"}, {"execution_mode", "request_backup_path", "auto_backup"}},
      {"search_records", {"query", "mode", "never changes"}, {"--execute"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto r = run({"call", c.tool, "--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* p : c.present) EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
    for (const char* p : c.absent) EXPECT_EQ(r.out.find(p), std::string::npos) << p << "\n" << r.out;
  }
}

// The command line keeps no table of its own: what it offers and what its
// help lists are the registry's.
TEST_F(CliCallTest, ToolsAndTheirParametersComeFromTheRegistry) {
  for (const ToolDescriptor& d : all_tool_descriptors()) {
    SCOPED_TRACE(d.name);
    auto r = run({"call", d.name, "--help"});
    // A tool that this channel does not offer must be refused even when asked for help, with the
    // exit code of a usage error, and there is then no help text left to check.
    if (!channel_offers(ToolChannel::cli, d)) {
      EXPECT_EQ(r.exit_code, 2) << r.out;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("passed to " + d.function_name + "):"), std::string::npos) << r.out;
    std::size_t listed = 0;
    for (const auto& p : direct_call_parameters(d)) {
      // The line break and blanks around the name make this match a whole name at the start of its
      // line, so a longer name that begins the same way does not count.
      EXPECT_NE(r.out.find("\n  " + p.name + " "), std::string::npos) << p.name << "\n" << r.out;
      EXPECT_NE(r.out.find(p.text), std::string::npos) << p.text;
      ++listed;
    }
    // A tool without parameters has to say so, which tells an empty list from one that failed to
    // print.
    if (listed == 0) {
      EXPECT_NE(r.out.find("  (none)\n"), std::string::npos) << r.out;
    }
    // Compares both directions at once: a tool with a write attribute must show the flag, and one
    // without it must not.
    EXPECT_EQ(r.out.find("[--execute]") != std::string::npos, d.write_api_attr.has_value()) << r.out;
  }
}

TEST_F(CliCallTest, ExportWritesWhereTheUserSays) {
  fs::path csv = dir_.path() / "out" / "lab.csv";
  fs::create_directories(csv.parent_path());
  auto r = run({"call", "export_inventory_csv", "--args", "{\"output_path\": \"" + csv.string() + "\"}"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(json_of(r).get("result").get("count").as_int(), 2);
  std::string text = read_file(csv);
  EXPECT_NE(text.find("DMEM"), std::string::npos);
  // Two records and the header line make three lines.
  EXPECT_EQ(count_lines(text), 3u);

  // A missing path passes the command line as an ordinary argument set; the tool refuses it, hence
  // exit code 1 and a JSON error.
  auto nowhere = run({"call", "export_inventory_csv", "--args", "{}"});
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_EQ(json_of(nowhere).get("error_code").text(), "invalid_output_path");
}

// The export takes any path the user names, so the dataset has to be protected by where a path
// really leads and not by how it is spelled. The cases therefore include a detour through ".." and
// a link that lies outside the data root but points to the dataset.
TEST_F(CliCallTest, ExportNeverReplacesAnythingOfADataset) {
  fs::path outside_link = dir_.path() / "link.csv";
  fs::create_symlink(yaml_, outside_link);
  const std::string targets[] = {
      yaml_.string(),                                                        // the dataset itself
      (dataset_dir() / "backups" / "x.bak").string(),                        // its backups
      (dir_.path() / "data" / "inventories" / "lab" / ".." / "lab" / "inventory.yaml").string(),
      (dir_.path() / "data" / "inventories" / "new.csv").string(),           // beside the datasets
      outside_link.string(),                                                 // a link into a dataset
  };
  const std::string before = read_file(yaml_);
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    Value args = vmap({{"output_path", target}});
    // The arguments are built as a value and then dumped, so the path is quoted correctly whatever
    // characters it holds.
    auto r = run({"call", "export_inventory_csv", "--args", dump_json(args)});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    Value v = json_of(r);
    EXPECT_EQ(v.get("error_code").text(), "invalid_output_path");
    EXPECT_EQ(read_file(yaml_), before);
  }
  // The dataset file is the single entry expected here. A backups folder created for the x.bak
  // target would raise the count to 2.
  EXPECT_EQ(count_files(dataset_dir()), 1u) << "nothing created beside the dataset";
  // The one entry is the lab folder, so new.csv was not written beside it.
  EXPECT_EQ(count_files(dir_.path() / "data" / "inventories"), 1u);
}

// The selector is a pair, basis and value, and half a pair, an unknown basis or a pair mixed with
// the older style of key is refused. A plain count on its own is still accepted, and the basis is
// read without regard to blanks and case, so " COUNT " means count.
TEST_F(CliCallTest, RecentStoredTakesItsPublishedSelector) {
  write_file(yaml_, std::string(kInventory) + "  - {id: 3, box: 2, position: 4, medium: DMEM, stored_at: 2024-02-01}\n");
  struct Case {
    const char* args;
    int exit_code;
    std::vector<std::int64_t> ids;  // newest first
  };
  const Case cases[] = {
      {R"({"basis": "count", "value": 1})", 0, {3}},
      {R"({"basis": " COUNT ", "value": 2})", 0, {3, 2}},
      {R"({"basis": "days", "value": 100000})", 0, {3, 2, 1}},
      {R"({"count": 1})", 0, {3}},
      {R"({"basis": "weeks", "value": 1})", 1, {}},
      {R"({"basis": "count"})", 1, {}},
      {R"({"value": 1})", 1, {}},
      {R"({"basis": "count", "value": 1, "days": 3})", 1, {}},
  };
  // Both tool names have to give the same answers to the same arguments.
  for (const char* tool : {"recent_stored", "recent_frozen"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + " " + c.args);
      auto r = run({"call", tool, "--args", c.args});
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
      Value v = json_of(r);
      if (c.exit_code != 0) {
        EXPECT_EQ(v.get("error_code").text(), "invalid_tool_input");
        // A refused call has no records to compare, so the case ends with its error code.
        continue;
      }
      std::vector<std::int64_t> ids;
      for (const Value& rec : v.get("result").get("records").as_list()) ids.push_back(rec.get("id").as_int());
      // The order is part of the check: 3, 2, 1 is newest first, and the same ids in another order
      // would fail.
      EXPECT_EQ(ids, c.ids);
    }
  }
}

TEST_F(CliCallTest, BatchDryRunLeavesNoTrace) {
  // The batch tools write whatever the context says: their dry run must not.
  write_file(dir_.path() / "batch.json",
             R"({"entries": [{"box": 2, "positions": [1], "stored_at": "2024-05-01"},
                             {"box": 2, "positions": [2], "stored_at": "2024-05-01"}]})");
  const std::string before = read_file(yaml_);
  auto dry = run({"call", "batch_add_entries", "--args", "@" + (dir_.path() / "batch.json").string()});
  ASSERT_EQ(dry.exit_code, 0) << dry.err << dry.out;
  EXPECT_TRUE(json_of(dry).get("dry_run").as_bool());
  EXPECT_EQ(read_file(yaml_), before);
  EXPECT_EQ(count_backups(dataset_dir()), 0u);
  EXPECT_EQ(audit_lines(), 0u);
  // One entry means that only the lab folder is left, so any working copy made for the dry run has
  // been removed again.
  EXPECT_EQ(count_files(dir_.path() / "data" / "inventories"), 1u) << "scratch directory left behind";

  // Slot 1 of box 1 is taken, and the dry run reports that as a failure with exit code 1, so a
  // plan can be checked before it is executed.
  auto conflict = run({"call", "batch_add_entries", "--args",
                       R"({"entries": [{"box": 1, "positions": [1], "stored_at": "2024-05-01"}]})"});
  EXPECT_EQ(conflict.exit_code, 1) << conflict.out;
  EXPECT_EQ(json_of(conflict).get("error_code"), Value("batch_validation_failed")) << conflict.out;
  EXPECT_EQ(read_file(yaml_), before);

  auto exec = run({"call", "batch_add_entries", "--execute", "--args", "@" + (dir_.path() / "batch.json").string()});
  ASSERT_EQ(exec.exit_code, 0) << exec.err << exec.out;
  // The inventory has two records, so the two entries of the batch get ids 3 and 4, and finding id
  // 4 shows that the second one landed too.
  EXPECT_NE(read_file(yaml_).find("id: 4"), std::string::npos);
  // The whole batch is one write with a single restore point, so one rollback undoes both entries.
  EXPECT_EQ(count_backups(dataset_dir()), 1u);
}

}  // namespace
}  // namespace tundrel
