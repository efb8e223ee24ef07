// The path policy: which paths the file tools, backups and rollback may read
// or write. Every path is resolved (absolute, links followed) before a test.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tundrel {

namespace fs = std::filesystem;

struct RepoRoots {
  fs::path repo_root;
  fs::path migrate_root;
};

struct PathPolicyContext {
  fs::path repo_root;
  fs::path migrate_root;
  fs::path dataset_root;  // optional
  fs::path backups_root;  // optional
  fs::path audit_root;    // optional
};

// Both roots required; the migrate root defaults to `migrate` under the
// repository root and must lie inside it. Throws PathPolicyError "path.policy_invalid".
RepoRoots normalize_repo_roots(std::string_view repo_root, std::string_view migrate_root = {});

fs::path resolve_under_root(const fs::path& root, std::string_view raw_path, std::string_view default_rel = ".",
                            bool allow_absolute = false);
fs::path resolve_repo_read_path(const RepoRoots& roots, std::string_view raw_path, std::string_view default_rel = ".");
fs::path resolve_repo_write_path(const RepoRoots& roots, std::string_view raw_path,
                                 std::string_view default_rel = "migrate");
fs::path resolve_repo_workdir_path(const RepoRoots& roots, std::string_view raw_path);

// `backups` of the dataset directory; a relative raw path is taken relative to it.
// Gives nullopt for an empty path when allowed.
std::optional<fs::path> resolve_dataset_backup_request_path(const fs::path& dataset_yaml_path,
                                                            std::string_view raw_path, bool allow_empty = true);
fs::path resolve_dataset_backup_read_path(const fs::path& dataset_yaml_path, std::string_view raw_path,
                                          bool must_exist = true, bool must_be_file = true);

}  // namespace tundrel
