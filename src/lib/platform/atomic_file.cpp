/*
 * Replaces a file so that a reader of the target path finds either the old content or the complete
 * new one. The content goes to a temporary file in the target's directory, is flushed and synced,
 * and is then renamed over the target. A failure up to and including the rename removes the
 * temporary file and throws; a failed directory sync afterwards gives only a warning.
 */
#include "lib/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "lib/base/errors.h"
#include "lib/platform/uuid.h"

namespace tundrel::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
  throw IoError(what + " " + p.string() + ": " + std::strerror(err),
                vmap({{"path", p.string()}, {"reason", std::strerror(err)}}));
}

// Opens a fresh temporary file with O_EXCL, retrying on name clashes.
int create_temp(const fs::path& dir, const std::string& name, const AtomicWriteOptions& opts, fs::path& temp) {
  // Start owner-only so nothing can read the content before the final mode is set.
  bool default_mode = !opts.new_file_mode.has_value();
  for (int attempt = 0; attempt < 16; ++attempt) {
    // A given temp_name is tried first as it stands; after a clash the process id and random hex
    // are appended to it.
    std::string temp_name = opts.temp_name;
    if (temp_name.empty() || attempt > 0)
      temp_name = (opts.temp_name.empty() ? name : opts.temp_name) + "." + std::to_string(::getpid()) + "-" +
                  random_hex(12) + ".tmp";
    temp = dir / temp_name;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, default_mode ? 0666 : 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) fail("cannot create temporary file", temp, errno);
  }
  fail("cannot create temporary file", temp, EEXIST);
}


}  // namespace

void atomic_write_file(const fs::path& target, const FileWriter& writer, const AtomicWriteOptions& opts) {
  const fs::path abs = target.is_absolute() ? target : fs::absolute(target);
  const fs::path dir = abs.parent_path();
  const std::string name = abs.filename().string();
  if (name.empty() || name == "." || name == "..") fail("not a file path:", abs, EINVAL);

  struct stat st {};
  bool exists = ::stat(abs.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail("cannot replace", abs, EISDIR);

  fs::path temp;
  int fd = create_temp(dir, name, opts, temp);
  std::FILE* f = nullptr;
  auto discard = [&] {
    if (f)
      std::fclose(f);
    else if (fd >= 0)
      ::close(fd);
    f = nullptr;
    fd = -1;
    ::unlink(temp.c_str());
  };

  try {
    // The replacement is a new file, so an existing target's permission bits are carried over by
    // hand; new_file_mode counts only when there was no target.
    if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) fail("cannot set permissions of", temp, errno);
    if (!exists && opts.new_file_mode && ::fchmod(fd, *opts.new_file_mode & 07777) != 0)
      fail("cannot set permissions of", temp, errno);

    // Once this succeeds the stream owns the descriptor, so discard closes one or the other, never
    // both.
    f = ::fdopen(fd, "wb");
    if (!f) fail("cannot open", temp, errno);

    errno = 0;
    writer(f);
    if (std::ferror(f)) fail("cannot write temporary file", temp, errno ? errno : EIO);
    if (std::fflush(f) != 0) fail("cannot write temporary file", temp, errno);
    // fflush has handed the buffered bytes to the kernel, and only then can fsync put them on
    // disk. Doing this before the rename keeps a crash from leaving the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) fail("cannot sync temporary file", temp, errno);

    // Comes after the flush, since a later write would move the time again.
    if (opts.mtime) {
      auto sys = std::chrono::file_clock::to_sys(*opts.mtime);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
      times[1].tv_nsec = static_cast<long>(ns % 1000000000);
      // Division truncates towards zero, so times before 1970 can leave a negative remainder: -1.5
      // s gives -1 and -500000000, corrected to -2 and 500000000.
      if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1000000000;
        times[1].tv_sec -= 1;
      }
      if (::futimens(fd, times) != 0) fail("cannot set modification time of", temp, errno);
    }

    int rc = std::fclose(f);
    // fclose gives up the stream and descriptor even when it fails, so both are cleared to keep
    // discard from closing them again.
    f = nullptr;
    fd = -1;
    if (rc != 0) fail("cannot write temporary file", temp, errno);

    if (::rename(temp.c_str(), abs.c_str()) != 0) fail("cannot replace", abs, errno);
  } catch (...) {
    discard();
    throw;
  }
  // The rename is done: a failed directory sync only weakens durability, it is no reason to fail.
  std::string sync_error;
  if (!sync_directory(dir, &sync_error)) std::cerr << "warning: " << sync_error << "\n";
}

void atomic_write_file(const fs::path& target, std::string_view content, const AtomicWriteOptions& opts) {
  // A short write leaves the stream's error flag set, which the caller above turns into IoError.
  atomic_write_file(
      target, [&](std::FILE* f) { std::fwrite(content.data(), 1, content.size(), f); }, opts);
}

// A rename changes the directory's own data, so it may not survive a crash until the directory is
// synced.
bool sync_directory(const fs::path& dir, std::string* error) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open directory to sync " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  // Some file systems cannot sync a directory at all: nothing to report then.
  bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
  if (!ok && error) *error = "cannot sync directory " + dir.string() + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace tundrel::platform
