/*
 * Turns raw path text into resolved paths and refuses any that leave the root they belong to. The
 * repository functions go through resolve_under_root, which joins, resolves and tests a path in
 * that order; the write and workdir forms then apply a test of their own. Dataset backups follow a
 * separate route that starts at the dataset's `backups` directory and also takes absolute paths.
 * Refusals are thrown as PathPolicyError with a code, so a returned path has passed its tests.
 */
#include "lib/paths/path_policy.h"

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

Value boundary_details(const fs::path& resolved, const fs::path& root) {
  return vmap({{"resolved_path", resolved.string()}, {"root", root.string()}});
}

// Both arguments must already be resolved, because a `..` or a link left in either would make the
// comparison meaningless.
void require_within(const fs::path& resolved, const fs::path& root, const char* code, const char* message) {
  if (!path_is_within(resolved, root))
    throw PathPolicyError(code, message, resolved.string(), boundary_details(resolved, root));
}

}  // namespace

RepoRoots normalize_repo_roots(std::string_view repo_root, std::string_view migrate_root) {
  std::string repo(trim_ascii_space(repo_root));
  if (repo.empty()) throw PathPolicyError("path.policy_invalid", "repo_root is required.");
  RepoRoots out;
  out.repo_root = resolve_path(repo);
  std::string mig(trim_ascii_space(migrate_root));
  if (mig.empty()) {
    // The default is joined but not resolved, so resolve_repo_write_path resolves the migrate root
    // again before it compares.
    out.migrate_root = out.repo_root / "migrate";
  } else {
    fs::path m(expand_user(mig));
    // A relative migrate root counts from the repository, not from the process's working
    // directory: `out` under `/srv/app` gives `/srv/app/out`.
    out.migrate_root = resolve_path(m.is_absolute() ? m : out.repo_root / m);
  }
  if (!path_is_within(out.migrate_root, out.repo_root))
    throw PathPolicyError("path.policy_invalid", "migrate_root must stay within repo_root.", out.migrate_root.string(),
                          boundary_details(out.migrate_root, out.repo_root));
  return out;
}

fs::path resolve_under_root(const fs::path& root, std::string_view raw_path, std::string_view default_rel,
                            bool allow_absolute) {
  fs::path resolved_root = resolve_path(root);
  std::string raw(trim_ascii_space(raw_path));
  // The default goes through the same tests as given text.
  if (raw.empty()) raw = std::string(default_rel);
  fs::path p(raw);
  if (p.is_absolute()) {
    if (!allow_absolute)
      throw PathPolicyError("path.absolute_not_allowed",
                            "Path must be repository-relative (absolute paths are not allowed).", raw,
                            vmap({{"raw_path", raw}, {"root", resolved_root.string()}}));
  } else {
    p = resolved_root / p;
  }
  // Resolving must come after the join and before the test: `a/../../x` under `/srv/app` starts
  // with the root as text, but resolves to `/srv/x` and is refused.
  fs::path resolved = resolve_path(p);
  require_within(resolved, resolved_root, "path.escape_detected", "Path escapes allowed scope.");
  return resolved;
}

fs::path resolve_repo_read_path(const RepoRoots& roots, std::string_view raw_path, std::string_view default_rel) {
  return resolve_under_root(roots.repo_root, raw_path, default_rel, false);
}

fs::path resolve_repo_write_path(const RepoRoots& roots, std::string_view raw_path, std::string_view default_rel) {
  fs::path resolved = resolve_under_root(roots.repo_root, raw_path, default_rel, false);
  // A second, narrower test: `migrate/a.txt` passes, `src/a.txt` gets path.scope_write_denied, and
  // `../x` has already failed above with path.escape_detected.
  require_within(resolved, resolve_path(roots.migrate_root), "path.scope_write_denied",
                 "Write operations are allowed only under migrate/.");
  return resolved;
}

fs::path resolve_repo_workdir_path(const RepoRoots& roots, std::string_view raw_path) {
  // Blank text means the repository root itself, so the "." default below is not reached.
  if (trim_ascii_space(raw_path).empty()) return resolve_path(roots.repo_root);
  fs::path resolved = resolve_under_root(roots.repo_root, raw_path, ".", false);
  require_within(resolved, resolve_path(roots.repo_root), "path.scope_workdir_denied",
                 "workdir must stay within repository scope.");
  return resolved;
}

std::optional<fs::path> resolve_dataset_backup_request_path(const fs::path& dataset_yaml_path,
                                                            std::string_view raw_path, bool allow_empty) {
  std::string raw(trim_ascii_space(raw_path));
  if (raw.empty()) {
    if (allow_empty) return std::nullopt;
    throw PathPolicyError("path.invalid_input", "request_backup_path must be a non-empty string.");
  }
  fs::path backups_root = resolve_path(normalize_path(dataset_yaml_path).parent_path() / "backups");
  fs::path p(expand_user(raw));
  // `a.yaml` becomes `backups/a.yaml`; an absolute path is kept and must pass the same test below.
  if (!p.is_absolute()) p = backups_root / p;
  fs::path resolved = resolve_path(p);
  require_within(resolved, backups_root, "path.backup_scope_denied", "Backup path must stay under dataset backups/.");
  // The folder itself names no backup: a write must not report it as its restore point.
  if (resolved == backups_root)
    throw PathPolicyError("path.backup_scope_denied", "Backup path must stay under dataset backups/.",
                          resolved.string(), vmap({{"resolved_path", resolved.string()}}));
  return resolved;
}

fs::path resolve_dataset_backup_read_path(const fs::path& dataset_yaml_path, std::string_view raw_path,
                                          bool must_exist, bool must_be_file) {
  // With allow_empty false an empty path throws, so the optional holds a value when it is
  // dereferenced.
  fs::path resolved = *resolve_dataset_backup_request_path(dataset_yaml_path, raw_path, false);
  std::error_code ec;
  if (must_exist && !fs::exists(resolved, ec))
    throw PathPolicyError("path.not_found", "Path not found: " + resolved.string(), resolved.string(),
                          vmap({{"resolved_path", resolved.string()}}));
  // A path that does not exist passes here when must_exist is false; only something present that
  // is not a regular file is refused.
  if (must_be_file && fs::exists(resolved, ec) && !fs::is_regular_file(resolved, ec))
    throw PathPolicyError("path.not_file", "Path is not a file: " + resolved.string(), resolved.string(),
                          vmap({{"resolved_path", resolved.string()}}));
  return resolved;
}

}  // namespace tundrel
