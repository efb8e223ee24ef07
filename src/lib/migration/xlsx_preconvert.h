// Pre-conversion of staged spreadsheets into text the assistant can read:
// one CSV per worksheet, a schema summary per workbook and conversion
// reports, under the migration workspace's `normalized` directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"
#include "lib/io/xlsx_reader.h"

namespace tundrel {

namespace fs = std::filesystem;

inline constexpr std::size_t PRECONVERT_SAMPLE_LIMIT = 12;
inline constexpr std::size_t SAFE_NAME_LIMIT = 80;

struct XlsxPreconvertResult {
  std::string status = "skipped";  // "ok", "partial", "failed" or "skipped"
  std::string message;
  fs::path normalized_root;
  std::vector<fs::path> normalized_assets;
  fs::path report_path;
  Value report;  // the overall report
};

// A name that can only ever be one file name: runs of characters outside
// A-Z a-z 0-9 . _ - become one "_", leading and trailing "." and "_" go, the
// fallback stands in for nothing, and the result is cut to 80 characters.
std::string safe_file_name(std::string_view text, std::string_view fallback);

// The CSV text of a cell and its type for the statistics ("empty", "boolean",
// "datetime", "date", "time", "integer", "number", "string").
std::string preconvert_cell_text(const xlsx::Cell& cell);
std::string_view preconvert_cell_type(const xlsx::Cell& cell, std::string_view text);

struct PreconvertLimits {
  xlsx::ReadLimits read;
  // A workbook's CSV files together may grow to this floor plus this many
  // bytes per byte of the sheet XML read: more than real sheets need (their
  // CSV is smaller than their XML), but a few bytes of XML naming a cell in
  // column XFD, or many sheets naming one part, must not fill the disk.
  std::uint64_t csv_floor_bytes = std::uint64_t{64} << 20;
  std::uint64_t csv_bytes_per_xml_byte = 2;
};

// Converts every staged .xlsx file (any case) into the normalized root, which
// is created when missing. Other files are left alone. Throws TundrelError
// "normalized_root is required" for an empty root, and what the file system
// throws when the root cannot be written; failures of single workbooks and
// sheets are reported in the result instead.
XlsxPreconvertResult convert_staged_files(const std::vector<fs::path>& staged_paths, const fs::path& normalized_root,
                                          const PreconvertLimits& limits = {});

}  // namespace tundrel
