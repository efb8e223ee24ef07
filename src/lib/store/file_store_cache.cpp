// The file store's caches, its data root and the read-snapshot scope.
#include <algorithm>
#include <vector>

#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"
#include "lib/platform/uuid.h"
#include "lib/store/file_store.h"
#include "lib/store/file_store_detail.h"

namespace tundrel {

namespace {

// Random id for a scope that was given none. std::remove only shifts the kept characters forward
// and returns the new end, so the erase is what cuts off the leftovers. The result is never empty,
// which matters because an empty id means "no snapshot" to the caches.
std::string new_snapshot_id() {
  std::string uuid = platform::random_uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "snapshot-" + uuid;
}

}  // namespace

// The key under which every per-path cache files a document. Where the ASCII case of a path is
// folded, "Data/Inventory.yaml" and "data/inventory.yaml" share one entry. A key is for lookup;
// files are opened through the path itself.
std::string file_store_cache_key(const fs::path& path) {
  std::string key = normalize_path(path).string();
#if defined(_WIN32) || defined(__APPLE__)
  // std::tolower is undefined for negative values, which bytes above 127 become where char is
  // signed, hence the cast first.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  return key;
}

// ---------------------------------------------------------------------------
// The store's roots

FileStore::FileStore(const fs::path& data_root)
    : data_root_(normalize_data_root(data_root.string())), caches_(std::make_unique<Caches>()) {}

// Defined here because std::unique_ptr needs the complete Caches type to delete it, and that
// definition is in file_store_detail.h.
FileStore::~FileStore() = default;

// Normalising happens before the lock, so the mutex covers only the assignment. The local copy is
// returned, so a caller gets the root it set even when another thread sets a different one right
// after.
fs::path FileStore::set_data_root(std::string_view root) {
  fs::path norm = normalize_data_root(root);
  std::lock_guard<std::mutex> lock(root_mutex_);
  data_root_ = norm;
  return norm;
}

// An empty root stands for "none set": data_root() then falls back to resolve_data_root().
void FileStore::clear_data_root() {
  std::lock_guard<std::mutex> lock(root_mutex_);
  data_root_.clear();
}

fs::path FileStore::session_data_root() const {
  std::lock_guard<std::mutex> lock(root_mutex_);
  return data_root_;
}

fs::path FileStore::data_root(bool allow_legacy_fallback) const {
  // Works on one copy taken under the lock. Testing and returning the member separately could
  // yield an empty path if clear_data_root() ran in between.
  fs::path own = session_data_root();
  if (!own.empty()) return own;
  return resolve_data_root(allow_legacy_fallback);
}

fs::path FileStore::inventories_root() const { return get_inventories_root(data_root()); }

fs::path FileStore::migrate_root() const { return get_migrate_root(data_root()); }

bool FileStore::is_managed_path(const fs::path& path) const {
  return is_managed_inventory_yaml_path(path, inventories_root());
}

fs::path FileStore::assert_managed_path(const fs::path& path, bool must_exist) const {
  return assert_allowed_inventory_yaml_path(path, must_exist, inventories_root());
}

// ---------------------------------------------------------------------------
// Read snapshots

ReadSnapshotScope::ReadSnapshotScope(FileStore& store, std::string snapshot_id)
    : store_(store), id_(snapshot_id.empty() ? new_snapshot_id() : std::move(snapshot_id)) {
  // The id that was current before is kept, so scopes nest: with A outside and B inside, the end
  // of B makes A current again. Passing the id of an existing snapshot joins it and sees its
  // documents.
  previous_ = store_.caches_->set_current_snapshot(id_);
}

// Must run on the thread that opened the scope, because the current id is filed by thread. For the
// outermost scope previous_ is empty, which removes the thread's entry. The documents stay under
// the id until clear_read_snapshot() drops them.
ReadSnapshotScope::~ReadSnapshotScope() { store_.caches_->set_current_snapshot(previous_); }

// An empty argument means the calling thread's current snapshot. Returns the number of documents
// dropped, 0 when there is no such snapshot. An open scope stays current, and its next remembered
// load starts the snapshot afresh under the same id.
std::size_t FileStore::clear_read_snapshot(std::string_view snapshot_id) {
  const std::string id = snapshot_id.empty() ? caches_->current_snapshot() : std::string(snapshot_id);
  if (id.empty()) return 0;
  return caches_->clear_snapshot(id);
}

std::string FileStore::current_read_snapshot_id() const { return caches_->current_snapshot(); }

std::string FileStore::Caches::current_snapshot() const {
  if (threads_in_scope_.load() == 0) return {};
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  auto it = current_.find(std::this_thread::get_id());
  return it == current_.end() ? std::string() : it->second;
}

std::string FileStore::Caches::set_current_snapshot(const std::string& id) {
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  const std::thread::id self = std::this_thread::get_id();
  auto it = current_.find(self);
  // Copied before the entry is erased or overwritten below.
  std::string previous = it == current_.end() ? std::string() : it->second;
  // No entry for a thread outside every scope: a finished thread leaves nothing behind.
  if (id.empty()) {
    if (it != current_.end()) current_.erase(it);
  } else {
    current_[self] = id;
  }
  // Stored while the mutex is still held, so the counter follows the map in the order of its
  // changes. It counts threads, not scopes: one thread with two nested scopes and another with one
  // give 2.
  threads_in_scope_.store(current_.size());
  return previous;
}

std::size_t FileStore::Caches::clear_snapshot(const std::string& id) {
  EntryMap dropped;  // destroyed outside the lock: freeing a large document takes a while
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    auto it = snapshots_.find(id);
    if (it == snapshots_.end()) return 0;
    dropped = std::move(it->second);
    snapshots_.erase(it);
  }
  return dropped.size();
}

bool FileStore::Caches::in_snapshot() const { return !current_snapshot().empty(); }

void FileStore::Caches::remember_in_current_snapshot(const std::string& key, const ValuePtr& document,
                                                    const FileFingerprint& base) {
  if (threads_in_scope_.load() == 0) return;
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the replaced document is freed afterwards. The other functions here that
  // declare an old or dropped value ahead of the lock rely on the same order.
  Entry old;
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  auto current = current_.find(std::this_thread::get_id());
  if (current == current_.end()) return;
  // Creates the snapshot and the entry when either is missing; a key loaded again replaces its
  // earlier document.
  Entry& slot = snapshots_[current->second][key];
  old = std::move(slot);
  slot = Entry{document, base};
}

void FileStore::Caches::forget_in_read_snapshots(const std::string& key) {
  std::vector<ValuePtr> dropped;
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  // Goes through the snapshots of all threads, not just the caller's, since each may hold the old
  // content. A snapshot that loses its last entry remains as an empty map.
  for (auto& [id, entries] : snapshots_) {
    auto it = entries.find(key);
    if (it == entries.end()) continue;
    dropped.push_back(std::move(it->second.document));
    entries.erase(it);
  }
}

// ---------------------------------------------------------------------------
// Preflight and write-through entries

std::optional<FileStore::Caches::CachedDocument> FileStore::Caches::find(const std::string& key) {
  {
    // Preflight is asked before write-through, so it wins when both hold the key. This lock ends
    // with the block, before snapshot_mutex_ is taken: the two are never held together, so they
    // need no locking order.
    std::lock_guard<std::mutex> lock(exec_mutex_);
    if (auto it = preflight_.find(key); it != preflight_.end())
      return CachedDocument{it->second.document, it->second.base, "preflight_cache"};
    if (auto it = write_through_.find(key); it != write_through_.end())
      return CachedDocument{it->second.document, it->second.base, "write_through_cache"};
  }
  if (threads_in_scope_.load() == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  auto current = current_.find(std::this_thread::get_id());
  if (current == current_.end()) return std::nullopt;
  // Looked up with find, not operator[], so that a miss does not create an empty snapshot.
  auto s = snapshots_.find(current->second);
  if (s == snapshots_.end()) return std::nullopt;
  auto it = s->second.find(key);
  if (it == s->second.end()) return std::nullopt;
  return CachedDocument{it->second.document, it->second.base, "read_snapshot_cache"};
}

bool FileStore::Caches::has_preflight_entry(const std::string& key) {
  std::lock_guard<std::mutex> lock(exec_mutex_);
  return preflight_.count(key) > 0;
}

void FileStore::Caches::replace_preflight_entry(const std::string& key, ValuePtr document) {
  Entry old;
  std::lock_guard<std::mutex> lock(exec_mutex_);
  Entry& slot = preflight_[key];
  old = std::move(slot);
  // A preflight entry carries the absent fingerprint instead of that of a file version, here and
  // in replace_cached_after_disk_write().
  slot = Entry{std::move(document), FileFingerprint::absent()};
}

void FileStore::Caches::remove_preflight_entry(const std::string& key) {
  Entry old;
  std::lock_guard<std::mutex> lock(exec_mutex_);
  auto it = preflight_.find(key);
  if (it == preflight_.end()) return;
  old = std::move(it->second);
  preflight_.erase(it);
}

void FileStore::Caches::set_write_through_entry(const std::string& key, ValuePtr document,
                                               const FileFingerprint& base) {
  Entry old;
  std::lock_guard<std::mutex> lock(exec_mutex_);
  Entry& slot = write_through_[key];
  old = std::move(slot);
  slot = Entry{std::move(document), base};
}

void FileStore::Caches::clear_write_through() {
  EntryMap dropped;
  std::lock_guard<std::mutex> lock(exec_mutex_);
  // The swap takes the whole map in constant time under the lock.
  dropped.swap(write_through_);
}

void FileStore::Caches::replace_cached_after_disk_write(const std::string& key, const ValuePtr& document,
                                                       const FileFingerprint& base) {
  Entry old_write_through, old_preflight;
  std::lock_guard<std::mutex> lock(exec_mutex_);
  // Only entries already present are replaced; a disk write adds none. A key held in write-through
  // alone gets the new document and base there, and preflight stays without it. Read snapshots are
  // handled separately by forget_in_read_snapshots().
  if (auto it = write_through_.find(key); it != write_through_.end()) {
    old_write_through = std::move(it->second);
    it->second = Entry{document, base};
  }
  if (auto it = preflight_.find(key); it != preflight_.end()) {
    old_preflight = std::move(it->second);
    it->second = Entry{document, FileFingerprint::absent()};
  }
}

void FileStore::set_preflight_cache_entry(const fs::path& path, ValuePtr document) {
  // A null pointer becomes a default Value, so entries set through here always point to a
  // document.
  if (!document) document = std::make_shared<const Value>();
  caches_->replace_preflight_entry(file_store_cache_key(path), std::move(document));
}

void FileStore::remove_preflight_cache_entry(const fs::path& path) {
  caches_->remove_preflight_entry(file_store_cache_key(path));
}

void FileStore::set_write_through_cache_entry(const fs::path& path, ValuePtr document,
                                              std::optional<FileFingerprint> base) {
  if (!document) document = std::make_shared<const Value>();
  // Without a base from the caller, the file's fingerprint at this moment is used. A caller whose
  // document came from an earlier version must pass that version's base, or the entry would be
  // tied to the wrong one.
  const FileFingerprint fp = base ? *base : file_fingerprint(normalize_path(path));
  caches_->set_write_through_entry(file_store_cache_key(path), std::move(document), fp);
}

void FileStore::clear_write_through_cache() { caches_->clear_write_through(); }

// ---------------------------------------------------------------------------
// Told repairs and the current-version cache

bool FileStore::Caches::first_telling(const std::string& path_version) {
  std::lock_guard<std::mutex> lock(told_mutex_);
  // Looking up and recording are one step under the lock, so of two threads reporting the same
  // text only one gets true. Entries are kept as long as the store lives.
  return told_.insert(path_version).second;
}

ValuePtr FileStore::Caches::current_version(const std::string& key, const FileFingerprint& now) {
  std::lock_guard<std::mutex> lock(version_mutex_);
  // The document is tested first because clearing leaves the old fingerprint behind. A mismatch
  // returns null but keeps the slot, which may still suit another reader.
  if (version_document_ && version_key_ == key && version_base_ == now) return version_document_;
  return nullptr;
}

void FileStore::Caches::keep_current_version(const std::string& key, const FileFingerprint& base, ValuePtr document) {
  ValuePtr previous;
  std::lock_guard<std::mutex> lock(version_mutex_);
  // Key, fingerprint and document change under one lock, so a reader never sees a mix. There is a
  // single slot: loading two files in turn replaces it each time.
  previous = std::move(version_document_);
  version_key_ = key;
  version_base_ = base;
  version_document_ = std::move(document);
}

void FileStore::Caches::clear_current_version() {
  ValuePtr dropped;
  std::lock_guard<std::mutex> lock(version_mutex_);
  dropped = std::move(version_document_);
  version_key_.clear();
}

ValuePtr FileStore::load_current_version(const fs::path& yaml_path) {
  const fs::path path = normalize_path(yaml_path);
  const std::string key = file_store_cache_key(path);
  // Taken before the load, so that a change in between shows. If this is version 1 and the load
  // reads version 2, the fingerprints differ and the document is returned but not kept.
  const FileFingerprint now = file_fingerprint(path);
  if (ValuePtr kept = caches_->current_version(key, now)) return kept;
  LoadedDocument loaded = load_yaml_with_base(path, true);
  // Only a document read from this very file version may be kept for later readers.
  if (loaded.source == "disk" && loaded.base == now) caches_->keep_current_version(key, loaded.base, loaded.shared);
  return loaded.shared;
}

void FileStore::clear_current_version_cache() { caches_->clear_current_version(); }

}  // namespace tundrel
