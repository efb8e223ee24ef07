#include "lib/plan/preflight_workspace.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "lib/base/errors.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"
#include "lib/platform/uuid.h"
#include "lib/store/file_store.h"

namespace tundrel {

namespace {

// A name no other copy has: create_directory refuses one that exists.
fs::path make_fresh_directory(const fs::path& inventories) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path candidate = inventories / (std::string(PREFLIGHT_DIR_PREFIX) + platform::random_hex(16));
    if (fs::create_directory(candidate)) return candidate;
  }
  throw IoError("no free preflight directory in " + inventories.string());
}

}  // namespace

PreflightWorkspace::PreflightWorkspace(FileStore& store, const fs::path& dataset_yaml, Value document)
    : store_(store),
      dir_(make_fresh_directory(dataset_yaml.parent_path().parent_path())), yaml_path_(dir_ / INVENTORY_YAML_NAME) {
  try {
    // An empty file, so that the copy looks like a dataset to path checks; its content is never read.
    if (std::FILE* f = std::fopen(yaml_path_.c_str(), "wb")) std::fclose(f);
    store_.set_preflight_cache_entry(yaml_path_, std::make_shared<const Value>(std::move(document)));
  } catch (...) {
    clean_up();
    throw;
  }
}

PreflightWorkspace::~PreflightWorkspace() { clean_up(); }

void PreflightWorkspace::clean_up() noexcept {
  try {
    store_.remove_preflight_cache_entry(yaml_path_);
  } catch (...) {
    // the directory goes all the same
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool PreflightWorkspace::holds(const fs::path& path) const {
  const fs::path p = normalize_path(path);
  return std::mismatch(dir_.begin(), dir_.end(), p.begin(), p.end()).first == dir_.end();
}

}  // namespace tundrel
