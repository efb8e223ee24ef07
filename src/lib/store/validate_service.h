// The validation service that tools and the agent call on whole documents and
// files. Results are tool-style mappings: `ok`, `error_code` (on failure),
// `message` and `report` (`mode`, `error_count`, `warning_count`, `errors`,
// `warnings`).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

class FileStore;

// Sorted.
inline constexpr std::array<std::string_view, 4> VALIDATION_MODES = {"auto", "current_inventory", "document",
                                                                     "meta_only"};

// Trimmed and lower-cased ("auto" when blank). Any other mode throws
// TundrelError "invalid_validation_mode".
std::string normalize_validation_mode(std::string_view mode);

// "current_inventory" for a managed dataset path of the store, "document" for anything else.
std::string detect_validation_mode(const FileStore& store, const fs::path& path);

// The loader used for validation: the YAML file with its load stage (garbled
// text repaired, runtime view built); an empty file gives null. Throws what
// load_yaml_file throws. Through the store, so a preflight or a plan run
// validates the document it works on.
Value load_inventory_for_validation(FileStore& store, const fs::path& path);

// Validates a loaded document. Mode "auto" becomes "current_inventory" for a
// managed dataset path and "document" otherwise; "current_inventory" is the
// steady state, "document" the strict import check and "meta_only" the import
// check without its record rules. With fail_on_warnings every warning is also
// an error "Warning treated as error: ...".
Value validate_yaml_data(const FileStore& store, const Value& document, const fs::path& source_path = {},
                         std::string_view mode = "auto", bool fail_on_warnings = false);

// Checks the path (a .yaml/.yml file that exists), loads it and validates it.
// Failures before validation: "invalid_path", "file_not_found", "load_failed",
// with an empty report. When loaded_document is given it receives the loaded
// document (null when loading failed), so a caller can go on with the very
// document that was validated.
Value validate_yaml_file(FileStore& store, const fs::path& path, std::string_view mode = "auto",
                         bool fail_on_warnings = false, Value* loaded_document = nullptr);

// The report of a failure that happened before any validation.
Value empty_validation_report(std::string_view mode = "");

}  // namespace tundrel
