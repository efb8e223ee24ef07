// Reading XLSX workbooks: typed cell values and the stored results of
// formulas, sheet by sheet, row by row. The only file that includes minizip
// and pugixml. Hostile files are refused with an XlsxError: the total size
// read out of the archive is capped, and a part that declares a DTD is
// refused outright (no entity is ever expanded beyond XML's five).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/errors.h"

namespace tundrel::xlsx {

namespace fs = std::filesystem;

// Code "xlsx_error"; the message says what is wrong with the file.
class XlsxError : public TundrelError {
 public:
  explicit XlsxError(const std::string& message) : TundrelError("xlsx_error", message) {}
};

// Numbers carrying a date or time format arrive as date, time or datetime.
enum class CellKind : std::uint8_t { empty, boolean, integer, number, string, date, time, datetime };

struct Cell {
  CellKind kind = CellKind::empty;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;  // string cells (shared, inline, formula results, error codes such as "#N/A")
  // date, time and datetime; a time of an elapsed format ([h]:mm) may have more than 23 hours.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  bool has_zone = false;  // an ISO cell (type "d") that named its offset
  int zone_minutes = 0;
};

struct ReadLimits {
  // Bytes inflated out of the archive over the workbook's life, every part counted.
  std::uint64_t max_uncompressed_bytes = std::uint64_t{1} << 30;
};

struct SheetInfo {
  std::string name;
  std::string part;              // the worksheet's part name inside the archive
  std::uint64_t xml_bytes = 0;   // its size unpacked, as the archive declares it (never more is read)
};

class Workbook {
 public:
  // Opens the archive and reads the workbook, its relationships, the styles
  // and the shared strings. Throws XlsxError.
  explicit Workbook(const fs::path& path, ReadLimits limits = {});
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // The worksheets in workbook order (chart and dialog sheets left out).
  const std::vector<SheetInfo>& sheets() const;
  bool date1904() const;

  // Row numbers from 1, ascending; rows without cells are not reported. cells[i]
  // is column i + 1; gaps are empty cells. The span is valid during the call only.
  using RowSink = std::function<void(std::uint32_t row_number, std::span<const Cell> cells)>;
  // Throws XlsxError for a sheet that cannot be read; rows already reported stay reported.
  void read_sheet(std::size_t index, const RowSink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Exposed for the tests: how a number format shows a number.
enum class FormatClass : std::uint8_t { none, date, time, elapsed_time, datetime };
FormatClass classify_builtin_format(int format_id);
FormatClass classify_format_code(std::string_view code);
// "_xHHHH_" escapes of OOXML strings decoded ("_x005F_" is a literal underscore).
std::string decode_ooxml_escapes(std::string_view text);

}  // namespace tundrel::xlsx
