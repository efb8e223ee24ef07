/*
 * Keeps an append-only audit log of JSON lines in a directory beside the dataset file, and reads
 * it back newest first. An append checks the path, builds the event, locks the log, derives the
 * next number from the log's tail and writes the line, in that order. Numbering and the readers
 * share one backward line walker, whose visitors return false to stop. Readers take no lock, and
 * lines that do not parse as JSON objects are passed over.
 */
#include "lib/store/audit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/paths/inventory_paths.h"
#include "lib/io/json_io.h"
#include "lib/base/utf8.h"
#include "lib/platform/local_time.h"
#include "lib/platform/uuid.h"
#include "lib/base/text_utils.h"

namespace tundrel {

namespace {

constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(5);

// Takes the error code as an argument, because building the message may change errno.
[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
  throw IoError(what + " " + p.string() + ": " + std::strerror(err),
                vmap({{"path", p.string()}, {"reason", std::strerror(err)}}));
}

// Closes the descriptor on scope exit, which also drops a flock still held through it when an
// append throws. It must not be copied, or the same descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void pread_fully(int fd, char* buf, std::size_t n, off_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the file offset alone and may return less than asked, hence the loop over the
    // remaining part.
    ssize_t r = ::pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (r == 0) fail("cannot read", path, EIO);  // the file shrank under us
    done += static_cast<std::size_t>(r);
  }
}

// Trims, skips blanks and repairs invalid UTF-8 before handing a line on.
bool emit_line(std::string_view raw, const std::function<bool(std::string_view)>& visit) {
  std::string_view line = trim_text(raw);
  // Returning true means "go on": a blank line is not shown to the visitor but does not end the
  // walk.
  if (line.empty()) return true;
  if (is_valid_utf8(line)) return visit(line);
  std::string fixed = u32_to_utf8(utf8_to_u32(line));
  return visit(fixed);
}

// Lines of the first `size` bytes of fd, last to first, read in blocks from the end.
// A line longer than a block is collected from its pieces and joined once.
void reverse_lines_fd(int fd, off_t size, const fs::path& path, const std::function<bool(std::string_view)>& visit) {
  // With blocks of 4 bytes, "ab\ncdef\n" is read as "def\n", which leaves the piece "def", then as
  // "ab\nc", where "c" completes the line to "cdef" and "ab" is left for the end.
  std::vector<std::string> pieces;  // the current line's later parts, latest first
  std::string block;
  std::string joined;
  auto finish_line = [&](std::string_view head) {
    // Usual case: the line lies within one block and is passed on without copying. The view points
    // into block or joined, which are reused, so a visitor must copy what it wants to keep.
    if (pieces.empty()) return emit_line(head, visit);
    joined.assign(head);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) joined += *it;
    pieces.clear();
    return emit_line(joined, visit);
  };
  off_t pos = size;
  while (pos > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(AUDIT_REVERSE_BLOCK_SIZE)));
    pos -= static_cast<off_t>(n);
    block.resize(n);
    pread_fully(fd, block.data(), n, pos, path);
    std::size_t end = n;
    while (end > 0) {
      const void* hit = ::memrchr(block.data(), '\n', end);
      if (!hit) break;
      std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - block.data());
      // The text between this newline and the previous cut is the head of the current line; any
      // later parts are already in pieces.
      if (!finish_line(std::string_view(block.data() + nl + 1, end - nl - 1))) return;
      end = nl;
    }
    // What remains has no newline, so its line began in an earlier block or at the start of the
    // file.
    if (end > 0) pieces.emplace_back(block.data(), end);
  }
  // The file's first line has no newline before it, so it is finished here from its pieces alone.
  if (!pieces.empty()) finish_line({});
}

// Broken JSON and valid JSON that is not an object both give nullopt; other exceptions pass
// through.
std::optional<Value> parse_object(std::string_view line) {
  try {
    Value v = parse_json(line);
    if (v.is_map()) return v;
  } catch (const JsonError&) {
  }
  return std::nullopt;
}

// Stays at the maximum instead of overflowing, so numbers would repeat there.
std::int64_t plus_one(std::int64_t n) { return n == std::numeric_limits<std::int64_t>::max() ? n : n + 1; }

std::int64_t next_seq_fd(int fd, const fs::path& path) {
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 1;
    // Both passes below use this one size, so they see the same range of the file even if it
    // grows.
    const off_t size = st.st_size;
    std::optional<std::int64_t> newest;
    bool unnumbered_newer = false;
    reverse_lines_fd(fd, size, path, [&](std::string_view line) {
      auto obj = parse_object(line);
      if (!obj) return true;
      auto seq = coerce_audit_seq(obj->get("audit_seq"));
      if (!seq) {
        // An object without a usable number lies after the newest numbered one, so that number
        // alone does not account for it.
        unnumbered_newer = true;
        return true;
      }
      newest = *seq;
      // The walk ends at the newest numbered object, so a well-numbered log costs just a look at
      // its tail.
      return false;
    });
    if (newest && !unnumbered_newer) return plus_one(*newest);

    // Some lines carry no number: count every object so the new one still lands above all of them.
    std::int64_t count = 0;
    std::int64_t largest = 0;
    reverse_lines_fd(fd, size, path, [&](std::string_view line) {
      auto obj = parse_object(line);
      if (!obj) return true;
      ++count;
      if (auto seq = coerce_audit_seq(obj->get("audit_seq"))) largest = std::max(largest, *seq);
      return true;
    });
    // The larger of the two wins: numbers 1 and 2 followed by two unnumbered events give count 4
    // and next 5, while a 9 followed by one unnumbered event gives 10. An empty log gives 1.
    return plus_one(std::max(count, largest));
  } catch (const IoError&) {
    // A read error restarts the numbering at 1 rather than stopping the append.
    return 1;
  }
}

// Serialises appenders of this log across threads and processes (each open
// is its own flock). Held only for reading the tail and one write. After the
// wait the append goes on unlocked: a duplicate number is recoverable, a lost
// event is not.
bool lock_log(int fd, const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Only a lock held elsewhere or an interrupted call is worth another try; other errors end the
    // wait at once, without the warning.
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "warning: timed out waiting for audit log lock: %s\n", path.c_str());
      return false;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The caller's text for key, or the fallback when it gives none.
std::string meta_text(const Value& meta, std::string_view key, std::string_view fallback) {
  const Value& v = meta.get(key);
  if (!truthy(v)) return std::string(fallback);
  return v.is_string() ? std::string(v.as_string()) : v.text();
}

// An absent key gives a default Value, so the event carries the field either way.
Value meta_value(const Value& meta, std::string_view key) {
  const Value* v = meta.find(key);
  return v ? *v : Value();
}

// The identity as text, or nullopt when it is null, not a scalar or blank, so that make_event can
// turn to the other document.
std::optional<std::string> instance_id_of(const Value& document) {
  const Value& id = document.get("meta").get("inventory_instance_id");
  if (id.is_null() || !id.is_scalar()) return std::nullopt;
  std::string text = id.is_string() ? std::string(trim_text(id.as_string())) : id.text();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string random_trace_id() {
  std::string uuid = platform::random_uuid4();
  // Without its dashes the UUID is 32 digits, so the id has 38 characters.
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "trace-" + uuid;
}

// The event for an already checked, absolute dataset path.
Value make_event(const fs::path& yaml, const Value& before_document, const Value& after_document,
                 const fs::path& backup_path, const std::vector<std::string>& warnings, const Value& audit_meta) {
  // The state after the change decides; the one before it serves when the new document carries no
  // identity.
  std::optional<std::string> instance_id = instance_id_of(after_document);
  if (!instance_id) instance_id = instance_id_of(before_document);

  Value warning_list = Value::make_list();
  for (const std::string& w : warnings) warning_list.push_back(w);

  const Value& tool_name = audit_meta.get("tool_name");
  Map event;
  // Fourteen fields are appended here; the spare slot is for audit_seq, which append_audit_event
  // adds.
  event.reserve(15);
  event.append("action", meta_text(audit_meta, "action", DEFAULT_AUDIT_ACTION));
  event.append("backup_path", backup_path.empty() ? Value() : Value(normalize_path(backup_path).string()));
  event.append("details", meta_value(audit_meta, "details"));
  event.append("error", meta_value(audit_meta, "error"));
  event.append("inventory_instance_id", instance_id ? Value(*instance_id) : Value());
  // The fallback has a resolution of one second, so events without a session_id share a session
  // when they fall in the same second.
  event.append("session_id", meta_text(audit_meta, "session_id", "session-" + platform::local_timestamp_digits()));
  event.append("source", meta_text(audit_meta, "source", DEFAULT_AUDIT_SOURCE));
  event.append("status", meta_text(audit_meta, "status", DEFAULT_AUDIT_STATUS));
  event.append("timestamp", platform::local_timestamp_text());
  event.append("tool_input", meta_value(audit_meta, "tool_input"));
  // Unlike the meta_text fields, an empty string is kept as given and null stays null.
  event.append("tool_name", tool_name.is_null() ? Value()
                            : tool_name.is_string() ? tool_name
                                                    : Value(tool_name.text()));
  // The fallback argument is evaluated first, so random bytes are drawn even when the caller
  // supplies a trace_id.
  event.append("trace_id", meta_text(audit_meta, "trace_id", random_trace_id()));
  event.append("warnings", std::move(warning_list));
  event.append("yaml_path", yaml.string());
  return Value(std::move(event));
}

}  // namespace

// The log lies next to the dataset, so datasets in one directory share it. That is why readers
// filter by yaml_path.
fs::path get_audit_log_path(const fs::path& inventories_root, const fs::path& dataset_path) {
  return assert_allowed_inventory_yaml_path(dataset_path, false, inventories_root).parent_path() / AUDIT_DIR_NAME / AUDIT_LOG_NAME;
}

// Reduces a document to the one field instance_id_of reads, in the same nesting, so it can stand
// for the whole document when an event is built.
Value audit_identity_of(const Value& document) {
  return vmap({{"meta", vmap({{"inventory_instance_id", document.get("meta").get("inventory_instance_id")}})}});
}

// Builds the event without writing it; it has no audit_seq, since numbers are given out during an
// append.
Value build_audit_event(const fs::path& inventories_root, const fs::path& dataset_path, const Value& before_document,
                        const Value& after_document, const fs::path& backup_path,
                        const std::vector<std::string>& warnings, const Value& audit_meta) {
  return make_event(assert_allowed_inventory_yaml_path(dataset_path, false, inventories_root), before_document, after_document,
                    backup_path, warnings, audit_meta);
}

std::optional<std::int64_t> coerce_audit_seq(const Value& value) {
  auto n = to_int(value);
  // Zero and negative numbers count as missing, which makes next_seq_fd treat such events as
  // unnumbered.
  if (n && *n > 0) return n;
  return std::nullopt;
}

fs::path append_audit_event(const fs::path& inventories_root, const fs::path& dataset_path,
                            const Value& before_document, const Value& after_document, const fs::path& backup_path,
                            const std::vector<std::string>& warnings, const Value& audit_meta) {
  const fs::path yaml = assert_allowed_inventory_yaml_path(dataset_path, false, inventories_root);
  const fs::path log = yaml.parent_path() / AUDIT_DIR_NAME / AUDIT_LOG_NAME;
  // Built before the lock is taken, so the timestamp excludes the wait; an event with a higher
  // number can therefore carry an earlier time.
  Value event = make_event(yaml, before_document, after_document, backup_path, warnings, audit_meta);

  const JsonWriteOptions opts = audit_line_json_options();
  // Fail on unwritable details before the log is touched.
  event.set("audit_seq", 0);
  (void)dump_json(event, opts);

  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ec) fail("cannot create audit directory", log.parent_path(), ec.value());

  Fd f;
  // Opened for reading too, because the tail is read through the same descriptor that holds the
  // lock.
  f.fd = ::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (f.fd < 0) fail("cannot open audit log", log, errno);
  bool locked = lock_log(f.fd, log);

  // Replaces the trial 0. The number must be read and the line written under the same lock, or two
  // appenders could pick the same number.
  event.set("audit_seq", next_seq_fd(f.fd, log));
  std::string line = dump_json(event, opts);
  line += '\n';

  // A torn last line (a full disk, a crash) would swallow this event into an
  // unreadable line: start on a fresh line instead.
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) {
    // Preset to a newline, so a failed pread leaves the line as it is.
    char last = '\n';
    if (::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }

  // One write per line: with O_APPEND the line lands whole at the end, even
  // next to an appender that does not take the lock.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(f.fd, line.data() + done, line.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved before unlocking, which may change errno.
      int err = errno;
      if (locked) ::flock(f.fd, LOCK_UN);
      fail("cannot append to audit log", log, err);
    }
    done += static_cast<std::size_t>(w);
  }
  if (locked) ::flock(f.fd, LOCK_UN);
  return log;
}

// A forecast taken without the lock: another appender may use the number first. A log that cannot
// be opened gives 1.
std::int64_t next_audit_seq(const fs::path& log_file) {
  Fd f;
  f.fd = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return 1;
  return next_seq_fd(f.fd, log_file);
}

void for_each_line_reverse(const fs::path& file, const std::function<bool(std::string_view)>& visit) {
  Fd f;
  f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    // A log that does not exist yet has no lines, which is not an error.
    if (errno == ENOENT) return;
    fail("cannot read", file, errno);
  }
  // The size is taken once, so lines appended during the walk are not visited.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fail("cannot read", file, errno);
  reverse_lines_fd(f.fd, st.st_size, file, visit);
}

void for_each_audit_event_reverse(const fs::path& inventories_root, const fs::path& dataset_path,
                                  const std::function<bool(const Value&)>& visit) {
  const fs::path dataset = assert_allowed_inventory_yaml_path(dataset_path, false, inventories_root);
  const std::string dataset_text = dataset.string();
  const fs::path log = dataset.parent_path() / AUDIT_DIR_NAME / AUDIT_LOG_NAME;
  for_each_line_reverse(log, [&](std::string_view line) {
    auto event = parse_object(line);
    if (!event) return true;
    const Value& owner = event->get("yaml_path");
    // Events whose yaml_path is missing, not a string or blank are passed on as well. The exact
    // text comparison comes first and spares paths_equal for matching events; it then catches
    // other spellings of the same path.
    if (owner.is_string() && owner.as_string() != dataset_text) {
      std::string_view text = trim_text(owner.as_string());
      if (!text.empty() && !paths_equal(fs::path(std::string(text)), dataset)) return true;
    }
    return visit(*event);
  });
}

std::vector<Value> read_audit_events_reverse(const fs::path& inventories_root, const fs::path& dataset_path,
                                             std::optional<std::size_t> limit) {
  std::vector<Value> out;
  // Needed because the visitor stores an event before it checks the limit: 0 would otherwise
  // return one event.
  if (limit && *limit == 0) return out;
  for_each_audit_event_reverse(inventories_root, dataset_path, [&](const Value& event) {
    out.push_back(event);
    // With a limit of 2, the first event gives 1 < 2 and goes on, the second gives 2 < 2 and stops
    // the walk.
    return !limit || out.size() < *limit;
  });
  return out;
}

}  // namespace tundrel
