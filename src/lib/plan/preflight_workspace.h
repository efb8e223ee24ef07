// A scratch copy of a dataset that plan preflights and command-line dry runs
// may write to freely.
//
// The copy sits in a fresh "__preflight__<hex>" directory inside the dataset's
// inventories directory, so it passes every path check a managed dataset
// passes. Its inventory.yaml on disk stays empty: loads and writes of that
// path go to the file store's preflight cache, never to a file. Audit lines
// and backups that tools make there go with the directory.
#pragma once

#include <filesystem>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

class FileStore;

class PreflightWorkspace {
 public:
  // Makes the directory and the empty file and puts `document` into the
  // store's preflight cache under the copy's path. Throws (IoError or
  // fs::filesystem_error) when no directory can be made; nothing is left
  // behind then. The store outlives the workspace.
  PreflightWorkspace(FileStore& store, const fs::path& dataset_yaml, Value document);
  // Drops the cache entry and removes the directory; errors are ignored.
  ~PreflightWorkspace();

  PreflightWorkspace(const PreflightWorkspace&) = delete;
  PreflightWorkspace& operator=(const PreflightWorkspace&) = delete;

  // The copy's inventory.yaml: the path to hand to the tools.
  const fs::path& yaml_path() const noexcept { return yaml_path_; }
  const fs::path& directory() const noexcept { return dir_; }
  // Whether a path (normalised) lies inside the copy's directory.
  bool holds(const fs::path& path) const;

 private:
  void clean_up() noexcept;

  FileStore& store_;
  fs::path dir_;
  fs::path yaml_path_;
};

}  // namespace tundrel
