// Internals shared by the file store's source files; not for other modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/store/file_store.h"

namespace tundrel {

namespace file_store_detail {

// The last document loaded read-only from disk, kept with the version of the
// file it came from (fingerprint and a digest of its bytes): a command that
// loads the same unchanged file again (the backup's audit event, then the
// tool) reuses it after reading and digesting the bytes instead of parsing
// them. Used by file_store.cpp under its mutex.
struct VersionMemo {
  std::mutex mutex;
  std::string key;
  FileFingerprint fingerprint;
  std::pair<std::uint64_t, std::uint64_t> digest;
  ValuePtr document;
};

// The last document validated whole and written, held weakly: it is of use
// only while a caller (the write-through cache, a tool) still has it.
struct ValidatedVersion {
  std::mutex mutex;
  std::weak_ptr<const Value> document;
};

}  // namespace file_store_detail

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

  // The last read-only load from disk and the last document validated whole.
  file_store_detail::VersionMemo version_memo;
  file_store_detail::ValidatedVersion validated;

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
