// Where things live on disk: the install directory, the per-user config root
// and the data root the user chose, with its inventories and migrate roots.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// The directory of the executable when running installed; the project
// directory when running from a build tree (build/bin under a source tree).
fs::path get_install_dir();
// Tests point the install directory elsewhere; an empty path restores the default.
void set_install_dir_for_testing(const fs::path& dir);

// The configuration base: TUNDREL_CONFIG_ROOT, else the platform's per-user
// configuration directory (~/.config here).
fs::path get_config_base_dir();
// "Tundrel" under the configuration base.
fs::path get_user_config_dir();
fs::path get_user_config_file();
fs::path get_legacy_config_file();
fs::path get_legacy_data_root();
fs::path get_legacy_inventories_root();
fs::path get_legacy_migrate_root();

// Absolute, lexically normal form without a trailing separator; "~" expanded.
fs::path normalize_path(const fs::path& p);
std::string expand_user(std::string_view text);

// Trim; empty stays empty; expand "~"; make absolute.
fs::path normalize_data_root(std::string_view root);

// `data_root` read directly from a GUI configuration file; empty when the file
// is missing, unreadable, not a mapping, or holds no usable value.
fs::path load_configured_data_root(const fs::path& config_file);

// The data root when the session has chosen none (FileStore::data_root puts
// the session's own first). First match wins: TUNDREL_DATA_ROOT, `data_root` of
// the GUI configuration, then (when allowed) the install directory.
fs::path resolve_data_root(bool allow_legacy_fallback = true);
// `inventories` and `migrate` under the given data root (empty: resolved as above).
fs::path get_inventories_root(const fs::path& data_root = {});
fs::path get_migrate_root(const fs::path& data_root = {});

// Creates the root with `inventories` and `migrate`; gives the normalised root.
// Throws InventoryPathError "data_root is required" for an empty root.
fs::path ensure_data_root_layout(const fs::path& data_root);

bool has_any_legacy_data();

// Paths compared the way the file system does (case-folded where names ignore case).
bool paths_equal(const fs::path& a, const fs::path& b);
// True when `p` equals `root` or lies below it (both taken as given: callers
// resolve links first when they need to).
bool path_is_within(const fs::path& p, const fs::path& root);
// Resolves symbolic links as far as the path exists, keeping the rest.
fs::path resolve_path(const fs::path& p);

}  // namespace tundrel
