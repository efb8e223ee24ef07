/*
 * Decides which paths count as managed datasets, and lists, names, creates, renames and deletes
 * them. A dataset is a directory directly under the inventories root, with its YAML file inside.
 * Operations on an existing dataset first pass assert_allowed_inventory_yaml_path, which rests on
 * is_managed_inventory_yaml_path; new names pass sanitize_dataset_name. No state is kept between
 * calls: the file system is the only record, so the functions that change it depend on atomic
 * directory calls instead of earlier checks.
 */
#include "lib/paths/inventory_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

#include "lib/paths/app_storage.h"
#include "lib/paths/data_root_migration.h"
#include "lib/base/errors.h"
#include "lib/base/text_utils.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

fs::path inventories_root_or_default(const fs::path& given) {
  return given.empty() ? get_inventories_root() : normalize_path(given);
}

// Gives 0 when stat fails, which sorts the dataset last. A double of this size steps by roughly a
// quarter of a microsecond, so times closer than that can tie.
double file_mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

[[noreturn]] void throw_shape_error(const fs::path& inventories_root) {
  throw InventoryPathError(std::string("Inventory path must be <inventories>/<dataset>/") + INVENTORY_YAML_NAME +
                           " under " + inventories_root.string() + ".");
}

}  // namespace

// Creates the root when it is missing, so even a call that goes on to refuse a path can leave the
// directory behind.
fs::path ensure_inventories_root(const fs::path& inventories_root) {
  fs::path root = inventories_root_or_default(inventories_root);
  if (root.empty()) throw InventoryPathError("data_root is required", "data_root_required");
  fs::create_directories(root);
  return root;
}

fs::path inventory_yaml_in_dataset_dir(const fs::path& dataset_dir) {
  return normalize_path(dataset_dir) / INVENTORY_YAML_NAME;
}

// Tests shape and place only; neither the file nor its directory has to exist. The path must be
// exactly one directory below the root, both as written (or through links) and after links are
// resolved.
bool is_managed_inventory_yaml_path(const fs::path& path, const fs::path& inventories_root) {
  if (path.empty()) return false;
  fs::path root = inventories_root_or_default(inventories_root);
  if (root.empty()) return false;
  fs::path abs = normalize_path(path);
  // The name is compared in lower case, so "Inventory.YAML" passes; the constant itself has to be
  // lower case for this to work.
  if (ascii_lower(abs.filename().string()) != INVENTORY_YAML_NAME) return false;
  fs::path dataset_dir = abs.parent_path();
  // A file directly under "/" has no dataset directory.
  if (dataset_dir.empty() || dataset_dir == abs.root_path()) return false;
  if (!paths_equal(dataset_dir.parent_path(), root)) {
    if (!paths_equal(resolve_path(dataset_dir).parent_path(), resolve_path(root))) return false;
  }
  fs::path resolved_root = resolve_path(root);
  fs::path resolved_dir = resolve_path(dataset_dir);
  // The real location decides. With root /d/inventories, a dataset directory x that is a link to
  // /tmp/y resolves to a parent of /tmp and is refused, though its written path looks right.
  if (!paths_equal(resolved_dir.parent_path(), resolved_root)) return false;
  if (!path_is_within(resolved_dir, resolved_root) || paths_equal(resolved_dir, resolved_root)) return false;
  return true;
}

// The gate for paths that come from callers. Gives the normalised path with its links unresolved,
// and throws for blank text, a wrong shape or, with must_exist, a missing regular file.
fs::path assert_allowed_inventory_yaml_path(const fs::path& path, bool must_exist, const fs::path& inventories_root) {
  fs::path root = ensure_inventories_root(inventories_root);
  std::string text(trim_ascii_space(path.string()));
  if (text.empty()) throw InventoryPathError("Inventory YAML path is required.");
  fs::path abs = normalize_path(text);
  if (!is_managed_inventory_yaml_path(abs, root)) throw_shape_error(root);
  std::error_code ec;
  if (must_exist && !fs::is_regular_file(abs, ec)) throw FileNotFoundError(abs.string());
  return abs;
}

// Names Windows reserves for devices, with or without an extension.
bool is_reserved_device_name(const std::string& name) {
  // Only the part before the first dot counts: "NUL.txt" gives "nul". Blanks before the dot are
  // dropped too, so "con .x" is also matched.
  std::string stem = ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && is_ascii_space(stem.back())) stem.pop_back();
  static const char* kNames[] = {"con", "prn", "aux", "nul"};
  for (const char* n : kNames)
    if (stem == n) return true;
  // Matches com1 to com9 and lpt1 to lpt9; "com0" and "com10" are ordinary names.
  if (stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '1' &&
      stem[3] <= '9')
    return true;
  return false;
}

// Every file system takes 255 bytes for one name. Names are cut shorter, at a
// character boundary, to leave room for the "-N" of allocation and the device suffix.
std::string cut_to_name_limit(std::string s) {
  constexpr std::size_t kMax = 240;
  if (s.size() <= kMax) return s;
  // s[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back. The longest suffix from create_managed_dataset_yaml_path,
  // "-99999", then brings 240 bytes to 246.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  while (!s.empty() && (s.back() == '.' || is_ascii_space(s.back()))) s.pop_back();
  return s;
}

// Turns free text into a single directory name. For example "a//b:c" becomes "a--b-c" and then
// "a-b-c". The order matters: separators are replaced before dots are stripped, and the
// reserved-name test sees the final text.
std::string sanitize_dataset_name(std::string_view name, std::string_view fallback) {
  std::string s(trim_ascii_space(name));
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // The control-character test also catches a zero byte, which strchr would otherwise match
    // against the end of its list.
    if (u < 32 || std::strchr("\"<>:/\\|?*", c) != nullptr) c = '-';
  }
  s = std::string(trim_ascii_space(s));
  // Outer dots go, so "." and ".." become empty and take the fallback instead of naming the root
  // or its parent.
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '.') ++b;
  while (e > b && s[e - 1] == '.') --e;
  s = s.substr(b, e - b);
  while (!s.empty() && is_ascii_space(s.back())) s.pop_back();
  // Runs of dashes become one (what replacing "--" until none is left gives).
  std::string collapsed;
  collapsed.reserve(s.size());
  for (char c : s)
    if (c != '-' || collapsed.empty() || collapsed.back() != '-') collapsed += c;
  s = cut_to_name_limit(std::move(collapsed));
  // The fallback is returned as given, without passing through the steps above.
  if (s.empty()) return std::string(fallback);
  // "nul" becomes "nul_".
  if (is_reserved_device_name(s)) s += "_";
  return s;
}

std::string validate_target_dataset_name(std::string_view name) {
  if (trim_ascii_space(name).empty())
    throw InventoryPathError("Dataset name is required.", "invalid_dataset_name");
  // The empty fallback lets a name with nothing usable in it, such as "...", be told from a good
  // one and refused instead of silently replaced.
  std::string clean = sanitize_dataset_name(name, "");
  if (clean.empty())
    throw InventoryPathError("Dataset name is invalid after normalization.", "invalid_dataset_name",
                             vmap({{"input", std::string(name)}}));
  // Such a dataset would be hidden from the list and removed as a stale copy.
  if (is_preflight_dir_name(clean))
    throw InventoryPathError(std::string("Dataset name is reserved: ") + clean, "invalid_dataset_name",
                             vmap({{"input", std::string(name)}}));
  return clean;
}

// rfind with position 0 looks only at the start, so this is a plain prefix test.
bool is_preflight_dir_name(std::string_view name) { return name.rfind(PREFLIGHT_DIR_PREFIX, 0) == 0; }

// Takes the data root, not the inventories root its neighbours take. Works as far as it can:
// entries that cannot be handled are passed over, an exception ends the sweep, and the count
// covers what was removed until then.
std::size_t remove_stale_preflight_dirs(const fs::path& data_root, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  try {
    fs::path root = get_inventories_root(data_root);
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return 0;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::error_code e2;
      if (!is_preflight_dir_name(entry.path().filename().string())) continue;
      // is_directory follows links, so links are ruled out first.
      if (entry.is_symlink(e2) || !entry.is_directory(e2)) continue;
      const fs::path yaml = entry.path() / INVENTORY_YAML_NAME;
      // A preflight copy's file stays empty: the document lives in memory.
      if (fs::exists(yaml, e2) && (!fs::is_regular_file(yaml, e2) || fs::file_size(yaml, e2) != 0)) continue;
      const auto mtime = fs::last_write_time(entry.path(), e2);
      // Protects copies that may still be in use: with a min_age of one hour, a directory changed
      // ten minutes ago stays. An unreadable time also keeps it.
      if (e2 || now - mtime < min_age) continue;
      // With an error code, remove_all reports failure as the largest value instead of throwing;
      // only complete removals are counted.
      if (fs::remove_all(entry.path(), e2) != static_cast<std::uintmax_t>(-1) && !e2) ++removed;
    }
  } catch (const std::exception&) {
  }
  return removed;
}

// Only proposes a free path and creates nothing, so another creator may take it first;
// create_managed_dataset_yaml_path is the one that claims. Taken names lead to "x-2", then "x-3".
fs::path allocate_dataset_dir(std::string_view name, const fs::path& inventories_root) {
  fs::path root = inventories_root_or_default(inventories_root);
  std::string base = sanitize_dataset_name(name);
  std::error_code ec;
  fs::path candidate = root / base;
  for (int n = 2; fs::exists(candidate, ec) || fs::is_symlink(candidate, ec); ++n)
    candidate = root / (base + "-" + std::to_string(n));
  return candidate;
}

// Gives an empty list when the root is missing or cannot be read. Directories without the YAML
// file are left out.
std::vector<ManagedDataset> list_managed_datasets(const fs::path& inventories_root) {
  std::vector<ManagedDataset> rows;
  fs::path root = inventories_root_or_default(inventories_root);
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return rows;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    if (is_preflight_dir_name(entry.path().filename().string())) continue;
    fs::path yaml = entry.path() / INVENTORY_YAML_NAME;
    if (!fs::is_regular_file(yaml, e2)) continue;
    rows.push_back({entry.path().filename().string(), normalize_path(entry.path()), normalize_path(yaml),
                    file_mtime(yaml)});
  }
  // Newest first; equal times fall back to the name, descending, so "b" comes before "a". Names
  // within one directory are unique, which makes the order fully determined.
  std::sort(rows.begin(), rows.end(), [](const ManagedDataset& a, const ManagedDataset& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.name > b.name;
  });
  return rows;
}

fs::path latest_managed_inventory_yaml_path(const fs::path& inventories_root) {
  auto rows = list_managed_datasets(inventories_root);
  return rows.empty() ? fs::path() : rows.front().yaml_path;
}

// Claims the directory but does not write the YAML file; the returned path is for the caller to
// fill.
fs::path create_managed_dataset_yaml_path(std::string_view name, const fs::path& inventories_root) {
  fs::path root = ensure_inventories_root(inventories_root);
  std::string base = sanitize_dataset_name(name);
  // create_directory is the atomic claim: two creators never get the same directory.
  for (int n = 1; n < 100000; ++n) {
    fs::path dir = root / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    if (fs::is_symlink(dir, ec)) continue;
    // False without an error means that the directory already exists, so the next number is tried;
    // a real error ends the search below.
    if (fs::create_directory(dir, ec)) return inventory_yaml_in_dataset_dir(dir);
    if (ec) throw IoError("Failed to create dataset directory " + dir.string() + ": " + ec.message());
  }
  throw IoError("No free dataset directory for " + base);
}

fs::path rename_managed_dataset_yaml_path(const fs::path& yaml_path, std::string_view new_name,
                                          const fs::path& inventories_root) {
  fs::path root = ensure_inventories_root(inventories_root);
  fs::path source = assert_allowed_inventory_yaml_path(yaml_path, true, root);
  std::string clean = validate_target_dataset_name(new_name);
  fs::path source_dir = source.parent_path();
  // Compared after cleaning, so "x/" cleans to "x-" and counts as a new name for x, while " x "
  // counts as unchanged.
  if (clean == source_dir.filename().string())
    throw InventoryPathError("Dataset name is unchanged.", "dataset_name_unchanged", vmap({{"dataset_name", clean}}));
  fs::path target_dir = root / clean;
  std::error_code ec;
  // Gives the common conflict its own error code; the rename below still guards against a
  // directory made after this check.
  if (fs::exists(target_dir, ec) || fs::is_symlink(target_dir, ec))
    throw InventoryPathError("Target dataset already exists: " + clean, "dataset_name_conflict",
                             vmap({{"target_dataset_name", clean}}));
  Value details = vmap({{"source_dataset_dir", source_dir.string()}, {"target_dataset_dir", target_dir.string()}});
  // Never replaces a directory that appeared meanwhile.
  if (::renameat2(AT_FDCWD, source_dir.c_str(), AT_FDCWD, target_dir.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    throw InventoryPathError(std::string("Failed to rename dataset directory: ") + std::strerror(err),
                             "dataset_rename_failed", details);
  }
  fs::path target_yaml = inventory_yaml_in_dataset_dir(target_dir);
  try {
    fs::path out = assert_allowed_inventory_yaml_path(target_yaml, true, root);
    // Kept inside its own try so that a log that cannot be rewritten gives a warning and does not
    // reach the outer handler, which would undo the rename.
    try {
      // The dataset's history follows it to its new name.
      remap_audit_log_paths(target_dir / "audit" / "events.jsonl", source_dir, target_dir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "warning: audit log of renamed dataset not updated: %s\n", e.what());
    }
    return out;
  } catch (const TundrelError& e) {
    // Put the directory back before reporting.
    ::renameat2(AT_FDCWD, target_dir.c_str(), AT_FDCWD, source_dir.c_str(), RENAME_NOREPLACE);
    details.set("target_yaml_path", target_yaml.string());
    throw InventoryPathError(std::string("Renamed dataset path validation failed: ") + e.what(),
                             "dataset_rename_failed", details);
  }
}

// Removes the whole dataset directory, with the audit log and anything else in it. The names are
// collected first, for the result and the error details. A failure part way can leave some files
// already deleted.
DeletedDataset delete_managed_dataset_yaml_path(const fs::path& yaml_path, const fs::path& inventories_root) {
  fs::path root = ensure_inventories_root(inventories_root);
  fs::path yaml = assert_allowed_inventory_yaml_path(yaml_path, true, root);
  DeletedDataset out{yaml.parent_path().filename().string(), yaml.parent_path(), yaml};
  std::error_code ec;
  fs::remove_all(out.dataset_dir, ec);
  if (ec)
    throw InventoryPathError("Failed to delete dataset directory: " + ec.message(), "dataset_delete_failed",
                             vmap({{"dataset_name", out.dataset_name},
                                   {"dataset_dir", out.dataset_dir.string()},
                                   {"yaml_path", out.yaml_path.string()}}));
  return out;
}

// The names come from the directory part of each path, not from the documents, so the old path
// need not exist any more.
Value build_dataset_rename_payload(const fs::path& old_yaml_path, const fs::path& new_yaml_path) {
  fs::path o = normalize_path(old_yaml_path), n = normalize_path(new_yaml_path);
  return vmap({{"kind", "dataset_rename"},
               {"old_dataset_name", managed_dataset_name_from_yaml_path(o)},
               {"new_dataset_name", managed_dataset_name_from_yaml_path(n)},
               {"old_yaml_path", o.string()},
               {"new_yaml_path", n.string()}});
}

Value build_dataset_delete_payload(const fs::path& deleted_yaml_path, const fs::path& switched_yaml_path) {
  fs::path d = normalize_path(deleted_yaml_path), s = normalize_path(switched_yaml_path);
  return vmap({{"kind", "dataset_delete"},
               {"deleted_dataset_name", managed_dataset_name_from_yaml_path(d)},
               {"deleted_yaml_path", d.string()},
               {"switched_dataset_name", managed_dataset_name_from_yaml_path(s)},
               {"switched_yaml_path", s.string()}});
}

std::string managed_dataset_name_from_yaml_path(const fs::path& yaml_path) {
  if (yaml_path.empty()) return {};
  return normalize_path(yaml_path).parent_path().filename().string();
}

// Blank text gives an empty path and is not passed to normalize_path.
fs::path normalize_inventory_yaml_path(std::string_view text) {
  std::string t(trim_ascii_space(text));
  if (t.empty()) return {};
  return normalize_path(t);
}

DatasetComboItems build_dataset_combo_items(const std::vector<ManagedDataset>& rows, const fs::path& current_path) {
  DatasetComboItems out;
  fs::path current = current_path.empty() ? fs::path() : normalize_path(current_path);
  for (const auto& row : rows) {
    if (row.yaml_path.empty()) continue;
    fs::path p = normalize_path(row.yaml_path);
    std::string name = row.name.empty() ? p.parent_path().filename().string() : row.name;
    // The index counts items, not rows: rows without a path are skipped, so if the first of three
    // is skipped, the third gets index 1. With no match, current_index keeps its initial value.
    if (!current.empty() && paths_equal(p, current)) out.current_index = static_cast<int>(out.items.size());
    out.items.emplace_back(name, p);
  }
  return out;
}

// Case does not matter, so "a.YML" passes. A file named just ".yaml" does not, since
// std::filesystem sees no extension in it.
bool has_yaml_suffix(const fs::path& path) {
  std::string ext = ascii_lower(path.extension().string());
  return ext == ".yaml" || ext == ".yml";
}

}  // namespace tundrel
