// The dataset write lock: an advisory lock on a file in a private per-user
// directory under the system temporary directory, outside the dataset
// directory so that backups, cleanup and removing a dataset never meet it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/store/file_store.h"
#include "lib/platform/digest.h"

namespace tundrel {

namespace {

// Atomic because a test may change it while other threads take locks; a wait reads it once, when
// its deadline is set.
std::atomic<std::int64_t> g_timeout_ms{WRITE_LOCK_TIMEOUT.count()};

std::mutex g_wait_hook_mutex;
std::function<void(const fs::path&)> g_wait_hook;

void report_waiting(const fs::path& lock_file) {
  // The hook is copied under the mutex and called after its release, so a hook may itself replace
  // the hook without deadlocking.
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_wait_hook_mutex);
    hook = g_wait_hook;
  }
  if (hook) hook(lock_file);
}

// The bytes of the text that form valid UTF-8; the rest is dropped.
std::string valid_utf8_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A stray continuation byte or a byte from 0xF8 up cannot start a sequence.
      ++i;
      continue;
    }
    bool ok = i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok) {
      // Smallest code point allowed for each length, indexed by len, which rejects overlong forms:
      // C0 AF decodes to 0x2F, below 0x80. Surrogates and values above 0x10FFFF fail as well.
      static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      // Only the lead byte is skipped, so a valid character behind it survives: E2 41 loses E2 and
      // keeps "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void warn_unopenable(const std::string& reason) {
  std::fprintf(stderr, "warning: cannot open inventory lock file: %s\n", reason.c_str());
  std::fflush(stderr);
}

std::string errno_text(int err) { return std::strerror(err); }

// Opens the private lock directory, creating it owner-only when missing, and
// refuses one that another user could reach into: someone who can write there
// could plant a link as the lock file or take the lock away from us.
int open_private_dir(const fs::path& dir, std::string& reason) {
  // EEXIST is accepted here because the checks below apply equally to a directory that was already
  // there.
  bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    reason = "cannot create lock directory " + dir.string() + ": " + errno_text(errno);
    return -1;
  }
  // The owner and mode are then read from this descriptor, not from the name, so they describe the
  // same directory in which the lock file is later opened.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      reason = "lock directory " + dir.string() + " is not a directory (or is a symbolic link)";
    else
      reason = "cannot open lock directory " + dir.string() + ": " + errno_text(err);
    return -1;
  }
  struct stat st {};
  if (::fstat(dfd, &st) != 0) {
    reason = "cannot examine lock directory " + dir.string() + ": " + errno_text(errno);
    ::close(dfd);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    reason = "lock directory " + dir.string() + " is not a directory";
    ::close(dfd);
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    reason = "lock directory " + dir.string() + " is not owned by this user";
    ::close(dfd);
    return -1;
  }
  // The umask may have taken bits from a directory we just made.
  if (created && (st.st_mode & 07777) != 0700 && ::fchmod(dfd, 0700) == 0) st.st_mode = (st.st_mode & ~07777) | 0700;
  // An existing directory with other permissions is refused, not repaired; 0755 is reported as
  // "0755". Only the lower nine bits are compared, so an inherited setgid bit passes.
  if ((st.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = "lock directory " + dir.string() + " must have mode 0700 (has " + mode + ")";
    ::close(dfd);
    return -1;
  }
  return dfd;
}

}  // namespace

fs::path write_lock_dir() { return fs::temp_directory_path() / ("tundrel-locks-" + std::to_string(::geteuid())); }

fs::path write_lock_path(const fs::path& dataset_path) {
  // Hashing gives a fixed-length name without slashes, 40 hex digits, and dataset paths with the
  // same cache key share one lock file.
  std::string digest = platform::sha1_hex(valid_utf8_only(file_store_cache_key(dataset_path)));
  return write_lock_dir() / ("tundrel-yaml-" + digest + ".lock");
}

void set_write_lock_timeout_for_testing(std::chrono::milliseconds timeout) {
  // Zero or a negative value restores the default.
  g_timeout_ms = timeout.count() > 0 ? timeout.count() : WRITE_LOCK_TIMEOUT.count();
}

void set_write_lock_wait_hook_for_testing(std::function<void(const fs::path& lock_file)> hook) {
  std::lock_guard<std::mutex> guard(g_wait_hook_mutex);
  g_wait_hook = std::move(hook);
}

// fd_ is set only once the lock is held. The other exits print a warning and return normally, so
// construction can finish without the lock.
DatasetWriteLock::DatasetWriteLock(const fs::path& dataset_path) {
  std::string reason;
  fs::path dir;
  try {
    lock_file_ = write_lock_path(dataset_path);
    dir = lock_file_.parent_path();
  } catch (const std::exception& e) {
    warn_unopenable(e.what());
    return;
  }

  int dfd = open_private_dir(dir, reason);
  if (dfd < 0) {
    warn_unopenable(reason);
    return;
  }
  const std::string name = lock_file_.filename().string();
  int fd;
  do {
    // Opening relative to dfd keeps to the directory just checked. O_NONBLOCK stops a FIFO of that
    // name from hanging the open, and O_CLOEXEC keeps an executed program from inheriting the
    // descriptor and with it the lock.
    fd = ::openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // Saved because the close that follows may overwrite errno.
  int open_err = errno;
  ::close(dfd);
  if (fd < 0) {
    warn_unopenable(lock_file_.string() + ": " + errno_text(open_err));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    warn_unopenable(lock_file_.string() + ": not a regular file of this user");
    return;
  }

  using clock = std::chrono::steady_clock;
  // The steady clock keeps the wait length unaffected by changes to the system time.
  const auto deadline = clock::now() + std::chrono::milliseconds(g_timeout_ms.load());
  bool waiting = false;
  for (;;) {
    // Non-blocking, so that the deadline can be honoured. flock belongs to the open file, so a
    // second lock on the same dataset within this process also waits, even on the same thread.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      warn_unopenable(lock_file_.string() + ": " + errno_text(err));
      return;
    }
    // The hook hears of a wait once, not at each retry.
    if (!waiting) {
      waiting = true;
      report_waiting(lock_file_);
    }
    auto now = clock::now();
    if (now >= deadline) break;
    // The sleep is cut to the time left, and the loop tries again before testing the deadline:
    // with 30 ms left and a 50 ms retry it would sleep 30 ms, then make a last attempt.
    std::this_thread::sleep_for(std::min<clock::duration>(WRITE_LOCK_RETRY, deadline - now));
  }
  ::close(fd);
  std::fprintf(stderr, "warning: timed out waiting for inventory write lock: %s\n", lock_file_.c_str());
  std::fflush(stderr);
}

// The lock file stays on disk: if it were removed, a waiter could lock the old file while a
// newcomer locks a new one under the same name.
DatasetWriteLock::~DatasetWriteLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tundrel
