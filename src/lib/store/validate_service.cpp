/*
 * Turns a document, or the YAML file it is loaded from, into a result mapping with a verdict, a
 * message and a report. The file entry point checks mode, path, suffix and existence in that
 * order, loads the document, then passes it with its normalised path to the in-memory entry point,
 * which picks a validator and folds its messages into the report. An unknown mode leaves as an
 * exception, while path and load problems come back as mappings with `ok` false.
 */
#include "lib/store/validate_service.h"

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/validation/import_check.h"
#include "lib/document/inventory_document.h"
#include "lib/paths/inventory_paths.h"
#include "lib/base/helpers.h"
#include "lib/validation/validation.h"
#include "lib/io/yaml_io.h"

namespace tundrel {

namespace {

Value make_report(std::string_view mode, const std::vector<std::string>& errors,
                  const std::vector<std::string>& warnings) {
  return vmap({{"mode", mode},
               {"error_count", static_cast<std::int64_t>(errors.size())},
               {"warning_count", static_cast<std::int64_t>(warnings.size())},
               {"errors", string_list(errors)},
               {"warnings", string_list(warnings)}});
}

Value failure(std::string_view code, const std::string& message) {
  return vmap({{"ok", false}, {"error_code", code}, {"message", message}, {"report", empty_validation_report()}});
}

}  // namespace

std::string normalize_validation_mode(std::string_view mode) {
  std::string m = ascii_lower(trim_text(mode));
  // Blank is tested after trimming, so "  " gives "auto" and " Meta_Only " gives "meta_only".
  if (m.empty()) m = "auto";
  for (auto valid : VALIDATION_MODES)
    if (valid == m) return m;
  std::string expected = "[";
  for (std::size_t i = 0; i < VALIDATION_MODES.size(); ++i) {
    if (i) expected += ", ";
    expected.append("'").append(VALIDATION_MODES[i]).append("'");
  }
  expected += "]";
  throw TundrelError("invalid_validation_mode",
                     "invalid validation mode " + python_repr(Value(m)) + "; expected one of " + expected);
}

std::string detect_validation_mode(const FileStore& store, const fs::path& path) {
  return store.is_managed_path(path) ? "current_inventory" : "document";
}

Value load_inventory_for_validation(FileStore& store, const fs::path& path) { return store.load_yaml(path); }

Value empty_validation_report(std::string_view mode) { return make_report(mode, {}, {}); }

Value validate_yaml_data(const FileStore& store, const Value& document, const fs::path& source_path,
                         std::string_view mode_in, bool fail_on_warnings) {
  std::string mode = normalize_validation_mode(mode_in);
  // An explicit mode is kept whatever the path says. Without a path there is nothing to ask the
  // store about, so "auto" falls to "document".
  if (mode == "auto") mode = source_path.empty() ? "document" : detect_validation_mode(store, source_path);

  ValidationResult result;
  if (mode == "current_inventory") {
    result = validate_inventory(document);
  } else {
    // "document" and "meta_only" both arrive here and differ only in this flag.
    result = validate_inventory_document(document, /*skip_record_validation=*/mode == "meta_only");
  }
  std::vector<std::string> errors = message_texts(result.errors);
  std::vector<std::string> warnings = message_texts(result.warnings);
  if (fail_on_warnings) {
    // The warning stays in its own list too: 1 error and 2 warnings give error_count 3 and
    // warning_count 2.
    for (const auto& w : warnings) errors.push_back("Warning treated as error: " + w);
  }

  Value report = make_report(mode, errors, warnings);
  if (!errors.empty()) {
    return vmap({{"ok", false},
                 {"error_code", "validation_failed"},
                 {"message", format_validation_errors(errors, "Validation failed")},
                 {"report", std::move(report)}});
  }
  std::string message = warnings.empty()
                            ? std::string("Validation passed.")
                            : "Validation passed with " + std::to_string(warnings.size()) + " warning(s).";
  return vmap({{"ok", true}, {"message", message}, {"report", std::move(report)}});
}

Value validate_yaml_file(FileStore& store, const fs::path& path, std::string_view mode_in, bool fail_on_warnings,
                         Value* loaded_document) {
  // Cleared before the mode check can throw, so no exit leaves the caller's earlier value in
  // place.
  if (loaded_document) *loaded_document = Value();
  const std::string mode = normalize_validation_mode(mode_in);
  const std::string text(trim_text(path.string()));
  if (text.empty()) return failure("invalid_path", "YAML path is required.");
  const fs::path abs = normalize_path(text);
  if (!has_yaml_suffix(abs)) return failure("invalid_path", "YAML path must end with .yaml or .yml.");
  std::error_code ec;
  // With the error_code overload a path that cannot be examined also ends as "file_not_found"
  // instead of an exception.
  if (!fs::is_regular_file(abs, ec)) return failure("file_not_found", "YAML file not found: " + abs.string());

  Value document;
  try {
    document = load_inventory_for_validation(store, abs);
  } catch (const std::exception& e) {
    return failure("load_failed", std::string("Failed to load YAML: ") + e.what());
  }
  Value result = validate_yaml_data(store, document, abs, mode, fail_on_warnings);
  // Moved only after validation has read it, and handed over even when the verdict is negative.
  if (loaded_document) *loaded_document = std::move(document);
  return result;
}

}  // namespace tundrel
