// The XLSX reader on real workbooks: made by openpyxl, by LibreOffice Calc, and
// by hand for what no program writes on purpose (tests/fixtures/xlsx/make_*).
#include "lib/io/xlsx_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/migration/xlsx_preconvert.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using xlsx::CellKind;
using xlsx::FormatClass;

std::string xfixture(const std::string& name) { return test::fixture("xlsx/" + name).string(); }

// These words are the prefixes in the expected tables below. The switch has no default, so a
// compiler can warn about a new enumerator; a value outside the enum gives "?".
const char* kind_text(CellKind k) {
  switch (k) {
    case CellKind::empty: return "empty";
    case CellKind::boolean: return "boolean";
    case CellKind::integer: return "integer";
    case CellKind::number: return "number";
    case CellKind::string: return "string";
    case CellKind::date: return "date";
    case CellKind::time: return "time";
    case CellKind::datetime: return "datetime";
  }
  return "?";
}

// "A1" -> "kind:text" for every cell the sheet reports.
std::map<std::string, std::string> read_cells(const std::string& file, std::size_t sheet = 0,
                                              xlsx::ReadLimits limits = {}) {
  xlsx::Workbook book(file, limits);
  std::map<std::string, std::string> out;
  // The index in the span is the column, with 0 for A, and the row number comes from the reader.
  book.read_sheet(sheet, [&](std::uint32_t row, std::span<const xlsx::Cell> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // Skipped cells do not enter the map; that is what an empty expectation in CellCase tests
      // for.
      if (cells[i].kind == CellKind::empty) continue;
      std::string ref;
      // Column letters have no zero digit, hence the c - 1. Index 27 starts as c = 28: 27 % 26
      // gives B, c becomes 27 / 26 = 1 and gives A in front, so AB.
      for (std::size_t c = i + 1; c > 0; c = (c - 1) / 26) ref.insert(ref.begin(), static_cast<char>('A' + (c - 1) % 26));
      // The text is made by preconvert_cell_text, so the tables check that function along with the
      // reader.
      out[ref + std::to_string(row)] = std::string(kind_text(cells[i].kind)) + ":" + preconvert_cell_text(cells[i]);
    }
  });
  return out;
}

// One expectation about one cell. Cells that a table leaves out are not checked, whatever they
// hold.
struct CellCase {
  const char* ref;
  const char* expected;  // "kind:text", or "" for a cell that must not be reported
};

void expect_cells(const std::map<std::string, std::string>& got, const std::vector<CellCase>& cases) {
  for (const auto& c : cases) {
    auto it = got.find(c.ref);
    if (std::string(c.expected).empty()) {
      // The message is evaluated only when the check fails, and then the iterator points at a real
      // cell.
      EXPECT_TRUE(it == got.end()) << c.ref << " = " << it->second;
    } else {
      // ASSERT leaves this function before the end iterator is used; the remaining cases are
      // skipped, but the calling test goes on.
      ASSERT_TRUE(it != got.end()) << c.ref << " missing";
      EXPECT_EQ(it->second, c.expected) << c.ref;
    }
  }
}

// Kind and text are separate claims. C3 reads 12 and is a number, unlike the integer 42 in A3, and
// C4 stays a datetime although its midnight is cut from the text.
TEST(XlsxReaderTest, StringsOfEveryKind) {
  // Rich runs joined, phonetic runs left out, escapes decoded, inline strings,
  // formula results, error codes, booleans and ISO date cells.
  expect_cells(read_cells(xfixture("strings_handmade.xlsx")),
               {{"A1", "string:plain"},
                {"B1", "string:bold and plain "},
                {"C1", "string:tab\there_x0041_ and \xF0\x9F\x98\x80"},
                {"D1", "string: "},
                {"E1", "string:东京"},
                {"A2", "string:inline"},
                {"B2", "string:rich inline"},
                {"C2", "string:plain!"},
                {"D2", "string:#DIV/0!"},
                {"E2", "boolean:TRUE"},
                {"F2", "boolean:FALSE"},
                {"A3", "integer:42"},
                {"B3", "integer:-7"},
                {"C3", "number:12"},
                {"D3", "number:0.3"},
                {"E3", "number:100000000000000000000"},
                {"F3", "number:1.5e-07"},
                {"G3", "integer:35"},
                {"H3", ""},  // a formula never calculated has no stored result
                {"A4", "date:2024-01-02"},
                {"B4", "datetime:2024-01-02 08:30:00"},
                {"C4", "datetime:2024-01-02"},
                {"D4", "datetime:2024-01-02 08:30:00+00:00"},
                {"E4", "datetime:2024-01-02 08:30:15+08:00"},
                {"F4", "time:08:30:00"},
                {"C6", "integer:1"},
                {"A7", ""},
                {"B7", ""}});
}

TEST(XlsxReaderTest, RowNumbersSkipRowsWithoutCells) {
  xlsx::Workbook book(xfixture("strings_handmade.xlsx"));
  std::vector<std::uint32_t> rows;
  book.read_sheet(0, [&](std::uint32_t row, std::span<const xlsx::Cell>) { rows.push_back(row); });
  // Row 5 has no cells and is left out without shifting the rows after it. Row 7 is still
  // delivered, although the test above finds nothing in A7 and B7.
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{1, 2, 3, 4, 6, 7}));
}

TEST(XlsxReaderTest, SerialNumbersThroughDateFormats) {
  // 1900 system: serials before the phantom 29 February 1900 are a day later
  // than a plain count; times are rounded to the millisecond before seconds
  // are cut, so 08:30 never becomes 08:29:59.
  expect_cells(read_cells(xfixture("serials_handmade.xlsx")),
               {{"A1", "date:1900-01-01"},
                {"A2", "date:1900-02-28"},
                {"A3", "date:1900-02-28"},
                {"A4", "date:1900-03-01"},
                {"A5", "date:2024-01-01"},
                {"A6", "date:2024-01-01"},  // a date format shows the day only
                {"A7", "datetime:2024-01-01 08:30:00"},
                {"A8", "datetime:2024-01-01 08:29:59"},  // 08:29:59.9994 is not 08:30
                {"A9", "datetime:2024-01-02"},           // 23:59:59.9999 rounds to the next midnight
                {"A10", "time:08:30:00"},
                {"A11", "time:00:00:00"},
                {"A12", "integer:-1"},  // no date before the epoch: the number stays
                {"A13", "integer:3000000"}});
  // 1904 system: serial 0 is 1904-01-01, and no leap-year correction.
  expect_cells(read_cells(xfixture("serials1904_handmade.xlsx")),
               {{"A1", "date:1904-01-01"}, {"B1", "date:2024-01-01"}, {"C1", "time:12:00:00"}});
  EXPECT_TRUE(xlsx::Workbook(xfixture("serials1904_handmade.xlsx")).date1904());
  EXPECT_FALSE(xlsx::Workbook(xfixture("serials_handmade.xlsx")).date1904());
  expect_cells(read_cells(xfixture("date1904_openpyxl.xlsx")), {{"B1", "date:2024-01-02"}, {"B2", "date:1904-01-02"}});
}

TEST(XlsxReaderTest, BuiltInFormatIds) {
  // One row per built-in id, each holding 2024-03-05 08:30 as a serial.
  auto cells = read_cells(xfixture("builtin_formats.xlsx"));
  std::map<std::string, std::string> by_id;
  // Rows 2 to 34 hold 33 ids, and the checks below look at 33: 17 dates, 12 times and the four
  // single ones.
  for (int row = 2; row <= 34; ++row) {
    // Cuts the kind off, so "integer:14" becomes "14". A missing cell gives an empty string
    // through operator[], and npos + 1 wraps to 0, so the cut is still valid.
    std::string id = cells["A" + std::to_string(row)];
    by_id[id.substr(id.find(':') + 1)] = cells["B" + std::to_string(row)];
  }
  const std::string date = "date:2024-03-05", time = "time:08:30:00", both = "datetime:2024-03-05 08:30:00";
  for (const char* id : {"14", "15", "16", "17", "27", "28", "29", "30", "31", "36", "50", "51", "52", "53", "54",
                         "57", "58"})
    EXPECT_EQ(by_id[id], date) << "format " << id;
  for (const char* id : {"18", "19", "20", "21", "45", "47", "32", "33", "34", "35", "55", "56"})
    EXPECT_EQ(by_id[id], time) << "format " << id;
  EXPECT_EQ(by_id["22"], both);
  // The serial is 45356 days plus 8.5 hours, and 45356 * 24 + 8 = 1088552.
  EXPECT_EQ(by_id["46"], "time:1088552:30:00");  // elapsed hours since the epoch
  EXPECT_EQ(by_id["0"], "number:45356.3541666667");
  EXPECT_EQ(by_id["2"], "number:45356.3541666667");
}

TEST(XlsxReaderTest, CustomFormatCodes) {
  struct Case {
    const char* code;
    FormatClass expected;
  };
  // The same letter means different things by its surroundings: m is a month beside y or d and a
  // minute beside h or s. Brackets mostly hide their contents, as in [Red] with its d or the
  // locale mark [$-409], but [h] makes a time elapsed.
  const Case cases[] = {
      {"yyyy-mm-dd", FormatClass::date},
      {"yyyy\"年\"m\"月\"d\"日\"", FormatClass::date},
      {"dd.mm.yyyy hh:mm", FormatClass::datetime},
      {"m/d/yyyy h:mm", FormatClass::datetime},
      {"hh:mm AM/PM", FormatClass::time},
      {"mm:ss", FormatClass::time},
      {"[h]:mm:ss", FormatClass::elapsed_time},
      {"[$-409]mmmm d, yyyy", FormatClass::date},
      {"[Red]0.0", FormatClass::none},
      {"0.00E+00", FormatClass::none},
      {"General", FormatClass::none},
      {"#,##0", FormatClass::none},
      {"\"day\" 0", FormatClass::none},       // letters inside quotes are text
      {"0\\d", FormatClass::none},            // an escaped letter is text
      {"0.00;[Red]yyyy", FormatClass::none},  // only the first section counts
      {"@", FormatClass::none},
  };
  for (const auto& c : cases) EXPECT_EQ(xlsx::classify_format_code(c.code), c.expected) << c.code;
}

TEST(XlsxReaderTest, EscapesDecoded) {
  // Decoding makes one pass. _x005F_ stands for an underscore, and the x0041_ after it is not
  // joined to that underscore and decoded again. Four hex digits of either case are needed, so
  // _x12_ stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"a_x000D_b", "a\rb"},
      {"_x005F_x0041_", "_x0041_"},
      {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
      {"_xD83D_", "\xEF\xBF\xBD"},  // a lone surrogate
      {"_x00e9_", "\xC3\xA9"},
      {"_x12_ and _xZZZZ_", "_x12_ and _xZZZZ_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xlsx::decode_ooxml_escapes(in), out) << in;
}

TEST(XlsxReaderTest, OpenpyxlWorkbook) {
  xlsx::Workbook book(xfixture("typed_openpyxl.xlsx"));
  // ASSERT rather than EXPECT, because the next lines index the sheets.
  ASSERT_EQ(book.sheets().size(), 2u);
  EXPECT_EQ(book.sheets()[0].name, "库存");
  EXPECT_EQ(book.sheets()[1].name, "Box 1");
  expect_cells(read_cells(xfixture("typed_openpyxl.xlsx")),
               {{"A1", "string:冻存记录 2024"},
                {"B1", ""},  // the rest of the merged header is empty
                {"B3", "date:2024-01-02"},
                {"B4", "datetime:2024-01-02 08:30:00"},
                {"B5", "date:2023-12-31"},
                {"C3", "integer:12"},
                {"D4", "string:含逗号, 和\"引号\""},
                {"D5", "boolean:TRUE"},
                {"A6", "string:多行\n文本"},
                {"C7", ""},  // openpyxl stores no formula results
                {"A9", "string:last"}});
}

TEST(XlsxReaderTest, CalcWorkbookKeepsFormulaResults) {
  xlsx::Workbook book(xfixture("calc_made.xlsx"));
  ASSERT_EQ(book.sheets().size(), 2u);
  expect_cells(read_cells(xfixture("calc_made.xlsx")),
               {{"A1", "string:冻存记录 2024"},
                {"B3", "date:2024-01-02"},
                {"C3", "time:08:30:00"},
                {"C4", "time:23:59:59"},
                {"B4", "datetime:2024-01-02 08:30:00"},
                {"B5", "date:2023-12-31"},
                {"D4", "number:0.3"},
                {"D5", "number:24.3"},
                {"E5", "boolean:TRUE"},
                {"B7", "string:HeLa 宫颈癌/293T"}});
}

TEST(XlsxReaderTest, PrefixedElementsAndMissingReferences) {
  // A1, B1 and C2 must come out under these names: a cell's column is its place in the span, so
  // one put too far left would change its letter.
  expect_cells(read_cells(xfixture("prefixed_handmade.xlsx")),
               {{"A1", "string:a"}, {"B1", "integer:1"}, {"C2", "integer:3"}});
}

TEST(XlsxReaderTest, HostileFilesGetClearErrors) {
  struct Case {
    const char* file;
    std::size_t sheet;  // SIZE_MAX: the workbook itself fails to open
    const char* message_part;
  };
  // The conversion of -1 gives the largest size_t, which is no sheet index and so can mark files
  // that fail on opening.
  const std::size_t open = static_cast<std::size_t>(-1);
  const Case cases[] = {
      {"corrupt_not_zip.xlsx", open, "not a readable zip archive"},
      {"corrupt_truncated.xlsx", open, "not a readable zip archive"},
      {"bomb_claims_3gib.xlsx", 0, "refused as a possible zip bomb"},
      {"xxe_sheet.xlsx", 0, "declares a DTD"},
      {"xxe_strings.xlsx", open, "declares a DTD"},
      {"broken_sheet.xlsx", 1, "ends before its sheetData element is closed"},
  };
  for (const auto& c : cases) {
    try {
      // Opening and reading share one try block, so an error from either is compared with the
      // expected words.
      xlsx::Workbook book(xfixture(c.file));
      // Reached only when the constructor did not throw. For a file marked open that is already
      // the failure, and ASSERT ends the test before the marker is used as an index.
      ASSERT_NE(c.sheet, open) << c.file << " opened";
      book.read_sheet(c.sheet, [](std::uint32_t, std::span<const xlsx::Cell>) {});
      ADD_FAILURE() << c.file << " was read";
    } catch (const xlsx::XlsxError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.file << ": " << e.what();
    }
  }
}

TEST(XlsxReaderTest, UncompressedSizeIsCapped) {
  // 16 MiB of sheet XML in 17 KB: read under the default cap, refused under a smaller one.
  auto cells = read_cells(xfixture("bomb.xlsx"));
  EXPECT_EQ(cells.size(), 2u);
  xlsx::ReadLimits small;
  // 4 << 20 is 4 MiB, a quarter of what the sheet unpacks to.
  small.max_uncompressed_bytes = 4 << 20;
  EXPECT_THROW(read_cells(xfixture("bomb.xlsx"), 0, small), xlsx::XlsxError);
}

TEST(XlsxReaderTest, SheetAfterAFailedSheetStillReads) {
  // One Workbook serves both reads: the exception thrown out of sheet 0 must leave the object able
  // to read sheet 1.
  xlsx::Workbook book(xfixture("xxe_sheet.xlsx"));
  EXPECT_THROW(book.read_sheet(0, [](std::uint32_t, std::span<const xlsx::Cell>) {}), xlsx::XlsxError);
  std::size_t rows = 0;
  book.read_sheet(1, [&](std::uint32_t, std::span<const xlsx::Cell> cells) {
    ++rows;
    EXPECT_EQ(cells[0].text, "fine");
  });
  // Without this count the test would pass if the callback were never called.
  EXPECT_EQ(rows, 1u);
}

}  // namespace
}  // namespace tundrel
