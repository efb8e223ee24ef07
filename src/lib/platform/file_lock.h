// Advisory whole-file locks that exclude other processes and other threads of
// this process alike: each lock is its own open of the lock file (flock), so
// two opens conflict even within one process.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace tundrel::platform {

class FileLock {
 public:
  // Creates the lock file when missing and takes an exclusive lock without
  // waiting. nullopt when someone else holds it; IoError when the file cannot
  // be opened or locking is not possible there.
  static std::optional<FileLock> try_lock(const std::filesystem::path& lock_file);

  // Tries every `retry` until `total` has passed since the first try; nullopt on timeout.
  static std::optional<FileLock> lock_with_timeout(const std::filesystem::path& lock_file,
                                                   std::chrono::milliseconds total, std::chrono::milliseconds retry);

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Unlocks and closes the file; the file itself stays. Safe to call twice.
  void release() noexcept;
  bool held() const noexcept { return fd_ >= 0; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  FileLock(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Free-function spellings of the two ways to take a lock.
inline std::optional<FileLock> try_lock(const std::filesystem::path& lock_file) {
  return FileLock::try_lock(lock_file);
}
inline std::optional<FileLock> lock_with_timeout(const std::filesystem::path& lock_file,
                                                 std::chrono::milliseconds total, std::chrono::milliseconds retry) {
  return FileLock::lock_with_timeout(lock_file, total, retry);
}

}  // namespace tundrel::platform
