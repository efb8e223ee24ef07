// YAML <-> Value. Reading is safe loading of the standard YAML 1.1 scalar types
// only; writing is block style with Unicode unescaped and keys in insertion order.
// This is the one place that knows the YAML library.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/value.h"

namespace tundrel {

// A text that does not parse (code "yaml_error"). Line and column are 1-based;
// what() reads "line L, column C: <reason>" and can be shown as it is.
// details: {line, column, problem}.
class YamlError : public TundrelError {
 public:
  YamlError(int line, int column, const std::string& reason, Value extra_details = Value());
  int line() const noexcept { return line_; }
  int column() const noexcept { return column_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  int line_;
  int column_;
  std::string reason_;
};

// A Value that cannot be written as YAML that reads back the same (code
// "yaml_write_error"): invalid UTF-8, an invalid date, nesting too deep, a
// repeated map key. details: {path, problem}; path is dotted ("inventory.3.note").
class YamlWriteError : public TundrelError {
 public:
  YamlWriteError(const std::string& path, const std::string& problem);
};

// Deepest nesting of lists and maps that is read or written.
inline constexpr int YAML_MAX_DEPTH = 256;

// Parses one YAML document (an empty stream gives null). The root may be any kind.
Value parse_yaml(std::string_view text);

// Parses one document pulled through `read`, which fills up to `size` bytes of
// `buffer` and gives how many (0 at the end), or -1 with errno set when reading
// fails (thrown as IoError). No copy of the whole text is kept: reader errors
// (bad encoding) are located by reading error_file again.
using YamlInputFn = std::function<long(unsigned char* buffer, std::size_t size)>;

// A loader's hook on the items of one list of the root mapping (a document's
// records): each mapping item is handed over as it is finished, before it
// takes its place, so the loader can complete it while it is fresh in memory.
// When the input is read a second time (see parse_yaml_input), the items are
// handed over again, from the first.
struct YamlParseHooks {
  std::string list_key;
  std::function<void(Value& item)> on_list_item;
};

// When rewind is given (it starts the input again from its first byte and
// gives whether it could), the text is first read as the block-style subset
// this program writes; a text outside it is read again by the library.
Value parse_yaml_input(const YamlInputFn& read, const std::filesystem::path& error_file,
                       const YamlParseHooks* hooks = nullptr, const std::function<bool()>* rewind = nullptr);

// parse_yaml through the library's parser alone: the reference the block
// reader is held to.
Value parse_yaml_with_library(std::string_view text);

// Reads and parses a file: IoError when it cannot be read, YamlError when it does not parse.
Value load_yaml_file(const std::filesystem::path& path);

struct YamlWriteOptions {
  int width = 120;
  int indent = 2;
  // Always go through the YAML library's emitter. Documents are written by a
  // direct block-style writer that gives the same bytes, falling back to the
  // library for whatever it does not cover; tests compare the two.
  bool library_emitter = false;
};

// Block-style YAML of v that parse_yaml reads back identical (kinds and key order kept).
std::string dump_yaml(const Value& v, const YamlWriteOptions& opts = {});

// Streams the same text to out without building it in memory; IoError on a write
// failure. On any error part of the text may already be in out (write to a temp file).
void dump_yaml_to(const Value& v, std::FILE* out, const YamlWriteOptions& opts = {});

// What an unquoted plain scalar reads as (null, bool, int, float, date or the text itself).
Value resolve_plain_scalar(std::string_view text);

// True when the text must be quoted to read back as a string: some YAML 1.1
// (or 1.2) resolver would take it for something else.
bool yaml_plain_text_is_ambiguous(std::string_view text);

}  // namespace tundrel
