// One running instance per user: an exclusive advisory lock on `instance.lock`
// in the config root, holding the owner's process id.
#pragma once

#include <filesystem>
#include <memory>

namespace tundrel {

namespace platform {
class FileLock;
}

// `instance.lock` in the config root.
std::filesystem::path default_lock_path();

class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(std::filesystem::path lock_path = {});
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this object now holds the lock (also when it already did); false
  // when another process, or another lock object of this process, holds it, or
  // the lock file cannot be opened.
  bool acquire();
  // Drops the lock if held; never fails.
  void release() noexcept;

  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }
  bool acquired() const noexcept { return acquired_; }

 private:
  std::filesystem::path lock_path_;
  std::filesystem::path key_;  // normalised path in the process-wide set
  std::unique_ptr<platform::FileLock> lock_;
  bool acquired_ = false;
};

// Acquire on entry, release on exit.
class SingleInstanceScope {
 public:
  explicit SingleInstanceScope(SingleInstanceLock& lock) : lock_(lock), held_(lock.acquire()) {}
  ~SingleInstanceScope() { lock_.release(); }
  SingleInstanceScope(const SingleInstanceScope&) = delete;
  SingleInstanceScope& operator=(const SingleInstanceScope&) = delete;
  bool held() const noexcept { return held_; }

 private:
  SingleInstanceLock& lock_;
  bool held_;
};

}  // namespace tundrel
