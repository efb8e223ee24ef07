// tundrel-cli validate, run as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/io/json_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ProcessResult;
using test::TempDir;
using test::write_file;

const std::string kCli = TUNDREL_BIN_DIR "/tundrel-cli";

// The one record keeps every rule the other samples break: box 1 is among the configured numbers,
// medium is one of the options, and no undeclared field appears.
const char* const kValid = R"(meta:
  box_layout: {rows: 9, cols: 9, box_count: 2, box_numbers: [1, 2]}
  custom_fields:
    - {key: medium, options: [DMEM, RPMI]}
inventory:
  - {id: 1, box: 1, position: 1, medium: DMEM, stored_at: 2024-01-02}
)";

// A warning in the steady state; an undeclared field for the strict check.
const char* const kWarned = R"(meta:
  box_layout: {rows: 9, cols: 9, box_count: 2, box_numbers: [1, 2]}
  custom_fields:
    - {key: medium, options: [DMEM, RPMI]}
inventory:
  - {id: 1, box: 1, position: 1, medium: MEM, tube: red, stored_at: 2024-01-02}
)";

// Breaks three rules at once: box 3 where only 1 and 2 exist, the id 1 used twice, and no medium
// in the first record. The first two are errors, the third a warning.
const char* const kBroken = R"(meta:
  box_layout: {rows: 9, cols: 9, box_count: 2, box_numbers: [1, 2]}
  custom_fields:
    - {key: medium, options: [DMEM, RPMI]}
inventory:
  - {id: 1, box: 3, position: 1, stored_at: 2024-01-02}
  - {id: 1, box: 1, position: 2, medium: DMEM, stored_at: 2024-01-02}
)";

// googletest builds a new fixture object for each test, so every test has its own directory and
// file names may repeat between tests.
class CliValidateTest : public ::testing::Test {
 protected:
  // Returns the full path, so a file can be written right inside the argument list of run.
  std::string file(const std::string& name, const std::string& content) {
    write_file(dir_ / name, content);
    return (dir_ / name).string();
  }
  // No data root from the user's configuration leaks in.
  ProcessResult run(const std::vector<std::string>& args) {
    return test::run_process(kCli, args, {},
                             {"TUNDREL_CONFIG_ROOT=" + (dir_ / "config").string(),
                              "TUNDREL_DATA_ROOT=" + (dir_ / "data").string()});
  }
  TempDir dir_;
};

TEST_F(CliValidateTest, ValidFilePrintsNothing) {
  ProcessResult r = run({"validate", file("ok.yaml", kValid)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Silence is the success report; a script has the exit code to go by.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // A file without warnings has nothing for the strict check to promote, so it passes there too.
  EXPECT_EQ(run({"validate", "--strict", file("ok.yaml", kValid)}).exit_code, 0);
}

TEST_F(CliValidateTest, ErrorsFirstThenWarnings) {
  ProcessResult r = run({"validate", file("broken.yaml", kBroken)});
  EXPECT_EQ(r.exit_code, 1);
  // Compares the whole output, which fixes the order as well. The warning concerns record 1 but
  // still comes after the duplicate error that involves record 2, so lines are grouped by severity
  // and not by record.
  EXPECT_EQ(r.out,
            "error: Record #1 (id=1): 'box' out of range (1-2)\n"
            "error: Duplicate ID 1: Record #1 and Record #2\n"
            "warning: Record #1 (id=1): missing 'medium' (legacy-compatible warning)\n");
}

TEST_F(CliValidateTest, StrictCheckDiffersFromTheSteadyState) {
  const std::string path = file("warned.yaml", kWarned);
  const std::string warning =
      "Record #1 (id=1): 'medium' not in configured options (DMEM, RPMI) (legacy-compatible warning)";
  // The undeclared field tube goes unmentioned here; the unknown option MEM is the single finding,
  // and a warning alone leaves the exit code at 0.
  ProcessResult steady = run({"validate", path});
  EXPECT_EQ(steady.exit_code, 0);
  EXPECT_EQ(steady.out, "warning: " + warning + "\n");

  // The option follows the path here and precedes it in the first test; both orders must work.
  ProcessResult strict = run({"validate", path, "--strict"});
  EXPECT_EQ(strict.exit_code, 1);
  // The field tube is reported twice, once for the inventory as a whole and once for its record.
  // The warning also appears twice: promoted to an error, which gives exit code 1, and again as
  // itself.
  EXPECT_EQ(strict.out,
            "error: Unsupported inventory field(s): tube. Declare them in meta.custom_fields first.\n"
            "error: Record #1 (id=1): unsupported field(s): tube\n"
            "error: Warning treated as error: " + warning + "\n"
            "warning: " + warning + "\n");
}

TEST_F(CliValidateTest, JsonIsTheServiceResult) {
  ProcessResult r = run({"validate", "--json", file("warned.yaml", kWarned)});
  EXPECT_EQ(r.exit_code, 0);
  Value v = parse_json(r.out);
  EXPECT_EQ(v.get("ok"), Value(true));
  EXPECT_EQ(v.get("message"), Value("Validation passed with 1 warning(s)."));
  EXPECT_EQ(v.get("report").get("mode"), Value("current_inventory"));
  // The count is 1 for the option MEM; tube is not counted without --strict.
  EXPECT_EQ(v.get("report").get("warning_count"), Value(1));

  // A failed validation still prints its JSON on standard output, so callers can parse the result
  // whatever the exit code. The mode changes with --strict, from current_inventory to document.
  r = run({"validate", "--json", "--strict", file("broken.yaml", kBroken)});
  EXPECT_EQ(r.exit_code, 1);
  v = parse_json(r.out);
  EXPECT_EQ(v.get("error_code"), Value("validation_failed"));
  EXPECT_EQ(v.get("report").get("mode"), Value("document"));
}

TEST_F(CliValidateTest, UnreadableFilesExitTwo) {
  struct Case {
    std::string path;
    std::string err;  // expected start of standard error
  };
  const std::string missing = (dir_ / "missing.yaml").string();
  // Building the list writes the files, before the loop runs. data.txt holds a valid document, so
  // its ending is the sole reason to refuse it. The text expected for bad.yaml stops after "line
  // ", which leaves the parser's position and wording open.
  const std::vector<Case> cases = {
      {missing, "error: " + missing + ": YAML file not found: " + missing + "\n"},
      {file("data.txt", kValid), "error: " + (dir_ / "data.txt").string() + ": YAML path must end with .yaml or .yml.\n"},
      {file("bad.yaml", "meta:\n  box_layout: [1, 2\ninventory: []\n"),
       "error: " + (dir_ / "bad.yaml").string() + ": Failed to load YAML: line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessResult r = run({"validate", c.path});
    // Code 2 keeps "could not be read" apart from code 1, "was read and is invalid".
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // With --json the failure is reported on standard output as a result with an error code, where
  // the plain form leaves standard output empty.
  ProcessResult r = run({"validate", "--json", missing});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(parse_json(r.out).get("error_code"), Value("file_not_found"));
}

TEST_F(CliValidateTest, UsageErrors) {
  const std::string path = file("ok.yaml", kValid);
  // No file, an unknown option, and two files: validate takes exactly one path, and naming the
  // same valid file twice is refused as well.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"validate"}, {"validate", "--fast", path}, {"validate", path, path}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
  ProcessResult help = run({"validate", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("validate FILE [--strict] [--json]"), std::string::npos);
  // The general help must show the same usage line as the command's own help, so a change to the
  // options has to reach both.
  EXPECT_NE(run({"--help"}).out.find("validate FILE [--strict] [--json]"), std::string::npos);
}

}  // namespace
}  // namespace tundrel
