// The exported CSV opened by a real spreadsheet: LibreOffice Calc converts it
// to xlsx and back, and the cells must come back as the user would see them.
// Skipped where LibreOffice is not installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/store/file_store_fixture.h"
#include "lib/tools/csv_export.h"

namespace tundrel::test {
namespace {

std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

struct Cell {
  std::string text;
  bool quoted = false;  // the spreadsheet wrote it as text
};

// Comma-separated, double-quoted fields with doubled quotes, LF or CR LF rows.
std::vector<std::vector<Cell>> parse_csv(const std::string& data) {
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> row;
  Cell cell;
  bool in_quotes = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (in_quotes) {
      if (c == '"' && i + 1 < data.size() && data[i + 1] == '"') {
        cell.text += '"';
        ++i;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        cell.text += c;
      }
    } else if (c == '"') {
      in_quotes = true;
      cell.quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell = Cell();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      row.push_back(std::move(cell));
      cell = Cell();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      cell.text += c;
    }
  }
  if (!cell.text.empty() || cell.quoted || !row.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

class CsvLibreOfficeTest : public FileStoreTest {
 protected:
  void SetUp() override {
    soffice = find_on_path("soffice");
    // A test dependency like any other (scripts/install-deps installs it): missing, it fails, never skips.
    ASSERT_TRUE(soffice) << "soffice is not on PATH; scripts/install-deps installs libreoffice-calc-nogui";
  }

  // Runs soffice headless on its own profile and home, never the user's.
  ProcessResult run_soffice(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-env:UserInstallation=file://" + (root.path() / "lo-profile").string(),
                                    "--headless"};
    all.insert(all.end(), args.begin(), args.end());
    return run_process(*soffice, all, {}, {"HOME=" + (root.path() / "lo-home").string()});
  }

  std::optional<std::string> soffice;
};

TEST_F(CsvLibreOfficeTest, CellsSurviveARoundTripThroughCalc) {
  Value meta = vmap({{"version", "1.0"},
                     {"box_layout", layout()},
                     {"custom_fields", vlist({vmap({{"key", "cell_line"}, {"type", "str"}}),
                                              vmap({{"key", "passage"}, {"type", "int"}})})}});
  Value chinese = record(1, 1, 1, "细胞株 复苏良好\n第二行，备注");
  chinese.set("cell_line", "HeLa, clone \"7\"");
  chinese.set("passage", -5);
  Value formula = record(2, 1, 2, "=1+1");
  formula.set("cell_line", "@SUM(A1)");
  formula.set("passage", 12);
  Value gone = record(3, 2, 1, "taken, \"out\"");
  gone.set("position", Value());
  gone.set("storage_events", vlist({vmap({{"date", "2024-02-01"}, {"action", "takeout"}, {"positions", vlist({1})}})}));
  put(dataset(), vmap({{"meta", meta}, {"inventory", vlist({chinese, formula, gone})}}));

  const fs::path work = root.path() / "calc";
  fs::create_directories(work / "back");
  const fs::path csv = work / "inventory.csv";
  Value r = tool_export_inventory_csv(dataset(), vmap({{"output_path", csv.string()}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();

  // Opened as UTF-8, comma separated, as the import dialog offers it for this file.
  ProcessResult to_xlsx =
      run_soffice({"--infilter=CSV:44,34,76,1", "--convert-to", "xlsx", "--outdir", work.string(), csv.string()});
  ASSERT_TRUE(fs::exists(work / "inventory.xlsx")) << to_xlsx.out << to_xlsx.err;
  // Back to CSV with every text cell quoted, so numbers and texts can be told apart.
  ProcessResult to_csv = run_soffice({"--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true",
                                      "--outdir", (work / "back").string(), (work / "inventory.xlsx").string()});
  ASSERT_TRUE(fs::exists(work / "back" / "inventory.csv")) << to_csv.out << to_csv.err;

  auto rows = parse_csv(read_file(work / "back" / "inventory.csv"));
  ASSERT_EQ(rows.size(), 4u);
  std::map<std::string, std::size_t> col;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    std::string name = rows[0][i].text;
    if (name.rfind("\xEF\xBB\xBF", 0) == 0) name = name.substr(3);  // a byte-order mark read as text
    col[name] = i;
  }
  ASSERT_EQ(col.count("id"), 1u) << "the header lost its first column name: " << rows[0][0].text;
  for (const char* name : {"box", "position", "note", "cell_line", "passage", "thaw_events"})
    ASSERT_EQ(col.count(name), 1u) << name;
  auto at = [&](std::size_t row, const char* name) -> const Cell& { return rows[row].at(col.at(name)); };

  struct Expect {
    std::size_t row;
    const char* column;
    std::string text;
    bool quoted;
  } cases[] = {
      {1, "id", "1", false},
      {1, "note", "细胞株 复苏良好\n第二行，备注", true},
      {1, "cell_line", "HeLa, clone \"7\"", true},
      {1, "passage", "-5", false},  // a number, not text
      {2, "note", "'=1+1", true},   // text: the formula is not run
      {2, "cell_line", "'@SUM(A1)", true},
      {2, "passage", "12", false},
      {3, "position", "", false},
      {3, "note", "taken, \"out\"", true},
      {3, "thaw_events", "2024-02-01 takeout", true},
  };
  for (const auto& c : cases) {
    const Cell& cell = at(c.row, c.column);
    EXPECT_EQ(cell.text, c.text) << "row " << c.row << " " << c.column;
    EXPECT_EQ(cell.quoted, c.quoted) << "row " << c.row << " " << c.column << ": " << cell.text;
  }
}

}  // namespace
}  // namespace tundrel::test
