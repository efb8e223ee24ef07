// Occupancy statistics of a document, and the capacity and file-size warnings
// that every write attaches to its audit event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/notice.h"
#include "lib/base/value.h"

namespace tundrel {

// For every box that occurs on a record (as text, in numeric order), the
// ascending distinct positions of its records that are not taken out; a box
// whose records are all taken out maps to an empty list. Records whose box is
// not a number are left out.
Value compute_occupancy(const Value& records);

// `record_count`, `total_slots`, `total_occupied`, `total_empty` and `boxes`
// (box number as text, in layout order: `occupied`, `empty`, `total`).
// Only the layout's boxes count towards occupancy.
Value collect_inventory_stats(const Value& document);

// Warning lines when the whole store or a box is nearly full. A threshold not
// given is the runtime configuration's. The lines are stored in the audit log
// as they are: their wording is part of the log's format.
std::vector<std::string> get_capacity_warnings(const Value& document,
                                               std::optional<std::int64_t> total_empty_threshold = std::nullopt,
                                               std::optional<std::int64_t> box_empty_threshold = std::nullopt);
// The same, also reported to `notices` (CAPACITY_TOTAL_LOW, CAPACITY_BOX_LOW),
// each notice's text being "[WARN] " and the line.
std::vector<std::string> emit_capacity_warnings(const Value& document, const NoticeSink& notices,
                                                std::optional<std::int64_t> total_empty_threshold = std::nullopt,
                                                std::optional<std::int64_t> box_empty_threshold = std::nullopt);

// A warning line when the file is at least threshold_mb mebibytes (none given:
// the configured `yaml_size_warning_mb`); nullopt for a smaller or missing file.
std::optional<std::string> get_yaml_size_warning(const std::filesystem::path& path,
                                                 std::optional<double> threshold_mb = std::nullopt);
// The same, also reported to `notices` (FILE_SIZE_LARGE), the notice's text
// being "⚠️", two blanks and the line.
std::optional<std::string> emit_yaml_size_warning(const std::filesystem::path& path, const NoticeSink& notices,
                                                  std::optional<double> threshold_mb = std::nullopt);

}  // namespace tundrel
