/*
 * Turns the candidate document of the migration workspace into a new dataset once the user has
 * approved it. A recorded answer becomes an ImportApproval through take_approval, and
 * import_migration_output finishes its checks before it claims a directory for the chosen name.
 * The check and the import run the same strict validation, so warnings stop either one. Failures
 * of the import come back as a Value with ok false: a TundrelError keeps its own code, other
 * standard exceptions become "import_failed".
 */
#include "lib/migration/migration_import.h"

#include "lib/base/errors.h"
#include "lib/base/text_utils.h"
#include "lib/migration/migration_workspace.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"
#include "lib/store/file_store.h"
#include "lib/store/import_acceptance.h"

namespace tundrel {

namespace {

Value refusal(std::string_view code, const std::string& message, Value details = Value()) {
  Value out = vmap({{"ok", false}, {"error_code", code}, {"message", message}});
  if (!details.is_null()) out.set("details", std::move(details));
  return out;
}

// An empty name passes, so the caller tests for that first. Dots and slashes are refused, which
// keeps the name a single path component.
bool plain_dataset_name(std::string_view name) {
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// tool_runtime_paths and migration_environment build this same path from the data root; the three
// must change together.
fs::path candidate_path(const fs::path& data_root) {
  return normalize_path(data_root) / "migrate" / "output" / MIGRATION_OUTPUT_YAML_NAME;
}

}  // namespace

void UserAnswerRecord::record_answer(std::vector<std::string> options, std::string answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = std::move(options);
  answer_ = std::move(answer);
}

bool UserAnswerRecord::take_approval(std::string_view word) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A different answer stays on record. A matching one is cleared below even if its question never
  // offered the word, so one answer cannot approve twice.
  if (!answer_ || trim_text(*answer_) != word) return false;
  bool offered = false;
  for (const auto& o : options_)
    if (trim_text(o) == word) offered = true;
  answer_.reset();
  options_.clear();
  return offered;
}

Value check_migration_output(FileStore& store, const fs::path& data_root) {
  return validate_candidate_yaml(store, candidate_path(data_root), /*fail_on_warnings=*/true);
}

Value import_migration_output(FileStore& store, const fs::path& data_root, std::string_view confirmation_token,
                              std::string_view target_dataset_name, const ImportApproval& approval) {
  try {
    if (trim_text(confirmation_token) != IMPORT_CONFIRMATION_WORD)
      return refusal("invalid_confirmation_token", "confirmation_token must be exactly APPROVE_INGEST.");
    const std::string name(trim_text(target_dataset_name));
    if (name.empty())
      return refusal("invalid_target_dataset_name", "target_dataset_name must be a non-empty string.");
    if (!plain_dataset_name(name))
      return refusal("invalid_target_dataset_name", "target_dataset_name must match ^[A-Za-z0-9_-]+$.",
                     vmap({{"target_dataset_name", name}}));
    // from_answers takes the approval when the ImportApproval is built, so the refusals above have
    // used it up too.
    if (!approval.user_approved)
      return refusal("user_approval_required",
                     "The import needs the user's own approval: ask with a question that offers APPROVE_INGEST and "
                     "import only after the user chose it.");

    const fs::path candidate = candidate_path(data_root);
    Value checked = validate_candidate_yaml(store, candidate, /*fail_on_warnings=*/true);
    if (!checked.get("ok").as_bool()) {
      const Value& message = checked.get("message");
      return vmap({{"ok", false},
                   {"error_code", "validation_failed"},
                   {"message", message.is_string() && !message.as_string().empty() ? std::string(message.as_string())
                                                                                   : "Candidate YAML failed validation."},
                   {"report", checked.get("report")}});
    }

    // The directory is claimed under exactly the chosen name: an existing
    // dataset is never written into, and no "-2" is made up behind the user's back.
    const std::string clean = validate_target_dataset_name(name);
    const fs::path inventories = ensure_inventories_root(get_inventories_root(data_root));
    const fs::path dir = inventories / clean;
    std::error_code ec;
    // create_directory tests and claims the name in one step: false with ec clear means the
    // directory was already there, false with ec set is a real failure. The symlink test comes
    // first so that even a dangling link counts as a taken name.
    if (fs::is_symlink(dir, ec) || !fs::create_directory(dir, ec)) {
      if (ec) throw IoError("Failed to create dataset directory " + dir.string() + ": " + ec.message());
      return refusal("dataset_name_conflict", "Target dataset already exists: " + clean,
                     vmap({{"target_dataset_name", clean}}));
    }
    const fs::path target = inventory_yaml_in_dataset_dir(dir);
    Value result = import_validated_yaml(store, candidate, target, "create_new", /*overwrite=*/false);
    if (!result.get("ok").as_bool()) {
      std::error_code ignored;
      // This call created the directory, so removing it cannot touch an older dataset. It stays if
      // the target file exists despite the reported failure.
      if (fs::is_directory(dir, ignored) && !fs::exists(target, ignored)) fs::remove_all(dir, ignored);
    }
    return result;
  } catch (const TundrelError& e) {
    return refusal(e.code(), e.what());
  } catch (const std::exception& e) {
    return refusal("import_failed", e.what());
  }
}

}  // namespace tundrel
