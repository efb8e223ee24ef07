// The file store: the only code that reads or replaces a dataset's
// `inventory.yaml`. Loads go through three in-memory caches (preflight,
// write-through, read snapshots) held by a FileStore object; writes
// canonicalise, validate the whole document, take the dataset's write lock,
// guard the dataset's identity, take a backup, replace the file atomically and
// append one audit event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/notice.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Fingerprints: which version of a file a document was loaded from.

// The identity of one version of a file on disk. A write through the store
// always gives a new inode, so a changed fingerprint means someone replaced
// (or touched) the file.
struct FileFingerprint {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;

  // The fingerprint of a file that does not exist.
  static FileFingerprint absent() { return {}; }
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
  // "absent" or "dev:ino size mtime_ns", for messages and logs.
  std::string describe() const;
};

// The fingerprint of the file at path now (absent when there is none). Throws
// IoError when the path exists but cannot be examined.
FileFingerprint file_fingerprint(const fs::path& path);

// A refused or failed write, rollback or migration. code() is one of
// "validation_failed", "structural_alias_conflict", "invalid_validation_scope",
// "write_conflict", "inventory_path_error", "file_not_found", the write-time
// canonicalisation's own code, the backup validation's codes, ...
class WriteRefusedError : public TundrelError {
 public:
  using TundrelError::TundrelError;
};

// ---------------------------------------------------------------------------
// What loads and writes exchange

// Tag for the read-only load: store.load_yaml(path, READONLY).
struct ReadOnlyTag {
  explicit constexpr ReadOnlyTag() = default;
};
inline constexpr ReadOnlyTag READONLY{};

// A document together with the fingerprint of the file version it came from,
// for writes that must not overwrite a change made since (WriteOptions::expected_base).
struct LoadedDocument {
  ValuePtr shared;  // readonly loads
  Value owned;      // other loads
  FileFingerprint base;
  std::string source;  // "disk", "preflight_cache", "write_through_cache" or "read_snapshot_cache"

  const Value& document() const noexcept { return shared ? *shared : owned; }
};

struct WriteOptions {
  bool auto_backup = true;
  std::optional<fs::path> backup_path;  // an effective backup the caller already took
  // action, source, details, session_id, trace_id, tool_name, tool_input, status, error
  Value audit_meta;
  std::string validation_scope = "full";  // or "meta_only"
  const Value* before_data = nullptr;     // the document before the change, when the caller has it
  // When set, the write is refused ("write_conflict") if the file on disk is
  // no longer this version. A preflight path has no file and ignores it.
  std::optional<FileFingerprint> expected_base;
  // Told of the backup taken, the capacity and file-size warnings and safety
  // steps that failed without failing the write; none: standard error.
  NoticeSink notices;
};

inline constexpr std::string_view VALIDATION_SCOPE_FULL = "full";
inline constexpr std::string_view VALIDATION_SCOPE_META_ONLY = "meta_only";

inline constexpr std::string_view DEFAULT_BACKUP_EVENT_SOURCE =
    "lib.tool_api_write_validation.resolve_request_backup_path";

// The key of a path in every cache (absolute, normalised, case-folded where
// the file system ignores case).
std::string file_store_cache_key(const fs::path& path);

// ---------------------------------------------------------------------------
// The store

// One session's file store: its data root, its caches and the operations
// that use them. The session makes one and hands it to every layer that
// reads or writes a dataset (tool calls get it in their ToolCallContext);
// nothing finds it any other way, so two stores never share a root or a
// cached document.
//
// Every method may be called from any thread. The preflight and write-through
// caches share one mutex, the read snapshots have another, and entries are
// replaced whole, never modified. The current read snapshot belongs to the
// running thread: a snapshot one thread opened is never seen by another.
// The runtime configuration is not the store's: it is one immutable snapshot
// per process (runtime_config()), which the layers below the store read too.
class FileStore {
 public:
  // data_root: the session's data root, normalised; empty: none chosen yet
  // (data_root() then resolves one at each use).
  explicit FileStore(const fs::path& data_root = {});
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // --- Roots -----------------------------------------------------------------

  // Normalises the root (trim, "~", absolute; empty stays empty), makes it
  // this session's and gives it back.
  fs::path set_data_root(std::string_view root);
  void clear_data_root();
  // The root set here (empty when none is).
  fs::path session_data_root() const;
  // The root set here, else resolve_data_root(allow_legacy_fallback).
  fs::path data_root(bool allow_legacy_fallback = true) const;
  fs::path inventories_root() const;
  fs::path migrate_root() const;

  // The managed-dataset checks of inventory_paths under this store's root.
  bool is_managed_path(const fs::path& path) const;
  fs::path assert_managed_path(const fs::path& path, bool must_exist = true) const;

  // --- Loading ---------------------------------------------------------------

  // The runtime view of the document (garbled text repaired, both names of
  // each structural alias pair); an empty file gives null. An empty path means
  // the runtime configuration's `yaml_path`. The caller owns the result.
  // Repairs of garbled text are told to `notices` (TEXT_REPAIRED), once per
  // file version. Throws FileNotFoundError, IoError or YamlError.
  Value load_yaml(const fs::path& path = {}, const NoticeSink& notices = {});
  // The same as a shared immutable snapshot: served from a cache without any
  // copy. The caller must never modify it.
  ValuePtr load_yaml(const fs::path& path, ReadOnlyTag, const NoticeSink& notices = {});
  LoadedDocument load_yaml_with_base(const fs::path& path = {}, bool readonly = false,
                                     const NoticeSink& notices = {});
  // The parsed and repaired document, without the runtime view and without any cache.
  Value load_yaml_raw(const fs::path& path = {}, const NoticeSink& notices = {});

  // A read-only document of the file as it is now, kept until the file
  // changes and shared by every thread: the plan preflights of all threads
  // parse one version of a dataset once.
  ValuePtr load_current_version(const fs::path& path);
  void clear_current_version_cache();

  // --- Read snapshots --------------------------------------------------------

  // Discards the documents of the snapshot (empty: this thread's current one);
  // gives how many there were.
  std::size_t clear_read_snapshot(std::string_view snapshot_id = {});
  // Empty when no snapshot of this store is current on this thread.
  std::string current_read_snapshot_id() const;

  // --- Cache entries set by the plan executor --------------------------------

  // Loads of this (temporary) path are served from memory and writes to it only
  // replace the cached document.
  void set_preflight_cache_entry(const fs::path& path, ValuePtr document);
  void remove_preflight_cache_entry(const fs::path& path);
  // Loads of the real dataset are served from memory while a plan runs; writes
  // go to disk and replace it. base: the fingerprint of the file the document
  // was loaded from (none: the file as it is now).
  void set_write_through_cache_entry(const fs::path& path, ValuePtr document,
                                     std::optional<FileFingerprint> base = std::nullopt);
  void clear_write_through_cache();

  // --- Writing ---------------------------------------------------------------

  // Writes the document and gives the effective backup (absolute), or nullopt
  // when there is none. Refusals (WriteRefusedError) happen before the lock and
  // change nothing; a failure while replacing (IoError, YamlWriteError) leaves
  // the old file intact.
  std::optional<fs::path> write_yaml(const Value& document, const fs::path& path = {},
                                     const WriteOptions& options = {});
  // The same write of a document the caller gives away: it becomes the
  // written and cached document without being copied.
  std::optional<fs::path> write_yaml(Value&& document, const fs::path& path = {}, const WriteOptions& options = {});

  // --- Backups and rollback --------------------------------------------------

  // Restores a backup (none: the newest) and gives `restored_from` and
  // `snapshot_before_rollback`, plus `warnings` when the audit event could not
  // be appended (the file is restored all the same). Without a request backup
  // the current file is first saved as a fresh backup, so a rollback never
  // destroys the only copy of the current state. Warnings of the restored file
  // go to `notices` as for a write.
  Value rollback_yaml(const fs::path& path = {}, const std::optional<fs::path>& backup_path = std::nullopt,
                      const std::optional<fs::path>& request_backup_path = std::nullopt,
                      const Value& audit_meta = Value(), const NoticeSink& notices = {});

  // Records a backup in the audit log (action "backup"); gives the log's path.
  fs::path append_backup_event(const fs::path& dataset_path, const fs::path& backup_path,
                               std::string_view source = DEFAULT_BACKUP_EVENT_SOURCE,
                               const Value& details = Value());

  // `backups` and `audit/events.jsonl` of a managed dataset.
  fs::path get_instance_backup_dir(const fs::path& dataset_path) const;
  fs::path get_instance_audit_path(const fs::path& dataset_path) const;

  // --- Runtime migration of legacy names -------------------------------------

  // `ok`, `path`, `data`, `changed`, `summary`; on failure also `error_code` and `message`.
  Value inspect_runtime_dataset_migration(const fs::path& path, const NoticeSink& notices = {});
  // `path`, `changed`, `backup_path`, `summary`. Migrates once, after a fresh backup.
  Value ensure_runtime_dataset_canonical(const fs::path& path, std::string_view source = "runtime.dataset_open",
                                         const NoticeSink& notices = {});

 private:
  friend class ReadSnapshotScope;
  class Caches;  // file_store_detail.h
  struct Inspection;

  Inspection inspect_dataset(const fs::path& path, const NoticeSink& notices);
  // Writing and rolling back require a managed dataset path; refusals are WriteRefusedError.
  fs::path managed_path_or_refuse(const fs::path& path, bool must_exist) const;
  // The repairs of one version of a file are told once.
  void tell_repairs_once(const fs::path& path, const FileFingerprint& version, const std::vector<std::string>& lines,
                         const NoticeSink& notices);

  mutable std::mutex root_mutex_;
  fs::path data_root_;
  std::unique_ptr<Caches> caches_;
};

// Makes a snapshot of the store current on the running thread (the given id,
// or "snapshot-" + 32 hex digits) and puts the previous one back at the end.
// Entries of a snapshot stay until clear_read_snapshot.
class ReadSnapshotScope {
 public:
  explicit ReadSnapshotScope(FileStore& store, std::string snapshot_id = {});
  ~ReadSnapshotScope();
  ReadSnapshotScope(const ReadSnapshotScope&) = delete;
  ReadSnapshotScope& operator=(const ReadSnapshotScope&) = delete;
  const std::string& id() const noexcept { return id_; }

 private:
  FileStore& store_;
  std::string id_;
  std::string previous_;
};

inline ReadSnapshotScope read_snapshot_context(FileStore& store, std::string snapshot_id = {}) {
  return ReadSnapshotScope(store, std::move(snapshot_id));
}

// ---------------------------------------------------------------------------
// The write lock

// The private lock directory under the system temporary directory
// ("tundrel-locks-" + uid).
fs::path write_lock_dir();
// "tundrel-yaml-" + SHA-1 of the normalised dataset path + ".lock" in write_lock_dir().
fs::path write_lock_path(const fs::path& dataset_path);

inline constexpr std::chrono::milliseconds WRITE_LOCK_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds WRITE_LOCK_RETRY{50};
// Tests shorten the wait; zero or less restores WRITE_LOCK_TIMEOUT.
void set_write_lock_timeout_for_testing(std::chrono::milliseconds timeout);
// Tests learn that a writer found the lock taken and waits for it: called once
// per wait, on the waiting thread, with the lock file. An empty function removes it.
void set_write_lock_wait_hook_for_testing(std::function<void(const fs::path& lock_file)> hook);

// Holds the dataset's write lock for its lifetime. When the lock cannot be
// opened or is not had within the timeout, a warning is printed and the work
// goes on without it: losing serialisation is recoverable, losing a write is not.
class DatasetWriteLock {
 public:
  explicit DatasetWriteLock(const fs::path& dataset_path);
  ~DatasetWriteLock();
  DatasetWriteLock(const DatasetWriteLock&) = delete;
  DatasetWriteLock& operator=(const DatasetWriteLock&) = delete;
  bool held() const noexcept { return fd_ >= 0; }
  const fs::path& lock_file() const noexcept { return lock_file_; }

 private:
  fs::path lock_file_;
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// The identity guard

struct InstanceGuardResult {
  std::string decision;  // "stable", "forked_copy" or "adopted_rename"
  std::string old_instance_id;
  std::string new_instance_id;
  std::string origin_before;  // links resolved; empty when none
  std::string origin_after;   // links resolved
};

// Gives meta an identity that fits the path it is written to (a new id for a
// copy of a dataset that still exists), in place.
InstanceGuardResult apply_instance_identity_guard(Value& meta, const fs::path& dataset_path);

// ---------------------------------------------------------------------------
// Backup files

// `valid`, `error`, `error_code`, `data` (the canonicalised document when
// valid). Reads the file only: no root, no cache.
Value validate_backup_file(const fs::path& path);

}  // namespace tundrel
