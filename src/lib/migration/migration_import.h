// Importing the migration workspace's candidate document as a new dataset:
// only on the user's own approval, only into a dataset name not taken yet,
// and only through the strict import check.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

class FileStore;

// The word the user chooses to approve the import, and the token the import asks for.
inline constexpr const char* IMPORT_CONFIRMATION_WORD = "APPROVE_INGEST";

// What the user answered to the assistant's questions, as the tool runner
// records it from the answer slot. Nothing the model writes reaches it, so a
// model that merely claims approval never imports. Thread-safe.
class UserAnswerRecord {
 public:
  // The runner records each answer with the options its question offered.
  void record_answer(std::vector<std::string> options, std::string answer);
  // True when the last answer chose `word` among the options offered. An
  // approval is used up by the import attempt it allows.
  bool take_approval(std::string_view word);

 private:
  std::mutex mutex_;
  std::vector<std::string> options_;
  std::optional<std::string> answer_;
};

// Whether the user approved this import. The command line's `import accept`
// is typed by the user, which is approval; the agent's tool gets it from the
// answer record only.
struct ImportApproval {
  bool user_approved = false;
  static ImportApproval typed_by_user() { return {true}; }
  static ImportApproval from_answers(UserAnswerRecord& answers) {
    return {answers.take_approval(IMPORT_CONFIRMATION_WORD)};
  }
};

// The candidate's strict check: validate_candidate_yaml on
// <data root>/migrate/output/vo2_inventory.yaml, warnings counted as failures.
Value check_migration_output(FileStore& store, const fs::path& data_root);

// Imports the candidate as the new dataset `target_dataset_name` of the data
// root. Refusals, in order: "invalid_confirmation_token", "invalid_target_dataset_name",
// "user_approval_required", "validation_failed" (with `report`),
// "dataset_name_conflict" (a dataset of that name exists: never replaced),
// then the import's own failures. A failed import leaves no dataset directory
// behind. Success: {ok, message, target_path, report}. Never throws.
Value import_migration_output(FileStore& store, const fs::path& data_root, std::string_view confirmation_token,
                              std::string_view target_dataset_name, const ImportApproval& approval);

}  // namespace tundrel
