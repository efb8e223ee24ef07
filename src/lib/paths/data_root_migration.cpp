/*
 * Copies the `inventories` and `migrate` directories of one data root into another and rewrites
 * the paths that the copied datasets hold about themselves. migrate_data_root drives the work in
 * phases: check both roots and both targets, copy into staging directories inside the target,
 * rewrite there, then rename into place. copy_tree does the copying, and rewrite_copied_dataset
 * and remap_audit_log_paths edit the staged files. Both rewrites get their new paths from
 * remap_inventory_yaml_path, which leaves paths outside the source root alone. Nothing under the
 * source is written.
 */
#include "lib/paths/data_root_migration.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/io/json_io.h"
#include "lib/platform/atomic_file.h"
#include "lib/platform/uuid.h"
#include "lib/io/yaml_io.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// Binary mode keeps "\r\n" as it stands, which the line-by-line rewrite of the audit log relies
// on. An empty file gives an empty string, since only the state of `in` is tested, not that of
// `ss`.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw IoError("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw IoError("cannot read " + p.string());
  return ss.str();
}

// Copies a tree without ever leaving it: links inside the tree to regular
// files are copied as files, every other link is skipped with a warning.
void copy_tree(const fs::path& from, const fs::path& to, const fs::path& tree_root, const NoticeSink& notices) {
  fs::create_directory(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path& src = entry.path();
    fs::path dst = to / src.filename();
    std::error_code ec;
    if (entry.is_symlink(ec)) {
      fs::path real = resolve_path(src);
      // tree_root is the whole data root, not the directory being copied, so a link from
      // `inventories` to a file under `migrate` still counts as inside and arrives as a plain
      // file.
      if (path_is_within(real, tree_root) && fs::is_regular_file(real, ec)) {
        fs::copy_file(real, dst);
      } else {
        report_notice(notices, Notice{std::string(notice_codes::LINK_SKIPPED), NoticeLevel::warning,
                                      vmap({{"path", src.string()}}),
                                      "warning: skipped symbolic link " + src.string() + " (it leads out of the data root)"});
      }
      // Links must not reach the tests below: is_directory follows links, so a linked directory
      // would be descended into.
      continue;
    }
    if (entry.is_directory(ec)) {
      copy_tree(src, dst, tree_root, notices);
    } else if (entry.is_regular_file(ec)) {
      fs::copy_file(src, dst);
    }
  }
}

// staged_yaml is the file read and replaced; final_yaml is where it will stand after the rename
// and serves only for the error text and as the default origin.
void rewrite_copied_dataset(const fs::path& staged_yaml, const fs::path& final_yaml, const fs::path& source_root,
                            const fs::path& target_root) {
  Value doc;
  try {
    doc = load_yaml_file(staged_yaml);
  } catch (const std::exception&) {
    throw IoError("failed to rewrite migrated inventory YAML: " + final_yaml.string());
  }
  if (!doc.is_map()) doc = Value::make_map();
  if (!doc.get("meta").is_map()) doc.set("meta", Value::make_map());
  Value& meta = doc["meta"];
  const Value& origin = meta.get("instance_origin_path");
  std::string new_origin;
  // With source /a and target /b, an origin of /a/inventories/x/inventory.yaml becomes
  // /b/inventories/x/inventory.yaml. An origin outside /a is kept, and a missing or blank one
  // becomes the final path, not the staging path, which is soon gone.
  if (origin.is_string() && !trim_space_tab_newline(origin.as_string()).empty())
    new_origin = remap_inventory_yaml_path(std::string(origin.as_string()), source_root, target_root).string();
  else
    new_origin = final_yaml.string();
  meta.set("instance_origin_path", new_origin);
  platform::AtomicWriteOptions opts;
  opts.temp_name = staged_yaml.filename().string() + ".tmp";
  platform::atomic_write_file(staged_yaml, [&](std::FILE* f) { dump_yaml_to(doc, f); }, opts);
}

// One top-level directory on its way into the target: copied to `staging`, then renamed to
// `final_path`. had_empty_target records that an empty directory already stands there and has to
// be removed before the rename.
struct StagedEntry {
  std::string name;
  fs::path staging;
  fs::path final_path;
  bool had_empty_target = false;
};

}  // namespace

fs::path remap_inventory_yaml_path(const fs::path& path, const fs::path& source_root, const fs::path& target_root) {
  // Both sides are resolved so that a path spelled through a link still matches its root. This
  // also works for a directory that has just been renamed away, because resolve_path keeps the
  // part that no longer exists.
  fs::path resolved = resolve_path(path);
  fs::path src = resolve_path(source_root);
  if (!path_is_within(resolved, src)) return path;
  fs::path rel = resolved.lexically_relative(src);
  return normalize_path(normalize_path(target_root) / rel);
}

void remap_audit_log_paths(const fs::path& audit_log, const fs::path& source_root, const fs::path& target_root) {
  std::error_code ec;
  if (!fs::is_regular_file(audit_log, ec)) return;
  std::string text;
  try {
    text = read_all(audit_log);
  } catch (const std::exception&) {
    throw IoError("failed to read migrated audit log: " + audit_log.string());
  }
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t pos = 0;
  // Lines keep the key order they have; only the separators of the log's form are needed.
  JsonWriteOptions opts = audit_line_json_options();
  opts.sort_keys = false;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t line_end = nl == std::string::npos ? text.size() : nl;
    std::size_t content_end = line_end;
    // The line's own ending is held apart and appended unchanged: "\r\n", "\n", or nothing for a
    // last line without a newline.
    if (content_end > pos && text[content_end - 1] == '\r') --content_end;
    std::string_view ending(text.data() + content_end, (nl == std::string::npos ? text.size() : nl + 1) - content_end);
    std::string_view line(text.data() + pos, content_end - pos);
    bool rewritten = false;
    if (!trim_space_tab_newline(line).empty()) {
      try {
        Value obj = parse_json(line);
        if (obj.is_map()) {
          for (const char* key : {"yaml_path", "backup_path"}) {
            const Value& v = obj.get(key);
            if (v.is_string() && !trim_space_tab_newline(v.as_string()).empty())
              obj.set(key, remap_inventory_yaml_path(std::string(v.as_string()), source_root, target_root).string());
          }
          // Each line holding a JSON object is written anew, even when neither path changed.
          out += dump_json(obj, opts);
          rewritten = true;
        }
      } catch (const JsonError&) {
      }
    }
    // Blank lines, lines that do not parse and JSON that is not an object go out as they came, so
    // one damaged line does not stop the rewrite.
    if (!rewritten) out.append(line);
    out.append(ending);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  platform::AtomicWriteOptions wopts;
  wopts.temp_name = audit_log.filename().string() + ".tmp";
  platform::atomic_write_file(audit_log, out, wopts);
}

// Works on paths alone and does not check that the result exists. With source /a and target /b,
// /a/inventories/x/inventory.yaml gives /b/inventories/x/inventory.yaml, while a file under
// /a/migrate gives an empty path.
fs::path map_active_dataset_path(const fs::path& yaml_path, const fs::path& source_root, const fs::path& target_root) {
  if (yaml_path.empty()) return {};
  fs::path real = resolve_path(yaml_path);
  fs::path src_inv = resolve_path(normalize_path(source_root) / "inventories");
  if (!path_is_within(real, src_inv)) return {};
  return normalize_path(normalize_path(target_root) / "inventories" / real.lexically_relative(src_inv));
}

Value migrate_data_root(const fs::path& source_root, const fs::path& target_root, const NoticeSink& notices) {
  fs::path source = normalize_data_root(source_root.string());
  fs::path target = normalize_data_root(target_root.string());
  if (source.empty()) throw InventoryPathError("source_root is required", "source_root_required");
  if (target.empty()) throw InventoryPathError("target_root is required", "target_root_required");
  auto result = [&] {
    return vmap({{"data_root", target.string()},
                 {"inventories_root", (target / "inventories").string()},
                 {"migrate_root", (target / "migrate").string()}});
  };
  // The same directory, perhaps reached through a link: there is nothing to copy, and the target
  // checks below would refuse it for already holding data.
  if (paths_equal(resolve_path(source), resolve_path(target))) return result();
  // A target inside a copied directory would make the copy take in its own staging directory.
  // Elsewhere below the source is allowed: from /a, the target /a/new passes and
  // /a/inventories/new is refused.
  if (path_is_within(resolve_path(target), resolve_path(source)) &&
      (path_is_within(resolve_path(target), resolve_path(source / "inventories")) ||
       path_is_within(resolve_path(target), resolve_path(source / "migrate"))))
    throw InventoryPathError("target_root must not lie inside the data it copies: " + target.string(),
                             "data_root_migration_failed");

  fs::create_directories(target);
  std::vector<StagedEntry> staged;
  // Check every entry first, so a refusal copies nothing.
  for (const char* name : {"inventories", "migrate"}) {
    std::error_code ec;
    if (!fs::is_directory(source / name, ec)) continue;
    fs::path final_path = target / name;
    bool empty_dir = false;
    // exists() follows links and is false for a dangling one, so is_symlink is asked as well; a
    // link of any kind counts as occupied.
    if (fs::exists(final_path, ec) || fs::is_symlink(final_path, ec)) {
      empty_dir = fs::is_directory(final_path, ec) && !fs::is_symlink(final_path, ec) && fs::is_empty(final_path, ec);
      if (!empty_dir)
        throw InventoryPathError(std::string("target already contains ") + name + ": " + final_path.string(),
                                 "data_root_migration_failed");
    }
    // Staging lies in the target root itself so that the later rename stays within one directory;
    // the random suffix keeps it clear of leftovers from an earlier run.
    staged.push_back({name, target / (".tundrel-staging-" + std::string(name) + "-" + platform::random_hex(8)),
                      final_path, empty_dir});
  }

  // Uses error codes so that a failed removal does not replace the error being reported. Entries
  // not copied yet are harmless here, as removing a missing path does nothing.
  auto cleanup = [&] {
    for (const auto& s : staged) {
      std::error_code ec;
      fs::remove_all(s.staging, ec);
    }
  };
  try {
    for (const auto& s : staged) {
      copy_tree(source / s.name, s.staging, resolve_path(source), notices);
      if (s.name != "inventories") continue;
      for (const auto& entry : fs::directory_iterator(s.staging)) {
        std::error_code ec;
        if (!entry.is_directory(ec)) continue;
        fs::path staged_yaml = entry.path() / "inventory.yaml";
        if (!fs::is_regular_file(staged_yaml, ec)) continue;
        fs::path final_yaml = s.final_path / entry.path().filename() / "inventory.yaml";
        rewrite_copied_dataset(staged_yaml, final_yaml, source, target);
        remap_audit_log_paths(entry.path() / "audit" / "events.jsonl", source, target);
      }
    }
  } catch (const TundrelError&) {
    // The program's own errors keep their type and code; others, such as filesystem_error, are
    // turned into IoError below.
    cleanup();
    throw;
  } catch (const std::exception& e) {
    cleanup();
    throw IoError(std::string("data root copy failed: ") + e.what());
  }

  // Everything is staged; put it in place (undoing the first rename if the second fails).
  std::vector<const StagedEntry*> placed;
  try {
    for (const auto& s : staged) {
      // fs::remove takes only an empty directory, so if something was put there since the check it
      // throws and the rollback runs.
      if (s.had_empty_target) fs::remove(s.final_path);
      fs::rename(s.staging, s.final_path);
      placed.push_back(&s);
    }
  } catch (const std::exception& e) {
    // Placed copies go back to their staging names, where cleanup() removes them.
    for (const StagedEntry* s : placed) {
      std::error_code ec;
      fs::rename(s->final_path, s->staging, ec);
    }
    cleanup();
    throw IoError(std::string("data root copy failed: ") + e.what());
  }
  // Creates whichever of the two directories the source did not have.
  ensure_data_root_layout(target);
  return result();
}

}  // namespace tundrel
