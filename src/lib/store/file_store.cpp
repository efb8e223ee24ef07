/*
 * Loads, writes, migrates and restores YAML dataset files so that a document in memory can be tied
 * to the exact file version it came from. Loads go from the caches to the version memo to the
 * disk, and what they find carries a fingerprint that a later write can give back as its expected
 * base. Writes canonicalise and validate in memory first, then take the dataset lock and go
 * through identity, backup, atomic replacement, caches, warnings and one audit event, in that
 * order. Rollback and legacy migration use the same pieces, and both refuse to replace a file
 * unless a copy of its current state has been named or made. Once a file has been replaced, later
 * failures become notices or warnings, since the new content is already in place.
 */
#include "lib/store/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "lib/paths/app_storage.h"
#include "lib/store/audit_log.h"
#include "lib/paths/diagnostics.h"
#include "lib/store/file_store_detail.h"
#include "lib/validation/import_check.h"
#include "lib/document/field_definitions.h"
#include "lib/document/inventory_document.h"
#include "lib/paths/inventory_paths.h"
#include "lib/document/inventory_stats.h"
#include "lib/document/legacy_field_policy.h"
#include "lib/document/record_walk.h"
#include "lib/paths/path_policy.h"
#include "lib/platform/atomic_file.h"
#include "lib/paths/runtime_config.h"
#include "lib/document/schema_aliases.h"
#include "lib/base/helpers.h"
#include "lib/validation/validation.h"
#include "lib/store/yaml_backup.h"
#include "lib/io/yaml_io.h"

namespace tundrel {

namespace {

// Bounds the retries of the stable readers, so a file that is rewritten without pause ends in an
// error after the eighth try instead of an endless loop. There is no wait between tries.
constexpr int kMaxReadAttempts = 8;
constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kRollbackAlternatives = 3;
constexpr const char* kRollbackSource = "lib.yaml_ops.rollback_yaml";

// Seconds are widened to 64 bits before the multiplication, so the product is computed in 64 bits
// whatever the width of time_t. A time of 1 s and 5 ns gives 1000000005.
FileFingerprint fingerprint_from_stat(const struct stat& st) {
  FileFingerprint fp;
  fp.exists = true;
  fp.device = static_cast<std::uint64_t>(st.st_dev);
  fp.inode = static_cast<std::uint64_t>(st.st_ino);
  fp.size = static_cast<std::int64_t>(st.st_size);
  fp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fp;
}

[[noreturn]] void throw_read_error(const fs::path& path, const std::string& reason) {
  throw IoError("cannot read " + path.string() + ": " + reason, vmap({{"path", path.string()}, {"reason", reason}}));
}

// The mtime is kept beside the fingerprint in its native form because a rollback stamps it onto
// the restored file through file_time_of.
struct RawFile {
  std::string bytes;
  FileFingerprint fingerprint;
  struct timespec mtime {};
};

// The bytes of one version of the file and that version's fingerprint. The
// file is examined before and after reading; when it was changed or replaced
// meanwhile it is read again, so the fingerprint always belongs to the bytes.
RawFile read_file_stable(const fs::path& path) {
  for (int attempt = 1;; ++attempt) {
    int fd;
    do {
      // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test
      // below then turns such a path down. O_CLOEXEC keeps the descriptor out of programs started
      // meanwhile.
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // errno is saved at once, because building the exception may call functions that overwrite
      // it.
      int err = errno;
      if (err == ENOENT) throw FileNotFoundError(path.string());
      throw_read_error(path, std::strerror(err));
    }
    // Closes the descriptor on every way out of this iteration: return, exception, or another
    // attempt, which opens the path anew and so picks up a file that was put in its place.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat before {};
    if (::fstat(fd, &before) != 0) throw_read_error(path, std::strerror(errno));
    if (S_ISDIR(before.st_mode)) throw_read_error(path, std::strerror(EISDIR));
    if (!S_ISREG(before.st_mode)) throw_read_error(path, "not a regular file");

    RawFile out;
    // The size is only a hint for the allocation. The loop below reads until read returns 0, so a
    // file that grew or shrank since the fstat is still read to its real end.
    if (before.st_size > 0) out.bytes.reserve(static_cast<std::size_t>(before.st_size));
    char buf[kReadBlock];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_read_error(path, std::strerror(errno));
      }
      if (r == 0) break;
      out.bytes.append(buf, static_cast<std::size_t>(r));
    }

    struct stat after {};
    struct stat at_path {};
    // The two checks catch different changes. fstat on the open descriptor shows a rewrite in
    // place, while stat on the path shows a replacement by rename, where the descriptor still
    // holds the old, unchanged inode.
    if (::fstat(fd, &after) != 0) throw_read_error(path, std::strerror(errno));
    bool path_ok = ::stat(path.c_str(), &at_path) == 0;
    FileFingerprint fp = fingerprint_from_stat(before);
    if (fp == fingerprint_from_stat(after) && path_ok && fp == fingerprint_from_stat(at_path)) {
      out.fingerprint = fp;
      out.mtime = before.st_mtim;
      return out;
    }
    if (attempt >= kMaxReadAttempts) throw_read_error(path, "the file kept changing while it was read");
  }
}

// A digest of a file's bytes: with the fingerprint it tells one version of a
// file from another even where the fingerprint alone could be fooled (an
// in-place rewrite of the same size within one timestamp tick). It only has
// to notice change, so it is a fast multiply-rotate hash, not a cryptographic one.
class ContentDigest {
 public:
  // Feeds bytes in pieces of any size with the same result as one large piece. An update of 5
  // bytes and then one of 6 first keeps 5 in tail_, fills it with 3 more to make one word, and
  // leaves 3 in tail_, just as a single update of 11 bytes would. The digest must not depend on
  // block sizes, because the parser and digest_file_stable may read the same file in different
  // blocks.
  void update(const unsigned char* p, std::size_t n) {
    length_ += n;
    if (tail_n_ > 0) {
      while (n > 0 && tail_n_ < 8) {
        tail_[tail_n_++] = *p++;
        --n;
      }
      // The input ran out before the tail was full, so the bytes wait for the next update or for
      // finish.
      if (tail_n_ < 8) return;
      word(load(tail_));
      tail_n_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) word(load(p));
    for (; n > 0; --n) tail_[tail_n_++] = *p++;
  }
  // Works on a copy, so the running digest stays usable. The tail is padded with zeros to a full
  // word, which alone would make a text ending in "a" equal to one ending in "a" and a zero byte;
  // mixing in the length afterwards tells them apart.
  std::pair<std::uint64_t, std::uint64_t> finish() const {
    ContentDigest d = *this;
    unsigned char last[8] = {};
    std::memcpy(last, d.tail_, d.tail_n_);
    d.word(load(last));
    d.word(d.length_);
    return {mix(d.a_), mix(d.b_ ^ d.a_)};
  }

 private:
  // memcpy reads the word without needing p to be aligned. The value follows the byte order of the
  // machine, so digests are comparable only within one kind of machine; here they are compared in
  // memory only.
  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // r must lie between 1 and 63, as a shift by 64 is undefined. The callers use 31 and 27.
  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
  }
  // The new a_ goes into b_, so the order of these two lines is part of the result; swapping them
  // would give other digests.
  void word(std::uint64_t w) {
    a_ = rotl(a_ ^ w, 31) * 0x9E3779B97F4A7C15ull;
    b_ = rotl(b_ + w, 27) * 0xC2B2AE3D27D4EB4Full + a_;
  }

  std::uint64_t a_ = 0x243F6A8885A308D3ull;
  std::uint64_t b_ = 0x13198A2E03707344ull;
  std::uint64_t length_ = 0;
  unsigned char tail_[8] = {};
  std::size_t tail_n_ = 0;
};

using Digest = std::pair<std::uint64_t, std::uint64_t>;

// Owns the descriptor from the moment open_for_reading fills it, so that function can throw after
// a successful open without closing anything itself. Pass it by reference: each object closes the
// descriptor it holds. The value -1 means that nothing is open.
struct OpenFile {
  int fd = -1;
  struct stat before {};
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

void open_for_reading(const fs::path& path, OpenFile& f) {
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) {
    int err = errno;
    if (err == ENOENT) throw FileNotFoundError(path.string());
    throw_read_error(path, std::strerror(err));
  }
  if (::fstat(f.fd, &f.before) != 0) throw_read_error(path, std::strerror(errno));
  if (S_ISDIR(f.before.st_mode)) throw_read_error(path, std::strerror(EISDIR));
  if (!S_ISREG(f.before.st_mode)) throw_read_error(path, "not a regular file");
}

// True when the bytes just read belong to the version examined before reading:
// the open file did not change and the path still names it.
bool unchanged_since_open(const fs::path& path, const OpenFile& f) {
  struct stat after {};
  struct stat at_path {};
  if (::fstat(f.fd, &after) != 0) throw_read_error(path, std::strerror(errno));
  const bool path_ok = ::stat(path.c_str(), &at_path) == 0;
  const FileFingerprint fp = fingerprint_from_stat(f.before);
  return fp == fingerprint_from_stat(after) && path_ok && fp == fingerprint_from_stat(at_path);
}

// Reads the rest of fd into buffer (up to size bytes); -1 with errno on failure.
long read_some(int fd, unsigned char* buffer, std::size_t size) {
  // Only an interrupted call is repeated. A short count is handed back as it is, so callers must
  // keep reading until they get 0, the end of the file.
  for (;;) {
    ssize_t r = ::read(fd, buffer, size);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

// One version of a file parsed straight from its descriptor, with the
// fingerprint and the digest of exactly the bytes parsed. No copy of the
// whole text is held meanwhile. When the file changes while it is read, it is
// read again, as read_file_stable does.
struct ParsedFile {
  Value document;
  FileFingerprint fingerprint;
  Digest digest;
};

// Each attempt starts with a new descriptor, digest and document, so nothing from an abandoned
// version can leak into the result. The optional hooks go straight to the parser; inspect_dataset
// and load_yaml_raw pass none.
ParsedFile parse_file_stable(const fs::path& path, const YamlParseHooks* hooks = nullptr) {
  for (int attempt = 1;; ++attempt) {
    OpenFile f;
    open_for_reading(path, f);
    ContentDigest digest;
    int read_errno = 0;
    // Sits between descriptor and parser so the digest sees the very bytes the parser is given, in
    // one pass. The errno of a failed read is put aside here, since it may be overwritten before
    // the parser's exception reaches the handler below.
    const YamlInputFn input = [&](unsigned char* buffer, std::size_t size) -> long {
      const long n = read_some(f.fd, buffer, size);
      if (n < 0) {
        read_errno = errno;
        return -1;
      }
      digest.update(buffer, static_cast<std::size_t>(n));
      return n;
    };
    // The block reader goes first; a text it declines is read again from the start.
    const std::function<bool()> rewind = [&]() {
      // Without a fresh digest the bytes of the declined first pass would be counted twice, and
      // recall_version would never find the same digest again.
      digest = ContentDigest();
      return ::lseek(f.fd, 0, SEEK_SET) == 0;
    };
    ParsedFile out;
    try {
      out.document = parse_yaml_input(input, path, hooks, &rewind);
    } catch (const IoError&) {
      // A recorded errno means that the descriptor itself failed, so the error is given in the
      // same form, with path and reason, as the other read errors here. Any other IoError passes
      // through untouched.
      if (read_errno != 0) throw_read_error(path, std::strerror(read_errno));
      throw;
    } catch (const YamlError&) {
      // A text caught half rewritten by someone else is read again, not reported.
      if (unchanged_since_open(path, f) || attempt >= kMaxReadAttempts) throw;
      continue;
    }
    if (unchanged_since_open(path, f)) {
      out.fingerprint = fingerprint_from_stat(f.before);
      out.digest = digest.finish();
      return out;
    }
    if (attempt >= kMaxReadAttempts) throw_read_error(path, "the file kept changing while it was read");
  }
}

// The fingerprint and digest of the file's current bytes, read but not parsed.
std::pair<FileFingerprint, Digest> digest_file_stable(const fs::path& path) {
  // One buffer serves all attempts, while the digest is made anew for each.
  std::vector<unsigned char> buf(kReadBlock);
  for (int attempt = 1;; ++attempt) {
    OpenFile f;
    open_for_reading(path, f);
    ContentDigest digest;
    for (;;) {
      const long n = read_some(f.fd, buf.data(), buf.size());
      if (n < 0) throw_read_error(path, std::strerror(errno));
      if (n == 0) break;
      digest.update(buf.data(), static_cast<std::size_t>(n));
    }
    // On success the fingerprint is the one taken before reading, which has just been shown to
    // hold for the open file and for the path as well.
    if (unchanged_since_open(path, f)) return {fingerprint_from_stat(f.before), digest.finish()};
    if (attempt >= kMaxReadAttempts) throw_read_error(path, "the file kept changing while it was read");
  }
}

using file_store_detail::VersionMemo;

// The remembered document of key, when the file still holds that very version.
ValuePtr recall_version(VersionMemo& memo, const std::string& key, const fs::path& path, FileFingerprint& base) {
  // Goes from cheap to costly: the memo's key, then one stat, then a full read for the digest.
  // This saves the parsing, not the reading. A null result means that the caller must parse the
  // file, and base is set only on success. An error while reading for the digest is not caught
  // here and reaches the caller.
  FileFingerprint fingerprint;
  Digest digest;
  ValuePtr document;
  {
    // The memo is copied out and the lock let go before any file access, so a slow disk does not
    // hold up other threads. The shared pointer keeps the document alive even if another thread
    // replaces the memo meanwhile.
    std::lock_guard<std::mutex> lock(memo.mutex);
    if (memo.key != key || !memo.document) return nullptr;
    fingerprint = memo.fingerprint;
    digest = memo.digest;
    document = memo.document;
  }
  FileFingerprint now;
  try {
    now = file_fingerprint(path);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (now != fingerprint) return nullptr;
  auto [read_fp, read_digest] = digest_file_stable(path);
  if (read_fp != fingerprint || read_digest != digest) return nullptr;
  base = read_fp;
  return document;
}

void remember_version(VersionMemo& memo, const std::string& key, const FileFingerprint& fingerprint,
                      const Digest& digest, const ValuePtr& document) {
  ValuePtr old;  // freed outside the lock
  // Locals are destroyed in reverse order, so the lock, declared after old, is released first.
  // Swapping the two declarations would free a possibly large document while other threads wait
  // for the mutex.
  std::lock_guard<std::mutex> lock(memo.mutex);
  old = std::move(memo.document);
  // The memo holds a single version: remembering another dataset, or another version of the same
  // one, drops the previous entry. All four fields change under one lock, so a reader never sees a
  // key with another version's digest.
  memo.key = key;
  memo.fingerprint = fingerprint;
  memo.digest = digest;
  memo.document = document;
}

// An empty path stands for the dataset named in the runtime configuration.
fs::path default_or(const fs::path& path) { return path.empty() ? runtime_config().yaml_path : path; }

bool blank_path(const std::optional<fs::path>& p) { return !p || is_blank(p->string()); }

// Structural, then write-time legacy canonicalisation, in place. The first
// failure is thrown as a refusal; the legacy step's result is given back.
Value canonicalize_for_write_or_refuse(Value& candidate) {
  // Both record steps in one walk; a structural conflict still refuses the
  // write before anything else is done with it.
  std::vector<std::string> conflicts;
  // A candidate that is not a map, or whose inventory is not a list, skips the record walk. walked
  // then tells the legacy step whether it still has to treat the records itself.
  Value* inventory = candidate.is_map() ? candidate.find("inventory") : nullptr;
  const bool walked = inventory && inventory->is_list();
  // Conflicts are collected over all records rather than stopping at the first, so one refusal
  // lists them all. The records are already partly rewritten when it is thrown, so the caller must
  // pass a document it can discard.
  if (walked) {
    List& records = inventory->as_list();
    for (std::size_t i = 0; i < records.size(); ++i) {
      prefetch_records_ahead(records, i);
      canonicalize_inventory_record_in_place(records[i], i, conflicts);
      canonicalize_record_alias(records[i]);
    }
  }
  if (!conflicts.empty())
    throw WriteRefusedError("structural_alias_conflict", format_validation_errors(conflicts),
                            vmap({{"errors", string_list(conflicts)}}));
  Value result = canonicalize_legacy_document_in_place(candidate, /*records_done=*/walked);
  if (!truthy(result.get("ok"))) {
    std::string code = trimmed_scalar_text(result.get("error_code"));
    std::string message = trimmed_scalar_text(result.get("message"));
    throw WriteRefusedError(code.empty() ? "legacy_canonicalization_failed" : code,
                            message.empty() ? "Failed to canonicalize legacy fields" : message);
  }
  return result;
}

// A write that starts from the document the store last validated whole
// (scope "full") and wrote (it is the caller's before-document, as during a
// plan run) needs the record rules of the records it changed only: the others
// passed the same rules then, the metadata and effective fields being the same
// and a date that was not in the future then not being so now. Everything that
// spans records (structure, alias conflicts, repeated ids, shared slots) is
// still checked over the whole document.
using file_store_detail::ValidatedVersion;

// Decides by address, not by content: only the very object remembered by the last full write
// counts, and an equal copy does not. The result is an owner, which keeps that document alive
// while the candidate is compared with it. As held is alive during the comparison, its address
// cannot have been reused by another document.
ValuePtr validated_base_of(ValidatedVersion& v, const Value* before) {
  if (!before) return nullptr;
  ValuePtr held;
  {
    std::lock_guard<std::mutex> lock(v.mutex);
    held = v.document.lock();
  }
  return held.get() == before ? held : nullptr;
}

// The pointer is kept weakly, so remembering does not keep the document in memory. Once its last
// owner lets go, the next write simply validates everything.
void remember_validated(ValidatedVersion& v, const ValuePtr& document) {
  std::lock_guard<std::mutex> lock(v.mutex);
  v.document = document;
}

// The ids of the records of candidate that are not exactly as in base (by
// place), or null when the rules could differ between the two and the whole
// document must be checked.
Value changed_record_ids(const Value& candidate, const Value& base) {
  // Null and an empty list mean different things here: null asks for a check of the whole
  // document, an empty list says that no record needs its own rules checked again, as when only
  // the last record was removed.
  if (!candidate.is_map() || !base.is_map()) return Value();
  const Value& meta = candidate.get("meta");
  // Record rules depend on the metadata, so any difference there makes the earlier results
  // worthless and forces a full check.
  if (!meta.is_map() || !meta.get("box_layout").is_map() || !meta.identical(base.get("meta"))) return Value();
  const Value& records = candidate.get("inventory");
  const Value& before = base.get("inventory");
  if (!records.is_list() || !before.is_list()) return Value();
  Value ids = Value::make_list();
  // Comparison is by position. With base records 1, 2, 3 and a candidate holding 1, 3, record 3
  // now stands where 2 was and is listed as changed. Removing a record early in the list therefore
  // costs extra checks, but leaves no changed record out.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Value& rec = records.at(i);
    if (i < before.size() && rec.identical(before.at(i))) continue;
    // A changed record without an integer id cannot be named in the list, so the whole document is
    // checked instead.
    if (!rec.is_map() || !rec.get("id").is_int()) return Value();
    ids.push_back(rec.get("id"));
  }
  // The effective fields follow the records too (cell-line values without a
  // declared field): they must come out the same.
  if (!get_effective_fields(meta, Value(), records, "runtime")
           .identical(get_effective_fields(base.get("meta"), Value(), before, "runtime")))
    return Value();
  return ids;
}

// The same check as validate_inventory(candidate, changed_record_ids(candidate,
// base)), comparing and checking the records in one walk; nullopt when it
// cannot be had that way.
std::optional<ValidationResult> validate_changes_from(const Value& candidate, const Value& base) {
  // These conditions must stay in step with those of changed_record_ids, which is the fallback.
  // Here nullopt means that the question could not be settled this way; it says nothing about
  // whether the candidate is valid.
  if (!candidate.is_map() || !base.is_map()) return std::nullopt;
  const Value& meta = candidate.get("meta");
  if (!meta.is_map() || !meta.get("box_layout").is_map() || !meta.identical(base.get("meta"))) return std::nullopt;
  const Value& records = candidate.get("inventory");
  const Value& before = base.get("inventory");
  if (!records.is_list() || !before.is_list()) return std::nullopt;
  // Fields can be derived from the records as well as from the metadata, so an edit to one record
  // may change what the rules demand of the untouched ones. In that case the short way is given
  // up.
  if (!get_effective_fields(meta, Value(), records, "runtime")
           .identical(get_effective_fields(base.get("meta"), Value(), before, "runtime")))
    return std::nullopt;
  return validate_inventory_changed_from(candidate, before.as_list());
}

// With full scope and a validated base it tries the single walk first, then the list of changed
// ids, and falls back to the whole document when that list is null. Without a base the whole
// document is checked. Returning normally means that the candidate passed.
void validate_or_refuse(const Value& candidate, const std::string& scope, const Value* validated_base = nullptr) {
  ValidationResult result;
  if (scope == VALIDATION_SCOPE_FULL) {
    std::optional<ValidationResult> changes =
        validated_base ? validate_changes_from(candidate, *validated_base) : std::nullopt;
    if (changes)
      result = std::move(*changes);
    else
      result = validate_inventory(candidate, validated_base ? changed_record_ids(candidate, *validated_base) : Value());
  } else if (scope == VALIDATION_SCOPE_META_ONLY) {
    // Record rules are left out for this scope, and write_yaml does not remember such a document
    // as a validated base.
    result = validate_inventory_document(candidate, /*skip_record_validation=*/true);
  } else {
    throw WriteRefusedError("invalid_validation_scope", "invalid validation_scope=" + python_repr(Value(scope)) +
                                                            "; expected one of ['full', 'meta_only']");
  }
  // The refusal carries the errors three ways: one formatted message, the plain texts, and
  // structured details for callers that need more than text.
  if (!result.ok()) {
    throw WriteRefusedError(
        "validation_failed", format_validation_errors(result.errors),
        vmap({{"errors", string_list(message_texts(result.errors))}, {"errors_detail", extract_error_details(result.errors)}}));
  }
}

// file_fingerprint reports a missing file as absent instead of throwing, so a file deleted since
// it was loaded is refused here as a conflict, with "absent" as the actual version.
void refuse_when_changed(const fs::path& path, const FileFingerprint& expected) {
  FileFingerprint now = file_fingerprint(path);
  if (now == expected) return;
  throw WriteRefusedError("write_conflict",
                          "Dataset file changed on disk since it was loaded: " + path.string() +
                              ". Reload and try again.",
                          vmap({{"path", path.string()}, {"expected", expected.describe()}, {"actual", now.describe()}}));
}

// Used right after a replacement. A failing stat must not make a finished write look failed, so
// absent is taken as the version instead.
FileFingerprint fingerprint_or_absent(const fs::path& path) {
  try {
    return file_fingerprint(path);
  } catch (const std::exception&) {
    return FileFingerprint::absent();
  }
}

// A safety step that failed without failing the work: "warning: " + what + reason.
void report_failed_step(const NoticeSink& notices, std::string_view code, std::string_view what,
                        const std::string& reason) {
  report_notice(notices, Notice{std::string(code), NoticeLevel::warning, vmap({{"reason", reason}}),
                                "warning: " + std::string(what) + reason});
}

// The capacity and file-size warnings of a written document and file (also reported).
std::vector<std::string> collect_write_warnings(const Value& document, const fs::path& path,
                                                const NoticeSink& notices) {
  std::vector<std::string> warnings;
  try {
    // Assigned before the size check runs, so capacity warnings already computed are still
    // returned if the size check throws.
    warnings = emit_capacity_warnings(document, notices);
    if (auto size = emit_yaml_size_warning(path, notices)) warnings.push_back(*size);
  } catch (const std::exception& e) {
    // Warnings are advice; failing to compute them must not fail a written file.
    report_failed_step(notices, notice_codes::WARNINGS_FAILED, "failed to compute capacity warnings: ", e.what());
  }
  return warnings;
}

Value guard_details(const Value& details, const InstanceGuardResult& guard) {
  Value out;
  // Details that are not a map are kept under a key of their own rather than lost: "x" becomes
  // {"details": "x"} with the guard's fields added beside it. A map is extended, and null gives
  // the guard's fields alone.
  if (details.is_map()) {
    out = details;
  } else {
    out = Value::make_map();
    if (!details.is_null()) out.set("details", details);
  }
  out.set("instance_guard_decision", guard.decision);
  out.set("instance_guard_old_id", guard.old_instance_id);
  out.set("instance_guard_new_id", guard.new_instance_id);
  out.set("instance_guard_origin_path_before", guard.origin_before);
  out.set("instance_guard_origin_path_after", guard.origin_after);
  return out;
}

// The filesystem clock need not count from the Unix epoch, so the time is built on the system
// clock first and then converted; using the raw count directly could shift it.
fs::file_time_type file_time_of(const struct timespec& ts) {
  auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  std::chrono::sys_time<std::chrono::nanoseconds> sys{std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)};
  return std::chrono::file_clock::from_sys(sys);
}

// ---------------------------------------------------------------------------
// Backup validation

struct BackupCheck {
  bool valid = false;
  std::string error;
  std::string error_code;
  Value document;  // canonicalised, when valid
  RawFile raw;     // the bytes that were validated
};

// valid keeps its default of false, and document and raw stay empty, so a failed check has nothing
// that could be restored.
BackupCheck invalid_backup(std::string code, std::string error) {
  BackupCheck out;
  out.error_code = std::move(code);
  out.error = std::move(error);
  return out;
}

// Reads the backup once: a rollback writes the very bytes that were validated.
BackupCheck check_backup(const fs::path& path) {
  // The checks run from the file system inwards: existence, type, size, readability, YAML,
  // structure, then content. Each has its own error code, and the first failure ends the check, so
  // later steps can rely on what earlier ones established.
  const std::string shown = path.string();
  const std::string name = path.filename().string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return invalid_backup("backup_not_found", "Backup file not found: " + shown);
    return invalid_backup("backup_unreadable", std::string("Cannot read backup file: ") + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) return invalid_backup("backup_not_file", "Backup path is not a file: " + shown);
  if (st.st_size == 0) return invalid_backup("backup_empty", "Backup file is empty (0 bytes): " + name);

  BackupCheck out;
  try {
    out.raw = read_file_stable(path);
  } catch (const TundrelError& e) {
    const Value& reason = e.details().get("reason");
    return invalid_backup("backup_unreadable",
                          "Cannot read backup file: " + (reason.is_string() ? std::string(reason.as_string()) : e.what()));
  }
  // Looked at again because the file may have been emptied between the stat above and the read.
  if (out.raw.bytes.empty()) return invalid_backup("backup_empty", "Backup file is empty (0 bytes): " + name);

  Value doc;
  try {
    doc = parse_yaml(out.raw.bytes);
  } catch (const TundrelError& e) {
    return invalid_backup("backup_parse_failed", std::string("Backup file is not valid YAML: ") + e.what());
  }
  std::vector<std::string> repairs;
  // Repairs and canonicalisation touch only the parsed copy. out.raw keeps the bytes of the file
  // as they were, and those are what a rollback writes.
  repair_loaded_document(doc, &repairs);
  if (!doc.is_map())
    return invalid_backup("backup_invalid_structure", std::string("Backup file does not contain a YAML mapping (got ") +
                                                          kind_name(doc.kind()) + ")");
  if (!doc.contains("inventory"))
    return invalid_backup("backup_missing_inventory", "Backup file missing required 'inventory' key");

  const std::string prefix = "Backup integrity check failed (" + name + ")";
  // Each stage runs only when the one before found nothing: alias conflicts, then legacy fields,
  // then the full validation. The reported problems therefore belong to one stage, and others may
  // show up once these are dealt with.
  std::vector<std::string> problems = canonicalize_inventory_document_in_place(doc);
  if (problems.empty()) {
    Value legacy = canonicalize_legacy_document_in_place(doc);
    if (!truthy(legacy.get("ok"))) {
      std::string message = trimmed_scalar_text(legacy.get("message"));
      problems.push_back(message.empty() ? "Failed to canonicalize legacy fields" : message);
    } else {
      problems = message_texts(validate_inventory(doc).errors);
    }
  }
  if (!problems.empty()) return invalid_backup("backup_integrity_failed", format_validation_errors(problems, prefix));

  out.valid = true;
  out.document = std::move(doc);
  return out;
}

// Both results have the same four keys, with null where one does not apply, so readers need not
// test for a key. The document is moved out, so the check must not be used for its document
// afterwards.
Value backup_check_value(BackupCheck&& check) {
  if (!check.valid)
    return vmap({{"valid", false}, {"error", check.error}, {"error_code", check.error_code}, {"data", Value()}});
  return vmap({{"valid", true}, {"error", Value()}, {"error_code", Value()}, {"data", std::move(check.document)}});
}

// ---------------------------------------------------------------------------
// Migration inspection

bool has_structural_legacy_keys(const Value& document) {
  const Value& inv = document.get("inventory");
  if (!inv.is_list()) return false;
  for (const Value& rec : inv.as_list()) {
    if (!rec.is_map()) continue;
    for (const auto& pair : STRUCTURAL_ALIASES)
      if (rec.contains(pair.legacy)) return true;
  }
  return false;
}

}  // namespace

// Keeps the fingerprint next to the result without putting it into the value that callers see.
// ensure_runtime_dataset_canonical passes it to the write as the expected base.
struct FileStore::Inspection {
  Value result;
  FileFingerprint base;
};

// The repairs of one version of a file are told once: opening a dataset reads
// that version up to three times (inspection, the migrating write, the load).
void FileStore::tell_repairs_once(const fs::path& path, const FileFingerprint& version,
                                  const std::vector<std::string>& lines, const NoticeSink& notices) {
  if (lines.empty()) return;
  // The key joins path and version, so a file that changes on disk gets its repairs told again,
  // while reading the same version twice stays quiet.
  if (!caches_->first_telling(path.string() + '\n' + version.describe())) return;
  constexpr std::string_view kLead = "warning: ";
  for (const std::string& line : lines) {
    std::string_view detail = line;
    // The detail loses the lead but the notice text keeps it: "warning: x" is reported as that
    // line with the detail "x". A line without the lead is used whole for both.
    if (detail.substr(0, kLead.size()) == kLead) detail.remove_prefix(kLead.size());
    report_notice(notices, Notice{std::string(notice_codes::TEXT_REPAIRED), NoticeLevel::warning,
                                  vmap({{"path", path.string()}, {"detail", std::string(detail)}}), line});
  }
}

fs::path FileStore::managed_path_or_refuse(const fs::path& path, bool must_exist) const {
  try {
    // A refusal passes through as it is, and any other TundrelError becomes one with the same
    // code, message and details. Callers about to write thus have a single error type to handle
    // for a bad path.
    return assert_managed_path(default_or(path), must_exist);
  } catch (const WriteRefusedError&) {
    throw;
  } catch (const TundrelError& e) {
    throw WriteRefusedError(e.code(), e.what(), e.details());
  }
}

// Works out what a migration would give without writing anything. Conflicts and legacy failures
// come back as a result with ok set to false, while path and read errors are thrown.
FileStore::Inspection FileStore::inspect_dataset(const fs::path& path_in, const NoticeSink& notices) {
  const fs::path path = managed_path_or_refuse(path_in, /*must_exist=*/true);
  ParsedFile parsed = parse_file_stable(path);
  Value doc = std::move(parsed.document);
  std::vector<std::string> repairs;
  repair_loaded_document(doc, &repairs);
  tell_repairs_once(path, parsed.fingerprint, repairs, notices);

  Inspection out;
  out.base = parsed.fingerprint;
  auto failure = [&](std::string code, std::string message) {
    return vmap({{"ok", false},
                 {"path", path.string()},
                 {"data", Value()},
                 {"changed", false},
                 {"summary", Value()},
                 {"error_code", std::move(code)},
                 {"message", std::move(message)}});
  };

  // Must be asked before the next call, which rewrites the old names in place; afterwards there
  // would be nothing left to show that the file on disk still uses them.
  const bool structural_changed = has_structural_legacy_keys(doc);
  std::vector<std::string> conflicts = canonicalize_inventory_document_in_place(doc);
  if (!conflicts.empty()) {
    out.result = failure("legacy_structural_alias_conflict",
                         format_validation_errors(conflicts, "Legacy dataset auto-migration failed"));
    return out;
  }
  Value legacy = canonicalize_legacy_document_in_place(doc);
  if (!truthy(legacy.get("ok"))) {
    std::string code = trimmed_scalar_text(legacy.get("error_code"));
    std::string message = trimmed_scalar_text(legacy.get("message"));
    out.result = failure(code.empty() ? "legacy_migration_failed" : code,
                         message.empty() ? "Legacy dataset auto-migration failed." : message);
    return out;
  }
  Value summary = legacy.get("summary").is_map() ? legacy.get("summary") : Value::make_map();
  summary.set("structural_alias_changed", structural_changed);
  // Either kind of legacy name is enough to call for a migration, and the migrated document in
  // data already has both kinds resolved.
  const bool changed = truthy(legacy.get("changed")) || structural_changed;
  out.result = vmap({{"ok", true},
                     {"path", path.string()},
                     {"data", std::move(doc)},
                     {"changed", changed},
                     {"summary", std::move(summary)}});
  return out;
}

// ---------------------------------------------------------------------------
// Fingerprints

std::string FileFingerprint::describe() const {
  // The form is device:inode, size and mtime, so device 1, inode 20, size 300 and mtime 4 give
  // "1:20 300 4". It appears in conflict details and is also part of the key in tell_repairs_once,
  // so every field that marks a version has to stay in it.
  if (!exists) return "absent";
  return std::to_string(device) + ":" + std::to_string(inode) + " " + std::to_string(size) + " " +
         std::to_string(mtime_ns);
}

FileFingerprint file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return fingerprint_from_stat(st);
  int err = errno;
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
  // Other errors, such as a denied permission, leave the question open and are thrown.
  if (err == ENOENT || err == ENOTDIR) return FileFingerprint::absent();
  throw IoError("cannot examine " + path.string() + ": " + std::strerror(err),
                vmap({{"path", path.string()}, {"reason", std::strerror(err)}}));
}

// ---------------------------------------------------------------------------
// Loading

LoadedDocument FileStore::load_yaml_with_base(const fs::path& path_in, bool readonly, const NoticeSink& notices) {
  // Fills exactly one of two results: shared for read-only callers, who get the common immutable
  // document, or owned for callers who may edit their copy. base names the version the document
  // came from, so it can later serve as expected_base of a write.
  const fs::path path = normalize_path(default_or(path_in));
  const std::string key = file_store_cache_key(path);
  LoadedDocument out;
  if (auto hit = caches_->find(key)) {
    log_event("yaml.load", vmap({{"source", hit->source}, {"path", path.string()}}));
    out.base = hit->base;
    out.source = hit->source;
    if (readonly)
      out.shared = std::move(hit->document);
    else
      out.owned = *hit->document;
    return out;
  }

  DiagnosticsSpan span("yaml.load", vmap({{"source", "disk"}, {"path", path.string()}}));
  try {
    out.source = "disk";
    const bool in_snapshot = caches_->in_snapshot();
    // The file is read and compared even when the memo has this dataset, so a hit is as current as
    // a fresh parse. A null result falls through to parsing.
    if (ValuePtr same = recall_version(caches_->version_memo, key, path, out.base)) {
      if (readonly) {
        out.shared = same;
        if (in_snapshot) caches_->remember_in_current_snapshot(key, out.shared, out.base);
      } else {
        if (in_snapshot) caches_->remember_in_current_snapshot(key, same, out.base);
        out.owned = *same;
      }
      return out;
    }
    // Records get their runtime view as they are read, while they are fresh
    // in memory; prepare_loaded_document finishes whatever is left.
    static const YamlParseHooks runtime_view{"inventory", [](Value& record) {
                                                (void)expand_record_structural_aliases_before_repair(record);
                                              }};
    ParsedFile parsed = parse_file_stable(path, &runtime_view);
    std::vector<std::string> repairs;
    Value doc = prepare_loaded_document(std::move(parsed.document), &repairs);
    tell_repairs_once(path, parsed.fingerprint, repairs, notices);
    out.base = parsed.fingerprint;
    if (readonly) {
      out.shared = std::make_shared<const Value>(std::move(doc));
      // Only read-only loads feed the memo, as their document is already shared and costs no copy.
      // Remembering an editable load would mean duplicating the whole document.
      remember_version(caches_->version_memo, key, parsed.fingerprint, parsed.digest, out.shared);
      if (in_snapshot) caches_->remember_in_current_snapshot(key, out.shared, out.base);
    } else {
      // The snapshot gets its own copy before doc is moved to the caller, so the caller's edits
      // cannot reach other readers of the snapshot.
      if (in_snapshot) caches_->remember_in_current_snapshot(key, std::make_shared<const Value>(doc), out.base);
      out.owned = std::move(doc);
    }
    return out;
  } catch (const std::exception& e) {
    const auto* te = dynamic_cast<const TundrelError*>(&e);
    span.fail(te ? te->code() : "exception", e.what());
    throw;
  }
}

Value FileStore::load_yaml(const fs::path& path, const NoticeSink& notices) {
  return std::move(load_yaml_with_base(path, false, notices).owned);
}

ValuePtr FileStore::load_yaml(const fs::path& path, ReadOnlyTag, const NoticeSink& notices) {
  return load_yaml_with_base(path, true, notices).shared;
}

// Goes past every cache and does not add the runtime view of the records: the caller gets what the
// file holds, with only the loading repairs applied.
Value FileStore::load_yaml_raw(const fs::path& path_in, const NoticeSink& notices) {
  const fs::path path = normalize_path(default_or(path_in));
  ParsedFile parsed = parse_file_stable(path);
  Value doc = std::move(parsed.document);
  std::vector<std::string> repairs;
  repair_loaded_document(doc, &repairs);
  tell_repairs_once(path, parsed.fingerprint, repairs, notices);
  return doc;
}

// ---------------------------------------------------------------------------
// Writing

std::optional<fs::path> FileStore::write_yaml(const Value& document, const fs::path& path_in,
                                              const WriteOptions& options) {
  // Copies the document and hands the copy to the overload below, which changes its argument; the
  // caller's document stays as it was.
  return write_yaml(Value(document), path_in, options);
}

std::optional<fs::path> FileStore::write_yaml(Value&& document, const fs::path& path_in, const WriteOptions& options) {
  // 1. Only managed dataset files are replaced here.
  const fs::path path = managed_path_or_refuse(path_in, /*must_exist=*/false);
  const std::string key = file_store_cache_key(path);

  // 2-3. Canonical names only, on the document given away.
  Value candidate = std::move(document);
  canonicalize_for_write_or_refuse(candidate);

  // 4. A preflight run works on memory alone.
  if (caches_->has_preflight_entry(key)) {
    caches_->replace_preflight_entry(key, std::make_shared<const Value>(std::move(candidate)));
    log_event("yaml.write", vmap({{"source", "preflight_cache"},
                                  {"path", path.string()},
                                  {"auto_backup", options.auto_backup},
                                  {"validation_scope", options.validation_scope}}));
    return std::nullopt;
  }

  // 5. The whole document, once (the record rules of changed records only,
  // when the document it starts from was validated whole here).
  const ValuePtr validated_base =
      options.validation_scope == VALIDATION_SCOPE_FULL ? validated_base_of(caches_->validated, options.before_data)
                                                        : nullptr;
  validate_or_refuse(candidate, options.validation_scope, validated_base.get());
  // A stale document is refused before anything is touched; the check is
  // repeated under the lock for a writer that slips in meanwhile.
  if (options.expected_base) refuse_when_changed(path, *options.expected_base);

  // 6. Everything from here to the audit event happens under the lock.
  DatasetWriteLock lock(path);
  if (options.expected_base) refuse_when_changed(path, *options.expected_base);

  // 7. The document as it is now, for its identity and the audit event.
  ValuePtr loaded_before;
  // A document given by the caller is used as it is and saves a load. Otherwise the file is read,
  // and a failure there is only reported: the write goes on without a previous document, so no
  // identity is carried over from it.
  const Value* before = options.before_data;
  if (!before) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      try {
        loaded_before = load_yaml(path, READONLY, options.notices);
        before = loaded_before.get();
      } catch (const std::exception& e) {
        report_failed_step(options.notices, notice_codes::BEFORE_LOAD_FAILED,
                           "failed to load existing YAML before write: ", e.what());
      }
    }
  }

  // 8. Keep the identity, then fit it to this path.
  Value* meta = candidate.find("meta");
  if (!meta || !meta->is_map()) {
    // The entry is looked up again after it is set, because the old pointer was null or pointed at
    // the value just replaced.
    candidate.set("meta", Value::make_map());
    meta = candidate.find("meta");
  }
  if (before) {
    // The old id is carried over only when the candidate has none, so an id set in the candidate
    // wins. This has to come before the guard, which works on the id found in meta.
    const Value& before_id = before->get("meta").get("inventory_instance_id");
    if (!trimmed_scalar_text(before_id).empty() && trimmed_scalar_text(meta->get("inventory_instance_id")).empty())
      meta->set("inventory_instance_id", before_id);
  }
  // Changes meta in place, so it must run before the document is dumped. Its decision is kept for
  // the audit event in step 13.
  const InstanceGuardResult guard = apply_instance_identity_guard(*meta, path);

  // 9. Backup.
  std::optional<fs::path> effective_backup;
  // A path given by the caller counts as the backup already taken, and no other is made. An
  // automatic backup may also yield nothing without an error, in which case the function returns
  // no path.
  if (!blank_path(options.backup_path)) {
    effective_backup = normalize_path(*options.backup_path);
  } else if (options.auto_backup) {
    try {
      if (auto taken = create_yaml_backup(inventories_root(), path)) {
        effective_backup = normalize_path(*taken);
        report_notice(options.notices,
                      Notice{std::string(notice_codes::BACKUP_CREATED), NoticeLevel::info,
                             vmap({{"path", effective_backup->string()}}), "backup created: " + effective_backup->string()});
      }
    } catch (const std::exception& e) {
      report_failed_step(options.notices, notice_codes::BACKUP_FAILED, "failed to create backup: ", e.what());
    }
  }

  // 10. Atomic replacement.
  {
    DiagnosticsSpan span("yaml.write", vmap({{"source", "disk"},
                                             {"path", path.string()},
                                             {"auto_backup", options.auto_backup},
                                             {"validation_scope", options.validation_scope}}));
    try {
      // The first write of a dataset may find its directory not made yet.
      fs::create_directories(path.parent_path());
      // The document is streamed into the replacement file, so its full text need not be held in
      // memory, and an error while dumping leaves the old dataset in place.
      platform::atomic_write_file(path, [&](std::FILE* f) { dump_yaml_to(candidate, f, YamlWriteOptions{120, 2}); });
    } catch (const std::exception& e) {
      const auto* te = dynamic_cast<const TundrelError*>(&e);
      span.fail(te ? te->code() : "exception", e.what());
      throw;
    }
  }
  // Taken while the lock is still held, so that another writer using it cannot replace the file
  // before its version is recorded for the caches.
  const FileFingerprint written_base = fingerprint_or_absent(path);
  // meta points into candidate and must not be used from here on. The same shared object goes to
  // the validated memo and the caches, which is what lets a later write recognise it by address in
  // validated_base_of.
  const ValuePtr written = std::make_shared<const Value>(std::move(candidate));
  if (options.validation_scope == VALIDATION_SCOPE_FULL) remember_validated(caches_->validated, written);

  // 11. Caches see the written document; read snapshots drop the old one.
  caches_->replace_cached_after_disk_write(key, written, written_base);
  caches_->forget_in_read_snapshots(key);

  // 12. Warnings.
  const std::vector<std::string> warnings = collect_write_warnings(*written, path, options.notices);

  // 13. One audit event.
  Value audit_meta = options.audit_meta.is_map() ? options.audit_meta : Value::make_map();
  // Only these two decisions are spelled out in the event's details; for others the caller's
  // details are left as they are.
  if (guard.decision == "forked_copy" || guard.decision == "adopted_rename")
    audit_meta.set("details", guard_details(audit_meta.get("details"), guard));
  try {
    // The empty path makes the event's backup path null. A caller who wants the backup on record
    // puts it in the details, as the migration does.
    append_audit_event(inventories_root(), path, before ? *before : Value::null_value(), *written, fs::path(),
                       warnings, audit_meta);
  } catch (const std::exception& e) {
    report_failed_step(options.notices, notice_codes::AUDIT_APPEND_FAILED, "failed to append audit log: ", e.what());
  }

  // 14.
  return effective_backup;
}

// ---------------------------------------------------------------------------
// Backups and rollback

Value validate_backup_file(const fs::path& path) { return backup_check_value(check_backup(normalize_path(path))); }

fs::path FileStore::get_instance_backup_dir(const fs::path& dataset_path) const {
  return get_backup_dir(inventories_root(), default_or(dataset_path));
}

fs::path FileStore::get_instance_audit_path(const fs::path& dataset_path) const {
  return get_audit_log_path(inventories_root(), default_or(dataset_path));
}

fs::path FileStore::append_backup_event(const fs::path& dataset_path, const fs::path& backup_path,
                                        std::string_view source, const Value& details) {
  // An event about a backup means nothing without its path, so this is refused before the dataset
  // is even loaded.
  if (is_blank(backup_path.string()))
    throw TundrelError("missing_backup_path", "backup_path is required for append_backup_event");
  const fs::path dataset = default_or(dataset_path);
  ValuePtr document;
  try {
    // The document only supplies the instance id for the event. If it cannot be loaded, the backup
    // is still logged, with null in its place.
    document = load_yaml(dataset, READONLY);
  } catch (const std::exception&) {
    document.reset();
  }
  // The caller's details are laid over the default, so a "kind" among them wins: the migration's
  // "legacy_auto_migration" replaces "request_backup".
  Value merged = vmap({{"kind", "request_backup"}});
  if (details.is_map())
    for (const auto& e : details.as_map()) merged.set(e.key(), e.value);
  Value meta = vmap({{"action", "backup"}, {"source", source}, {"details", std::move(merged)}});
  const Value& doc = document ? *document : Value::null_value();
  // A backup changes nothing, so the same document serves as both before and after.
  return append_audit_event(inventories_root(), dataset, doc, doc, normalize_path(backup_path), {}, meta);
}

// Restores the exact bytes of a backup, while the caches and the audit event get the canonical
// document parsed from them. The file may thus still hold legacy names after a rollback, though
// readers of the cache see the new ones.
Value FileStore::rollback_yaml(const fs::path& path_in, const std::optional<fs::path>& backup_path,
                    const std::optional<fs::path>& request_backup_path, const Value& audit_meta_in,
                    const NoticeSink& notices) {
  // 1.
  const fs::path path = managed_path_or_refuse(path_in, /*must_exist=*/true);
  const std::string key = file_store_cache_key(path);

  // 2. Only this dataset's own backups can replace it.
  fs::path target;
  if (!blank_path(backup_path)) {
    target = *resolve_dataset_backup_request_path(path, backup_path->string(), /*allow_empty=*/false);
  } else {
    std::vector<fs::path> newest = list_yaml_backups(inventories_root(), path, 1);
    if (newest.empty()) throw WriteRefusedError("no_backup_available", "没有可用备份可回滚");
    target = normalize_path(newest.front());
  }

  // 3.
  BackupCheck check = check_backup(target);
  if (!check.valid) {
    std::string message = check.error;
    Value alternatives = Value::make_list();
    std::vector<BackupListEntry> others =
        list_alternative_backups(inventories_root(), path, target, kRollbackAlternatives);
    if (!others.empty()) {
      message += " | Available alternatives: ";
      for (std::size_t i = 0; i < others.size(); ++i) {
        if (i) message += ", ";
        message += others[i].path.filename().string();
        alternatives.push_back(vmap({{"path", others[i].path.string()}, {"mtime", others[i].mtime}}));
      }
    }
    throw WriteRefusedError(check.error_code, message,
                            vmap({{"backup_path", target.string()}, {"alternative_backups", std::move(alternatives)}}));
  }

  // 4. The document being replaced; a file that no longer loads is exactly
  // what a rollback is for, so it must not stop it.
  ValuePtr before;
  try {
    before = load_yaml(path, READONLY, notices);
  } catch (const std::exception&) {
    before.reset();
  }
  std::optional<fs::path> snapshot;
  // A snapshot named by the caller replaces the forced backup below; the code does not look at
  // whether that file exists.
  if (!blank_path(request_backup_path)) snapshot = normalize_path(*request_backup_path);

  Value result_warnings = Value::make_list();
  {
    // 5.
    DatasetWriteLock lock(path);
    if (!snapshot) {
      // The current state may be in no backup yet (the throttle skips some):
      // keep it before it is replaced.
      try {
        if (auto taken = create_yaml_backup(inventories_root(), path, std::nullopt, std::nullopt, /*force=*/true))
          snapshot = normalize_path(*taken);
      } catch (const std::exception& e) {
        throw WriteRefusedError("backup_create_failed",
                                "Failed to create backup before rollback: " + path.string() + ": " + e.what());
      }
      // create_yaml_backup can also return nothing without throwing. Both cases refuse the
      // rollback before the dataset is touched, as its current state would otherwise be lost.
      if (!snapshot) throw WriteRefusedError("backup_create_failed", "Failed to create backup before rollback: " + path.string());
    }
    platform::AtomicWriteOptions write_options;
    // The restored file takes the modification time of the backup rather than the time of the
    // rollback, so its mtime may go backwards.
    write_options.mtime = file_time_of(check.raw.mtime);
    platform::atomic_write_file(path, check.raw.bytes, write_options);
    const FileFingerprint written_base = fingerprint_or_absent(path);
    // The bytes are on disk now, so their memory is given back before the warnings and the audit
    // event are worked out.
    check.raw.bytes.clear();
    check.raw.bytes.shrink_to_fit();

    // 6.
    const ValuePtr after = std::make_shared<const Value>(std::move(check.document));
    caches_->replace_cached_after_disk_write(key, after, written_base);
    caches_->forget_in_read_snapshots(key);

    // 7.
    const std::vector<std::string> warnings = collect_write_warnings(*after, path, notices);

    // 8.
    Value audit_meta = audit_meta_in.is_map() ? audit_meta_in : Value::make_map();
    // The caller's action and source are kept, and blank text counts as missing.
    if (trimmed_scalar_text(audit_meta.get("action")).empty()) audit_meta.set("action", "rollback");
    if (trimmed_scalar_text(audit_meta.get("source")).empty()) audit_meta.set("source", kRollbackSource);
    // Details that are not a map are replaced by an empty one here, unlike in guard_details, which
    // wraps them. The two keys set next overwrite any of the same name from the caller.
    Value details = audit_meta.get("details").is_map() ? audit_meta.get("details") : Value::make_map();
    details.set("restored_from", target.string());
    details.set("snapshot_before_rollback", snapshot ? Value(snapshot->string()) : Value());
    audit_meta.set("details", std::move(details));
    try {
      append_audit_event(inventories_root(), path, before ? *before : Value::null_value(), *after,
                         snapshot.value_or(fs::path()), warnings, audit_meta);
    } catch (const std::exception& e) {
      // The file is restored: say so, and carry the missing audit line as a warning.
      report_failed_step(notices, notice_codes::AUDIT_APPEND_FAILED, "failed to append audit log: ", e.what());
      result_warnings.push_back(std::string("failed to append audit log: ") + e.what());
    }
  }

  // 9.
  Value out = vmap({{"restored_from", target.string()},
                    {"snapshot_before_rollback", snapshot ? Value(snapshot->string()) : Value()}});
  // The key exists only when something went wrong after the restore, so its absence means that the
  // audit line was written.
  if (result_warnings.size() > 0) out.set("warnings", std::move(result_warnings));
  return out;
}

// ---------------------------------------------------------------------------
// Runtime migration of legacy names

Value FileStore::inspect_runtime_dataset_migration(const fs::path& path, const NoticeSink& notices) {
  return inspect_dataset(path, notices).result;
}

Value FileStore::ensure_runtime_dataset_canonical(const fs::path& path_in, std::string_view source,
                                                  const NoticeSink& notices) {
  // The inspection already holds the migrated document, and write_yaml writes that one. The file
  // is not parsed again for the migration itself, so the version check in the write is what ties
  // the two together.
  Inspection inspection = inspect_dataset(path_in, notices);
  Value& result = inspection.result;
  const std::string path(result.get("path").as_string());
  if (!truthy(result.get("ok")))
    throw WriteRefusedError(std::string(result.get("error_code").as_string()),
                            std::string(result.get("message").as_string()));
  Value summary = result.get("summary");
  // A dataset that is already canonical returns here with no backup, write or audit event, so
  // calling this on every opening costs one inspection.
  if (!truthy(result.get("changed")))
    return vmap({{"path", path}, {"changed", false}, {"backup_path", Value()}, {"summary", std::move(summary)}});

  // A restore point: always a new copy of exactly the file being migrated.
  std::optional<fs::path> backup;
  std::string reason;
  try {
    backup = create_yaml_backup(inventories_root(), path, std::nullopt, std::nullopt, /*force=*/true);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  // Covers both an exception and a backup that was silently not made; the reason is attached only
  // when there is one. Without a restore point the dataset stays in its old form.
  if (!backup)
    throw WriteRefusedError("backup_create_failed", "Failed to create backup before auto-migrating dataset: " + path,
                            reason.empty() ? Value() : vmap({{"reason", reason}}));
  const fs::path backup_abs = normalize_path(*backup);
  try {
    append_backup_event(path, backup_abs, source,
                        vmap({{"kind", "legacy_auto_migration"}, {"migration_action", "backup_before_canonicalize"}}));
  } catch (const std::exception&) {
    // The backup exists either way; the migration's own event names it too.
  }

  Value details = vmap({{"kind", "legacy_auto_migration"},
                        {"backup_path", backup_abs.string()},
                        {"alias_records_changed", summary.get("alias_records_changed")},
                        {"alias_conflict_count", summary.get("alias_conflict_count")},
                        {"structural_alias_changed", summary.get("structural_alias_changed")},
                        {"custom_field_alias_changes", summary.get("custom_field_alias_changes")}});
  const Value& changed_ids = summary.get("alias_changed_record_ids");
  if (changed_ids.is_list() && changed_ids.size() > 0) details.set("alias_changed_record_ids", changed_ids);

  WriteOptions options;
  // The backup above is handed over as the one already taken, so the write makes no second copy
  // and returns this path.
  options.auto_backup = false;
  options.backup_path = backup_abs;
  options.audit_meta =
      vmap({{"action", "dataset_auto_migrate_legacy"}, {"source", source}, {"details", std::move(details)}});
  // The file was inspected at this version; a change since must not be overwritten by the migrated copy.
  options.expected_base = inspection.base;
  options.notices = notices;
  write_yaml(result.get("data"), path, options);

  return vmap({{"path", path}, {"changed", true}, {"backup_path", backup_abs.string()}, {"summary", std::move(summary)}});
}

}  // namespace tundrel
