// Pre-conversion of staged workbooks into CSV files, schema summaries and
// reports, on the committed fixtures (tests/fixtures/xlsx/make_*).
#include "lib/migration/xlsx_preconvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/io/json_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;

fs::path xfixture(const std::string& name) { return test::fixture("xlsx/" + name); }

// A staged copy, as the journey leaves it in migrate/inputs.
fs::path stage(const TempDir& dir, const std::string& fixture_name, const std::string& as = {}) {
  // The optional name may include a folder, such as two/data.XLSX, so that two staged files can
  // share a stem.
  fs::path target = dir.path() / "inputs" / (as.empty() ? fixture_name : as);
  fs::create_directories(target.parent_path());
  // Overwriting is needed because one test stages the same fixture several times into one
  // directory; a plain copy would throw the second time.
  fs::copy_file(xfixture(fixture_name), target, fs::copy_options::overwrite_existing);
  return target;
}

// Fields of a CSV as written (quoted fields unquoted), rows split at CRLF.
std::vector<std::vector<std::string>> parse_csv(std::string text) {
  const std::string bom = "\xEF\xBB\xBF";
  // Without this the mark would become part of the first field and the first cell would never
  // compare equal.
  if (text.rfind(bom, 0) == 0) text.erase(0, bom.size());
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // The flag any records that the current row has had a comma or a quote. It separates an empty
  // line, which gives a row with no fields, from a row whose last field is empty: "a," gives two
  // fields.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character; the extra step skips its
      // second half so that it does not close the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
      any = true;
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // Steps over the \r so that CRLF counts as one line end. A \r without a following \n is
      // ordinary text.
      if (c == '\r') ++i;
      if (any || !field.empty()) row.push_back(field);
      rows.push_back(row);
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
    }
  }
  // Takes in a last line without a line end. Text that ends in a line break adds no extra row.
  if (any || !field.empty()) {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

TEST(XlsxPreconvertTest, SafeFileNames) {
  // Each run of disallowed characters becomes one underscore, then dots and underscores are
  // trimmed from both ends. For C:\Windows\evil the run ":\" gives one underscore and the result
  // is C_Windows_evil. When nothing is left, as with ".." or a name made only of Chinese
  // characters, the fallback is used.
  const std::pair<const char*, const char*> cases[] = {
      {"Box 1", "Box_1"},
      {"库存", "fallback"},
      {"  x  ", "x"},
      {"a_/b", "a__b"},  // the run "/" becomes one "_" beside the kept one
      {"../../escape", "escape"},
      {"/etc/passwd", "etc_passwd"},
      {"..", "fallback"},
      {"C:\\Windows\\evil", "C_Windows_evil"},
      {"._.x._", "x"},
      {"细胞 cells 2024", "cells_2024"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in, "fallback"), out) << in;
  // Long names are cut to 80 characters.
  EXPECT_EQ(safe_file_name(std::string(200, 'a'), "f").size(), 80u);
}

TEST(XlsxPreconvertTest, SheetsBecomeCsvFiles) {
  TempDir dir;
  fs::path wb = stage(dir, "typed_openpyxl.xlsx");
  XlsxPreconvertResult r = convert_staged_files({wb}, dir.path() / "normalized");
  ASSERT_EQ(r.status, "ok") << r.message;
  const fs::path book = dir.path() / "normalized" / "typed_openpyxl";
  // The first sheet's name has no character that can be kept, so the fallback sheet_1 stands in;
  // the number in front is the sheet's position in the workbook.
  EXPECT_TRUE(fs::is_regular_file(book / "sheets" / "01_sheet_1.csv"));
  EXPECT_TRUE(fs::is_regular_file(book / "sheets" / "02_Box_1.csv"));

  const std::string csv = read_file(book / "sheets" / "01_sheet_1.csv");
  // The comparison is byte for byte. Only fields with a comma, a quote or a line break are quoted.
  // Empty cells at the end of a row are dropped, while those before a value stay as bare commas,
  // as in the row that ends in FALSE.
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "冻存记录 2024\r\n"
            "细胞系,冻存日期,数量,备注\r\n"
            "HeLa 宫颈癌,2024-01-02,12,液氮 第1层\r\n"
            "293T,2024-01-02 08:30:00,3,\"含逗号, 和\"\"引号\"\"\"\r\n"
            "CHO-K1,2023-12-31,0.3,TRUE\r\n"
            "\"多行\n文本\",,,FALSE\r\n"
            "sum\r\n"   // the formula has no stored result: its empty cell is trimmed away
            "\r\n"      // an empty row inside the data stays
            "last\r\n");  // the styled empty rows after the last value are not written
}

TEST(XlsxPreconvertTest, SchemaSummary) {
  TempDir dir;
  XlsxPreconvertResult r = convert_staged_files({stage(dir, "typed_openpyxl.xlsx"), stage(dir, "types_handmade.xlsx")},
                                                dir.path() / "normalized");
  ASSERT_EQ(r.status, "ok");
  Value summary = parse_json(read_file(dir.path() / "normalized" / "typed_openpyxl" / "schema_summary.json"));
  EXPECT_EQ(summary.get("sheet_count"), Value(2));
  const Value& sheet = summary.get("sheets").at(0);
  EXPECT_EQ(sheet.get("sheet_name"), Value("库存"));
  // Nine rows are written and one of them is empty, hence 8 non-empty rows. The line break inside
  // the quoted cell does not start a new row.
  EXPECT_EQ(sheet.get("row_count"), Value(9));
  EXPECT_EQ(sheet.get("non_empty_rows"), Value(8));
  EXPECT_EQ(sheet.get("max_columns"), Value(4));
  // The candidate is the title in row 1, although the column headings stand in row 2.
  EXPECT_EQ(sheet.get("header_candidate"), vmap({{"row_index", 1}, {"values", vlist({"冻存记录 2024"})}}));
  const Value& dates = sheet.get("columns").at(1);
  EXPECT_EQ(dates.get("index"), Value(2));
  EXPECT_EQ(dates.get("non_empty"), Value(4));
  // The counts add up to five cells: the heading, two dates, one datetime and the empty cell in
  // the row that ends in FALSE. Rows that stop before the second column are not counted, not even
  // as empty.
  EXPECT_EQ(dates.get("type_counts"), vmap({{"empty", 1}, {"string", 1}, {"date", 2}, {"datetime", 1}}));
  // The date type leads with 2 cells against 1 datetime and 1 string, so the heading cell does not
  // turn the column into text.
  EXPECT_EQ(dates.get("detected_type"), Value("date"));
  // Samples keep the order of the rows and include the heading.
  EXPECT_EQ(dates.get("sample_values"), vlist({"冻存日期", "2024-01-02", "2024-01-02 08:30:00", "2023-12-31"}));
  // 23 distinct texts in the format column: the first 12 are kept.
  const Value& formats = summary.get("sheets").at(1).get("columns").at(0);
  EXPECT_EQ(formats.get("non_empty"), Value(23));
  EXPECT_EQ(formats.get("sample_values").size(), PRECONVERT_SAMPLE_LIMIT);
  EXPECT_EQ(formats.get("sample_values").at(1), Value("14"));

  Value types = parse_json(read_file(dir.path() / "normalized" / "types_handmade" / "schema_summary.json"));
  const Value& cols = types.get("sheets").at(0).get("columns");
  struct Case {
    std::size_t column;
    const char* detected;
  };
  // Column numbers here are list positions from 0, while the index stored in the summary starts at
  // 1. The first and third rows fix how ties are settled; the second shows that the larger count
  // wins.
  const Case cases[] = {
      {0, "string"},   // 3 integers, 3 strings: the tie goes to string
      {1, "date"},     // 3 dates, 2 integers
      {2, "boolean"},  // 2 booleans, 2 times: boolean before time
      {3, "empty"},    // blanks only
      {4, "string"},
  };
  for (const auto& c : cases) EXPECT_EQ(cols.at(c.column).get("detected_type"), Value(c.detected)) << c.column;
  EXPECT_EQ(cols.at(3).get("non_empty"), Value(0));
  // Blank cells are still counted by type even though non_empty is 0.
  EXPECT_EQ(cols.at(3).get("type_counts"), vmap({{"empty", 2}}));
}

TEST(XlsxPreconvertTest, OverallReportAndStatuses) {
  TempDir dir;
  fs::path csv = dir.path() / "inputs" / "plain.csv";
  test::write_file(csv, "a,b\n");
  struct Case {
    std::vector<std::string> fixtures;
    bool with_csv;
    const char* status;
    const char* message;
  };
  // The overall status sums up the workbooks. The CSV beside a good workbook does not lower ok, a
  // single workbook with one bad sheet is enough for partial, and failed means that no workbook
  // gave anything.
  const Case cases[] = {
      {{}, true, "skipped", "No .xlsx files detected; staged files are kept as-is."},
      {{"typed_openpyxl.xlsx"}, true, "ok", "XLSX pre-conversion succeeded."},
      {{"typed_openpyxl.xlsx", "corrupt_not_zip.xlsx"}, false, "partial",
       "XLSX pre-conversion partially succeeded; fallback to raw files if needed."},
      {{"broken_sheet.xlsx"}, false, "partial",
       "XLSX pre-conversion partially succeeded; fallback to raw files if needed."},
      {{"corrupt_truncated.xlsx", "no_sheets.xlsx"}, false, "failed",
       "XLSX pre-conversion failed; fallback to staged raw files."},
  };
  int run = 0;
  for (const auto& c : cases) {
    std::vector<fs::path> staged;
    for (const auto& f : c.fixtures) staged.push_back(stage(dir, f));
    if (c.with_csv) staged.push_back(csv);
    // A new output root for each run keeps the files of one case out of the next.
    const fs::path root = dir.path() / ("normalized" + std::to_string(++run));
    XlsxPreconvertResult r = convert_staged_files(staged, root);
    EXPECT_EQ(r.status, c.status) << run;
    EXPECT_EQ(r.message, c.message) << run;
    Value report = parse_json(read_file(root / "conversion_report.json"));
    EXPECT_EQ(report.get("status"), Value(c.status));
    // All staged files are counted here, but only workbooks in xlsx_detected and sources. The
    // second case gives 2, 1 and 1; the first gives 1, 0 and 0 and still writes a report.
    EXPECT_EQ(report.get("source_count"), Value(static_cast<std::int64_t>(staged.size())));
    EXPECT_EQ(report.get("xlsx_detected"), Value(static_cast<std::int64_t>(c.fixtures.size())));
    EXPECT_EQ(report.get("sources").size(), c.fixtures.size());
    // Must stop the test on failure, because back() on an empty vector is undefined.
    ASSERT_FALSE(r.normalized_assets.empty());
    EXPECT_EQ(r.normalized_assets.back(), root / "conversion_report.json");
    for (const auto& asset : r.normalized_assets) EXPECT_TRUE(fs::is_regular_file(asset)) << asset;
    std::string keys;
    for (const auto& e : report.as_map()) keys += std::string(e.key()) + " ";
    // Joining the keys checks their order in the written report too; the trailing space comes from
    // the loop, which adds one after every key.
    EXPECT_EQ(keys, "status message normalized_root source_count xlsx_detected generated_assets sources generated_at ");
  }
}

TEST(XlsxPreconvertTest, FailedWorkbookAndFailedSheet) {
  TempDir dir;
  const fs::path root = dir.path() / "normalized";
  XlsxPreconvertResult r =
      convert_staged_files({stage(dir, "corrupt_not_zip.xlsx"), stage(dir, "broken_sheet.xlsx")}, root);
  // The report lists sources in the order they were staged, so 0 is the file that is no workbook
  // and 1 is the one with a broken sheet.
  const Value& failed = r.report.get("sources").at(0);
  EXPECT_EQ(failed.get("status"), Value("failed"));
  EXPECT_EQ(failed.get("sheet_count"), Value(0));
  // A failed workbook has an empty list here rather than a missing key.
  EXPECT_EQ(failed.get("generated_files"), Value::make_list());
  EXPECT_EQ(failed.get("message").as_string().rfind("Failed to convert xlsx: not an XLSX file", 0), 0u);
  EXPECT_EQ(failed.get("errors").size(), 1u);

  const Value& partial = r.report.get("sources").at(1);
  EXPECT_EQ(partial.get("status"), Value("partial"));
  EXPECT_EQ(partial.get("message"), Value("Workbook partially converted; review missing/error sheets."));
  // Only converted sheets count: one of the two. The broken one appears in errors, with its
  // position counted from 1.
  EXPECT_EQ(partial.get("sheet_count"), Value(1));
  ASSERT_EQ(partial.get("errors").size(), 1u);
  EXPECT_EQ(partial.get("errors").at(0).get("sheet_name"), Value("broken"));
  EXPECT_EQ(partial.get("errors").at(0).get("sheet_index"), Value(2));
  // The broken sheet leaves no file, not even a partial one.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root / "broken_sheet" / "sheets")) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"01_good.csv"});
  Value own = parse_json(read_file(root / "broken_sheet" / "conversion_report.json"));
  EXPECT_EQ(own.get("generated_files").size(), 2u);  // the CSV and the summary
  // A workbook's own report lists the CSV and the summary but not itself, so the overall report
  // has one entry more.
  EXPECT_EQ(partial.get("generated_files").size(), 3u);  // and, in the overall report, the report itself
  EXPECT_EQ(partial.get("report_path"), Value((root / "broken_sheet" / "conversion_report.json").string()));
}

TEST(XlsxPreconvertTest, CollidingStemsAndDuplicates) {
  TempDir dir;
  fs::path a = stage(dir, "types_handmade.xlsx", "one/data.xlsx");
  fs::path b = stage(dir, "types_handmade.xlsx", "two/data.XLSX");
  // Three paths give two sources, since the repeated one is dropped. The .XLSX file is accepted as
  // a workbook, and because both stems are data its folder becomes data_2.
  XlsxPreconvertResult r = convert_staged_files({a, b, a}, dir.path() / "normalized");
  EXPECT_EQ(r.report.get("source_count"), Value(2));
  EXPECT_TRUE(fs::is_directory(dir.path() / "normalized" / "data"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "normalized" / "data_2"));
  EXPECT_FALSE(fs::exists(dir.path() / "normalized" / "data_3"));
  // An empty output root is refused with an exception.
  EXPECT_THROW(convert_staged_files({a}, fs::path()), TundrelError);
}

TEST(XlsxPreconvertTest, HostileSheetNamesStayInsideTheirFolder) {
  TempDir dir;
  const fs::path root = dir.path() / "normalized";
  XlsxPreconvertResult r = convert_staged_files({stage(dir, "hostile_names.xlsx")}, root);
  ASSERT_EQ(r.status, "ok");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root / "hostile_names" / "sheets")) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  // The names of sheets 3 and 5 have nothing that can be kept, so they fall back to their
  // position. Path separators in the others are replaced, so no name can lead out of the sheets
  // folder.
  EXPECT_EQ(files, (std::vector<std::string>{"01_escape.csv", "02_etc_passwd.csv", "03_sheet_3.csv",
                                             "04_C_Windows_evil.csv", "05_sheet_5.csv"}));
  // Counts everything under the temporary directory and not only under normalized, so a file that
  // landed beside the expected folders would raise the total.
  std::size_t everything = 0;
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
    ++everything;
  // inputs/, the workbook, normalized/, its report, the workbook folder, its two files, sheets/ and five CSVs
  EXPECT_EQ(everything, 13u);
}

TEST(XlsxPreconvertTest, CsvGrowthIsBoundedByTheSheetXml) {
  // 500 rows of one cell in column XFD: 23 KB of XML, 8 MB of CSV. Written
  // under the default bound; refused, without a partial file, under a small one.
  TempDir dir;
  fs::path wb = stage(dir, "wide_rows.xlsx");
  XlsxPreconvertResult wide = convert_staged_files({wb}, dir.path() / "normalized1");
  EXPECT_EQ(wide.status, "ok");
  const std::string csv = read_file(dir.path() / "normalized1" / "wide_rows" / "sheets" / "01_wide.csv");
  // Column XFD is number 16384, so each row is 16383 commas, one character and CRLF: 16386 bytes.
  // Times 500 rows that is 8193000, plus 3 for the byte order mark.
  EXPECT_EQ(csv.size(), 3 + 500 * (16383 + 1 + 2));
  PreconvertLimits small;
  // 1 << 20 is 1048576 bytes, which the sheet would pass in its 64th row, so the refusal comes in
  // the middle of writing and not before it.
  small.csv_floor_bytes = 1 << 20;
  XlsxPreconvertResult refused = convert_staged_files({wb}, dir.path() / "normalized2", small);
  EXPECT_EQ(refused.status, "failed");
  const Value& error = refused.report.get("sources").at(0).get("errors").at(0);
  EXPECT_NE(error.get("message").as_string().find("refused as a possible bomb"), std::string::npos);
  // The sheets folder exists but is empty: the CSV begun before the refusal has been removed.
  EXPECT_TRUE(fs::is_empty(dir.path() / "normalized2" / "wide_rows" / "sheets"));

  // Ten sheets naming that one part share one bound: the first two fit in 20 MiB.
  small.csv_floor_bytes = 20 << 20;
  // 20 << 20 is 20971520 bytes. Two sheets take 16386006 and a third would bring the total to
  // 24579009, so two are converted and the other eight are reported as errors.
  XlsxPreconvertResult shared =
      convert_staged_files({stage(dir, "one_part_ten_sheets.xlsx")}, dir.path() / "normalized3", small);
  EXPECT_EQ(shared.status, "partial");
  EXPECT_EQ(shared.report.get("sources").at(0).get("sheet_count"), Value(2));
  EXPECT_EQ(shared.report.get("sources").at(0).get("errors").size(), 8u);
}

TEST(XlsxPreconvertTest, MatchesWhatCalcShows) {
  // Calc's own CSV of the same workbook: the same cells, except where Calc
  // shows a date through a non-ISO display format.
  TempDir dir;
  XlsxPreconvertResult r = convert_staged_files({stage(dir, "calc_made.xlsx")}, dir.path() / "normalized");
  ASSERT_EQ(r.status, "ok");
  auto ours = parse_csv(read_file(dir.path() / "normalized" / "calc_made" / "sheets" / "01_sheet_1.csv"));
  auto calc = parse_csv(read_file(xfixture("calc_made.csv")));
  // Must stop the test on failure, since the loop uses calc's row numbers to index ours.
  ASSERT_EQ(ours.size(), calc.size());
  for (std::size_t row = 0; row < calc.size(); ++row) {
    // A copy, because the row is changed before comparing: empty fields at its end are removed, as
    // our writer leaves them out.
    std::vector<std::string> theirs = calc[row];
    while (!theirs.empty() && theirs.back().empty()) theirs.pop_back();
    // Index 4 is the fifth row. The assertion first confirms that the cell holds the date in the
    // expected display form, so the replacement cannot hide some other difference.
    if (row == 4) {
      ASSERT_EQ(theirs.at(1), "2023年12月31日");
      theirs[1] = "2023-12-31";
    }
    EXPECT_EQ(ours[row], theirs) << "row " << row + 1;
  }
}

}  // namespace
}  // namespace tundrel
