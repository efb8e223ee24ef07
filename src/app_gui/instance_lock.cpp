/*
 * Keeps a second instance from running by holding a file lock, backed by a set of the lock paths
 * this process already holds. acquire() asks the set first, then the file, and records success in
 * both; release() undoes both under the same mutex, and the destructor calls it.
 */
#include "app_gui/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "lib/paths/app_storage.h"
#include "lib/platform/file_lock.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

// Lock paths held by this process: two lock objects must not both hold one file.
std::mutex g_held_mutex;
std::set<std::string> g_held;

std::string held_key(const fs::path& p) {
  std::string s = resolve_path(p).string();
#if defined(_WIN32) || defined(__APPLE__)
  // File systems here commonly ignore case, so two spellings of one path must give one key.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  return s;
}

// Best effort: the lock is what matters, the id only helps a person looking.
void write_pid(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  std::string pid = std::to_string(::getpid());
  ssize_t n = ::write(fd, pid.data(), pid.size());
  (void)n;
  ::close(fd);
}

}  // namespace

fs::path default_lock_path() { return get_user_config_dir() / "instance.lock"; }

SingleInstanceLock::SingleInstanceLock(fs::path lock_path)
    : lock_path_(normalize_path(lock_path.empty() ? default_lock_path() : lock_path)) {}

SingleInstanceLock::~SingleInstanceLock() { release(); }

bool SingleInstanceLock::acquire() {
  if (acquired_) return true;
  std::string key = held_key(lock_path_);
  std::lock_guard<std::mutex> guard(g_held_mutex);
  // Asked before the file is touched, so a second object in this process fails without disturbing
  // the holder's lock.
  if (g_held.count(key)) return false;
  try {
    std::error_code ec;
    fs::create_directories(lock_path_.parent_path(), ec);
    auto lock = platform::FileLock::try_lock(lock_path_);
    if (!lock) return false;
    lock_ = std::make_unique<platform::FileLock>(std::move(*lock));
  } catch (const std::exception&) {
    return false;
  }
  g_held.insert(key);
  key_ = key;
  acquired_ = true;
  // Written only once the lock is held, since opening the file truncates the id already there.
  write_pid(lock_path_);
  return true;
}

void SingleInstanceLock::release() noexcept {
  if (!acquired_) return;
  std::lock_guard<std::mutex> guard(g_held_mutex);
  if (lock_) lock_->release();
  lock_.reset();
  g_held.erase(key_.string());
  key_.clear();
  acquired_ = false;
}

}  // namespace tundrel
