/*
 * Turns staged .xlsx workbooks into CSV files and JSON reports. convert_staged_files makes the
 * source list absolute and free of duplicates, then hands one workbook at a time to
 * convert_workbook, which claims a new folder under the root and streams the rows of its sheets
 * through a SheetWriter. The writer formats cells, gathers column statistics and keeps its output
 * in a temporary file until commit renames it, so the calls must run row, commit, then
 * bytes_written and summary. Failures to open a workbook or convert a sheet become report entries,
 * while errors in making folders or writing JSON reach the caller.
 */
#include "lib/migration/xlsx_preconvert.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>

#include <unistd.h>

#include "lib/base/errors.h"
#include "lib/base/text_utils.h"
#include "lib/io/json_io.h"
#include "lib/paths/app_storage.h"
#include "lib/platform/atomic_file.h"
#include "lib/platform/local_time.h"
#include "lib/platform/uuid.h"

namespace tundrel {

namespace {

using xlsx::Cell;
using xlsx::CellKind;

bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string utc_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(platform::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Six ints of at most 11 characters, six separators and the terminator take 73 bytes, so nothing
  // is cut off.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void write_json_file(const fs::path& path, const Value& v) {
  JsonWriteOptions opts;
  opts.indent = 2;
  std::string text = dump_json(v, opts);
  text += '\n';
  platform::atomic_write_file(path, text);
}

Value path_list(const std::vector<fs::path>& paths) {
  Value out = Value::make_list();
  for (const auto& p : paths) out.push_back(Value(p.string()));
  return out;
}

// Keeps the order of first insertion. Paths are compared as spelled, so callers pass paths built
// from the same normalized root.
void append_unique(std::vector<fs::path>& list, const fs::path& p) {
  for (const auto& q : list)
    if (q == p) return;
  list.push_back(p);
}

// A directory under root named `name`, or name_2, name_3, ... when taken.
fs::path unique_dir(const fs::path& root, const std::string& name) {
  fs::path dir = root / name;
  for (int n = 2;; ++n) {
    std::error_code ec;
    // create_directory gives false without an error when the directory is already there, which
    // moves on to the next suffix; a real error throws. Creating is itself the test, so two runs
    // cannot both claim one name.
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) throw IoError("cannot create " + dir.string() + ": " + ec.message());
    dir = root / (name + "_" + std::to_string(n));
  }
}

// ---- text of a cell ----------------------------------------------------------

void two(std::string& out, int v) {
  // Writes the last two digits of a value that must not be negative: 7 gives "07", 123 gives "23".
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Years 0 to 9999 are padded to four digits in two halves: 987 is written as "09" and "87". A year
// outside that range is written in full, since the halves would lose digits or the sign.
void append_date(std::string& out, const Cell& c) {
  if (c.year >= 0 && c.year <= 9999) {
    two(out, c.year / 100);
    two(out, c.year % 100);
    out += '-';
  } else {
    out += std::to_string(c.year) + "-";
  }
  two(out, c.month);
  out += '-';
  two(out, c.day);
}

void append_time(std::string& out, const Cell& c) {
  // Hours can exceed a day's worth; two() would turn 125 into "25".
  if (c.hour > 99) out += std::to_string(c.hour);
  else two(out, c.hour);
  out += ':';
  two(out, c.minute);
  out += ':';
  two(out, c.second);
}

void append_number(std::string& out, double v) {
  // Infinity and NaN leave the text empty, and type_index then counts the cell as empty.
  if (!std::isfinite(v)) return;
  char buf[400];
  if (v == std::floor(v)) {
    // Below this bound the value fits a signed 64-bit integer, so the cast is defined, and whole
    // numbers read without a point or exponent: 42.0 gives "42".
    if (std::fabs(v) < 9.0e18) {
      out += std::to_string(static_cast<std::int64_t>(v));
      return;
    }
    // Larger whole numbers are written out digit by digit. The largest double has 309 digits,
    // which with a sign still fits the 400-byte buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    out.append(buf, r.ptr);
    return;
  }
  // At most 15 significant digits, as printf's %.15g: the sum 0.1 + 0.2 reads 0.3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  out.append(buf, r.ptr);
}

void append_cell_text(std::string& out, const Cell& c) {
  switch (c.kind) {
    case CellKind::empty:
      return;
    case CellKind::boolean:
      out += c.boolean ? "TRUE" : "FALSE";
      return;
    case CellKind::integer:
      out += std::to_string(c.integer);
      return;
    case CellKind::number:
      append_number(out, c.number);
      return;
    case CellKind::string:
      out += c.text;
      return;
    case CellKind::date:
      append_date(out, c);
      return;
    case CellKind::time:
      append_time(out, c);
      return;
    case CellKind::datetime:
      append_date(out, c);
      // A midnight value without a zone reads as a plain date, though the statistics still count
      // it as "datetime". With a zone the time is kept, because the offset would mean little
      // without it.
      if (c.hour == 0 && c.minute == 0 && c.second == 0 && !c.has_zone) return;
      out += ' ';
      append_time(out, c);
      if (c.has_zone) {
        // The sign is written first and then removed, since two() needs non-negative values: -330
        // becomes "-05:30".
        int z = c.zone_minutes;
        out += z < 0 ? '-' : '+';
        if (z < 0) z = -z;
        two(out, z / 60);
        out += ':';
        two(out, z % 60);
      }
      return;
  }
}

// ---- one sheet -----------------------------------------------------------------

// The cell types of the statistics, by index.
enum TypeIndex : std::uint8_t { T_EMPTY, T_BOOLEAN, T_DATETIME, T_DATE, T_TIME, T_INTEGER, T_NUMBER, T_STRING, T_COUNT };
// Indexed by TypeIndex, as kTypeRank is; a new type needs its entry at the same position in both
// tables.
constexpr std::array<std::string_view, T_COUNT> kTypeNames = {"empty", "boolean", "datetime", "date",
                                                              "time",  "integer", "number",   "string"};
// Rank in the tie-break between detected types (lower wins).
constexpr std::array<std::uint8_t, T_COUNT> kTypeRank = {99, 5, 1, 2, 6, 3, 4, 0};

// Needs the text that append_cell_text made for the same cell. A number that left no text and a
// string of blanks count as empty, although the blanks still go into the CSV field.
TypeIndex type_index(const Cell& cell, std::string_view text) {
  switch (cell.kind) {
    case CellKind::empty: return T_EMPTY;
    case CellKind::boolean: return T_BOOLEAN;
    case CellKind::integer: return T_INTEGER;
    case CellKind::number: return text.empty() ? T_EMPTY : T_NUMBER;
    case CellKind::date: return T_DATE;
    case CellKind::time: return T_TIME;
    case CellKind::datetime: return T_DATETIME;
    case CellKind::string: return is_blank(text) ? T_EMPTY : T_STRING;
  }
  return T_EMPTY;
}

// Tallies for one column. A row adds entries only up to its last cell with text, so columns to the
// right of that, and rows without text, are not counted here even as empty.
struct ColumnStats {
  std::array<std::size_t, T_COUNT> counts{};
  std::vector<TypeIndex> order;  // types in order of first appearance
  std::size_t non_empty = 0;
  std::vector<std::string> samples;

  void add(TypeIndex type, const std::string& text) {
    // The old count is tested, so a type enters the order once, on its first cell. The summary
    // lists the counts in this order.
    if (counts[type]++ == 0) order.push_back(type);
    if (type == T_EMPTY) return;
    ++non_empty;
    // Checked before the search for duplicates, which keeps that search within the sample limit;
    // non_empty has already been counted and goes on rising.
    if (samples.size() >= PRECONVERT_SAMPLE_LIMIT) return;
    for (const auto& s : samples)
      if (s == text) return;
    samples.push_back(text);
  }

  // The most frequent type wins and empty cells have no vote. On a tie the rank decides: three
  // integers and three dates give "date", as rank 2 beats 3, and a string wins any tie. A column
  // without values gives "empty".
  std::string_view detected() const {
    int best = -1;
    for (int t = 0; t < T_COUNT; ++t) {
      if (t == T_EMPTY || counts[t] == 0) continue;
      if (best < 0 || counts[t] > counts[best] || (counts[t] == counts[best] && kTypeRank[t] < kTypeRank[best]))
        best = t;
    }
    return best < 0 ? kTypeNames[T_EMPTY] : kTypeNames[best];
  }
};

// Writes one sheet's CSV and collects its statistics. Text gathers in out_ and goes to a temporary
// file in chunks; if the writer is destroyed before commit finishes, that file is removed and
// nothing appears under the real name.
class SheetWriter {
 public:
  SheetWriter(const fs::path& path, std::uint64_t max_bytes) : path_(path), max_bytes_(max_bytes) {
    // The temporary file lies in the target's own directory, so the rename in commit stays within
    // one file system. The random part keeps writers from sharing a name.
    tmp_ = path.parent_path() / ("." + path.filename().string() + "." + platform::random_hex(8) + ".tmp");
    file_ = std::fopen(tmp_.c_str(), "wb");
    if (!file_) throw IoError("cannot create " + path.string());
    // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding. It counts toward
    // the byte limit, and a sheet without values still gives a file of these three bytes.
    out_ = "\xEF\xBB\xBF";
  }
  ~SheetWriter() {
    if (file_) std::fclose(file_);
    // The error code form of remove does not throw on a file system error, as an exception must
    // not leave the destructor.
    std::error_code ec;
    if (!committed_) fs::remove(tmp_, ec);
  }

  // Relies on row numbers that start at 1 and rise from call to call. Cells are formatted first to
  // find the row's width, then written and counted in a second pass.
  void row(std::uint32_t number, std::span<const Cell> cells) {
    // Only ever grows, so the strings keep their memory between rows. Entries beyond the current
    // cells may hold text of an earlier row and must not be read.
    texts_.resize(std::max(texts_.size(), cells.size()));
    std::size_t width = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      texts_[i].clear();
      append_cell_text(texts_[i], cells[i]);
      // The width ends at the last cell with text: "a", empty, "b", empty gives 3, so the inner
      // gap is kept and the trailing cell dropped.
      if (!texts_[i].empty()) width = i + 1;
    }
    // Rows without a value are written only when a later row has one.
    if (width == 0) return;
    // Fills the gap since the last written row with empty lines: after row 1, row 4 first adds
    // lines for rows 2 and 3. CSV records thus keep the sheet's row numbers.
    for (std::uint32_t r = rows_written_ + 1; r < number; ++r) out_ += "\r\n";
    rows_written_ = number;
    if (width > columns_.size()) columns_.resize(width);
    max_columns_ = std::max(max_columns_, width);
    bool non_blank = false;
    for (std::size_t i = 0; i < width; ++i) {
      const std::string& text = texts_[i];
      if (i) out_ += ',';
      append_field(text);
      columns_[i].add(type_index(cells[i], text), text);
      if (!non_blank && !is_blank(text)) non_blank = true;
    }
    out_ += "\r\n";
    // A row of blanks is written but not counted as non-empty. The first row with real text
    // becomes the header candidate; without one, header_ stays null.
    if (non_blank) {
      ++non_empty_rows_;
      if (header_.is_null()) {
        Value values = Value::make_list();
        for (std::size_t i = 0; i < width; ++i) values.push_back(Value(texts_[i]));
        header_ = vmap({{"row_index", static_cast<std::int64_t>(number)}, {"values", std::move(values)}});
      }
    }
    // Hands text on at 1 MiB, so memory use does not grow with the sheet.
    if (out_.size() >= (1u << 20)) flush();
  }

  // Counts only flushed text, so it is the full size only after commit.
  std::uint64_t bytes_written() const { return written_; }

  // Completes the file under its real name.
  void commit() {
    // Text must pass from out_ to the stream, then to the kernel, then to disk before the rename,
    // or the real name could stand for an incomplete file after a crash. file_ is cleared so the
    // destructor does not close it twice, and committed_ is set last so a failed rename still
    // removes the temporary file.
    flush();
    if (std::fflush(file_) != 0 || ::fsync(fileno(file_)) != 0) throw IoError("cannot write " + path_.string());
    std::fclose(file_);
    file_ = nullptr;
    fs::rename(tmp_, path_);
    committed_ = true;
  }

  Value summary(const std::string& name, std::size_t index) const {
    Value cols = Value::make_list();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const ColumnStats& c = columns_[i];
      Value counts = Value::make_map();
      for (TypeIndex t : c.order) counts.set(kTypeNames[t], Value(static_cast<std::int64_t>(c.counts[t])));
      Value samples = Value::make_list();
      for (const auto& s : c.samples) samples.push_back(Value(s));
      cols.push_back(vmap({{"index", static_cast<std::int64_t>(i + 1)},
                           {"non_empty", static_cast<std::int64_t>(c.non_empty)},
                           {"detected_type", c.detected()},
                           {"type_counts", std::move(counts)},
                           {"sample_values", std::move(samples)}}));
    }
    // row_count is the number of the last row written, gaps included: values in rows 1 and 4 give
    // row_count 4 and non_empty_rows 2.
    return vmap({{"sheet_name", name},
                 {"sheet_index", static_cast<std::int64_t>(index)},
                 {"row_count", static_cast<std::int64_t>(rows_written_)},
                 {"non_empty_rows", static_cast<std::int64_t>(non_empty_rows_)},
                 {"max_columns", static_cast<std::int64_t>(max_columns_)},
                 {"header_candidate", header_},
                 {"columns", std::move(cols)},
                 {"csv_path", path_.string()}});
  }

 private:
  // Quotes a field only if it holds a comma, quote or line break, and doubles inner quotes: a"b,c
  // becomes "a""b,c".
  void append_field(const std::string& text) {
    bool plain = true;
    for (char c : text)
      if (c == ',' || c == '"' || c == '\r' || c == '\n') {
        plain = false;
        break;
      }
    if (plain) {
      out_ += text;
      return;
    }
    out_ += '"';
    for (char c : text) {
      if (c == '"') out_ += '"';
      out_ += c;
    }
    out_ += '"';
  }
  void flush() {
    if (out_.empty()) return;
    // The chunk is counted and checked before it is written, so text over the limit never reaches
    // the disk. The exception ends this sheet, and the destructor removes what was written before.
    written_ += out_.size();
    if (written_ > max_bytes_)
      throw IoError("the workbook's CSV files would grow far beyond its sheet XML (over " +
                    std::to_string(max_bytes_ >> 20) + " MiB for this sheet); refused as a possible bomb");
    if (std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) throw IoError("cannot write " + path_.string());
    out_.clear();
  }

  fs::path path_, tmp_;
  std::uint64_t max_bytes_;
  std::uint64_t written_ = 0;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
  std::string out_;
  std::vector<std::string> texts_;
  std::vector<ColumnStats> columns_;
  std::uint32_t rows_written_ = 0;
  std::size_t non_empty_rows_ = 0;
  std::size_t max_columns_ = 0;
  Value header_;
};

// At least two digits: 3 gives "03", 100 gives "100". The number also keeps files apart when two
// sheet names reduce to the same safe name.
std::string index_prefix(std::size_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02zu", n);
  return buf;
}

// ---- one workbook --------------------------------------------------------------

struct WorkbookOutcome {
  std::string status;
  Value source;  // the element of `sources`
  std::vector<fs::path> generated;
};

WorkbookOutcome convert_workbook(const fs::path& source, const fs::path& root, const PreconvertLimits& limits) {
  WorkbookOutcome out;
  // Workbooks with the same stem from different folders get separate directories, the second one
  // with the suffix _2.
  const fs::path dir = unique_dir(root, safe_file_name(source.stem().string(), "source"));
  const fs::path sheets_dir = dir / "sheets";
  fs::create_directories(sheets_dir);

  std::unique_ptr<xlsx::Workbook> book;
  try {
    book = std::make_unique<xlsx::Workbook>(source, limits.read);
    if (book->sheets().empty()) throw xlsx::XlsxError("workbook has no worksheets");
  } catch (const std::exception& e) {
    // A workbook that cannot be opened leaves its empty folders behind and gets no report files;
    // this entry in the overall report is its only record.
    out.status = "failed";
    out.source = vmap({{"source_path", source.string()},
                       {"status", "failed"},
                       {"message", std::string("Failed to convert xlsx: ") + e.what()},
                       {"generated_files", Value::make_list()},
                       {"warnings", Value::make_list()},
                       {"errors", vlist({vmap({{"message", e.what()}})})},
                       {"sheet_count", 0}});
    return out;
  }

  Value sheets = Value::make_list();
  std::uint64_t csv_budget = limits.csv_floor_bytes;
  Value errors = Value::make_list();
  std::vector<fs::path> files;
  const auto& infos = book->sheets();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const std::string& name = infos[i].name;
    const fs::path csv = sheets_dir / (index_prefix(i + 1) + "_" +
                                       safe_file_name(name, "sheet_" + std::to_string(i + 1)) + ".csv");
    try {
      // The budget is shared by the sheets, and what one leaves unused passes to the next. With
      // the default limits, a first sheet with 10 MiB of XML may write 64 + 20 = 84 MiB; if it
      // writes 5, then 79 remain before the next sheet's share is added.
      csv_budget += limits.csv_bytes_per_xml_byte * infos[i].xml_bytes;
      SheetWriter writer(csv, csv_budget);
      book->read_sheet(i, [&](std::uint32_t number, std::span<const Cell> cells) { writer.row(number, cells); });
      writer.commit();
      // Reached only after a successful commit, so a failed sheet, whose temporary file is
      // removed, uses up nothing. The min keeps the unsigned value from wrapping.
      csv_budget -= std::min(csv_budget, writer.bytes_written());
      sheets.push_back(writer.summary(name, i + 1));
      files.push_back(csv);
    } catch (const std::exception& e) {
      errors.push_back(
          vmap({{"sheet_name", name}, {"sheet_index", static_cast<std::int64_t>(i + 1)}, {"message", e.what()}}));
    }
  }

  // The count and status must be taken here, before sheets and errors are moved into the JSON
  // values below.
  const std::size_t converted = sheets.size();
  if (errors.size() == 0) out.status = "ok";
  else out.status = converted > 0 ? "partial" : "failed";
  const char* message = out.status == "ok"        ? "Workbook converted to normalized CSV assets."
                        : out.status == "partial" ? "Workbook partially converted; review missing/error sheets."
                                                  : "Workbook conversion failed; use staged raw file as fallback.";
  const std::string stamp = utc_stamp();
  const fs::path summary_path = dir / "schema_summary.json";
  const fs::path report_path = dir / "conversion_report.json";
  write_json_file(summary_path, vmap({{"source_path", source.string()},
                                      {"source_name", source.filename().string()},
                                      {"status", out.status},
                                      {"sheet_count", static_cast<std::int64_t>(converted)},
                                      {"sheets", std::move(sheets)},
                                      {"generated_at", stamp}}));
  files.push_back(summary_path);
  Value report = vmap({{"source_path", source.string()},
                       {"source_name", source.filename().string()},
                       {"status", out.status},
                       {"message", message},
                       {"sheet_count", static_cast<std::int64_t>(converted)},
                       {"schema_summary_path", summary_path.string()},
                       {"generated_files", path_list(files)},
                       {"warnings", Value::make_list()},
                       {"errors", std::move(errors)},
                       {"generated_at", stamp}});
  write_json_file(report_path, report);
  // The report on disk lists the CSV files and the summary but not itself. The copy returned to
  // the caller is extended with the report's own path.
  files.push_back(report_path);
  report.set("generated_files", path_list(files));
  report.set("report_path", Value(report_path.string()));
  out.source = std::move(report);
  out.generated = std::move(files);
  return out;
}

bool has_xlsx_suffix(const fs::path& p) { return ascii_lower(p.extension().string()) == ".xlsx"; }

}  // namespace

// For example, "Q1 / Q2 (net)" first becomes "Q1_Q2_net_" and then "Q1_Q2_net".
std::string safe_file_name(std::string_view text, std::string_view fallback) {
  std::string_view t = trim_text(text);
  std::string out;
  out.reserve(t.size());
  bool in_run = false;  // one "_" per run of other characters (a UTF-8 character is such a run)
  for (char c : t) {
    if (safe_char(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Removing dots at both ends rules out "." and ".." as results, as well as hidden names: ".."
  // leaves nothing, so the fallback is used, unchanged except for the length cut.
  std::size_t b = 0, e = out.size();
  while (b < e && (out[b] == '.' || out[b] == '_')) ++b;
  while (e > b && (out[e - 1] == '.' || out[e - 1] == '_')) --e;
  out = out.substr(b, e - b);
  if (out.empty()) out = std::string(fallback);
  if (out.size() > SAFE_NAME_LIMIT) out.resize(SAFE_NAME_LIMIT);
  return out;
}

std::string preconvert_cell_text(const Cell& cell) {
  std::string out;
  append_cell_text(out, cell);
  return out;
}

std::string_view preconvert_cell_type(const Cell& cell, std::string_view text) {
  return kTypeNames[type_index(cell, text)];
}

XlsxPreconvertResult convert_staged_files(const std::vector<fs::path>& staged_paths, const fs::path& normalized_root,
                                          const PreconvertLimits& limits) {
  // Tested on the trimmed text, because normalize_path would turn a root of spaces into a folder
  // of that name under the current directory.
  if (trim_text(normalized_root.string()).empty()) throw TundrelError("invalid_argument", "normalized_root is required");
  const fs::path root = normalize_path(normalized_root);
  fs::create_directories(root);

  std::vector<fs::path> sources;
  // The first spelling of a path wins and the order is kept. Files of other types stay in this
  // list too, so source_count includes them.
  for (const auto& p : staged_paths) {
    fs::path abs = normalize_path(p);
    bool seen = false;
    for (const auto& q : sources)
      if (paths_equal(q, abs)) seen = true;
    if (!seen) sources.push_back(abs);
  }
  std::vector<fs::path> workbooks;
  for (const auto& p : sources)
    if (has_xlsx_suffix(p)) workbooks.push_back(p);

  Value reports = Value::make_list();
  std::vector<fs::path> generated;
  std::size_t ok = 0, partial = 0;
  for (const auto& wb : workbooks) {
    WorkbookOutcome outcome = convert_workbook(wb, root, limits);
    if (outcome.status == "ok") ++ok;
    if (outcome.status == "partial") ++partial;
    for (const auto& f : outcome.generated) append_unique(generated, f);
    reports.push_back(std::move(outcome.source));
  }

  XlsxPreconvertResult result;
  // The empty case must come first, since 0 == 0 would otherwise report "ok". One converted and
  // two failed workbooks give "partial"; "failed" needs every workbook to fail.
  if (workbooks.empty()) result.status = "skipped";
  else if (ok == workbooks.size()) result.status = "ok";
  else if (ok + partial > 0) result.status = "partial";
  else result.status = "failed";
  result.message = result.status == "ok"        ? "XLSX pre-conversion succeeded."
                   : result.status == "partial" ? "XLSX pre-conversion partially succeeded; fallback to raw files if needed."
                   : result.status == "failed"  ? "XLSX pre-conversion failed; fallback to staged raw files."
                                                : "No .xlsx files detected; staged files are kept as-is.";
  result.normalized_root = root;
  result.report_path = root / "conversion_report.json";
  result.report = vmap({{"status", result.status},
                        {"message", result.message},
                        {"normalized_root", root.string()},
                        {"source_count", static_cast<std::int64_t>(sources.size())},
                        {"xlsx_detected", static_cast<std::int64_t>(workbooks.size())},
                        {"generated_assets", path_list(generated)},
                        {"sources", std::move(reports)},
                        {"generated_at", utc_stamp()}});
  write_json_file(result.report_path, result.report);
  // The overall report is added only to the returned list; the generated_assets inside the report
  // do not name it.
  result.normalized_assets = generated;
  append_unique(result.normalized_assets, result.report_path);
  return result;
}

}  // namespace tundrel
