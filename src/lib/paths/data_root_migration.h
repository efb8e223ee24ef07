// Copying a whole data root to a new place, with the rewrites that keep the
// copied datasets valid (their origin path, the paths in their audit logs).
#pragma once

#include <filesystem>
#include <string>

#include "lib/base/notice.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// Resolves the path; when it lies inside the resolved source root, gives the
// target root joined with the rest, else the path unchanged.
fs::path remap_inventory_yaml_path(const fs::path& path, const fs::path& source_root, const fs::path& target_root);

// Copies `inventories` and `migrate` from source to target (never moves), then
// rewrites the copied datasets. Gives {data_root, inventories_root, migrate_root}
// of the target. The copies are made in staging directories beside the target
// and renamed into place only when everything succeeded, so a failure leaves the
// target as it was and a retry works. Symbolic links that lead out of the tree
// are not followed: each skipped link is told to `notices` (LINK_SKIPPED).
Value migrate_data_root(const fs::path& source_root, const fs::path& target_root, const NoticeSink& notices = {});

// Rewrites the top-level `yaml_path` and `backup_path` of every JSON line of an
// audit log from one root to another; other lines stay byte for byte. The file
// is replaced atomically. Nothing happens when the log does not exist.
void remap_audit_log_paths(const fs::path& audit_log, const fs::path& source_root, const fs::path& target_root);

// The active dataset path mapped into the target root: its real path relative
// to the source's real inventories root, under the target's inventories; empty
// when it lies outside.
fs::path map_active_dataset_path(const fs::path& yaml_path, const fs::path& source_root, const fs::path& target_root);

}  // namespace tundrel
