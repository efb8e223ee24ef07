/*
 * Prepares the directory tree in which a migration runs: it finds or bootstraps the workspace
 * root, resets its parts and stages the user's source files into it. The constructor settles the
 * root and looks up the checklist template, and the later methods rely on both. stage_input_files
 * is the main path: it checks every source, rescues those that lie inside the workspace, runs the
 * resets and only then copies. File system failures in these steps are rethrown as
 * MigrationWorkspaceError with the path concerned. Two free functions derive workspace paths from
 * a dataset file or a data root without needing the service.
 */
#include "lib/migration/migration_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/base/text_utils.h"
#include "lib/paths/app_storage.h"

namespace tundrel {

namespace {

// The what() of a filesystem_error usually repeats the paths, which the callers already put in
// their messages, so only the system's reason is taken.
std::string error_text(const std::exception& e) {
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) return fe->code().message();
  return e.what();
}

// Order is priority: the first mention of a path keeps its place and later equal ones are dropped.
void add_candidate(std::vector<fs::path>& out, const fs::path& p) {
  if (p.empty()) return;
  fs::path n = normalize_path(p);
  for (const auto& q : out)
    if (paths_equal(q, n)) return;
  out.push_back(n);
}

// Lists where a skeleton or a template may lie, best first. With an explicit root /a/b/ws the base
// is /a/b, giving /a/b, /a/b/_internal, /a/Resources and /a/Frameworks, then the extras; the data
// root is a candidate only when no explicit root is given.
std::vector<fs::path> candidate_roots(const fs::path& explicit_root, const fs::path& data_root,
                                      const std::vector<fs::path>& extra) {
  std::vector<fs::path> out;
  fs::path base = explicit_root.empty() ? get_install_dir() : explicit_root.parent_path();
  if (explicit_root.empty()) add_candidate(out, data_root);
  add_candidate(out, base);
  add_candidate(out, base / "_internal");
  add_candidate(out, base.parent_path() / "Resources");
  add_candidate(out, base.parent_path() / "Frameworks");
  for (const auto& e : extra) add_candidate(out, e);
  return out;
}

// Copies src into dst, merging into directories that exist already.
void merge_copy(const fs::path& src, const fs::path& dst) {
  fs::create_directories(dst);
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::skip_existing);
}

// The file's access and modification times carried over to its copy.
void copy_times(const fs::path& from, const fs::path& to) {
  // Best effort: a copy whose times cannot be read or set still counts as staged.
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

bool is_readme(const fs::path& name) { return ascii_lower(name.filename().string()) == "readme.md"; }

// Empties a directory, or creates it.
void recreate_dir(const fs::path& dir, const char* what) {
  std::error_code ec;
  // Without this test remove_all would delete the file and a directory would silently take its
  // place.
  if (fs::is_regular_file(dir, ec)) throw MigrationWorkspaceError(std::string(what) + " path is a file: " + dir.string());
  try {
    fs::remove_all(dir);
    fs::create_directories(dir);
  } catch (const std::exception& e) {
    throw MigrationWorkspaceError("failed to reset " + std::string(what) + " directory: " + dir.string() + " (" +
                                  error_text(e) + ")");
  }
}

// Sources copied aside for the duration of one staging; removed with the object.
class AsideCopies {
 public:
  ~AsideCopies() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // The temporary directory is made on the first call, so a staging with no source inside the
  // workspace creates none. Copies are named by index, since two sources may share a file name.
  fs::path keep(const fs::path& source, std::size_t index) {
    if (dir_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "tundrel-staging-XXXXXX").string();
      // mkdtemp replaces the X's in the buffer itself, so pattern holds the real name afterwards.
      if (!::mkdtemp(pattern.data())) throw MigrationWorkspaceError("failed to stage input file: " + source.string());
      dir_ = pattern;
    }
    fs::path copy = dir_ / std::to_string(index);
    try {
      fs::copy_file(source, copy);
      // The times are carried over here and again on the final copy, so the original's stamps
      // survive both hops.
      copy_times(source, copy);
    } catch (const std::exception& e) {
      throw MigrationWorkspaceError("failed to stage input file: " + source.string() + " (" + error_text(e) + ")");
    }
    return copy;
  }

 private:
  fs::path dir_;
};

}  // namespace

ToolRuntimePaths tool_runtime_paths(const fs::path& yaml_path) {
  fs::path p = normalize_path(yaml_path);
  if (ascii_lower(p.filename().string()) != "inventory.yaml")
    throw TundrelError("invalid_yaml_path", "yaml_path must end with inventory.yaml");
  // <data root>/inventories/<dataset>/inventory.yaml
  fs::path dataset_dir = p.parent_path();
  fs::path inventories = dataset_dir.parent_path();
  fs::path data_root = inventories.parent_path();
  // For /d/inventories/set1/inventory.yaml the data root is /d. A path with too few levels is
  // refused: /x/inventory.yaml has the file system root where the inventories directory should be.
  if (dataset_dir == dataset_dir.root_path() || inventories == inventories.root_path() || data_root.empty())
    throw TundrelError("invalid_yaml_path", "yaml_path does not follow managed inventories layout.");
  ToolRuntimePaths out;
  out.data_root = data_root;
  out.migrate_root = data_root / "migrate";
  out.migration_output_yaml = out.migrate_root / "output" / MIGRATION_OUTPUT_YAML_NAME;
  return out;
}

// The paths follow from the data root alone; a workspace_root given to the service does not change
// them.
std::vector<std::pair<std::string, std::string>> migration_environment(const fs::path& data_root) {
  const fs::path root = normalize_path(data_root);
  const fs::path migrate = root / "migrate";
  const fs::path output = migrate / "output";
  return {{"VO2_REPO_ROOT", root.string()},
          {"VO2_MIGRATE_ROOT", migrate.string()},
          {"VO2_MIGRATE_INPUTS", (migrate / "inputs").string()},
          {"VO2_MIGRATE_NORMALIZED", (migrate / "normalized").string()},
          {"VO2_MIGRATE_OUTPUT", output.string()},
          {"VO2_MIGRATE_OUTPUT_YAML", (output / MIGRATION_OUTPUT_YAML_NAME).string()},
          {"VO2_MIGRATE_CHECKLIST", (output / MIGRATION_CHECKLIST_NAME).string()}};
}

MigrationWorkspaceService::MigrationWorkspaceService(MigrationWorkspaceOptions options) {
  const fs::path explicit_root = options.workspace_root.empty() ? fs::path() : normalize_path(options.workspace_root);
  fs::path data_root = options.data_root.empty() ? resolve_data_root() : normalize_path(options.data_root);
  root_ = explicit_root.empty() ? get_migrate_root(data_root) : explicit_root;
  if (root_.empty()) throw MigrationWorkspaceError("migration workspace not found: (no data root)");
  const auto candidates = candidate_roots(explicit_root, data_root, options.extra_candidate_roots);

  std::error_code ec;
  // Only a missing root is bootstrapped, from the first candidate that has a migrate directory. An
  // existing one is never topped up from a skeleton.
  if (!fs::exists(root_, ec)) {
    for (const auto& c : candidates) {
      const fs::path skeleton = c / "migrate";
      if (!fs::is_directory(skeleton, ec) || paths_equal(skeleton, root_)) continue;
      try {
        merge_copy(skeleton, root_);
      } catch (const std::exception& e) {
        throw MigrationWorkspaceError("failed to bootstrap migration workspace: " + root_.string() + " (" +
                                      error_text(e) + ")");
      }
      break;
    }
  }
  // Reached with no root when no candidate had a skeleton, and also refuses a root that is a file.
  if (!fs::is_directory(root_, ec)) throw MigrationWorkspaceError("migration workspace not found: " + root_.string());
  const std::pair<fs::path, const char*> dirs[] = {
      {output_dir(), "output"}, {inputs_dir(), "inputs"}, {normalized_dir(), "normalized"}};
  for (const auto& [dir, what] : dirs) {
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
      throw MigrationWorkspaceError(std::string("migration ") + what + " path is invalid: " + dir.string());
    try {
      fs::create_directories(dir);
    } catch (const std::exception&) {
      throw MigrationWorkspaceError(std::string("migration ") + what + " path is invalid: " + dir.string());
    }
  }
  // A missing template is no error yet: the service can still be built, and
  // reset_session_checklist throws when the template is needed.
  for (const auto& c : candidates) {
    const fs::path t = c / "agent_skills" / "migration" / "assets" / MIGRATION_CHECKLIST_TEMPLATE_NAME;
    if (fs::is_regular_file(t, ec)) {
      template_ = t;
      break;
    }
  }
}

void MigrationWorkspaceService::reset_output_dir() {
  const fs::path dir = output_dir();
  std::error_code ec;
  if (!fs::exists(dir, ec)) throw MigrationWorkspaceError("migration output directory not found: " + dir.string());
  if (!fs::is_directory(dir, ec)) throw MigrationWorkspaceError("output path is a file: " + dir.string());
  // Entries are collected before any is deleted, because the standard leaves open whether a
  // running directory_iterator notices removals.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (!is_readme(e.path())) entries.push_back(e.path());
  for (const auto& target : entries) {
    try {
      fs::remove_all(target);
    } catch (const std::exception& e) {
      throw MigrationWorkspaceError("failed to clear output entry: " + target.string() + " (" + error_text(e) + ")");
    }
  }
}

void MigrationWorkspaceService::reset_session_checklist() {
  std::error_code ec;
  // The template was found at construction and may have gone since, so it is tested again.
  if (!template_ || !fs::is_regular_file(*template_, ec))
    throw MigrationWorkspaceError("migration checklist template not found: " +
                                  (template_ ? template_->string() : std::string(MIGRATION_CHECKLIST_TEMPLATE_NAME)));
  const fs::path target = session_checklist_path();
  try {
    fs::create_directories(target.parent_path());
    // Overwriting discards whatever was noted in the previous session's checklist.
    fs::copy_file(*template_, target, fs::copy_options::overwrite_existing);
  } catch (const std::exception& e) {
    throw MigrationWorkspaceError("failed to reset session checklist: " + target.string() + " (" + error_text(e) + ")");
  }
}

// Unlike the output reset, these two also remove a readme.
void MigrationWorkspaceService::reset_inputs_dir() { recreate_dir(inputs_dir(), "inputs"); }
void MigrationWorkspaceService::reset_normalized_dir() { recreate_dir(normalized_dir(), "normalized"); }

// Gives the staged paths in the order of the sources, with blanks and duplicates left out. Every
// source and the template are checked before the first reset, so a bad selection leaves the
// earlier session as it was.
std::vector<fs::path> MigrationWorkspaceService::stage_input_files(const std::vector<fs::path>& sources) {
  std::vector<fs::path> chosen;
  for (const auto& s : sources) {
    if (trim_text(s.string()).empty()) continue;
    fs::path abs = normalize_path(s);
    bool seen = false;
    for (const auto& q : chosen)
      if (paths_equal(q, abs)) seen = true;
    if (seen) continue;
    std::error_code ec;
    if (!fs::is_regular_file(abs, ec)) throw MigrationWorkspaceError("source file not found: " + abs.string());
    chosen.push_back(abs);
  }
  if (chosen.empty()) throw MigrationWorkspaceError("no source files selected");
  {
    std::error_code ec;
    if (!template_ || !fs::is_regular_file(*template_, ec)) reset_session_checklist();  // throws, nothing changed yet
  }

  // A source inside the workspace would be deleted by the resets below before
  // it is copied: it is copied aside first.
  AsideCopies aside;
  const fs::path resolved_root = resolve_path(root_);
  // Runs parallel to chosen: read_from says where the bytes come from, while chosen still gives
  // the staged name and the path shown in errors.
  std::vector<fs::path> read_from = chosen;
  for (std::size_t i = 0; i < chosen.size(); ++i)
    if (path_is_within(resolve_path(chosen[i]), resolved_root)) read_from[i] = aside.keep(chosen[i], i);

  // Output is cleared before the checklist is written; in the other order a checklist kept in the
  // output directory would be deleted again.
  reset_output_dir();
  reset_session_checklist();
  reset_inputs_dir();
  reset_normalized_dir();

  std::vector<fs::path> staged;
  std::vector<std::string> taken;  // lower-cased names
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    std::string name = chosen[i].filename().string();
    if (name.empty()) name = "source.bin";
    const fs::path as_path(name);
    const std::string stem = as_path.stem().string(), ext = as_path.extension().string();
    std::string unique = name;
    // Names are compared in lower case so that they stay distinct on a case-insensitive file
    // system. The number is always added to the original stem: data.csv, Data.csv and DATA.csv
    // become data.csv, Data_2.csv and DATA_3.csv.
    for (int n = 2;; ++n) {
      bool clash = false;
      for (const auto& t : taken)
        if (t == ascii_lower(unique)) clash = true;
      if (!clash) break;
      unique = stem + "_" + std::to_string(n) + ext;
    }
    taken.push_back(ascii_lower(unique));
    const fs::path target = inputs_dir() / unique;
    try {
      fs::copy_file(read_from[i], target, fs::copy_options::overwrite_existing);
      copy_times(read_from[i], target);
    } catch (const std::exception& e) {
      throw MigrationWorkspaceError("failed to stage input file: " + chosen[i].string() + " (" + error_text(e) + ")");
    }
    staged.push_back(target);
  }
  return staged;
}

}  // namespace tundrel
