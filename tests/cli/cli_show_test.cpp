// tundrel-cli show, run as a real child process.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace tundrel {
namespace {

using test::run_process;
using test::TempDir;
using test::write_file;

// TUNDREL_BIN_DIR has to be a string literal, because the path is built by the language's joining
// of neighbouring literals.
const std::string kCli = TUNDREL_BIN_DIR "/tundrel-cli";

// Record 1 uses the legacy names parent_cell_line and frozen_at. Record 2 already has cell_line
// and stored_at but still carries thaw_events. One date is quoted and one is not, and custom_order
// stands last in its record, because the checks below depend on quotes and key order.
const char* kLegacyDoc = R"(meta:
  version: '1.0'
  box_layout:
    rows: 9
    cols: 9
    box_count: 2
    box_numbers: [1, 2]
  cell_line_options: [A, A, ' ', B]
  cell_line_required: true
  zz_unknown: kept
inventory:
- id: 1
  box: 1
  position: 3
  parent_cell_line: HeLa
  frozen_at: 2024-01-02
  tube_code: '007'
  custom_order: last
- id: 2
  box: 2
  position: null
  cell_line: K562
  stored_at: '2024-03-04'
  thaw_events:
  - date: 2024-04-01
    action: takeout
    positions: 5
)";

TEST(CliShowTest, ConvertsLegacyNamesKeepsUnknownKeysAndOrder) {
  TempDir dir;
  write_file(dir / "legacy.yaml", kLegacyDoc);
  auto r = run_process(kCli, {"show", (dir / "legacy.yaml").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& out = r.out;
  // Searches the whole text, so a legacy key that was copied to its new name but not removed fails
  // here.
  for (const char* gone : {"frozen_at", "thaw_events", "parent_cell_line", "cell_line_options", "cell_line_required"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  EXPECT_NE(out.find("  zz_unknown: kept\n"), std::string::npos);
  // The two leading spaces matter: without them the text would also be found inside
  // "parent_cell_line: HeLa".
  EXPECT_NE(out.find("  cell_line: HeLa\n"), std::string::npos);
  // The quotes must survive, since a plain 007 could be read back as a number.
  EXPECT_NE(out.find("  tube_code: '007'\n"), std::string::npos);
  // stored_at taken from frozen_at goes after the record's other keys; a date stays unquoted.
  EXPECT_NE(out.find("  custom_order: last\n  stored_at: 2024-01-02\n"), std::string::npos) << out;
  // Record 2 had stored_at from the start, so the key keeps its place and its quotes, and
  // storage_events stands where thaw_events was.
  EXPECT_NE(out.find("  stored_at: '2024-03-04'\n  storage_events:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  - key: cell_line\n    label: Cell Line\n"), std::string::npos) << out;
}

// Feeds the output of one run to the next. Equal bytes mean that converted names, added keys and
// quoting are already in their final form after one pass.
TEST(CliShowTest, IsIdempotentOnItsOwnOutput) {
  TempDir dir;
  write_file(dir / "legacy.yaml", kLegacyDoc);
  auto first = run_process(kCli, {"show", (dir / "legacy.yaml").string()});
  ASSERT_EQ(first.exit_code, 0);
  write_file(dir / "again.yaml", first.out);
  auto second = run_process(kCli, {"show", (dir / "again.yaml").string()});
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_EQ(first.out, second.out);

  auto json = run_process(kCli, {"show", (dir / "legacy.yaml").string(), "--json"});
  ASSERT_EQ(json.exit_code, 0);
  // rfind with position 0 can match only at the start, so this is a starts-with test; the files
  // here use it throughout.
  EXPECT_EQ(json.out.rfind("{\n  \"meta\": {", 0), 0u) << json.out;
  // JSON has no date type, so the plain YAML date comes out as a quoted text.
  EXPECT_NE(json.out.find("\"stored_at\": \"2024-01-02\""), std::string::npos);
}

TEST(CliShowTest, RepairsGarbledTextAndSaysSo) {
  TempDir dir;
  // 样本取出 once decoded through GBK.
  write_file(dir / "garbled.yaml",
             "meta: {}\ninventory:\n- id: 4\n  box: 1\n  position: 1\n  note: 鏍锋湰鍙栧嚭\n  stored_at: 2024-01-02\n");
  auto r = run_process(kCli, {"show", (dir / "garbled.yaml").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("note: 样本取出"), std::string::npos) << r.out;
  // The repair is no failure: the document goes to standard output and the warning to standard
  // error, which keeps redirected output plain YAML. "#1" counts records from one while id=4 is
  // the record's own, so mixing them up would show.
  EXPECT_NE(r.err.find("warning: repaired garbled text in record #1 (id=4) field 'note'"), std::string::npos) << r.err;
}

TEST(CliShowTest, RefusesBadInputWithOneClearLine) {
  TempDir dir;
  write_file(dir / "syntax.yaml", "meta: {}\ninventory:\n- id: 1\n  box: [1\n");
  write_file(dir / "tag.yaml", "meta: !!python/object:os.system {}\ninventory: []\n");
  write_file(dir / "dup.yaml", "meta: {}\ninventory: []\nmeta: {}\n");
  write_file(dir / "list.yaml", "- 1\n");
  write_file(dir / "conflict.yaml",
             "meta: {}\ninventory:\n- id: 1\n  stored_at: 2024-01-02\n  frozen_at: 2024-01-03\n");
  {
    // a0 holds ten texts and each later list names the one before it ten times, so a1 stands for
    // 100 and a9 for 10^10. The file is tiny, but expanding it would exhaust memory; it has to be
    // refused for its aliases.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
      bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
      for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
      bomb += "]\n";
    }
    write_file(dir / "bomb.yaml", bomb);
  }
  // Exit code 2 stands for a file that cannot be read as a document, 1 for one that parses but
  // holds contradicting data. missing.yaml is deliberately never written.
  struct Case {
    const char* file;
    int exit_code;
    const char* error_part;
  } cases[] = {
      {"syntax.yaml", 2, "line 5, column 1: "},
      {"tag.yaml", 2, "line 1, column 7: unsupported tag"},
      {"dup.yaml", 2, "line 3, column 1: duplicate key 'meta'"},
      {"list.yaml", 2, "YAML root must be a mapping."},
      {"bomb.yaml", 2, "alias"},
      {"missing.yaml", 2, "missing.yaml"},
      {"conflict.yaml", 1, "Record #1 (id=1): conflicting structural aliases 'stored_at' and legacy 'frozen_at'"},
  };
  for (const auto& c : cases) {
    auto r = run_process(kCli, {"show", (dir / c.file).string()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.file;
    EXPECT_TRUE(r.out.empty()) << c.file;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << c.file << ": " << r.err;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.file << ": " << r.err;
    // Exactly one newline: a message spread over several lines fails, and so does one without a
    // line end.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.file << ": " << r.err;
  }
}

TEST(CliShowTest, UsageHelpAndVersion) {
  auto help = run_process(kCli, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("show FILE [--json]"), std::string::npos);
  auto version = run_process(kCli, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // Checks the prefix alone, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("tundrel-cli ", 0), 0u);
  EXPECT_EQ(run_process(kCli, {}).exit_code, 2);
  EXPECT_EQ(run_process(kCli, {"show"}).exit_code, 2);
  EXPECT_EQ(run_process(kCli, {"frobnicate"}).exit_code, 2);
  EXPECT_EQ(run_process(kCli, {"show", "a.yaml", "--bogus"}).exit_code, 2);
}

}  // namespace
}  // namespace tundrel
