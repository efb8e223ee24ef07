/*
 * Takes exclusive flock locks and ties each to a FileLock that owns the open descriptor. The timed
 * variant polls the non-blocking one, and moving a lock hands over the descriptor, so one object
 * at a time is responsible for releasing it.
 */
#include "lib/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <thread>

#include "lib/base/errors.h"

namespace tundrel::platform {

namespace fs = std::filesystem;

std::optional<FileLock> FileLock::try_lock(const fs::path& lock_file) {
  int fd;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    throw IoError("cannot open lock file " + lock_file.string() + ": " + std::strerror(err),
                  vmap({{"path", lock_file.string()}, {"reason", std::strerror(err)}}));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileLock(lock_file, fd);
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::nullopt;
  throw IoError("cannot lock " + lock_file.string() + ": " + std::strerror(err),
                vmap({{"path", lock_file.string()}, {"reason", std::strerror(err)}}));
}

std::optional<FileLock> FileLock::lock_with_timeout(const fs::path& lock_file, std::chrono::milliseconds total,
                                                    std::chrono::milliseconds retry) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + total;
  // A zero or negative retry would turn the loop into a busy spin.
  if (retry <= std::chrono::milliseconds::zero()) retry = std::chrono::milliseconds(1);
  for (;;) {
    // Tried before the clock is checked, so even a zero total gets one attempt.
    if (auto lock = try_lock(lock_file)) return lock;
    auto now = clock::now();
    if (now >= deadline) return std::nullopt;
    // The last sleep is cut to the time left: with total 100 ms and retry 30 ms, tries fall at
    // about 0, 30, 60, 90 and 100 ms.
    std::this_thread::sleep_for(std::min<clock::duration>(retry, deadline - now));
  }
}

// The source drops to -1, so its destructor does not close the descriptor now owned here.
FileLock::FileLock(FileLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Gives up the lock held so far; without the self check above, a self-move would lose it.
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tundrel::platform
