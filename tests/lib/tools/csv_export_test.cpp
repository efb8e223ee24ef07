/*
 * Checks CSV export at two levels: the cell helpers on plain strings, then
 * tool_export_inventory_csv on datasets stored on disk. The fixture's constructor stores a
 * three-record inventory, which a test either exports as it is or first replaces through put. Each
 * export is judged by the returned Value and by what is on disk afterwards, so refusals must also
 * leave no output behind.
 */
#include "lib/tools/csv_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/store/file_store_fixture.h"

namespace tundrel::test {
namespace {

// The guard looks at the first character, so "a=b" passes unchanged. A leading sign is tolerated
// when the whole cell reads as a number: "-5" and "-.5" stay, while "-" and "-5e" get the
// apostrophe.
TEST(CsvCellTest, FormulaGuardAndQuoting) {
  struct Case {
    std::string cell, guarded;
  };
  const std::vector<Case> cases = {
      {"=SUM(A1:A2)", "'=SUM(A1:A2)"}, {"+cmd", "'+cmd"},   {"-x", "'-x"},     {"@A1", "'@A1"},
      {"\tx", "'\tx"},                 {"\rx", "'\rx"},     {"-5", "-5"},      {"+1.5e3", "+1.5e3"},
      {"-.5", "-.5"},                  {"-", "'-"},         {"-5e", "'-5e"},   {"HeLa", "HeLa"},
      {"", ""},                        {"a=b", "a=b"},      {"细胞", "细胞"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_formula_guard(c.cell), c.guarded) << c.cell;
  EXPECT_EQ(csv_quote("plain"), "plain");
  EXPECT_EQ(csv_quote("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_quote("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_quote("two\nlines"), "\"two\nlines\"");
}

class CsvExportTest : public FileStoreTest {
 protected:
  // Records are stored with ids 2, 1, 3, yet the expected file lists 1, 2, 3, so a writer that
  // merely kept the stored order would fail.
  CsvExportTest() {
    Value meta = vmap({{"version", "1.0"},
                       {"box_layout", layout()},
                       {"custom_fields", vlist({vmap({{"key", "cell_line"}, {"type", "str"}})})}});
    Value a = record(2, 1, 3, "line one\nline \"two\", end");
    // Needs both helpers: the apostrophe goes in front, then the inner quotes force quoting, which
    // gives "'=HYPERLINK(""x"")" in the file.
    a.set("cell_line", "=HYPERLINK(\"x\")");
    Value b = record(1, 1, 1, "细胞株 -5");
    b.set("cell_line", "-5");
    Value gone = record(3, 2, 1);
    // A null position must become an empty cell, not a zero or a word.
    gone.set("position", Value());
    gone.set("storage_events",
             vlist({vmap({{"date", "2024-02-01"}, {"action", "takeout"}, {"positions", vlist({1})}})}));
    put(dataset(), vmap({{"meta", meta}, {"inventory", vlist({a, b, gone})}}));
  }
  // Lies directly under root, outside the inventories folder, because targets inside that folder
  // are refused.
  fs::path out() const { return root.path() / "export.csv"; }
};

TEST_F(CsvExportTest, WritesBomHeaderAndRowsWithCrLf) {
  auto before = tree(dataset_dir());
  Value r = tool_export_inventory_csv(dataset(), vmap({{"output_path", out().string()}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("result").get("path"), Value(out().string()));
  EXPECT_EQ(r.get("result").get("count"), Value(3));
  EXPECT_EQ(r.get("result").get("columns"),
            vlist({"id", "box", "position", "frozen_at", "cell_line", "note", "thaw_events"}));
  // Rows end in CR LF, but the line break inside the quoted note stays a bare LF, as stored.
  EXPECT_EQ(read_file(out()),
            "\xEF\xBB\xBF"
            "id,box,position,frozen_at,cell_line,note,thaw_events\r\n"
            "1,1,1,2024-01-02,-5,细胞株 -5,\r\n"
            "2,1,3,2024-01-02,\"'=HYPERLINK(\"\"x\"\")\",\"line one\nline \"\"two\"\", end\",\r\n"
            "3,2,,2024-01-02,,,2024-02-01 takeout\r\n");
  EXPECT_EQ(tree(dataset_dir()), before);  // a read: the dataset and its audit log are untouched
}

TEST_F(CsvExportTest, RefusalsNameTheirCause) {
  struct Case {
    fs::path yaml;
    Value request;
    std::string code, message_start;
  };
  // Each request has one defect. The missing dataset is paired with a usable output path, so the
  // load is what fails; a path of blanks counts as no path.
  const std::vector<Case> cases = {
      {dataset(), vmap({}), "invalid_output_path", "CSV output path is required"},
      {dataset(), vmap({{"output_path", "  "}}), "invalid_output_path", "CSV output path is required"},
      {dataset("missing"), vmap({{"output_path", out().string()}}), "load_failed", "Failed to load YAML file: "},
      {dataset(), vmap({{"output_path", (root.path() / "no-such-dir" / "x.csv").string()}}), "export_failed",
       "CSV export failed: "},
  };
  for (const auto& c : cases) {
    Value r = tool_export_inventory_csv(c.yaml, c.request, context());
    EXPECT_EQ(r.get("ok"), Value(false)) << c.request.debug_string();
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << r.debug_string();
    // rfind from position 0 can only match at the start, so this is a prefix test and the tail of
    // the message may vary.
    EXPECT_EQ(r.get("message").text().rfind(c.message_start, 0), 0u) << r.debug_string();
  }
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_FALSE(fs::exists(root.path() / "no-such-dir"));  // nothing is created on the way
}

// A CSV must never land where the datasets keep their files: it would replace
// an inventory, a backup or an audit log.
TEST_F(CsvExportTest, NoOutputInsideTheDatasetsFolder) {
  put(dataset("other"), vmap({{"meta", vmap({{"box_layout", layout()}})}, {"inventory", vlist({})}}));
  // The link's own path is outside the datasets folder, so comparing path text alone would let it
  // through; the target has to be resolved first.
  const fs::path link = root.path() / "looks-harmless";
  fs::create_directory_symlink(dataset_dir(), link);
  // Taken after the setup above, so a difference can only come from the export calls.
  const auto before = tree(root.path() / "inventories");
  for (const fs::path& target : {dataset(), backup_dir() / "x.csv", dataset("other"), dataset_dir() / "new.csv",
                                 link / "inventory.yaml"}) {
    Value r = tool_export_inventory_csv(dataset(), vmap({{"output_path", target.string()}}), context());
    EXPECT_EQ(r.get("ok"), Value(false)) << target;
    EXPECT_EQ(r.get("error_code"), Value("invalid_output_path")) << r.debug_string();
    EXPECT_EQ(r.get("message").text().rfind("CSV output path must not lie inside the datasets folder", 0), 0u)
        << r.debug_string();
  }
  EXPECT_EQ(tree(root.path() / "inventories"), before);
}

TEST_F(CsvExportTest, RetiredBoxFieldsAreRefused) {
  // The entry for box "1" is an empty list: the presence of box_fields is enough for refusal, even
  // with no records to export.
  put(dataset(), vmap({{"meta", vmap({{"box_layout", layout()}, {"box_fields", vmap({{"1", vlist({})}})}})},
                       {"inventory", vlist({})}}));
  Value r = tool_export_inventory_csv(dataset(), vmap({{"output_path", out().string()}}), context());
  EXPECT_EQ(r.get("error_code"), Value("unsupported_box_fields"));
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(CsvExportTest, AnEmptyInventoryGivesTheHeaderOnly) {
  // This replacement has no custom field, so cell_line leaves the header while note and
  // thaw_events stay.
  put(dataset(), document());
  Value r = tool_export_inventory_csv(dataset(), vmap({{"output_path", out().string()}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("result").get("count"), Value(0));
  EXPECT_EQ(read_file(out()), "\xEF\xBB\xBFid,box,position,frozen_at,note,thaw_events\r\n");
}

}  // namespace
}  // namespace tundrel::test
