// The migration workspace under the data root (`migrate/`): where the files a
// user brings in are staged, pre-converted and turned by the assistant into a
// candidate inventory document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/errors.h"

namespace tundrel {

namespace fs = std::filesystem;

inline constexpr const char* MIGRATION_OUTPUT_YAML_NAME = "vo2_inventory.yaml";
inline constexpr const char* MIGRATION_CHECKLIST_NAME = "migration_checklist.md";
inline constexpr const char* MIGRATION_CHECKLIST_TEMPLATE_NAME = "acceptance_checklist_en.md";

// Code "migration_workspace_error"; the message is the one shown to the user.
class MigrationWorkspaceError : public TundrelError {
 public:
  explicit MigrationWorkspaceError(const std::string& message) : TundrelError("migration_workspace_error", message) {}
};

// The paths derived from a managed inventory path: the data root two levels
// above the dataset directory, its migrate root and the candidate document.
struct ToolRuntimePaths {
  fs::path data_root;
  fs::path migrate_root;
  fs::path migration_output_yaml;
};
// Throws TundrelError "invalid_yaml_path" ("yaml_path must end with
// inventory.yaml", "yaml_path does not follow managed inventories layout.").
ToolRuntimePaths tool_runtime_paths(const fs::path& yaml_path);

// The variables that name the workspace for shell commands, in this order:
// VO2_REPO_ROOT, VO2_MIGRATE_ROOT, VO2_MIGRATE_INPUTS, VO2_MIGRATE_NORMALIZED,
// VO2_MIGRATE_OUTPUT, VO2_MIGRATE_OUTPUT_YAML, VO2_MIGRATE_CHECKLIST.
std::vector<std::pair<std::string, std::string>> migration_environment(const fs::path& data_root);

struct MigrationWorkspaceOptions {
  fs::path workspace_root;  // explicit root; empty: `migrate` of the data root
  fs::path data_root;       // empty: the data root as resolved for this process
  // Where a packaged application unpacked itself: also searched for the
  // workspace skeleton and the checklist template.
  std::vector<fs::path> extra_candidate_roots;
};

class MigrationWorkspaceService {
 public:
  // Bootstraps the workspace from a shipped skeleton when it does not exist,
  // verifies its layout (creating missing folders) and finds the checklist
  // template. Throws MigrationWorkspaceError.
  explicit MigrationWorkspaceService(MigrationWorkspaceOptions options = {});

  const fs::path& workspace_root() const { return root_; }
  fs::path inputs_dir() const { return root_ / "inputs"; }
  fs::path normalized_dir() const { return root_ / "normalized"; }
  fs::path output_dir() const { return root_ / "output"; }
  fs::path output_yaml_path() const { return output_dir() / MIGRATION_OUTPUT_YAML_NAME; }
  fs::path session_checklist_path() const { return output_dir() / MIGRATION_CHECKLIST_NAME; }
  // Unset when no candidate root holds one.
  const std::optional<fs::path>& checklist_template() const { return template_; }

  // Starts a new journey with these files: empties output (but README.md),
  // resets the checklist, empties inputs and normalized, and copies the files
  // into inputs under unique names. Gives the copies in order. Every source is
  // checked before anything is changed. Throws MigrationWorkspaceError.
  std::vector<fs::path> stage_input_files(const std::vector<fs::path>& sources);

  void reset_output_dir();
  void reset_session_checklist();
  void reset_inputs_dir();
  void reset_normalized_dir();

 private:
  fs::path root_;
  std::optional<fs::path> template_;
};

}  // namespace tundrel
