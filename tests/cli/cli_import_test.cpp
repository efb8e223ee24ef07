// tundrel-cli import, run as a real child process on a temporary data root.
#include <gtest/gtest.h>

#include "cli/cli_fixture.h"

namespace tundrel::test {
namespace {

// The tests drive import prepare, check and accept over the migrate folder of the temporary data
// root. Prepare stages source files in inputs and writes their sheets as CSV under normalized;
// check validates the candidate file in output; accept turns that candidate into a dataset under
// inventories. The tests write the candidate themselves, as prepare stops at the stage awaiting_ai
// without one.
const char* const kCandidate = R"(meta:
  version: '1.0'
  box_layout: {rows: 9, cols: 9, box_count: 1, box_numbers: [1]}
  custom_fields:
    - {key: cell_line, type: str}
inventory:
  - {id: 1, box: 1, position: 1, cell_line: HeLa, stored_at: 2024-01-02}
)";

class CliImportTest : public CliDatasetTest {
 protected:
  // This lies under the same data root that run() passes by default, so the paths built here are
  // the ones the child process uses.
  fs::path migrate() const { return dir_.path() / "data" / "migrate"; }
  fs::path candidate() const { return migrate() / "output" / "vo2_inventory.yaml"; }
};

TEST_F(CliImportTest, PrepareStagesAndConverts) {
  fs::path csv = dir_.path() / "picked" / "notes.csv";
  write_file(csv, "a,b\n");
  write_file(migrate() / "output" / "README.md", "keep");
  // Both output files are planted beforehand: the old candidate has to be gone after prepare,
  // while README.md has to survive the clearing.
  write_file(candidate(), "old candidate");
  auto r = run({"import", "prepare", fixture("xlsx/calc_made.xlsx").string(), csv.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value result = json_of(r);
  EXPECT_EQ(result.get("ok"), Value(true));
  EXPECT_EQ(result.get("stage"), Value("awaiting_ai"));
  EXPECT_EQ(result.get("preconvert_status"), Value("ok"));
  // The staged paths follow the order of the arguments, and both files keep their own names.
  EXPECT_EQ(result.get("staged_input_paths"),
            vlist({(migrate() / "inputs" / "calc_made.xlsx").string(), (migrate() / "inputs" / "notes.csv").string()}));
  EXPECT_NE(result.get("ai_prompt").as_string().find("- migrate/normalized/calc_made/sheets/01_sheet_1.csv"),
            std::string::npos);
  EXPECT_NE(r.err.find("pre-conversion ok"), std::string::npos);
  EXPECT_FALSE(fs::exists(candidate()));  // a new journey starts from an empty output
  EXPECT_EQ(read_file(migrate() / "output" / "README.md"), "keep");
  EXPECT_TRUE(fs::is_regular_file(migrate() / "output" / "migration_checklist.md"));
  const std::string sheet = read_file(migrate() / "normalized" / "calc_made" / "sheets" / "01_sheet_1.csv");
  // These three bytes are the UTF-8 byte order mark, which must come before the first cell.
  EXPECT_EQ(sheet.substr(0, 3), "\xEF\xBB\xBF");
  // The last field contains a comma and is therefore quoted; the row ends in CRLF.
  EXPECT_NE(sheet.find("HeLa 宫颈癌,2024-01-02,08:30:00,12,\"液氮, 第1层\"\r\n"), std::string::npos);
}

TEST_F(CliImportTest, PrepareRefusesBadInputAndChangesNothing) {
  // Prepare empties the output on success, so this text would be lost if it cleared the folder
  // before checking its arguments.
  write_file(candidate(), "work in progress");
  struct Case {
    std::vector<std::string> args;
    const char* err_part;
  };
  const Case cases[] = {
      {{"import", "prepare"}, "needs at least one FILE"},
      {{"import", "prepare", (dir_.path() / "nope.xlsx").string()}, "source file not found"},
      {{"import", "prepare", fixture("xlsx/calc_made.xlsx").string(), "--force"}, "unknown option"},
      {{"import"}, "needs a subcommand"},
      {{"import", "bogus"}, "unknown import subcommand"},
      {{"import", "accept"}, "takes one NAME"},
      {{"import", "check", "extra"}, "takes no arguments"},
  };
  // These are usage errors: exit code 2, no JSON on standard output, and the reason on standard
  // error.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args.back();
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(candidate()), "work in progress");
  // run() takes an empty data root to mean the default one, so an empty TUNDREL_DATA_ROOT can only
  // be passed by calling run_process directly.
  auto no_root = run_process(kCli, {"import", "check"}, {},
                             {"TUNDREL_CONFIG_ROOT=" + (dir_.path() / "config").string(), "TUNDREL_DATA_ROOT="});
  EXPECT_EQ(no_root.exit_code, 2);
  EXPECT_NE(no_root.err.find("no data root"), std::string::npos);
}

TEST_F(CliImportTest, CheckThenAccept) {
  // No candidate exists yet. That is a failed check rather than a usage error, so it exits with 1
  // and still prints a JSON report.
  auto missing = run({"import", "check"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(json_of(missing).get("error_code"), Value("file_not_found"));

  write_file(candidate(), kCandidate);
  auto checked = run({"import", "check"});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(json_of(checked).get("ok"), Value(true));

  auto accepted = run({"import", "accept", "imported_2024"});
  ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
  const fs::path target = dir_.path() / "data" / "inventories" / "imported_2024" / "inventory.yaml";
  EXPECT_EQ(json_of(accepted).get("target_path"), Value(target.string()));
  EXPECT_NE(read_file(target).find("cell_line: HeLa"), std::string::npos);
  // Position 0 means the listing begins with this name, ahead of the fixture's own dataset lab.
  EXPECT_EQ(run({"datasets"}).out.find("imported_2024"), 0u);  // the newest dataset

  // The same name again: refused, the dataset stays as imported.
  const std::string before = read_file(target);
  auto again = run({"import", "accept", "imported_2024"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(json_of(again).get("error_code"), Value("dataset_name_conflict"));
  EXPECT_EQ(read_file(target), before);
  // Nor is an existing dataset of the fixture ever replaced.
  const std::string lab = read_file(yaml_);
  EXPECT_EQ(run({"import", "accept", "lab"}).exit_code, 1);
  EXPECT_EQ(read_file(yaml_), lab);

  // A name with a space exits with 2 like a usage error, yet unlike those of prepare it comes with
  // a JSON report.
  auto bad_name = run({"import", "accept", "my lab"});
  EXPECT_EQ(bad_name.exit_code, 2);
  EXPECT_EQ(json_of(bad_name).get("error_code"), Value("invalid_target_dataset_name"));

  // A candidate that fails the check is refused and leaves no dataset folder.
  write_file(candidate(), std::string(kCandidate) + "  - {id: 2, box: 1, position: 2, cell_line: A549, stored_at: 2024-13-40}\n");
  // The added row has a new id and a free position, so its date, with month 13 and day 40, is what
  // makes the candidate invalid.
  auto refused = run({"import", "accept", "second"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(json_of(refused).get("error_code"), Value("validation_failed"));
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "inventories" / "second"));
}

}  // namespace
}  // namespace tundrel::test
