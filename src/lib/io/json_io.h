// JSON text <-> Value. The audit log, the backup state file, model requests and
// local API bodies all pass through here; no other file sees the JSON library.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/value.h"

namespace tundrel {

// Malformed JSON text, or a Value that JSON cannot hold (NaN, infinities).
// Parse errors carry `line`, `column` (both from 1) and `offset` (byte, from 0) in details.
class JsonError : public TundrelError {
 public:
  explicit JsonError(const std::string& message, Value details = Value())
      : TundrelError("json_error", message, std::move(details)) {}
};

// Deepest nesting of arrays and objects accepted by parse_json.
inline constexpr int JSON_MAX_DEPTH = 1000;

// Parses one JSON document (surrounding blanks allowed, nothing else after it).
// Objects keep their key order; a repeated key keeps the first key's place and
// the last value. Integers stay int64; integers beyond int64 and every number
// with a fraction or exponent become double. Invalid UTF-8 inside the text is
// replaced by U+FFFD rather than refused.
Value parse_json(std::string_view text);

struct JsonWriteOptions {
  int indent = -1;                   // -1: one line; >= 0: one item per line, indented by that many blanks
  bool sort_keys = false;            // by UTF-8 bytes, which is code point order
  std::string item_separator = ",";  // one-line form only (the audit log uses ", ")
  std::string key_separator = ":";   // one-line form only (the audit log uses ": ")
  bool ensure_ascii = false;         // true: everything outside printable ASCII as \uXXXX
};

// The form of an audit log line: one line, keys sorted, ", " and ": ", non-ASCII kept.
inline JsonWriteOptions audit_line_json_options() { return JsonWriteOptions{-1, true, ", ", ": ", false}; }

// Writes a Value as JSON. Dates become their "YYYY-MM-DD" text, floats their
// shortest round-trip form ("1.0", "1e-05"). Invalid UTF-8 in strings and keys
// is written as U+FFFD. The indented form ends lines with "," and puts ": "
// after keys, like Python's json.dumps(indent=n); empty containers stay "[]"/"{}".
// Throws JsonError for NaN and infinities.
std::string dump_json(const Value& v, const JsonWriteOptions& opts = {});

// Same, appended to out; on failure out is left as it was.
void dump_json_to(std::string& out, const Value& v, const JsonWriteOptions& opts = {});

}  // namespace tundrel
