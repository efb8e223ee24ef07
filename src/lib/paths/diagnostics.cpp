/*
 * Writes diagnostic events as JSON lines to a size-limited log, and does nothing unless the
 * environment switch is on. log_event builds one line, passes each caller's field through
 * sanitize, then rotates and appends under g_log_mutex. DiagnosticsSpan collects fields over its
 * lifetime and hands them to log_event from its destructor. Errors in writing are swallowed, so
 * callers need no handling of their own.
 */
#include "lib/paths/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/paths/app_storage.h"
#include "lib/io/json_io.h"
#include "lib/platform/local_time.h"
#include "lib/platform/uuid.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// 5 MiB (5 * 1024 * 1024). The size is tested before a line is appended, so a file can end up
// longer than this by its last line.
constexpr std::uintmax_t kRotateBytes = 5242880;
constexpr int kKeepRotated = 3;
constexpr std::size_t kMaxText = 160;
constexpr std::size_t kMaxItems = 20;

// Held across directory creation, rotation and append, so threads do not rotate twice or write to
// a file being renamed. It does not reach other processes.
std::mutex g_log_mutex;

// Case and surrounding blanks are ignored: " Yes " is on, while "0", an empty value or an unset
// variable is off.
bool env_flag_on(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return false;
  const std::string v = ascii_lower(trim_space_tab_newline(raw));
  return v == "y" || v == "yes" || v == "debug" || v == "on" || v == "1" || v == "true";
}

// Matches parts of names, so it errs on the side of hiding: "token" also catches "token_count",
// and "content" catches "content_length".
bool is_secret_key(std::string_view key) {
  std::string k = ascii_lower(key);
  for (const char* word : {"api_key", "apikey", "secret", "password", "prompt", "content", "tool_input", "fields",
                           "yaml_content", "document", "token", "authorization"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

bool is_path_key(std::string_view key) {
  std::string k = ascii_lower(key);
  // The size test comes first because k.size() - 5 would wrap around for shorter keys and make
  // compare throw.
  return k == "path" || (k.size() >= 5 && k.compare(k.size() - 5, 5, "_path") == 0);
}

// Takes both kinds of separator: "/a/b/" gives "b" and "C:\x\y" gives "y". A lone "/" gives an
// empty string.
std::string last_component(std::string_view text) {
  std::string s(text);
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  std::size_t cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

// Cuts at a character boundary so the result stays valid UTF-8.
std::string cut_text(const std::string& s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  if (count <= kMaxText) return s;
  std::size_t kept = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops after 157 characters, so that with the three dots the result is 160 long. Characters
      // are counted, not bytes, by skipping UTF-8 continuation bytes.
      if (kept == kMaxText - 3) break;
      ++kept;
    }
  }
  return s.substr(0, i) + "...";
}

Value sanitize(std::string_view key, const Value& value, int depth) {
  // Comes before the type tests, so numbers, lists and maps under a secret name are hidden too.
  if (is_secret_key(key)) return Value("[redacted]");
  if (value.is_null() || value.is_bool() || value.is_number()) return value;
  if (value.is_string()) {
    if (is_path_key(key)) return Value(last_component(std::string(trim_space_tab_newline(value.as_string()))));
    return Value(cut_text(std::string(trim_space_tab_newline(value.as_string()))));
  }
  if (value.is_map() || value.is_list()) {
    // Depth starts at 1 for the field itself, so a map in a map in a map field is written as
    // "[dict]".
    if (depth >= 3) return Value(value.is_map() ? "[dict]" : "[list]");
    if (value.is_map()) {
      Value out = Value::make_map();
      std::size_t n = 0;
      for (const auto& e : value.as_map()) {
        if (n++ >= kMaxItems) break;
        out.set(e.key(), sanitize(e.key(), e.value, depth + 1));
      }
      // A map of 25 entries is written as its first 20 plus `_truncated`: 5.
      if (value.size() > kMaxItems) out.set("_truncated", static_cast<std::int64_t>(value.size() - kMaxItems));
      return out;
    }
    Value out = Value::make_list();
    std::size_t n = 0;
    for (const auto& item : value.as_list()) {
      if (n++ >= kMaxItems) break;
      // Items take the key of their list, so each string in a list named "yaml_path" is cut to its
      // last component.
      out.push_back(sanitize(key, item, depth + 1));
    }
    if (value.size() > kMaxItems)
      out.push_back(vmap({{"_truncated", static_cast<std::int64_t>(value.size() - kMaxItems)}}));
    return out;
  }
  return Value(value.text());
}

void rotate_if_needed(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size < kRotateBytes) return;
  auto numbered = [&](int n) { return std::filesystem::path(path.string() + "." + std::to_string(n)); };
  std::filesystem::remove(numbered(kKeepRotated), ec);
  // Goes from the highest number down so that no file is overwritten before it has moved: .2 to
  // .3, .1 to .2, then the log to .1. Missing files only set `ec`, which is ignored.
  for (int n = kKeepRotated - 1; n >= 1; --n) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
  std::filesystem::rename(path, numbered(1), ec);
}

}  // namespace

bool diagnostics_enabled() { return env_flag_on("TUNDREL_DIAGNOSTICS"); }
bool event_bus_trace_enabled() { return diagnostics_enabled() && env_flag_on("TUNDREL_EVENT_BUS_TRACE"); }

std::string new_trace_id(std::string_view prefix) {
  std::string hex;
  for (char c : platform::random_uuid4())
    if (c != '-') hex += c;
  return (prefix.empty() ? std::string("trace") : std::string(prefix)) + "-" + hex;
}

std::filesystem::path diagnostics_log_path() {
  return get_user_config_dir() / "dev_logs" / "tundrel-diagnostics.jsonl";
}

Value sanitize_diagnostics_field(std::string_view key, const Value& value) { return sanitize(key, value, 1); }

void log_event(std::string_view event, const Value& fields) {
  if (!diagnostics_enabled()) return;
  try {
    Value line = Value::make_map();
    line.set("timestamp", platform::local_timestamp_millis_text());
    line.set("event", event.empty() ? std::string_view("diagnostic") : event);
    if (fields.is_map())
      for (const auto& e : fields.as_map()) {
        // The two names belong to the log line; a caller's field cannot replace them.
        if (e.key() == "timestamp" || e.key() == "event") continue;
        line.set(e.key(), sanitize_diagnostics_field(e.key(), e.value));
      }
    JsonWriteOptions opts;
    opts.sort_keys = true;
    std::string text = dump_json(line, opts);
    text += '\n';
    std::filesystem::path path = diagnostics_log_path();
    // Taken only once the text is complete, so that other threads wait for the file work alone.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    rotate_if_needed(path);
    if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  } catch (...) {
    // Diagnostics never interrupt work.
  }
}

static double monotonic_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The switch is read here and again by log_event at the end, so a span is written only if it is on
// both times. Fields that are not a map are dropped.
DiagnosticsSpan::DiagnosticsSpan(std::string name, Value fields)
    : name_(std::move(name)), fields_(fields.is_map() ? std::move(fields) : Value::make_map()),
      enabled_(diagnostics_enabled()), start_(monotonic_ms()) {}

// Only records the error; the line is written by the destructor. A later set_status would replace
// "error".
void DiagnosticsSpan::fail(std::string_view exception_type, std::string_view message) {
  status_ = "error";
  fields_.set("exception_type", exception_type);
  fields_.set("exception", message);
}

DiagnosticsSpan::~DiagnosticsSpan() {
  if (!enabled_) return;
  // An exception leaving a destructor would end the program, so everything is caught here.
  try {
    Value out = fields_;
    char buf[64];
    // Formatting and parsing back rounds to three decimals: 1.23456 becomes 1.235.
    std::snprintf(buf, sizeof buf, "%.3f", monotonic_ms() - start_);
    out.set("duration_ms", to_float(Value(std::string_view(buf))).value_or(0.0));
    out.set("status", status_.empty() ? std::string("ok") : status_);
    log_event(name_, out);
  } catch (...) {
  }
}

}  // namespace tundrel
