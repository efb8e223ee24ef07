// Managed datasets: `inventory.yaml` in a directory named after the dataset,
// directly under the data root's `inventories` directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

inline constexpr const char* INVENTORY_YAML_NAME = "inventory.yaml";
// The plan executor's temporary dataset copies live beside the datasets under
// names with this prefix; they are never datasets of the user.
inline constexpr const char* PREFLIGHT_DIR_PREFIX = "__preflight__";
bool is_preflight_dir_name(std::string_view name);

// Every function here that takes an inventories root works under that root;
// the session's comes from its FileStore (an empty one is resolved from the
// environment and the GUI configuration, see resolve_data_root).

// Creates the inventories root; gives it.
fs::path ensure_inventories_root(const fs::path& inventories_root);
fs::path inventory_yaml_in_dataset_dir(const fs::path& dataset_dir);

// The four conditions of a managed dataset path (the file need not exist).
bool is_managed_inventory_yaml_path(const fs::path& path, const fs::path& inventories_root);
// Gives the absolute path, or throws InventoryPathError (and FileNotFoundError
// when must_exist and the file is missing). Creates the inventories root first.
fs::path assert_allowed_inventory_yaml_path(const fs::path& path, bool must_exist, const fs::path& inventories_root);
// Always enforced.
inline bool inventory_lock_enabled() { return true; }

std::string sanitize_dataset_name(std::string_view name, std::string_view fallback = "inventory");
// The sanitised name, or InventoryPathError with code "invalid_dataset_name".
std::string validate_target_dataset_name(std::string_view name);
// The first free directory for the name: name, name-2, name-3, ...
fs::path allocate_dataset_dir(std::string_view name, const fs::path& inventories_root);

struct ManagedDataset {
  std::string name;
  fs::path dataset_dir;
  fs::path yaml_path;
  double mtime = 0;
};
// Newest first (mtime descending, then name descending); preflight copies are left out.
std::vector<ManagedDataset> list_managed_datasets(const fs::path& inventories_root);
fs::path latest_managed_inventory_yaml_path(const fs::path& inventories_root);
// Removes the preflight copies a killed process left in the data root's
// inventories directory: directories with the preflight prefix whose
// inventory.yaml is empty or missing and that are at least min_age old (a
// preflight of another process may be running). Gives how many were removed;
// never throws.
std::size_t remove_stale_preflight_dirs(const fs::path& data_root,
                                        std::chrono::seconds min_age = std::chrono::minutes(10));
// Creates the dataset directory; gives its inventory.yaml path (file not created).
fs::path create_managed_dataset_yaml_path(std::string_view name, const fs::path& inventories_root);
// Renames the dataset directory; gives the new inventory.yaml path.
fs::path rename_managed_dataset_yaml_path(const fs::path& yaml_path, std::string_view new_name,
                                          const fs::path& inventories_root);
struct DeletedDataset {
  std::string dataset_name;
  fs::path dataset_dir;
  fs::path yaml_path;
};
// Removes the whole dataset directory (document, backups, audit log).
DeletedDataset delete_managed_dataset_yaml_path(const fs::path& yaml_path, const fs::path& inventories_root);

Value build_dataset_rename_payload(const fs::path& old_yaml_path, const fs::path& new_yaml_path);
Value build_dataset_delete_payload(const fs::path& deleted_yaml_path, const fs::path& switched_yaml_path);
std::string managed_dataset_name_from_yaml_path(const fs::path& yaml_path);
// Trimmed text made absolute; empty stays empty.
fs::path normalize_inventory_yaml_path(std::string_view text);

struct DatasetComboItems {
  std::vector<std::pair<std::string, fs::path>> items;
  int current_index = 0;
};
DatasetComboItems build_dataset_combo_items(const std::vector<ManagedDataset>& rows, const fs::path& current_path);

// True for a .yaml or .yml file name, in any case.
bool has_yaml_suffix(const fs::path& path);

}  // namespace tundrel
