// Internals shared by the file store's source files; not for other modules.
#pragma once

#include <optional>
#include <string>

#include "lib/store/file_store.h"

namespace tundrel::file_store_detail {

struct CachedDocument {
  ValuePtr document;
  FileFingerprint base;
  const char* source = "";  // "preflight_cache", "write_through_cache" or "read_snapshot_cache"
};

// The first of preflight, write-through and the current read snapshot that holds the key.
std::optional<CachedDocument> find_cached(const std::string& key);
// Keeps a disk load in the current read snapshot, when one is current.
void remember_in_current_snapshot(const std::string& key, const ValuePtr& document, const FileFingerprint& base);

bool has_preflight_entry(const std::string& key);
void replace_preflight_entry(const std::string& key, ValuePtr document);
// Replaces the write-through and preflight documents of the key, when present.
void replace_cached_after_disk_write(const std::string& key, const ValuePtr& document, const FileFingerprint& base);
// Drops the key from every read snapshot: a later read sees the new file.
void forget_in_read_snapshots(const std::string& key);

}  // namespace tundrel::file_store_detail
