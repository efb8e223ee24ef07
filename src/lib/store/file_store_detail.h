// Internals shared by the file store's source files; not for other modules.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "lib/store/file_store.h"

namespace tundrel {

// The caches of one FileStore.
class FileStore::Caches {
 public:
  struct CachedDocument {
    ValuePtr document;
    FileFingerprint base;
    const char* source = "";  // "preflight_cache", "write_through_cache" or "read_snapshot_cache"
  };

  // The first of preflight, write-through and this thread's current read snapshot that holds the key.
  std::optional<CachedDocument> find(const std::string& key);
  // Keeps a disk load in this thread's current read snapshot, when one is current.
  void remember_in_current_snapshot(const std::string& key, const ValuePtr& document, const FileFingerprint& base);
  bool in_snapshot() const;

  bool has_preflight_entry(const std::string& key);
  void replace_preflight_entry(const std::string& key, ValuePtr document);
  void remove_preflight_entry(const std::string& key);
  void set_write_through_entry(const std::string& key, ValuePtr document, const FileFingerprint& base);
  void clear_write_through();
  // Replaces the write-through and preflight documents of the key, when present.
  void replace_cached_after_disk_write(const std::string& key, const ValuePtr& document, const FileFingerprint& base);
  // Drops the key from every read snapshot: a later read sees the new file.
  void forget_in_read_snapshots(const std::string& key);

  // This thread's current snapshot id (empty: none); set gives the previous one.
  std::string current_snapshot() const;
  std::string set_current_snapshot(const std::string& id);
  std::size_t clear_snapshot(const std::string& id);

  // True the first time the (path, version) pair is seen.
  bool first_telling(const std::string& path_version);

  // The current-version cache: one document, the version it was read from.
  ValuePtr current_version(const std::string& key, const FileFingerprint& now);
  void keep_current_version(const std::string& key, const FileFingerprint& base, ValuePtr document);
  void clear_current_version();

 private:
  struct Entry {
    ValuePtr document;
    FileFingerprint base;
  };
  using EntryMap = std::unordered_map<std::string, Entry>;

  // The GUI thread reads while the plan executor's worker writes: entries are
  // replaced whole under the mutex, never modified.
  std::mutex exec_mutex_;
  EntryMap preflight_;
  EntryMap write_through_;

  // Snapshots by id, and which one is current on each thread: snapshots of
  // different threads never mix.
  mutable std::mutex snapshot_mutex_;
  std::unordered_map<std::string, EntryMap> snapshots_;
  std::unordered_map<std::thread::id, std::string> current_;
  // current_.size(), readable without the lock: while it is 0 no thread is in
  // a scope, so a load need not look. A thread's own entry keeps it above 0
  // for that thread, whatever other threads do meanwhile.
  std::atomic<std::size_t> threads_in_scope_{0};

  std::mutex told_mutex_;
  std::set<std::string> told_;

  std::mutex version_mutex_;
  std::string version_key_;
  FileFingerprint version_base_;
  ValuePtr version_document_;
};

}  // namespace tundrel
