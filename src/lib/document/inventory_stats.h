// Occupancy statistics of a document, and the capacity and file-size warnings
// that every write attaches to its audit event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
// given is the runtime configuration's.
std::vector<std::string> get_capacity_warnings(const Value& document,
                                               std::optional<std::int64_t> total_empty_threshold = std::nullopt,
                                               std::optional<std::int64_t> box_empty_threshold = std::nullopt);
// The same, also printing each on standard output after "[WARN] ".
std::vector<std::string> emit_capacity_warnings(const Value& document,
                                                std::optional<std::int64_t> total_empty_threshold = std::nullopt,
                                                std::optional<std::int64_t> box_empty_threshold = std::nullopt);

// A warning line when the file is at least threshold_mb mebibytes (none given:
// the configured `yaml_size_warning_mb`); nullopt for a smaller or missing file.
std::optional<std::string> get_yaml_size_warning(const std::filesystem::path& path,
                                                 std::optional<double> threshold_mb = std::nullopt);
// The same, also printing it on standard output after "⚠️" and two blanks.
std::optional<std::string> emit_yaml_size_warning(const std::filesystem::path& path,
                                                  std::optional<double> threshold_mb = std::nullopt);

}  // namespace tundrel
