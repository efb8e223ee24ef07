/*
 * Checks a candidate YAML file and stores it as a new dataset without ever replacing an existing
 * one. The candidate is read and validated once, and that in-memory document then passes through
 * the target checks and two canonicalising steps to the writer. Refusals are returned as maps with
 * an error code, a message and a report, and nothing touches the disk until all checks have
 * passed. The early look at the target only gives a quick answer; the exclusive link during the
 * write decides.
 */
#include "lib/store/import_acceptance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "lib/base/errors.h"
#include "lib/base/text_utils.h"
#include "lib/document/legacy_field_policy.h"
#include "lib/document/schema_aliases.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"
#include "lib/platform/atomic_file.h"
#include "lib/platform/uuid.h"
#include "lib/store/file_store.h"
#include "lib/store/validate_service.h"

namespace tundrel {

namespace {

// For a refusal that comes before validation: callers find the same report fields, with zero
// counts and empty lists.
Value report_without_mode() {
  return vmap({{"error_count", 0}, {"warning_count", 0}, {"errors", Value::make_list()}, {"warnings", Value::make_list()}});
}

Value import_failure(std::string_view code, const std::string& message, Value report) {
  return vmap({{"ok", false}, {"error_code", code}, {"message", message}, {"report", std::move(report)}});
}

// fs::exists follows links and is false for a dangling one, so the link itself is tested too. With
// an error code passed, a failed query counts as false instead of throwing.
bool path_taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) || fs::is_symlink(p, ec);
}

// Thrown when the target turns up during the write. It is not a std::exception, so it needs its
// own handler and cannot end up as write_failed.
struct TargetTaken {};

// The complete file is written and synced under a hidden name first, then
// linked to the target, which fails when the target appeared meanwhile: the
// target never holds a partial document and an existing file is never replaced.
void write_new_yaml_file(const fs::path& target, const Value& document) {
  const fs::path dir = target.parent_path();
  // Staged in the target's own directory because neither a hard link nor a rename can cross file
  // systems. The random part keeps simultaneous imports from sharing a staging name.
  const fs::path staging = dir / ("." + target.filename().string() + ".import-" + platform::random_hex(12) + ".tmp");
  platform::atomic_write_file(staging, [&](std::FILE* f) { dump_yaml_to(document, f); });
  std::error_code ec;
  fs::create_hard_link(staging, target, ec);
  // file_exists is a final answer and must not reach the fallback, since a rename could replace
  // the existing file. Any other link error does.
  if (ec && ec != std::errc::file_exists) {
    // No hard links on this file system: a rename, checked just before, instead.
    if (path_taken(target)) ec = std::make_error_code(std::errc::file_exists);
    else fs::rename(staging, target, ec);
  }
  std::error_code ignored;
  // After a link this removes just the second name, and the content stays under the target. After
  // a rename there is nothing left to remove. The separate error code preserves ec for the checks
  // below, and cleaning up before them means a throw leaves no staging file behind.
  fs::remove(staging, ignored);
  if (ec == std::errc::file_exists) throw TargetTaken{};
  if (ec) throw IoError("cannot create " + target.string() + ": " + ec.message());
  platform::sync_directory(dir);
}

}  // namespace

Value validate_candidate_yaml(FileStore& store, const fs::path& path, bool fail_on_warnings, Value* loaded_document) {
  // Reset first, so a caller never mistakes an older value for the loaded document.
  if (loaded_document) *loaded_document = Value();
  const std::string text(trim_text(path.string()));
  if (text.empty()) return validate_yaml_file(store, fs::path(), "document", fail_on_warnings, loaded_document);
  const fs::path abs = normalize_path(text);
  Value result = validate_yaml_file(store, abs, "document", fail_on_warnings, loaded_document);
  if (result.get("ok").as_bool()) return result;
  const std::string code(result.get("error_code").as_string());
  if (code == "file_not_found") {
    result.set("message", Value("Candidate YAML not found: " + abs.string()));
  } else if (code == "load_failed") {
    std::string_view reason = result.get("message").as_string();
    constexpr std::string_view kPrefix = "Failed to load YAML: ";
    // Swaps the general prefix for one that names the candidate: "Failed to load YAML: bad indent"
    // becomes "Failed to load candidate YAML: bad indent". A message without the prefix is kept
    // whole.
    if (reason.substr(0, kPrefix.size()) == kPrefix) reason.remove_prefix(kPrefix.size());
    result.set("message", Value("Failed to load candidate YAML: " + std::string(reason)));
  } else if (code == "validation_failed") {
    std::vector<std::string> errors;
    for (const Value& e : result.get("report").get("errors").as_list()) errors.emplace_back(e.as_string());
    result.set("message", Value(format_validation_errors(errors, "Import validation failed")));
  }
  return result;
}

Value import_validated_yaml(FileStore& store, const fs::path& candidate_path, const fs::path& target_path,
                            std::string_view mode,
                            bool /*overwrite: an existing target is refused either way*/) {
  // Surrounding blanks and ASCII case do not matter, so " Create_New " is accepted. Tested before
  // any file is read.
  if (ascii_lower(trim_text(mode)) != "create_new")
    return import_failure("unsupported_mode", "Unsupported import mode: " + std::string(mode), report_without_mode());

  // The document validated is the document written: the candidate is read once.
  Value document;
  Value validation = validate_candidate_yaml(store, candidate_path, /*fail_on_warnings=*/true, &document);
  // Copied once, because the later refusals and the success answer all carry it.
  const Value report = validation.get("report");
  if (!validation.get("ok").as_bool()) {
    const Value& message = validation.get("message");
    // Every candidate failure, a missing file included, gets the code validation_failed; the
    // message tells them apart.
    return import_failure("validation_failed",
                          message.is_string() && !message.as_string().empty() ? std::string(message.as_string())
                                                                              : "Candidate YAML failed validation.",
                          report);
  }

  const std::string target_text(trim_text(target_path.string()));
  if (target_text.empty()) return import_failure("invalid_target_path", "Target YAML path is required.", report);
  const fs::path target = normalize_path(target_text);
  if (!has_yaml_suffix(target))
    return import_failure("invalid_target_suffix", "Target path must end with .yaml or .yml", report);
  if (path_taken(target)) return import_failure("target_exists", "Target YAML already exists: " + target.string(), report);
  if (!store.is_managed_path(target)) {
    return import_failure("invalid_target_path",
                          "Target YAML path must be <inventories>/<dataset>/inventory.yaml of the data root: " +
                              target.string(),
                          report);
  }

  // Changes the document in memory before anything is written, so a conflict leaves the disk as it
  // was.
  std::vector<std::string> conflicts = canonicalize_inventory_document_in_place(document);
  if (!conflicts.empty()) {
    Value result = import_failure("validation_failed", format_validation_errors(conflicts, "Import validation failed"),
                                  report);
    Value errors = Value::make_list();
    for (const auto& c : conflicts) errors.push_back(Value(c));
    // Positions count from 0: ok, error_code and message take 0 to 2, so errors lands just before
    // report.
    result.as_map().insert_at(3, "errors", std::move(errors));
    return result;
  }
  Value canonical = canonicalize_legacy_document_in_place(document);
  if (!canonical.get("ok").as_bool())
    return import_failure("validation_failed", std::string(canonical.get("message").as_string()), report);

  const fs::path dir = target.parent_path();
  // Set only when this call made the directory, so that a failed import does not remove one that
  // was there before.
  bool created_dir = false;
  try {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      // This overload throws on failure, which the std::exception handler below turns into
      // write_failed.
      fs::create_directories(dir);
      created_dir = true;
    }
    write_new_yaml_file(target, document);
  } catch (const TargetTaken&) {
    std::error_code ignored;
    // fs::remove deletes a directory only when it is empty, so a dataset that another import
    // placed there meanwhile survives.
    if (created_dir) fs::remove(dir, ignored);
    return import_failure("target_exists", "Target YAML already exists: " + target.string(), report);
  } catch (const std::exception& e) {
    std::error_code ignored;
    if (created_dir) fs::remove(dir, ignored);
    return import_failure("write_failed", std::string("Failed to write imported YAML: ") + e.what(), report);
  }
  return vmap({{"ok", true},
               {"message", "Imported validated YAML successfully."},
               {"target_path", target.string()},
               {"report", report}});
}

}  // namespace tundrel
