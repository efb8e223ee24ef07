#include "lib/store/yaml_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/paths/inventory_paths.h"
#include "lib/io/json_io.h"
#include "lib/platform/atomic_file.h"
#include "lib/platform/digest.h"
#include "lib/platform/local_time.h"
#include "lib/platform/uuid.h"
#include "lib/paths/runtime_config.h"
#include "lib/base/value.h"

namespace tundrel {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
  throw IoError(what + " " + p.string() + ": " + std::strerror(err),
                vmap({{"path", p.string()}, {"reason", std::strerror(err)}}));
}

struct BackupFile {
  fs::path path;
  struct timespec mtime {};
  std::string base;           // the name without ".bak" and without the counter
  std::int64_t counter = 0;   // the ".N" before ".bak"; 0 for the first name of a second
  std::string order_stamp;    // what the backup is ordered by, "YYYYMMDD-HHMMSS"
};

// Names taken within one second differ only by the counter, which must order
// them when their times tie ("...093015.bak" before "...093015.1.bak").
void split_name(BackupFile& f) {
  std::string name = f.path.filename().string();
  name.resize(name.size() - std::strlen(BACKUP_SUFFIX));
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot + 1 < name.size() &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      name.size() - dot - 1 <= 18) {
    f.base = name.substr(0, dot);
    f.counter = std::strtoll(name.c_str() + dot + 1, nullptr, 10);
  } else {
    f.base = name;
  }
}

// The stamp a backup's name carries ("YYYYMMDD-HHMMSS"), or empty for a name
// that does not follow the pattern.
std::string name_stamp(const std::string& base) {
  static const std::string prefix = "inventory.yaml.";
  if (base.size() != prefix.size() + 15 || base.compare(0, prefix.size(), prefix) != 0) return {};
  std::string stamp = base.substr(prefix.size());
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    bool ok = i == 8 ? stamp[i] == '-' : (stamp[i] >= '0' && stamp[i] <= '9');
    if (!ok) return {};
  }
  return stamp;
}

// Backups are ordered by the stamp in their name, then the counter: copies keep
// the source's modification time and a rollback sets an old one, so the time
// says nothing about when a backup was taken. Names without a stamp fall back
// to their modification time, written the same way.
bool newer_first(const BackupFile& a, const BackupFile& b) {
  if (a.order_stamp != b.order_stamp) return a.order_stamp > b.order_stamp;
  if (a.counter != b.counter) return a.counter > b.counter;
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
  return a.path.filename() > b.path.filename();
}

// Every regular file ending in ".bak" whose time can be read, newest first.
std::vector<BackupFile> scan_backups(const fs::path& dir) {
  std::vector<BackupFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(BACKUP_SUFFIX)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    BackupFile f;
    f.path = entry.path();
    f.mtime = st.st_mtim;
    split_name(f);
    f.order_stamp = name_stamp(f.base);
    if (f.order_stamp.empty()) {
      auto since_epoch = std::chrono::seconds(f.mtime.tv_sec) + std::chrono::nanoseconds(f.mtime.tv_nsec);
      f.order_stamp = platform::format_local_compact(
          platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(since_epoch)));
    }
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), newer_first);
  return out;
}

Value read_state(const fs::path& state_path) {
  try {
    std::ifstream in(state_path, std::ios::binary);
    if (!in) return Value::make_map();
    std::ostringstream ss;
    ss << in.rdbuf();
    Value v = parse_json(ss.str());
    if (v.is_map()) return v;
  } catch (...) {
  }
  return Value::make_map();
}

void write_state(const fs::path& state_path, const std::string& hash, const fs::path& backup, double when) {
  try {
    Value state = vmap({{"hash", hash}, {"path", backup.string()}, {"mtime", when}});
    platform::AtomicWriteOptions opts;
    opts.temp_name = state_path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     platform::random_hex(6);
    platform::atomic_write_file(state_path, dump_json(state), opts);
  } catch (...) {
    // Only throttling and de-duplication depend on it: the next call backs up again.
  }
}

// The state's backup when it is still a backup of this directory. After a
// data-root change the copied state still names the old root's file, which
// must not stand in for a backup of this dataset.
std::optional<fs::path> state_backup(const Value& state, const fs::path& dir) {
  const Value& p = state.get("path");
  if (!p.is_string() || p.as_string().empty()) return std::nullopt;
  fs::path path = normalize_path(fs::path(std::string(p.as_string())));
  if (!paths_equal(path.parent_path(), dir)) return std::nullopt;
  if (!path.filename().string().ends_with(BACKUP_SUFFIX)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

struct CopiedBackup {
  fs::path path;
  std::string hash;
};

// Copies the dataset file to a hidden temporary name, syncs it, then links it
// to the first free backup name, so a listed backup is always complete and two
// writers never take the same name.
CopiedBackup copy_to_new_backup(const fs::path& source, const fs::path& dir) {
  int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) fail("cannot read", source, errno);
  struct stat st {};
  std::string content;
  {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{src};
    if (::fstat(src, &st) != 0) fail("cannot read", source, errno);
    if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[kReadBlock];
    for (;;) {
      ssize_t r = ::read(src, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        fail("cannot read", source, errno);
      }
      if (r == 0) break;
      content.append(buf, static_cast<std::size_t>(r));
    }
  }
  CopiedBackup out;
  out.hash = platform::sha256_hex(content);

  fs::path temp = dir / (".inventory.yaml." + std::to_string(::getpid()) + "-" + platform::random_hex(12) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create backup file", temp, errno);
  bool temp_present = true;
  try {
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail("cannot set permissions of", temp, errno);
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t w = ::write(fd, content.data() + done, content.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write backup file", temp, errno);
      }
      done += static_cast<std::size_t>(w);
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) fail("cannot set modification time of", temp, errno);
    if (::fsync(fd) != 0) fail("cannot sync backup file", temp, errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail("cannot write backup file", temp, errno);

    const std::string stamp = platform::local_compact_timestamp();
    for (std::int64_t counter = 0;; ++counter) {
      if (counter > 100000) fail("no free backup name in", dir, EEXIST);
      std::string name = "inventory.yaml." + stamp + (counter ? "." + std::to_string(counter) : "") + BACKUP_SUFFIX;
      fs::path target = dir / name;
      if (::link(temp.c_str(), target.c_str()) == 0) {
        out.path = target;
        break;
      }
      int err = errno;
      if (err == EEXIST) continue;
      if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV && err != EMLINK && err != ENOSYS)
        fail("cannot create backup file", target, err);
      // No hard links on this file system: take the name if free, by rename.
      struct stat existing {};
      if (::lstat(target.c_str(), &existing) == 0) continue;
      if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot create backup file", target, errno);
      temp_present = false;
      out.path = target;
      break;
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (temp_present) ::unlink(temp.c_str());
  platform::sync_directory(dir);
  return out;
}

// Keeps the new backup and the newest keep - 1 others. The new copy carries
// the source's time, which can be older than every other backup (a restored
// file keeps its backup's time), so it must not be pruned by age.
void prune_backups(const fs::path& dir, std::int64_t keep, const fs::path& new_backup) {
  if (keep <= 0) return;
  std::vector<BackupFile> all = scan_backups(dir);
  std::int64_t kept = 1;
  for (const BackupFile& f : all) {
    if (f.path == new_backup) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    std::error_code ec;
    fs::remove(f.path, ec);
  }
}

fs::path dataset_file(const fs::path& inventories_root, const fs::path& dataset_path) {
  return assert_allowed_inventory_yaml_path(dataset_path, false, inventories_root);
}

}  // namespace

fs::path get_backup_dir(const fs::path& inventories_root, const fs::path& dataset_path) {
  return dataset_file(inventories_root, dataset_path).parent_path() / BACKUP_DIR_NAME;
}

fs::path get_backup_state_path(const fs::path& inventories_root, const fs::path& dataset_path) {
  return get_backup_dir(inventories_root, dataset_path) / BACKUP_STATE_FILE_NAME;
}

std::int64_t backup_throttle_seconds() {
  const char* raw = std::getenv("VO2_BACKUP_THROTTLE_SECONDS");
  if (!raw) return DEFAULT_BACKUP_THROTTLE_SECONDS;
  auto n = parse_int_text(raw);
  if (!n) return DEFAULT_BACKUP_THROTTLE_SECONDS;
  return std::max<std::int64_t>(*n, 0);
}

std::optional<fs::path> create_yaml_backup(const fs::path& inventories_root, const fs::path& dataset_path,
                                           std::optional<std::int64_t> keep,
                                           std::optional<std::int64_t> throttle_seconds, bool force) {
  const fs::path yaml = dataset_file(inventories_root, dataset_path);
  std::error_code ec;
  if (!fs::exists(yaml, ec)) return std::nullopt;
  const fs::path dir = yaml.parent_path() / BACKUP_DIR_NAME;
  fs::create_directories(dir, ec);
  if (ec) fail("cannot create backup directory", dir, ec.value());

  const std::int64_t window =
      throttle_seconds ? std::max<std::int64_t>(*throttle_seconds, 0) : backup_throttle_seconds();
  const std::int64_t keep_count = keep ? *keep : runtime_config().backup_keep_count;
  const fs::path state_path = dir / BACKUP_STATE_FILE_NAME;

  if (!force) {
    Value state = read_state(state_path);
    std::optional<std::string> hash;
    try {
      hash = platform::sha256_file_hex(yaml);
    } catch (const TundrelError&) {
    }
    if (auto last = state_backup(state, dir)) {
      const Value& saved_hash = state.get("hash");
      if (hash && saved_hash.is_string() && saved_hash.as_string() == *hash) return last;
      const Value& saved_time = state.get("mtime");
      if (window > 0 && saved_time.is_number()) {
        // A time in the future (the clock was set back) must not hold backups off until it is reached.
        double elapsed = platform::unix_time_seconds() - saved_time.as_float();
        if (elapsed >= 0 && elapsed < static_cast<double>(window)) return last;
      }
    }
  }

  CopiedBackup copy = copy_to_new_backup(yaml, dir);
  write_state(state_path, copy.hash, copy.path, platform::unix_time_seconds());
  prune_backups(dir, keep_count, copy.path);
  return copy.path;
}

std::vector<fs::path> list_yaml_backups(const fs::path& inventories_root, const fs::path& dataset_path,
                                        std::optional<std::size_t> limit) {
  std::vector<fs::path> out;
  for (BackupFile& f : scan_backups(get_backup_dir(inventories_root, dataset_path))) {
    if (limit && out.size() >= *limit) break;
    out.push_back(std::move(f.path));
  }
  return out;
}

std::vector<BackupListEntry> list_alternative_backups(const fs::path& inventories_root, const fs::path& dataset_path,
                                                      const fs::path& exclude_path, std::size_t limit) {
  std::vector<BackupListEntry> out;
  const bool exclude = !exclude_path.empty();
  for (const BackupFile& f : scan_backups(get_backup_dir(inventories_root, dataset_path))) {
    if (out.size() >= limit) break;
    if (exclude && paths_equal(f.path, exclude_path)) continue;
    auto since_epoch = std::chrono::seconds(f.mtime.tv_sec) + std::chrono::nanoseconds(f.mtime.tv_nsec);
    platform::TimePoint t{std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)};
    out.push_back({f.path, platform::format_local_timestamp(t)});
  }
  return out;
}

}  // namespace tundrel
