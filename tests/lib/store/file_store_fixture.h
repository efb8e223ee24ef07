// What the file store tests share: a data root and a private temporary
// directory per test, documents, and views of what is on disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/paths/app_storage.h"
#include "lib/store/audit_log.h"
#include "lib/store/file_store.h"
#include "lib/tool_api/tool_context.h"
#include "lib/platform/local_time.h"
#include "lib/document/schema_aliases.h"
#include "lib/base/value.h"
#include "lib/io/yaml_io.h"
#include "support/test_support.h"

namespace tundrel {
// Readable failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }
}  // namespace tundrel

namespace tundrel::test {

// What a load gives for a document on disk: both names of each structural alias.
inline Value runtime_view(Value doc) {
  expand_document_structural_aliases(doc);
  return doc;
}

inline Value layout(int rows = 9, int cols = 9, Value boxes = vlist({1, 2, 3, 4, 5})) {
  std::int64_t count = static_cast<std::int64_t>(boxes.size());
  return vmap({{"rows", rows}, {"cols", cols}, {"box_count", count}, {"box_numbers", std::move(boxes)}});
}

inline Value record(int id, int box, int position, Value note = Value()) {
  Value r = vmap({{"id", id}, {"box", box}, {"position", position}, {"stored_at", "2024-01-02"}});
  if (!note.is_null()) r.set("note", std::move(note));
  return r;
}

inline Value document(Value records = Value::make_list(), Value box_layout = layout()) {
  Value meta = vmap({{"version", "1.0"}, {"box_layout", std::move(box_layout)}, {"custom_fields", Value::make_list()}});
  return vmap({{"meta", std::move(meta)}, {"inventory", std::move(records)}});
}

inline Value one_record_document(Value note = "first") { return document(vlist({record(1, 1, 1, std::move(note))})); }

// Every file below dir (relative name -> bytes), directories as "<dir>/".
inline std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink())
      out[rel + "@"] = fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// In a child under a file size limit: the limit counts for every regular file,
// a redirected standard output too, so the child's output goes nowhere.
inline void quiet_output_for_the_limit() {
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::close(null_fd);
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

// A data root with a store of its own, a temporary directory of its own (so
// the lock directory is the test's), a fixed clock on 2025-03-14 09:30:15, and
// the default throttle.
class FileStoreTest : public ::testing::Test {
 protected:
  FileStoreTest() { fs::create_directories(tmp); }
  ~FileStoreTest() override {
    set_write_lock_timeout_for_testing(std::chrono::milliseconds(0));
    set_write_lock_wait_hook_for_testing({});
  }

  // A tool call's context as a calling layer makes one: on the test's store.
  ToolCallContext context() const { return ToolCallContext(store); }
  fs::path inventories() const { return store.inventories_root(); }

  fs::path dataset(const std::string& name = "cells") const {
    return root.path() / "inventories" / name / "inventory.yaml";
  }
  fs::path dataset_dir(const std::string& name = "cells") const { return dataset(name).parent_path(); }
  fs::path backup_dir(const std::string& name = "cells") const { return dataset_dir(name) / "backups"; }
  std::vector<std::string> backups(const std::string& name = "cells") const {
    std::vector<std::string> out;
    for (const auto& n : names_in(backup_dir(name)))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".bak") out.push_back(n);
    return out;
  }
  // Oldest first.
  std::vector<Value> audit(const std::string& name = "cells") const {
    std::vector<Value> events = read_audit_events_reverse(inventories(), dataset(name));
    std::reverse(events.begin(), events.end());
    return events;
  }
  void put(const fs::path& p, const char* yaml) { write_file(p, yaml); }
  void put(const fs::path& p, const Value& doc) { write_file(p, dump_yaml(doc)); }
  void use_preflight(const fs::path& p, const Value& doc) {
    store.set_preflight_cache_entry(p, std::make_shared<const Value>(doc));
  }

  TempDir root;
  // Loads change the caches, also from the fixture's const helpers.
  mutable FileStore store{root.path()};
  fs::path tmp = root.path() / "tmp";
  ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
  ScopedEnv throttle{"VO2_BACKUP_THROTTLE_SECONDS", nullptr};
  ScopedEnv diagnostics{"TUNDREL_DIAGNOSTICS", nullptr};
  std::shared_ptr<platform::FixedClock> clock =
      std::make_shared<platform::FixedClock>(platform::local_time_point(2025, 3, 14, 9, 30, 15));
  platform::ScopedClockOverride clock_override{clock};
};

// Output of a scope, at the file-descriptor level (the store prints with stdio).
struct CapturedOutput {
  CapturedOutput() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  void stop() {
    if (done) return;
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    done = true;
  }
  ~CapturedOutput() { stop(); }
  std::string out, err;
  bool done = false;
};

}  // namespace tundrel::test
