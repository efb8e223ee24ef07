// Backups of a dataset file: timestamped copies in the dataset's `backups`
// directory, throttled in time and de-duplicated by content so that a burst of
// writes does not flood the directory, and pruned to the newest `keep`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tundrel {

namespace fs = std::filesystem;

inline constexpr const char* BACKUP_DIR_NAME = "backups";
inline constexpr const char* BACKUP_STATE_FILE_NAME = ".last_backup.json";
inline constexpr const char* BACKUP_SUFFIX = ".bak";
inline constexpr std::int64_t DEFAULT_BACKUP_THROTTLE_SECONDS = 30;
inline constexpr std::size_t DEFAULT_ALTERNATIVE_BACKUP_LIMIT = 5;

// The functions that take a dataset path need it to be a managed dataset path
// under the given inventories root (InventoryPathError otherwise).

// `backups` in the dataset directory; nothing is created.
fs::path get_backup_dir(const fs::path& inventories_root, const fs::path& dataset_path);
// `.last_backup.json` in the backup directory.
fs::path get_backup_state_path(const fs::path& inventories_root, const fs::path& dataset_path);

// VO2_BACKUP_THROTTLE_SECONDS as an integer (negative counts as 0, which turns
// throttling off); unset or unparsable gives 30. Read at every call.
std::int64_t backup_throttle_seconds();

// Takes a backup of the dataset file and gives its path; or the path of the
// last backup when that one already holds this content or is recent enough
// (unless `force`); or nullopt when the dataset file does not exist.
// keep: how many backups to retain (none: the configured backup_keep_count;
// 0 or less: no pruning). throttle_seconds: the window (none: the configured one).
// Throws IoError when the copy fails; the backup directory then holds no
// partial backup.
std::optional<fs::path> create_yaml_backup(const fs::path& inventories_root, const fs::path& dataset_path,
                                           std::optional<std::int64_t> keep = std::nullopt,
                                           std::optional<std::int64_t> throttle_seconds = std::nullopt,
                                           bool force = false);

// The backups of the dataset (every regular file ending in ".bak"), newest
// first by the stamp in their name and its counter (the modification time for
// names without a stamp). limit: at most that many.
std::vector<fs::path> list_yaml_backups(const fs::path& inventories_root, const fs::path& dataset_path,
                                        std::optional<std::size_t> limit = std::nullopt);

struct BackupListEntry {
  fs::path path;
  std::string mtime;  // local time, ISO 8601 to the second
};

// Up to `limit` backups, newest first, other than `exclude_path` (compared in
// normalised form), skipping files whose time cannot be read.
std::vector<BackupListEntry> list_alternative_backups(const fs::path& inventories_root, const fs::path& dataset_path,
                                                      const fs::path& exclude_path,
                                                      std::size_t limit = DEFAULT_ALTERNATIVE_BACKUP_LIMIT);

}  // namespace tundrel
