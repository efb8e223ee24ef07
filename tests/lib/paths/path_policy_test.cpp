/*
 * Checks which paths a request may read, write or use as a working directory inside a repository
 * root, and which backup files belong to a dataset. normalize_repo_roots runs first and gives the
 * roots that the resolve functions test against. Reads and working directories may be anywhere
 * under the repository, while writes must stay under migrate. Each refusal is a PathPolicyError
 * with its own code.
 */
#include "lib/paths/path_policy.h"

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::TempDir;
using test::write_file;

// Reduces a call to its error code so that cases fit in a table. Other exception types pass
// through and fail the test.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const PathPolicyError& e) {
    return e.code();
  }
  return "ok";
}

TEST(PathPolicyTest, RepoRoots) {
  TempDir dir;
  RepoRoots roots = normalize_repo_roots(dir.path().string());
  EXPECT_EQ(roots.migrate_root, dir.path() / "migrate");
  EXPECT_EQ(code_of([&] { normalize_repo_roots(""); }), "path.policy_invalid");
  // A second root outside the repository is refused, since writes would then leave it.
  EXPECT_EQ(code_of([&] { normalize_repo_roots(dir.path().string(), "/elsewhere"); }), "path.policy_invalid");
  try {
    normalize_repo_roots(" ");
  } catch (const PathPolicyError& e) {
    EXPECT_STREQ(e.what(), "repo_root is required.");
  }
}

TEST(PathPolicyTest, ReadWriteAndWorkdirScopes) {
  TempDir dir;
  fs::create_directories(dir.path() / "migrate" / "inputs");
  fs::create_directories(dir.path() / "migrate2");
  RepoRoots roots = normalize_repo_roots(dir.path().string());
  struct Case {
    std::function<void()> call;
    const char* code;
  } cases[] = {
      {[&] { resolve_repo_read_path(roots, "migrate/inputs/a.csv"); }, "ok"},
      {[&] { resolve_repo_read_path(roots, "../outside.txt"); }, "path.escape_detected"},
      {[&] { resolve_repo_read_path(roots, "/etc/passwd"); }, "path.absolute_not_allowed"},
      {[&] { resolve_repo_write_path(roots, "migrate/output/x.yaml"); }, "ok"},
      {[&] { resolve_repo_write_path(roots, "notes.txt"); }, "path.scope_write_denied"},
      {[&] { resolve_repo_write_path(roots, "migrate2/x.yaml"); }, "path.scope_write_denied"},
      {[&] { resolve_repo_write_path(roots, "migrate/../../x"); }, "path.escape_detected"},
      {[&] { resolve_repo_workdir_path(roots, ""); }, "ok"},
      {[&] { resolve_repo_workdir_path(roots, ".."); }, "path.escape_detected"},
  };
  // Leaving the repository is reported as an escape, while staying inside it but outside migrate
  // is a denied write. So migrate/../../x is an escape, and migrate2/x.yaml, which merely shares a
  // prefix, is denied.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(code_of(cases[i].call), cases[i].code) << i;
  // An empty write path means the migrate root itself.
  EXPECT_EQ(resolve_repo_write_path(roots, ""), dir.path() / "migrate");
}

TEST(PathPolicyTest, SymlinkOutOfTheRootIsAnEscape) {
  TempDir dir, outside;
  fs::create_directories(dir.path() / "migrate");
  fs::create_directory_symlink(outside.path(), dir.path() / "migrate" / "link");
  RepoRoots roots = normalize_repo_roots(dir.path().string());
  // The text stays under migrate, so the escape shows up only once the link is resolved, even
  // though x.txt does not exist.
  EXPECT_EQ(code_of([&] { resolve_repo_write_path(roots, "migrate/link/x.txt"); }), "path.escape_detected");
}

TEST(PathPolicyTest, BackupPaths) {
  TempDir dir;
  fs::path yaml = dir.path() / "inventories" / "cells" / "inventory.yaml";
  write_file(yaml, "meta: {}\n");
  write_file(yaml.parent_path() / "backups" / "b1.bak", "x");
  fs::create_directories(yaml.parent_path() / "backups" / "sub");
  // An empty request gives no value by default, and passing false turns it into an error.
  EXPECT_FALSE(resolve_dataset_backup_request_path(yaml, "").has_value());
  EXPECT_EQ(code_of([&] { resolve_dataset_backup_request_path(yaml, "", false); }), "path.invalid_input");
  EXPECT_EQ(*resolve_dataset_backup_request_path(yaml, "b1.bak"), yaml.parent_path() / "backups" / "b1.bak");
  EXPECT_EQ(code_of([&] { resolve_dataset_backup_read_path(yaml, "../inventory.yaml"); }),
            "path.backup_scope_denied");
  // Three spellings of the backups directory itself. A request must name something below it, so
  // each one is denied.
  for (const std::string& folder : {std::string("."), std::string("sub/.."), (yaml.parent_path() / "backups").string()}) {
    EXPECT_EQ(code_of([&] { resolve_dataset_backup_request_path(yaml, folder); }), "path.backup_scope_denied")
        << folder;
  }
  EXPECT_EQ(code_of([&] { resolve_dataset_backup_read_path(yaml, "missing.bak"); }), "path.not_found");
  EXPECT_EQ(code_of([&] { resolve_dataset_backup_read_path(yaml, "sub"); }), "path.not_file");
  // An absolute path is accepted here, unlike in the repository functions, as long as it lies
  // inside backups.
  EXPECT_EQ(resolve_dataset_backup_read_path(yaml, (yaml.parent_path() / "backups" / "b1.bak").string()),
            yaml.parent_path() / "backups" / "b1.bak");
}

}  // namespace
}  // namespace tundrel
