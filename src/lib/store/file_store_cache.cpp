// The file store's three caches and the read-snapshot scope.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/store/file_store_detail.h"
#include "lib/platform/uuid.h"

namespace tundrel {

namespace {

struct Entry {
  ValuePtr document;
  FileFingerprint base;
};

using EntryMap = std::unordered_map<std::string, Entry>;

// The GUI thread reads while the plan executor's worker writes: entries are
// replaced whole under the mutex, never modified.
std::mutex g_exec_mutex;
EntryMap g_preflight;
EntryMap g_write_through;

std::mutex g_snapshot_mutex;
std::unordered_map<std::string, EntryMap> g_snapshots;

// Snapshots of different threads never mix.
thread_local std::string t_current_snapshot;

std::string new_snapshot_id() {
  std::string uuid = platform::random_uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "snapshot-" + uuid;
}

}  // namespace

std::string file_store_cache_key(const fs::path& path) {
  std::string key = normalize_path(path).string();
#if defined(_WIN32) || defined(__APPLE__)
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  return key;
}

ReadSnapshotScope::ReadSnapshotScope(std::string snapshot_id)
    : id_(snapshot_id.empty() ? new_snapshot_id() : std::move(snapshot_id)), previous_(t_current_snapshot) {
  t_current_snapshot = id_;
}

ReadSnapshotScope::~ReadSnapshotScope() { t_current_snapshot = previous_; }

std::size_t clear_read_snapshot(std::string_view snapshot_id) {
  std::string id = snapshot_id.empty() ? t_current_snapshot : std::string(snapshot_id);
  if (id.empty()) return 0;
  EntryMap dropped;  // destroyed outside the lock: freeing a large document takes a while
  {
    std::lock_guard<std::mutex> lock(g_snapshot_mutex);
    auto it = g_snapshots.find(id);
    if (it == g_snapshots.end()) return 0;
    dropped = std::move(it->second);
    g_snapshots.erase(it);
  }
  return dropped.size();
}

std::string current_read_snapshot_id() { return t_current_snapshot; }

void set_preflight_cache_entry(const fs::path& path, ValuePtr document) {
  const std::string key = file_store_cache_key(path);
  if (!document) document = std::make_shared<const Value>();
  Entry old;
  std::lock_guard<std::mutex> lock(g_exec_mutex);
  Entry& slot = g_preflight[key];
  old = std::move(slot);
  slot = Entry{std::move(document), FileFingerprint::absent()};
}

void remove_preflight_cache_entry(const fs::path& path) {
  const std::string key = file_store_cache_key(path);
  std::lock_guard<std::mutex> lock(g_exec_mutex);
  g_preflight.erase(key);
}

void set_write_through_cache_entry(const fs::path& path, ValuePtr document, std::optional<FileFingerprint> base) {
  const std::string key = file_store_cache_key(path);
  if (!document) document = std::make_shared<const Value>();
  FileFingerprint fp = base ? *base : file_fingerprint(normalize_path(path));
  Entry old;
  std::lock_guard<std::mutex> lock(g_exec_mutex);
  Entry& slot = g_write_through[key];
  old = std::move(slot);
  slot = Entry{std::move(document), fp};
}

void clear_write_through_cache() {
  EntryMap dropped;
  {
    std::lock_guard<std::mutex> lock(g_exec_mutex);
    dropped.swap(g_write_through);
  }
}

namespace file_store_detail {

std::optional<CachedDocument> find_cached(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(g_exec_mutex);
    if (auto it = g_preflight.find(key); it != g_preflight.end())
      return CachedDocument{it->second.document, it->second.base, "preflight_cache"};
    if (auto it = g_write_through.find(key); it != g_write_through.end())
      return CachedDocument{it->second.document, it->second.base, "write_through_cache"};
  }
  const std::string& snapshot = t_current_snapshot;
  if (snapshot.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_snapshot_mutex);
  auto s = g_snapshots.find(snapshot);
  if (s == g_snapshots.end()) return std::nullopt;
  auto it = s->second.find(key);
  if (it == s->second.end()) return std::nullopt;
  return CachedDocument{it->second.document, it->second.base, "read_snapshot_cache"};
}

void remember_in_current_snapshot(const std::string& key, const ValuePtr& document, const FileFingerprint& base) {
  const std::string& snapshot = t_current_snapshot;
  if (snapshot.empty()) return;
  std::lock_guard<std::mutex> lock(g_snapshot_mutex);
  g_snapshots[snapshot][key] = Entry{document, base};
}

bool has_preflight_entry(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_exec_mutex);
  return g_preflight.count(key) > 0;
}

void replace_preflight_entry(const std::string& key, ValuePtr document) {
  Entry old;
  std::lock_guard<std::mutex> lock(g_exec_mutex);
  Entry& slot = g_preflight[key];
  old = std::move(slot);
  slot = Entry{std::move(document), FileFingerprint::absent()};
}

void replace_cached_after_disk_write(const std::string& key, const ValuePtr& document, const FileFingerprint& base) {
  Entry old_write_through, old_preflight;
  std::lock_guard<std::mutex> lock(g_exec_mutex);
  if (auto it = g_write_through.find(key); it != g_write_through.end()) {
    old_write_through = std::move(it->second);
    it->second = Entry{document, base};
  }
  if (auto it = g_preflight.find(key); it != g_preflight.end()) {
    old_preflight = std::move(it->second);
    it->second = Entry{document, FileFingerprint::absent()};
  }
}

void forget_in_read_snapshots(const std::string& key) {
  std::vector<ValuePtr> dropped;
  std::lock_guard<std::mutex> lock(g_snapshot_mutex);
  for (auto& [id, entries] : g_snapshots) {
    auto it = entries.find(key);
    if (it == entries.end()) continue;
    dropped.push_back(std::move(it->second.document));
    entries.erase(it);
  }
}

}  // namespace file_store_detail

}  // namespace tundrel
