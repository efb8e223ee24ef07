#include "lib/io/yaml_io.h"

#include "lib/base/utf8.h"

#include <yaml.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tundrel {

namespace {

constexpr std::string_view kStdTagPrefix = "tag:yaml.org,2002:";

// Alias expansion may create at most this many nodes, or kAliasFactor times the
// nodes actually parsed when that is more ("billion laughs" stays out).
constexpr std::uint64_t kAliasNodeFloor = 1'000'000;
constexpr std::uint64_t kAliasFactor = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string show_text(std::string_view s) {
  if (s.size() > 60) return std::string(s.substr(0, 57)) + "...";
  return std::string(s);
}

Value error_details(int line, int column, const std::string& reason, Value extra) {
  Value d = vmap({{"line", line}, {"column", column}, {"problem", reason}});
  if (extra.is_map())
    for (auto& e : extra.as_map()) d.set(e.key(), e.value);
  return d;
}

}  // namespace

YamlError::YamlError(int line, int column, const std::string& reason, Value extra_details)
    : TundrelError("yaml_error",
                   "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason,
                   error_details(line, column, reason, std::move(extra_details))),
      line_(line),
      column_(column),
      reason_(reason) {}

YamlWriteError::YamlWriteError(const std::string& path, const std::string& problem)
    : TundrelError("yaml_write_error",
                   "cannot write YAML" + (path.empty() ? std::string() : " at '" + path + "'") + ": " + problem,
                   vmap({{"path", path}, {"problem", problem}})) {}

// ---------------------------------------------------------------------------
// Scalar resolution (YAML 1.1, as the common safe loaders read it)

namespace {

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "no" || s == "No" || s == "NO") return false;
      if (s == "on" || s == "On" || s == "ON") return true;
      break;
    case 3:
      if (s == "yes" || s == "Yes" || s == "YES") return true;
      if (s == "off" || s == "Off" || s == "OFF") return false;
      break;
    case 4:
      if (s == "true" || s == "True" || s == "TRUE") return true;
      break;
    case 5:
      if (s == "false" || s == "False" || s == "FALSE") return false;
      break;
    default: break;
  }
  return std::nullopt;
}

// Decimal [-+]?(0|[1-9][0-9_]*), octal [-+]?0[0-7_]+, hex [-+]?0x[0-9a-fA-F_]+,
// binary [-+]?0b[01_]+. nullopt when it is not one of these or does not fit int64.
std::optional<std::int64_t> yaml_int(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
  unsigned base = 10;
  bool any = false;
  if (s[i] == '0') {
    if (i + 1 == s.size()) return 0;
    char c = s[i + 1];
    if (c == 'x') {
      base = 16;
      i += 2;
    } else if (c == 'b') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
      any = true;  // the leading 0 is a digit of its own
    }
  }
  const std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  std::uint64_t acc = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    if (acc > (limit - d) / base) return std::nullopt;  // too big: stays text
    acc = acc * base + d;
    any = true;
  }
  if (!any) return std::nullopt;
  if (neg) return acc == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(acc);
  return static_cast<std::int64_t>(acc);
}

std::optional<double> inf_nan(std::string_view s) {
  std::size_t i = 0;
  bool neg = false, signed_ = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    signed_ = true;
    i = 1;
  }
  std::string_view r = s.substr(i);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return neg ? -HUGE_VAL : HUGE_VAL;
  if (!signed_ && (r == ".nan" || r == ".NaN" || r == ".NAN")) return std::nan("");
  return std::nullopt;
}

// Digits with the underscores dropped, then std::from_chars; nullopt when the
// value is out of double range (the text is kept instead).
std::optional<double> parse_double_clean(bool neg, std::string_view body) {
  char small[96];
  std::string big;
  char* buf = small;
  if (body.size() + 2 > sizeof small) {
    big.resize(body.size() + 2);
    buf = big.data();
  }
  std::size_t n = 0;
  if (neg) buf[n++] = '-';
  for (char c : body)
    if (c != '_') buf[n++] = c;
  double out = 0;
  auto [p, ec] = std::from_chars(buf, buf + n, out);
  if (ec != std::errc() || p != buf + n) return std::nullopt;
  return out;
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?, [-+]?\.(inf|Inf|INF), \.(nan|NaN|NAN)
std::optional<double> yaml_float(std::string_view s) {
  if (auto v = inf_nan(s)) return v;
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    i = 1;
  }
  const std::size_t start = i;
  bool digits = false;
  if (i < s.size() && is_digit(s[i])) {
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    digits = true;
  }
  if (i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) {
    if (s[i] != '_') digits = true;
    ++i;
  }
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    if (i >= s.size() || (s[i] != '-' && s[i] != '+')) return std::nullopt;
    ++i;
    if (i >= s.size()) return std::nullopt;
    for (; i < s.size(); ++i)
      if (!is_digit(s[i])) return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return parse_double_clean(neg, s.substr(start));
}

// Date of an explicit !!timestamp: YYYY-M-D with one or two digit month and day.
std::optional<Date> loose_date(std::string_view s) {
  if (s.size() < 8 || s.size() > 10) return std::nullopt;
  for (int k = 0; k < 4; ++k)
    if (!is_digit(s[static_cast<std::size_t>(k)])) return std::nullopt;
  if (s[4] != '-') return std::nullopt;
  std::size_t i = 5;
  auto part = [&](int& out) {
    std::size_t b = i;
    out = 0;
    while (i < s.size() && is_digit(s[i]) && i - b < 2) out = out * 10 + (s[i++] - '0');
    return i > b;
  };
  int m, d;
  if (!part(m) || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  if (!part(d) || i != s.size()) return std::nullopt;
  int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (!is_valid_calendar_date(y, m, d)) return std::nullopt;
  return Date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

// Non-string meaning of a plain scalar, or nullopt when it is a string.
std::optional<Value> resolve_non_string(std::string_view s) {
  if (s.empty()) return Value();
  switch (s[0]) {
    case '~':
      if (s.size() == 1) return Value();
      return std::nullopt;
    case 'n':
    case 'N':
      if (is_null_word(s)) return Value();
      [[fallthrough]];
    case 'y':
    case 'Y':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
      if (auto b = bool_word(s)) return Value(*b);
      return std::nullopt;
    case '.':
      if (auto f = yaml_float(s)) return Value(*f);
      return std::nullopt;
    case '+':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      if (auto i = yaml_int(s)) return Value(*i);
      if (auto f = yaml_float(s)) return Value(*f);
      if (s.size() == 10 && s[4] == '-')
        if (auto d = Date::parse(s)) return Value(*d);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace

Value resolve_plain_scalar(std::string_view text) {
  if (auto v = resolve_non_string(text)) return std::move(*v);
  return Value(text);
}

bool yaml_plain_text_is_ambiguous(std::string_view s) {
  if (s.empty()) return true;
  // Past the null and bool words, a text that starts with a letter reads as a text.
  if (s.size() > 5 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  if (resolve_non_string(s)) return true;
  if (s == "<<" || s == "=" || s == "~") return true;
  // Null and bool words in any letter case, plus YAML 1.1's y and n.
  if (s.size() <= 5) {
    char low[6];
    for (std::size_t k = 0; k < s.size(); ++k) {
      char c = s[k];
      low[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view l(low, s.size());
    for (std::string_view w : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"})
      if (l == w) return true;
  }
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  std::string_view r = s.substr(i);
  if (r.empty()) return false;
  // .inf / .nan in any case and with any sign.
  if (r.size() == 4 && r[0] == '.') {
    char low[4];
    for (int k = 0; k < 4; ++k) low[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[k])));
    std::string_view l(low, 4);
    if (l == ".inf" || l == ".nan") return true;
  }
  // 0x / 0o / 0b integers (YAML 1.1 and 1.2 forms).
  if (r.size() >= 3 && r[0] == '0' && std::strchr("xXoObB", r[1]) != nullptr) {
    bool all = true;
    for (char c : r.substr(2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '_')) all = false;
    if (all) return true;
  }
  // Anything made of digits, '_', '.', ':', exponents and signs that starts like
  // a number: decimal and sexagesimal ints and floats, 1e5, 08, 1_000, 12:30.
  if (is_digit(r[0]) || (r[0] == '.' && r.size() > 1)) {
    bool all = true;
    for (char c : r)
      if (!(is_digit(c) || c == '_' || c == '.' || c == ':' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
        all = false;
        break;
      }
    if (all) return true;
  }
  // Anything that starts like a date: dates with one or two digit parts, timestamps.
  if (s.size() >= 8 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-') {
    std::size_t k = 5;
    std::size_t b = k;
    while (k < s.size() && is_digit(s[k]) && k - b < 2) ++k;
    if (k > b && k < s.size() && s[k] == '-' && k + 1 < s.size() && is_digit(s[k + 1])) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

struct EventGuard {
  yaml_event_t ev;
  bool live = false;
  ~EventGuard() {
    if (live) yaml_event_delete(&ev);
  }
  void reset() {
    if (live) yaml_event_delete(&ev);
    live = false;
  }
};

std::string show_tag(std::string_view tag) {
  if (tag.substr(0, kStdTagPrefix.size()) == kStdTagPrefix) return "!!" + std::string(tag.substr(kStdTagPrefix.size()));
  return std::string(tag);
}

// Line and 1-based column of a byte offset (columns count characters, as libyaml's marks do).
std::pair<int, int> locate_offset(std::string_view text, std::size_t offset) {
  int line = 1, col = 1;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      col = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++col;
    }
  }
  return {line, col};
}

class Reader {
 public:
  Reader() {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  yaml_parser_t& parser() { return parser_; }
  // Text to locate reader errors in (set for string input, read lazily for files).
  std::string_view error_text;
  std::string error_text_storage;
  const std::filesystem::path* error_file = nullptr;
  const YamlParseHooks* hooks = nullptr;
  // Set by the file read handler.
  bool read_failed = false;
  int read_errno = 0;

  Value run();

 private:
  struct Frame {
    bool is_map = false;
    bool have_key = false;
    bool key_is_merge = false;
    std::uint32_t base = 0;
    std::uint64_t nodes = 1;
    // One bit per key seen (by length and end characters): most keys of a
    // mapping are told apart from all earlier ones without comparing texts.
    std::uint64_t key_bits = 0;
    yaml_mark_t mark{};
    std::unique_ptr<std::string> anchor;
    // Merge sources (the values of '<<' keys) and where they start.
    std::unique_ptr<std::vector<std::pair<Value, yaml_mark_t>>> merges;
    // Keys of a large map, for duplicate checks.
    std::unique_ptr<std::unordered_set<std::string>> seen;
  };
  struct Anchor {
    Value value;
    std::uint64_t nodes = 1;
    bool scalar = false;
    std::string text;  // the scalar's own text, for use as a key
  };

  [[noreturn]] void fail_at(const yaml_mark_t& m, const std::string& reason, Value extra = Value()) {
    throw YamlError(static_cast<int>(m.line) + 1, static_cast<int>(m.column) + 1, reason, std::move(extra));
  }
  [[noreturn]] void fail_parser();

  bool in_key_position() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().have_key; }
  Value scalar_value(const yaml_event_t& ev);
  void check_collection_tag(const yaml_char_t* tag, bool is_map, const yaml_mark_t& m);
  void add_key(std::string_view text, bool merge, const yaml_mark_t& m);
  void add_value(Value&& v, std::uint64_t nodes, const yaml_mark_t& m);
  void start_collection(const yaml_event_t& ev, bool is_map);
  void end_map();
  void end_list();
  void register_anchor(const std::string& name, const Value& v, std::uint64_t nodes, const std::string* text);
  void on_alias(const yaml_event_t& ev);

  yaml_parser_t parser_;
  std::vector<Frame> stack_;
  std::vector<Value> items_;
  std::vector<Map::Entry> entries_;
  std::unordered_map<std::string, Anchor> anchors_;
  Value root_;
  std::uint64_t parsed_nodes_ = 0;
  std::uint64_t alias_nodes_ = 0;
};

void Reader::fail_parser() {
  if (read_failed) throw IoError(std::string("cannot read YAML input: ") + std::strerror(read_errno));
  const char* problem = parser_.problem ? parser_.problem : "invalid YAML";
  std::string reason = problem;
  switch (parser_.error) {
    case YAML_MEMORY_ERROR: throw std::bad_alloc();
    case YAML_READER_ERROR: {
      if (parser_.problem_value != -1) {
        char b[32];
        std::snprintf(b, sizeof b, " (#%X)", static_cast<unsigned>(parser_.problem_value));
        reason += b;
      }
      if (error_text.empty() && error_file) {
        std::FILE* f = std::fopen(error_file->c_str(), "rb");
        if (f) {
          char buf[65536];
          std::size_t n;
          while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            error_text_storage.append(buf, n);
            if (error_text_storage.size() > parser_.problem_offset) break;
          }
          std::fclose(f);
          error_text = error_text_storage;
        }
      }
      auto [line, col] = locate_offset(error_text, parser_.problem_offset);
      throw YamlError(line, col, reason);
    }
    default: break;
  }
  if (parser_.context) {
    reason += " (";
    reason += parser_.context;
    reason += " at line " + std::to_string(parser_.context_mark.line + 1) + ", column " +
              std::to_string(parser_.context_mark.column + 1) + ")";
  }
  fail_at(parser_.problem_mark, reason);
}

Value Reader::scalar_value(const yaml_event_t& ev) {
  const auto& sc = ev.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
  const char* tag = reinterpret_cast<const char*>(sc.tag);
  if (!tag) {
    if (sc.plain_implicit) return resolve_plain_scalar(text);
    return Value(text);
  }
  std::string_view t(tag);
  if (t == "!") return Value(text);  // non-specific: not resolved by its content
  if (t.substr(0, kStdTagPrefix.size()) == kStdTagPrefix) {
    std::string_view name = t.substr(kStdTagPrefix.size());
    auto bad = [&]() -> Value {
      fail_at(ev.start_mark, "cannot read '" + show_text(text) + "' as " + show_tag(t));
    };
    if (name == "str") return Value(text);
    if (name == "int") {
      if (auto i = yaml_int(text)) return Value(*i);
      return bad();
    }
    if (name == "float") {
      if (auto f = yaml_float(text)) return Value(*f);
      // Explicit floats also take decimal ints and exponent forms such as 1e5.
      std::size_t k = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
      bool plain_number = k < text.size();
      for (std::size_t j = k; j < text.size(); ++j) {
        char c = text[j];
        if (!(is_digit(c) || c == '_' || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
          plain_number = false;
      }
      if (plain_number && k < text.size() && (is_digit(text[k]) || text[k] == '.'))
        if (auto f = parse_double_clean(text[0] == '-', text.substr(k))) return Value(*f);
      return bad();
    }
    if (name == "bool") {
      if (auto b = bool_word(text)) return Value(*b);
      return bad();
    }
    if (name == "null") {
      if (is_null_word(text)) return Value();
      return bad();
    }
    if (name == "timestamp") {
      if (auto d = loose_date(text)) return Value(*d);
      return bad();
    }
    if (name == "map" || name == "seq") fail_at(ev.start_mark, "tag " + show_tag(t) + " on a scalar");
  }
  fail_at(ev.start_mark, "unsupported tag '" + show_tag(t) + "'");
}

void Reader::check_collection_tag(const yaml_char_t* tag, bool is_map, const yaml_mark_t& m) {
  if (!tag) return;
  std::string_view t(reinterpret_cast<const char*>(tag));
  if (t == "!") return;
  if (t == (is_map ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq")) return;
  static const char* scalar_tags[] = {"str", "int", "float", "bool", "null", "timestamp", "map", "seq"};
  if (t.substr(0, kStdTagPrefix.size()) == kStdTagPrefix)
    for (const char* s : scalar_tags)
      if (t.substr(kStdTagPrefix.size()) == s)
        fail_at(m, "tag " + show_tag(t) + " on a " + (is_map ? "mapping" : "sequence"));
  fail_at(m, "unsupported tag '" + show_tag(t) + "'");
}

void Reader::add_key(std::string_view text, bool merge, const yaml_mark_t& m) {
  Frame& f = stack_.back();
  f.nodes += 1;
  f.have_key = true;
  if (merge) {
    f.key_is_merge = true;
    if (!f.merges) f.merges = std::make_unique<std::vector<std::pair<Value, yaml_mark_t>>>();
    return;
  }
  const std::size_t count = entries_.size() - f.base;
  constexpr std::size_t kLinearMax = 24;
  bool dup = false;
  if (count < kLinearMax) {
    const unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text.front());
    const unsigned char last = text.empty() ? 0 : static_cast<unsigned char>(text.back());
    const std::uint64_t bit = std::uint64_t{1} << ((text.size() * 7 + first * 3 + last) & 63);
    if (f.key_bits & bit) {
      for (std::size_t i = f.base; i < entries_.size(); ++i)
        if (entries_[i].key() == text) {
          dup = true;
          break;
        }
    }
    f.key_bits |= bit;
  } else {
    if (!f.seen) {
      f.seen = std::make_unique<std::unordered_set<std::string>>();
      for (std::size_t i = f.base; i < entries_.size(); ++i) f.seen->emplace(entries_[i].key());
    }
    dup = !f.seen->emplace(text).second;
  }
  if (dup) fail_at(m, "duplicate key '" + show_text(text) + "'", vmap({{"key", text}}));
  entries_.emplace_back(text, Value());
}

void Reader::add_value(Value&& v, std::uint64_t nodes, const yaml_mark_t& m) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  f.nodes += nodes;
  if (!f.is_map) {
    // An item of a list right under the root mapping, under the hooked key.
    if (hooks && stack_.size() == 2 && stack_[0].is_map && !stack_[0].key_is_merge && v.is_map() &&
        !entries_.empty() && entries_.back().key() == hooks->list_key)
      hooks->on_list_item(v);
    items_.push_back(std::move(v));
    return;
  }
  f.have_key = false;
  if (f.key_is_merge) {
    f.key_is_merge = false;
    f.merges->emplace_back(std::move(v), m);
  } else {
    entries_.back().value = std::move(v);
  }
}

void Reader::register_anchor(const std::string& name, const Value& v, std::uint64_t nodes, const std::string* text) {
  Anchor& a = anchors_[name];
  a.value = v;
  a.nodes = nodes;
  a.scalar = text != nullptr;
  if (text) a.text = *text;
}

void Reader::start_collection(const yaml_event_t& ev, bool is_map) {
  ++parsed_nodes_;
  const yaml_char_t* tag = is_map ? ev.data.mapping_start.tag : ev.data.sequence_start.tag;
  const yaml_char_t* anchor = is_map ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
  check_collection_tag(tag, is_map, ev.start_mark);
  if (in_key_position()) fail_at(ev.start_mark, std::string("a ") + (is_map ? "mapping" : "sequence") +
                                                    " cannot be a mapping key");
  if (stack_.size() >= static_cast<std::size_t>(YAML_MAX_DEPTH))
    fail_at(ev.start_mark, "nesting deeper than " + std::to_string(YAML_MAX_DEPTH) + " levels");
  Frame& f = stack_.emplace_back();
  f.is_map = is_map;
  f.base = static_cast<std::uint32_t>(is_map ? entries_.size() : items_.size());
  f.mark = ev.start_mark;
  if (anchor) f.anchor = std::make_unique<std::string>(reinterpret_cast<const char*>(anchor));
}

void Reader::end_map() {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  auto first = entries_.begin() + f.base;
  Map m;
  if (!f.merges) {
    m.entries() = std::vector<Map::Entry>(std::make_move_iterator(first), std::make_move_iterator(entries_.end()));
  } else {
    // As the common loaders do: sources in order ('<<: [a, b]' lets a win over b),
    // later sources override earlier ones, own keys override all; a key keeps the
    // place where it first appeared.
    std::vector<const Map*> sources;
    for (auto& [src, mark] : *f.merges) {
      if (src.is_map()) {
        sources.push_back(&src.as_map());
      } else if (src.is_list()) {
        std::vector<const Map*> part;
        for (const Value& item : src.as_list()) {
          if (!item.is_map()) fail_at(mark, "expected a mapping or list of mappings for merging");
          part.push_back(&item.as_map());
        }
        sources.insert(sources.end(), part.rbegin(), part.rend());
      } else {
        fail_at(mark, "expected a mapping or list of mappings for merging");
      }
    }
    std::vector<Map::Entry> out;
    std::unordered_map<std::string, std::size_t> where;
    auto put = [&](std::string_view key, Value v) {
      auto [it, fresh] = where.emplace(std::string(key), out.size());
      if (fresh)
        out.emplace_back(key, std::move(v));
      else
        out[it->second].value = std::move(v);
    };
    for (const Map* src : sources)
      for (const auto& e : *src) put(e.key(), e.value);
    for (auto it = first; it != entries_.end(); ++it) put(it->key(), std::move(it->value));
    out.shrink_to_fit();
    m.entries() = std::move(out);
  }
  entries_.erase(first, entries_.end());
  Value v(std::move(m));
  if (f.anchor) register_anchor(*f.anchor, v, f.nodes, nullptr);
  add_value(std::move(v), f.nodes, f.mark);
}

void Reader::end_list() {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  Value v;
  if (f.base == 0 && items_.size() > 1024) {
    // The outermost open list (a document's records): hand over the staging
    // vector itself instead of copying it, trimmed to size.
    items_.shrink_to_fit();
    v = Value(std::move(items_));
    items_ = std::vector<Value>();
  } else {
    auto first = items_.begin() + f.base;
    v = Value(List(std::make_move_iterator(first), std::make_move_iterator(items_.end())));
    items_.erase(first, items_.end());
  }
  if (f.anchor) register_anchor(*f.anchor, v, f.nodes, nullptr);
  add_value(std::move(v), f.nodes, f.mark);
}

void Reader::on_alias(const yaml_event_t& ev) {
  std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
  auto it = anchors_.find(name);
  if (it == anchors_.end()) {
    for (const Frame& f : stack_)
      if (f.anchor && *f.anchor == name) fail_at(ev.start_mark, "recursive alias '" + name + "'");
    fail_at(ev.start_mark, "found undefined alias '" + name + "'");
  }
  const Anchor& a = it->second;
  if (in_key_position()) {
    if (!a.scalar) fail_at(ev.start_mark, "alias '" + name + "' to a collection cannot be a mapping key");
    add_key(a.text, false, ev.start_mark);
    return;
  }
  alias_nodes_ += a.nodes;
  const std::uint64_t budget = std::max(kAliasNodeFloor, kAliasFactor * parsed_nodes_);
  if (alias_nodes_ > budget)
    fail_at(ev.start_mark, "aliases expand to more than " + std::to_string(budget) +
                               " nodes; refusing the document (alias bomb?)");
  add_value(Value(a.value), a.nodes, ev.start_mark);
}

Value Reader::run() {
  EventGuard g;
  int documents = 0;
  for (;;) {
    g.reset();
    if (!yaml_parser_parse(&parser_, &g.ev)) fail_parser();
    g.live = true;
    const yaml_event_t& ev = g.ev;
    switch (ev.type) {
      case YAML_SCALAR_EVENT: {
        ++parsed_nodes_;
        const auto& sc = ev.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
        if (in_key_position()) {
          // A key is its text; the tag still has to be one we know and fit the text.
          if (sc.tag) (void)scalar_value(ev);
          bool merge = !sc.tag && sc.style == YAML_PLAIN_SCALAR_STYLE && text == "<<";
          add_key(text, merge, ev.start_mark);
          if (sc.anchor) {
            std::string t(text);
            register_anchor(reinterpret_cast<const char*>(sc.anchor), scalar_value(ev), 1, &t);
          }
          break;
        }
        Value v = scalar_value(ev);
        if (sc.anchor) {
          std::string t(text);
          register_anchor(reinterpret_cast<const char*>(sc.anchor), v, 1, &t);
        }
        add_value(std::move(v), 1, ev.start_mark);
        break;
      }
      case YAML_MAPPING_START_EVENT: start_collection(ev, true); break;
      case YAML_SEQUENCE_START_EVENT: start_collection(ev, false); break;
      case YAML_MAPPING_END_EVENT: end_map(); break;
      case YAML_SEQUENCE_END_EVENT: end_list(); break;
      case YAML_ALIAS_EVENT: on_alias(ev); break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1)
          fail_at(ev.start_mark, "expected a single document in the stream, but found another document");
        break;
      case YAML_STREAM_END_EVENT: return std::move(root_);
      default: break;
    }
  }
}

int file_read_handler(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
  auto* r = static_cast<std::pair<std::FILE*, Reader*>*>(data);
  *size_read = std::fread(buffer, 1, size, r->first);
  if (*size_read == 0 && std::ferror(r->first)) {
    r->second->read_failed = true;
    r->second->read_errno = errno;
    return 0;
  }
  return 1;
}

int input_read_handler(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
  auto* r = static_cast<std::pair<const YamlInputFn*, Reader*>*>(data);
  const long n = (*r->first)(buffer, size);
  if (n < 0) {
    r->second->read_failed = true;
    r->second->read_errno = errno;
    *size_read = 0;
    return 0;
  }
  *size_read = static_cast<std::size_t>(n);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The block reader: the block-style subset this program writes (and that a
// careful hand edit keeps) read line by line, without the library's tokens and
// events. It takes a root mapping of "key: value" lines, "- " items (indentless
// under a key or deeper), nested mappings, plain and single-quoted scalars
// (folded over several lines too), [] and {}. Anything else (comments, tabs,
// blank lines, trailing blanks, anchors, tags, flow collections with content,
// double quotes, block scalars, document markers, repeated or "<<" keys, keys
// without a value) makes it decline; the caller then parses the same bytes
// with the library, which also gives every error. For what it accepts it
// gives the values the library's events give.

namespace {

// Length in bytes of the UTF-8 character starting with lead byte c (1 for bytes
// that start no valid sequence; validity is checked separately).
inline std::size_t utf8_char_width(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// The library emitter's notion of a printable character (its IS_PRINTABLE):
// 4-byte characters, C1 controls, surrogates, U+FEFF, U+FFFE and U+FFFF are not.
inline bool printable_text_char(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c == 0x0A) return true;
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c < 0x80) return false;
  const unsigned char c1 = left > 1 ? p[1] : 0;
  const unsigned char c2 = left > 2 ? p[2] : 0;
  if (c == 0xC2) return c1 >= 0xA0;
  if (c > 0xC2 && c < 0xED) return true;
  if (c == 0xED) return c1 < 0xA0;
  if (c == 0xEE) return true;
  if (c == 0xEF) return !(c1 == 0xBB && c2 == 0xBF) && !(c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF));
  return false;
}

class BlockReader {
 public:
  explicit BlockReader(const YamlParseHooks* hooks) : hooks_(hooks) {}

  // Feeds the next bytes; false once the text is outside the subset.
  bool feed(const char* data, std::size_t n) {
    if (declined_) return false;
    const char* end = data + n;
    while (data < end) {
      const char* nl = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
      if (!nl) {
        carry_.append(data, static_cast<std::size_t>(end - data));
        break;
      }
      if (!carry_.empty()) {
        carry_.append(data, static_cast<std::size_t>(nl - data));
        const bool ok = line(carry_);
        carry_.clear();
        if (!ok) return decline();
      } else if (!line(std::string_view(data, static_cast<std::size_t>(nl - data)))) {
        return decline();
      }
      data = nl + 1;
    }
    return true;
  }

  // At the end of the text: the document, or false.
  bool finish(Value& out) {
    if (declined_) return false;
    if (!carry_.empty()) {
      if (!line(carry_)) return decline();
      carry_.clear();
    }
    if (stack_.empty()) return decline();
    if (!close_scalar()) return decline();
    while (!stack_.empty()) {
      if (!close_top()) return decline();
    }
    out = std::move(root_);
    return true;
  }

 private:
  struct Open {
    bool is_map;
    int indent;
    std::size_t base;        // first staged entry or item
    bool key_pending = false;  // the last entry waits for a block value
    bool hooked_list = false;  // the hooked list of the root mapping
    bool hooked_item = false;  // a mapping item of that list
    std::uint64_t key_bits = 0;
  };
  enum class Scalar { None, Plain, Quoted };

  bool decline() {
    declined_ = true;
    return false;
  }

  static bool is_indicator(unsigned char c) {
    switch (c) {
      case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#': case '&':
      case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
        return true;
      default: return false;
    }
  }

  // Every byte printable as the library reads it, no tab, CR or line break
  // other than the one that ends the line, valid UTF-8.
  static bool clean(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7F) return false;
      if (c >= 0x80) ascii = false;
    }
    if (ascii) return true;
    if (!is_valid_utf8(s)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
      if (*p >= 0x80) {
        if (*p == 0xC2 && p + 1 < end && p[1] == 0x85) return false;  // NEL
        if (*p == 0xE2 && p + 2 < end && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return false;
        if (!printable_text_char(p, static_cast<std::size_t>(end - p))) return false;
      }
      p += utf8_char_width(*p);
    }
    return true;
  }

  // A plain scalar's text on one line: nothing that would end it early or
  // make it something else.
  static bool plain_ok(std::string_view t) {
    if (t.empty()) return false;
    const unsigned char c0 = static_cast<unsigned char>(t[0]);
    if (is_indicator(c0) && !(c0 == '-' && t.size() > 1 && t[1] != ' ')) return false;
    if (t.back() == ':') return false;
    for (std::size_t i = t.find(':'); i != std::string_view::npos; i = t.find(':', i + 1))
      if (i + 1 < t.size() && t[i + 1] == ' ') return false;
    if (t.find(" #") != std::string_view::npos) return false;
    return true;
  }

  // A single-quoted text starting at t[0] == '\''. Gives the position after
  // the closing quote, or npos when the line ends inside the quotes (the text
  // so far is appended to out either way).
  static std::size_t quoted_part(std::string_view t, std::size_t from, std::string& out) {
    std::size_t i = from;
    for (;;) {
      std::size_t q = t.find('\'', i);
      if (q == std::string_view::npos) {
        out.append(t.substr(i));
        return std::string_view::npos;
      }
      out.append(t.substr(i, q - i));
      if (q + 1 < t.size() && t[q + 1] == '\'') {
        out.push_back('\'');
        i = q + 2;
        continue;
      }
      return q + 1;
    }
  }

  bool line(std::string_view l) {
    if (l.empty() || l.back() == ' ' || !clean(l)) return false;
    int indent = 0;
    while (static_cast<std::size_t>(indent) < l.size() && l[static_cast<std::size_t>(indent)] == ' ') ++indent;
    std::string_view c = l.substr(static_cast<std::size_t>(indent));
    if (indent == 0 && (c.substr(0, 3) == "---" || c.substr(0, 3) == "...")) return false;
    if (c[0] == '#') return false;

    if (scalar_ != Scalar::None) {
      if (scalar_ == Scalar::Quoted) {
        if (indent <= scalar_parent_) return false;
        scalar_text_.push_back(' ');
        std::size_t after = quoted_part(c, 0, scalar_text_);
        if (after == std::string_view::npos) return true;
        if (after != c.size()) return false;
        return place(Value(scalar_text_));
      }
      if (indent > scalar_parent_) {
        if (!plain_ok(c)) return false;
        scalar_text_.push_back(' ');
        scalar_text_.append(c);
        return true;
      }
      if (!close_scalar()) return false;
    }

    if (stack_.empty()) {
      if (indent != 0 || have_root_) return false;
      have_root_ = true;
      stack_.push_back(Open{true, 0, entries_.size()});
      return key_line(c);
    }
    for (;;) {
      Open& top = stack_.back();
      const bool dash = c.size() >= 2 && c[0] == '-' && c[1] == ' ';
      if (top.is_map) {
        if (indent == top.indent) {
          if (!top.key_pending) return key_line(c);
          if (!dash) return false;
          return open_list(indent) && item(c);
        }
        if (indent > top.indent) {
          if (!top.key_pending) return false;
          if (dash) return open_list(indent) && item(c);
          if (!open_map(indent, false)) return false;
          return key_line(c);
        }
      } else {
        if (indent == top.indent && dash) return item(c);
        if (indent > top.indent) return false;
      }
      if (stack_.size() == 1) return false;  // below the root mapping
      if (!close_top()) return false;
    }
  }

  bool open_list(int indent) {
    if (stack_.size() >= 200) return false;
    Open o{false, indent, items_.size()};
    o.hooked_list = hooks_ && stack_.size() == 1 && entries_.back().key() == hooks_->list_key;
    stack_.push_back(o);
    return true;
  }

  bool open_map(int indent, bool hooked_item) {
    if (stack_.size() >= 200) return false;
    Open o{true, indent, entries_.size()};
    o.hooked_item = hooked_item;
    stack_.push_back(o);
    return true;
  }

  // "- " and what follows, for the list on top.
  bool item(std::string_view c) {
    std::string_view rest = c.substr(2);
    if (rest.empty() || rest[0] == ' ') return false;
    if (rest[0] == '-' && (rest.size() == 1 || rest[1] == ' ')) return false;  // a list in a list
    const int indent = stack_.back().indent + 2;
    if (rest[0] != '\'' ? key_end(rest) != std::string_view::npos : quoted_key(rest)) {
      if (!open_map(indent, stack_.back().hooked_list)) return false;
      return key_line(rest);
    }
    return value(rest, stack_.back().indent);
  }

  // Where a plain key ends (its ':' followed by a blank or the end), or npos.
  static std::size_t key_end(std::string_view c) {
    for (std::size_t i = c.find(':'); i != std::string_view::npos; i = c.find(':', i + 1))
      if (i + 1 == c.size() || c[i + 1] == ' ') return i;
    return std::string_view::npos;
  }

  static bool quoted_key(std::string_view c) {
    std::string scratch;
    std::size_t after = quoted_part(c, 1, scratch);
    return after != std::string_view::npos && after < c.size() && c[after] == ':' &&
           (after + 1 == c.size() || c[after + 1] == ' ');
  }

  // "key: value" or "key:" for the mapping on top.
  bool key_line(std::string_view c) {
    std::string quoted;
    std::string_view key;
    std::size_t colon;
    if (c[0] == '\'') {
      std::size_t after = quoted_part(c, 1, quoted);
      if (after == std::string_view::npos || after >= c.size() || c[after] != ':') return false;
      if (after + 1 < c.size() && c[after + 1] != ' ') return false;
      key = quoted;
      colon = after;
    } else {
      colon = key_end(c);
      if (colon == std::string_view::npos || colon == 0) return false;
      key = c.substr(0, colon);
      if (is_indicator(static_cast<unsigned char>(key[0])) || key.back() == ' ' ||
          key.find(" #") != std::string_view::npos || key == "<<")
        return false;
    }
    if (key.size() > 1000 || !add_key(key)) return false;
    Open& top = stack_.back();
    if (colon + 1 == c.size()) {
      top.key_pending = true;
      return true;
    }
    std::string_view v = c.substr(colon + 2);
    if (v.empty() || v[0] == ' ') return false;
    return value(v, top.indent);
  }

  bool add_key(std::string_view key) {
    Open& top = stack_.back();
    const std::size_t count = entries_.size() - top.base;
    const unsigned char first = key.empty() ? 0 : static_cast<unsigned char>(key.front());
    const unsigned char last = key.empty() ? 0 : static_cast<unsigned char>(key.back());
    const std::uint64_t bit = std::uint64_t{1} << ((key.size() * 7 + first * 3 + last) & 63);
    if (top.key_bits & bit) {
      if (count > 64) {
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = top.base; i < entries_.size(); ++i) seen.insert(entries_[i].key());
        if (seen.count(key)) return false;
      } else {
        for (std::size_t i = top.base; i < entries_.size(); ++i)
          if (entries_[i].key() == key) return false;
      }
    }
    top.key_bits |= bit;
    entries_.emplace_back(key, Value());
    return true;
  }

  // A scalar, [] or {} after "key: " or "- "; parent is the indent of the
  // mapping or list it belongs to.
  bool value(std::string_view v, int parent) {
    if (v == "[]") return place(Value::make_list());
    if (v == "{}") return place(Value::make_map());
    scalar_parent_ = parent;
    if (v[0] == '\'') {
      scalar_text_.clear();
      std::size_t after = quoted_part(v, 1, scalar_text_);
      if (after == std::string_view::npos) {
        scalar_ = Scalar::Quoted;
        return true;
      }
      if (after != v.size()) return false;
      return place(Value(scalar_text_));
    }
    if (!plain_ok(v)) return false;
    scalar_ = Scalar::Plain;
    scalar_text_.assign(v);
    return true;
  }

  bool close_scalar() {
    if (scalar_ == Scalar::None) return true;
    if (scalar_ == Scalar::Quoted) return false;  // the line ended inside quotes
    return place(resolve_plain_scalar(scalar_text_));
  }

  // A finished value into the container on top.
  bool place(Value v) {
    scalar_ = Scalar::None;
    Open& top = stack_.back();
    if (top.is_map) {
      entries_.back().value = std::move(v);
      top.key_pending = false;
    } else {
      items_.push_back(std::move(v));
    }
    return true;
  }

  bool close_top() {
    Open o = stack_.back();
    if (o.is_map && o.key_pending) return false;  // "key:" with no value
    stack_.pop_back();
    Value v;
    if (o.is_map) {
      Map m;
      m.entries().reserve(entries_.size() - o.base);
      for (std::size_t i = o.base; i < entries_.size(); ++i) m.entries().push_back(std::move(entries_[i]));
      entries_.resize(o.base);
      v = Value(std::move(m));
      if (o.hooked_item) hooks_->on_list_item(v);
    } else if (o.base == 0 && items_.size() > 1024) {
      items_.shrink_to_fit();
      v = Value(std::move(items_));
      items_ = std::vector<Value>();
    } else {
      v = Value(List(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(o.base)),
                     std::make_move_iterator(items_.end())));
      items_.resize(o.base);
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    return place(std::move(v));
  }

  const YamlParseHooks* hooks_;
  bool declined_ = false;
  bool have_root_ = false;
  std::string carry_;
  std::vector<Open> stack_;
  std::vector<Map::Entry> entries_;
  std::vector<Value> items_;
  Scalar scalar_ = Scalar::None;
  int scalar_parent_ = 0;
  std::string scalar_text_;
  Value root_;
};

}  // namespace

Value parse_yaml_input(const YamlInputFn& read, const std::filesystem::path& error_file,
                       const YamlParseHooks* hooks, const std::function<bool()>* rewind) {
  if (hooks && !hooks->on_list_item) hooks = nullptr;
  if (rewind) {
    BlockReader block(hooks);
    std::vector<unsigned char> buf(64 * 1024);
    bool ok = true;
    for (;;) {
      const long n = read(buf.data(), buf.size());
      if (n < 0) throw IoError(std::string("cannot read YAML input: ") + std::strerror(errno));
      if (n == 0) break;
      if (!block.feed(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n))) {
        ok = false;
        break;
      }
    }
    Value doc;
    if (ok && block.finish(doc)) return doc;
    if (!(*rewind)()) throw IoError(std::string("cannot read YAML input again: ") + std::strerror(errno));
  }
  Reader r;
  r.error_file = &error_file;
  r.hooks = hooks;
  std::pair<const YamlInputFn*, Reader*> ctx{&read, &r};
  yaml_parser_set_input(&r.parser(), &input_read_handler, &ctx);
  return r.run();
}

Value parse_yaml_with_library(std::string_view text) {
  Reader r;
  r.error_text = text;
  yaml_parser_set_input_string(&r.parser(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return r.run();
}

Value parse_yaml(std::string_view text) {
  BlockReader block(nullptr);
  Value doc;
  if (block.feed(text.data(), text.size()) && block.finish(doc)) return doc;
  return parse_yaml_with_library(text);
}

Value load_yaml_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int e = errno;
    throw IoError("cannot read " + path.string() + ": " + std::strerror(e), vmap({{"path", path.string()}}));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  {
    BlockReader block(nullptr);
    char buf[65536];
    bool ok = true;
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      if (!block.feed(buf, n)) {
        ok = false;
        break;
      }
    Value doc;
    if (ok && !std::ferror(f) && block.finish(doc)) return doc;
    std::rewind(f);
  }
  Reader r;
  r.error_file = &path;
  std::pair<std::FILE*, Reader*> ctx{f, &r};
  yaml_parser_set_input(&r.parser(), &file_read_handler, &ctx);
  try {
    return r.run();
  } catch (const IoError&) {
    throw IoError("cannot read " + path.string() + ": " + std::strerror(r.read_errno),
                  vmap({{"path", path.string()}}));
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {


// Unwinds with the path of the value that cannot be written.
struct WriteProblem {
  std::vector<std::string> path;  // innermost first
  std::string problem;
};

class Writer {
 public:
  Writer(const YamlWriteOptions& opts, std::string* out_str, std::FILE* out_file)
      : out_str_(out_str), out_file_(out_file) {
    if (!yaml_emitter_initialize(&em_)) throw std::bad_alloc();
    yaml_emitter_set_output(&em_, &Writer::write_handler, this);
    yaml_emitter_set_unicode(&em_, 1);
    yaml_emitter_set_width(&em_, opts.width);
    yaml_emitter_set_indent(&em_, opts.indent);
    yaml_emitter_set_break(&em_, YAML_LN_BREAK);
  }
  ~Writer() { yaml_emitter_delete(&em_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write_document(const Value& v) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
    try {
      node(v, 0);
    } catch (WriteProblem& p) {
      std::string path;
      for (auto it = p.path.rbegin(); it != p.path.rend(); ++it) {
        if (!path.empty()) path += '.';
        path += *it;
      }
      throw YamlWriteError(path, p.problem);
    }
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    if (!yaml_emitter_flush(&em_)) fail_emitter();
  }

 private:
  static int write_handler(void* data, unsigned char* buffer, std::size_t size) {
    auto* w = static_cast<Writer*>(data);
    if (w->out_str_) {
      w->out_str_->append(reinterpret_cast<const char*>(buffer), size);
      return 1;
    }
    if (std::fwrite(buffer, 1, size, w->out_file_) != size) {
      w->write_failed_ = true;
      w->write_errno_ = errno;
      return 0;
    }
    return 1;
  }

  [[noreturn]] void fail_emitter() {
    if (write_failed_) throw IoError(std::string("cannot write YAML: ") + std::strerror(write_errno_));
    if (em_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    throw YamlWriteError("", em_.problem ? em_.problem : "emitter error");
  }

  void emit(yaml_event_t& ev) {
    if (!yaml_emitter_emit(&em_, &ev)) fail_emitter();
  }

  void scalar(std::string_view text, yaml_scalar_style_t style) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw WriteProblem{{}, "string too long"};
    yaml_event_t ev;
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                      static_cast<int>(text.size()), 1, 1, style))
      throw WriteProblem{{}, "string is not valid UTF-8"};
    emit(ev);
  }

  void string_scalar(std::string_view s, bool is_key) {
    if (!is_valid_utf8(s)) throw WriteProblem{{}, "string is not valid UTF-8"};
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    if (!is_key && s.find('\n') != std::string_view::npos)
      style = YAML_LITERAL_SCALAR_STYLE;  // the emitter falls back to quotes when it must
    else if (yaml_plain_text_is_ambiguous(s))
      style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    scalar(s, style);
  }

  void float_scalar(double d) {
    if (std::isnan(d)) return scalar(".nan", YAML_PLAIN_SCALAR_STYLE);
    if (std::isinf(d)) return scalar(d > 0 ? ".inf" : "-.inf", YAML_PLAIN_SCALAR_STYLE);
    std::string t = format_double(d);
    // YAML 1.1 floats need a dot: 1e-05 is written 1.0e-05.
    std::size_t e = t.find('e');
    if (e != std::string::npos && t.find('.') == std::string::npos) t.insert(e, ".0");
    scalar(t, YAML_PLAIN_SCALAR_STYLE);
  }

  void node(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::Null: return scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case Kind::Bool: return scalar(v.as_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case Kind::Int: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
        return scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), YAML_PLAIN_SCALAR_STYLE);
      }
      case Kind::Float: return float_scalar(v.as_float());
      case Kind::String: return string_scalar(v.as_string(), false);
      case Kind::Date: {
        Date d = v.as_date();
        if (!is_valid_calendar_date(d.year, d.month, d.day)) throw WriteProblem{{}, "invalid date"};
        return scalar(d.to_string(), YAML_PLAIN_SCALAR_STYLE);
      }
      case Kind::List: {
        if (depth >= YAML_MAX_DEPTH)
          throw WriteProblem{{}, "nesting deeper than " + std::to_string(YAML_MAX_DEPTH) + " levels"};
        yaml_event_t ev;
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        emit(ev);
        const List& l = v.as_list();
        for (std::size_t i = 0; i < l.size(); ++i) {
          try {
            node(l[i], depth + 1);
          } catch (WriteProblem& p) {
            p.path.push_back(std::to_string(i));
            throw;
          }
        }
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        return;
      }
      case Kind::Map: {
        if (depth >= YAML_MAX_DEPTH)
          throw WriteProblem{{}, "nesting deeper than " + std::to_string(YAML_MAX_DEPTH) + " levels"};
        const Map& m = v.as_map();
        check_unique_keys(m);
        yaml_event_t ev;
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        emit(ev);
        for (const auto& e : m) {
          try {
            string_scalar(e.key(), true);
            node(e.value, depth + 1);
          } catch (WriteProblem& p) {
            p.path.emplace_back(e.key());
            throw;
          }
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        return;
      }
    }
  }

  // A repeated key would make a file that does not read back.
  static void check_unique_keys(const Map& m) {
    const auto& es = m.entries();
    const std::size_t n = es.size();
    if (n < 2) return;
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (es[i].key() == es[j].key()) throw WriteProblem{{}, "duplicate key '" + show_text(es[i].key()) + "'"};
      return;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& e : es)
      if (!seen.insert(e.key()).second) throw WriteProblem{{}, "duplicate key '" + show_text(e.key()) + "'"};
  }

  yaml_emitter_t em_;
  std::string* out_str_;
  std::FILE* out_file_;
  bool write_failed_ = false;
  int write_errno_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The direct writer: block-style output byte for byte as the library's emitter
// gives it (indentation, "- " items, indentless sequences under keys, [] and {}
// for empty collections, plain or single-quoted scalars folded at blanks past
// the width), without building an event per scalar. It covers documents whose
// root is a non-empty mapping and whose texts need no double quotes, no block
// scalars and no long keys; anything else goes to the library's emitter, which
// also reports every problem (bad UTF-8, bad dates, repeated keys, depth).

namespace {

// What the library's scalar analysis decides for one text, for the styles
// this writer produces.
struct TextStyle {
  bool eligible = false;  // printable, no line breaks: plain or single quotes suffice
  bool plain_allowed = false;
};

inline bool is_blank_or_end(const unsigned char* p, const unsigned char* end) {
  return p >= end || *p == ' ' || *p == '\t';
}

// Bytes that never make a text need quotes or the library: printable ASCII
// but the blank and the indicators the analysis looks at.
struct OrdinaryBytes {
  bool table[256] = {};
  constexpr OrdinaryBytes() {
    for (int c = 0x21; c <= 0x7E; ++c) table[c] = true;
    for (unsigned char c : std::string_view("#,[]{}&*!|>'\"%@`?:")) table[c] = false;
  }
};
constexpr OrdinaryBytes kOrdinary;

TextStyle analyze_text(std::string_view text) {
  TextStyle out;
  // Most texts are words and numbers with single blanks between them: ordinary
  // bytes, no blank at either end, no "-" item sign or "---"/"..." at the start.
  if (!text.empty() && text.front() != ' ' && text.back() != ' ') {
    bool ordinary = true;
    for (unsigned char c : text)
      if (!kOrdinary.table[c] && c != ' ') {
        ordinary = false;
        break;
      }
    if (ordinary) {
      const bool dash_item = text.front() == '-' && (text.size() == 1 || text[1] == ' ');
      const bool marker = text.size() >= 3 && (text.substr(0, 3) == "---" || text.substr(0, 3) == "...");
      out.eligible = true;
      out.plain_allowed = !dash_item && !marker;
      return out;
    }
  }
  if (text.empty()) {
    out.eligible = true;
    out.plain_allowed = true;  // block plain is allowed for the empty text; quoting is decided elsewhere
    return out;
  }
  if (!is_valid_utf8(text)) return out;
  const auto* start = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = start + text.size();
  bool block_indicators = false;
  if (text.size() >= 3 && (text.substr(0, 3) == "---" || text.substr(0, 3) == "...")) block_indicators = true;
  bool leading_space = false, trailing_space = false;
  bool preceded_by_whitespace = true;
  const unsigned char* p = start;
  bool followed_by_whitespace = is_blank_or_end(p + utf8_char_width(*p), end);
  while (p < end) {
    const unsigned char c = *p;
    const std::size_t w = utf8_char_width(c);
    if (p == start) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
        case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          block_indicators = true;
          break;
        case '?': case ':':
          if (followed_by_whitespace) block_indicators = true;
          break;
        case '-':
          if (followed_by_whitespace) block_indicators = true;
          break;
        default: break;
      }
    } else {
      if (c == ':' && followed_by_whitespace) block_indicators = true;
      if (c == '#' && preceded_by_whitespace) block_indicators = true;
    }
    // Line breaks (LF, CR, NEL, LS, PS) and anything not printable need styles
    // this writer leaves to the library.
    if (c == '\n' || c == '\r') return out;
    if (c == 0xC2 && p + 1 < end && p[1] == 0x85) return out;
    if (c == 0xE2 && p + 2 < end && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return out;
    if (!printable_text_char(p, static_cast<std::size_t>(end - p))) return out;
    if (c == ' ') {
      if (p == start) leading_space = true;
      if (p + w == end) trailing_space = true;
    }
    preceded_by_whitespace = c == ' ' || c == '\t';
    p += w;
    if (p < end) followed_by_whitespace = is_blank_or_end(p + utf8_char_width(*p), end);
  }
  out.eligible = true;
  out.plain_allowed = !(leading_space || trailing_space || block_indicators);
  return out;
}

struct NotDirect {};  // the document needs the library's emitter

// Byte classes for the one pass over a text that decides how it is written.
enum : std::uint8_t {
  kByteSpecial = 1,  // leaves the common case: an indicator, a quote, a control, a non-ASCII byte
  kByteWide = 2,     // a control or a non-ASCII byte: the general analysis decides
  kByteQuote = 4,    // doubled inside single quotes
  kByteColonHash = 8,  // ':' and '#' are indicators by what stands next to them
};

struct ByteClasses {
  std::uint8_t table[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c)
      if (c < 0x20 || c >= 0x7F) table[c] = kByteSpecial | kByteWide;
    for (unsigned char c : std::string_view("#,[]{}&*!|>'\"%@`?:")) table[c] |= kByteSpecial;
    table[static_cast<unsigned char>('\'')] |= kByteQuote;
    table[static_cast<unsigned char>(':')] |= kByteColonHash;
    table[static_cast<unsigned char>('#')] |= kByteColonHash;
  }
};
constexpr ByteClasses kByteClasses;

inline std::uint8_t byte_classes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned a = 0, b = 0;  // two chains, fewer loop steps
  for (; n >= 4; p += 4, n -= 4)
    a |= kByteClasses.table[p[0]] | kByteClasses.table[p[1]], b |= kByteClasses.table[p[2]] | kByteClasses.table[p[3]];
  for (; n > 0; ++p, --n) a |= kByteClasses.table[*p];
  return static_cast<std::uint8_t>(a | b);
}

// For a text of printable ASCII only (no controls, no bytes past 0x7E): the
// analysis of analyze_text, without its per-character decoding.
bool ascii_plain_allowed(std::string_view t, std::uint8_t cls) {
  const std::size_t n = t.size();
  if (n == 0) return true;
  if (t[0] == ' ' || t[n - 1] == ' ') return false;
  if (n >= 3 && (t[0] == '-' || t[0] == '.') && t[1] == t[0] && t[2] == t[0]) return false;  // "---", "..."
  switch (t[0]) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      return false;
    case '?': case ':': case '-':
      if (n == 1 || t[1] == ' ') return false;
      break;
    default: break;
  }
  if (cls & kByteColonHash)
    for (std::size_t i = 1; i < n; ++i) {
      if (t[i] == ':' && (i + 1 == n || t[i + 1] == ' ')) return false;
      if (t[i] == '#' && t[i - 1] == ' ') return false;
    }
  return true;
}

// A text that starts with a letter and is longer than the null and bool words
// reads as a text: the common case, answered without the full check.
inline bool plain_text_is_ambiguous(std::string_view s) {
  if (s.size() > 5 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return yaml_plain_text_is_ambiguous(s);
}

// Characters (not bytes) of a valid UTF-8 text.
inline std::size_t utf8_chars(std::string_view s) {
  std::size_t chars = s.size();
  for (unsigned char c : s) chars -= (c & 0xC0) == 0x80;
  return chars;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                             1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// format_double's text for a d that is a decimal of at most 15 significant
// digits between 1e-4 and 1e15 (prices, concentrations, volumes), written to
// out (at least 24 bytes); 0 for any other d. Two decimals of at most 15
// digits never read as the same double, so the one found is the shortest text
// that reads back as d: the very digits of the shortest round-trip form.
std::size_t short_decimal_text(double d, char* out) {
  const double a = d < 0 ? -d : d;
  if (!(a >= 1e-4 && a < 1e15)) return 0;
  for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {
    const double x = a * kPow10[k];
    if (x >= 1e15) return 0;
    std::uint64_t m = static_cast<std::uint64_t>(x + 0.5);
    // Integer and power of ten are exact, and the quotient is rounded once:
    // exactly what reading m * 10^-k gives.
    if (static_cast<double>(m) / kPow10[k] != a) continue;
    int decimals = k;
    while (decimals > 0 && m % 10 == 0) {
      m /= 10;
      --decimals;
    }
    char digits[24];
    const int nd = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    char* o = out;
    if (d < 0) *o++ = '-';
    if (decimals == 0) {
      std::memcpy(o, digits, static_cast<std::size_t>(nd));
      o += nd;
      *o++ = '.';
      *o++ = '0';
    } else if (nd > decimals) {
      const int whole = nd - decimals;
      std::memcpy(o, digits, static_cast<std::size_t>(whole));
      o += whole;
      *o++ = '.';
      std::memcpy(o, digits + whole, static_cast<std::size_t>(decimals));
      o += decimals;
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = nd; i < decimals; ++i) *o++ = '0';
      std::memcpy(o, digits, static_cast<std::size_t>(nd));
      o += nd;
    }
    return static_cast<std::size_t>(o - out);
  }
  return 0;
}

// The bytes of a text of at most 16 bytes as two words (overlapping loads
// that together cover every byte): with the length they identify the text.
struct ShortKey {
  std::uint64_t a = 0, b = 0;
};
inline ShortKey short_key(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  ShortKey k;
  if (n >= 8) {
    std::memcpy(&k.a, p, 8);
    std::memcpy(&k.b, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    k.a = x;
    k.b = y;
  } else if (n > 0) {
    k.a = p[0] | (std::uint64_t{p[n / 2]} << 8) | (std::uint64_t{p[n - 1]} << 16);
  }
  return k;
}

// Runs of blanks that indents are copied from, one after a line break.
struct Spaces {
  char run[64];
  char line[64];
  constexpr Spaces() : run(), line() {
    for (char& c : run) c = ' ';
    for (char& c : line) c = ' ';
    line[0] = '\n';
  }
};
constexpr Spaces kSpaces{};

class DirectWriter {
 public:
  DirectWriter(const YamlWriteOptions& opts, std::string* out_str, std::FILE* out_file)
      : indent_step_(opts.indent), width_(opts.width), out_str_(out_str), out_file_(out_file),
        buf_(new char[kChunk + kPad]), p_(buf_.get()), end_(buf_.get() + kChunk) {}

  static bool options_supported(const YamlWriteOptions& opts) {
    return !opts.library_emitter && opts.indent >= 2 && opts.indent <= 9 && opts.width > opts.indent * 2;
  }

  // Throws NotDirect when something in root is outside what this writer
  // covers; what was written so far is then to be thrown away.
  void write_document(const Value& root) {
    block_mapping(root.as_map(), -1, 0);
    // Document end: a final line break.
    write_indent(0);
    flush();
  }

 private:
  // Output collects in one buffer and leaves it in few large writes. Past its
  // end there is room for the fixed-size copies of short pieces (indents,
  // keys, tokens), so that a piece checks for room once, by its real length.
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kPad = 128;
  static constexpr std::size_t kCopy = sizeof kSpaces.run;  // fixed-size copies, within kPad
  static_assert(kCopy < kPad);

  static bool has_repeated_key(const Map& m) {
    const auto& es = m.entries();
    const std::size_t n = es.size();
    if (n < 2) return false;
    if (n <= 16) {
      // One bit per key (by length and end characters): texts are compared
      // only where two keys share a bit.
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view k = es[i].key();
        const unsigned char first = k.empty() ? 0 : static_cast<unsigned char>(k.front());
        const unsigned char last = k.empty() ? 0 : static_cast<unsigned char>(k.back());
        const std::uint64_t bit = std::uint64_t{1} << ((k.size() * 7 + first * 3 + last) & 63);
        if (bits & bit)
          for (std::size_t j = 0; j < i; ++j)
            if (k == es[j].key()) return true;
        bits |= bit;
      }
      return false;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& e : es)
      if (!seen.insert(e.key()).second) return true;
    return false;
  }

  // Room for n more bytes (n at most kChunk).
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) flush();
  }
  void put(char c) {
    if (p_ == end_) flush();
    *p_++ = c;
    ++column_;
  }
  // Bytes without counting columns (the caller does).
  void append(const char* data, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) {
      flush();
      if (n > kChunk) {
        emit(data, n);
        return;
      }
    }
    std::memcpy(p_, data, n);
    p_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void flush() {
    emit(buf_.get(), static_cast<std::size_t>(p_ - buf_.get()));
    p_ = buf_.get();
  }
  void emit(const char* data, std::size_t n) {
    if (n == 0) return;
    if (out_str_) {
      out_str_->append(data, n);
    } else if (std::fwrite(data, 1, n, out_file_) != n) {
      int e = errno;
      throw IoError(std::string("cannot write YAML: ") + std::strerror(e));
    }
  }

  void write_indent(int indent) {
    if (indent < 0) indent = 0;
    need(static_cast<std::size_t>(indent) + 1);  // indents are far below the buffer's size
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) {
      // A new line and its indent in one copy.
      if (static_cast<std::size_t>(indent) < kCopy) {
        std::memcpy(p_, kSpaces.line, kCopy);
      } else {
        *p_ = '\n';
        std::memset(p_ + 1, ' ', static_cast<std::size_t>(indent));
      }
      p_ += indent + 1;
    } else if (column_ < indent) {
      const std::size_t n = static_cast<std::size_t>(indent - column_);
      if (n <= kCopy)
        std::memcpy(p_, kSpaces.run, kCopy);
      else
        std::memset(p_, ' ', n);
      p_ += n;
    }
    column_ = indent;
    whitespace_ = true;
    indention_ = true;
  }

  void write_indicator(std::string_view text, bool need_whitespace, bool is_whitespace, bool is_indention) {
    if (need_whitespace && !whitespace_) put(' ');
    for (char c : text) put(c);
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
  }

  // A scalar's text, plain or single-quoted, at the given nesting indent;
  // allow_breaks folds it at single blanks once past the width. cls holds
  // the text's byte classes.
  void write_scalar(std::string_view text, bool quoted, std::uint8_t cls, int indent, bool allow_breaks) {
    const std::size_t n = text.size();
    // Opening blank and quote, the text with its quotes doubled, the closing quote.
    if (2 * n + 4 <= kChunk) {
      need(2 * n + 4);
      const int lead = !whitespace_ && (quoted || n > 0) ? 1 : 0;
      // No break can fall inside a text that ends within the width (its
      // doubled quotes count).
      const int quotes = quoted && (cls & kByteQuote) ? static_cast<int>(std::count(text.begin(), text.end(), '\'')) : 0;
      const int start = column_ + lead + (quoted ? 1 : 0) + quotes;
      if (!allow_breaks || start + static_cast<int>(n) <= width_ ||
          start + static_cast<int>((cls & kByteWide) ? utf8_chars(text) : n) <= width_) {
        const std::size_t chars = (cls & kByteWide) ? utf8_chars(text) : n;
        if (lead) *p_++ = ' ';
        if (quoted) *p_++ = '\'';
        int doubled = 0;
        if (!quoted || !(cls & kByteQuote)) {
          std::memcpy(p_, text.data(), n);
          p_ += n;
        } else {
          for (char c : text) {
            *p_++ = c;
            if (c == '\'') {
              *p_++ = '\'';
              ++doubled;
            }
          }
        }
        if (quoted) *p_++ = '\'';
        column_ += lead + static_cast<int>(chars) + doubled + (quoted ? 2 : 0);
        whitespace_ = false;
        indention_ = false;
        return;
      }
    }
    write_scalar_checked(text, quoted, indent, allow_breaks);
  }

  // The same for any length and with folding, each byte checked for room.
  void write_scalar_checked(std::string_view text, bool quoted, int indent, bool allow_breaks) {
    const int scalar_indent = indent < 0 ? indent_step_ : indent + indent_step_;
    if (quoted) {
      write_indicator("'", true, false, false);
    } else if (!whitespace_ && !text.empty()) {
      put(' ');
    }
    const std::size_t n = text.size();
    const std::size_t chars = utf8_chars(text);
    const int quotes = quoted ? static_cast<int>(std::count(text.begin(), text.end(), '\'')) : 0;
    if (!allow_breaks || column_ + static_cast<int>(chars) + quotes <= width_) {
      if (!quoted) {
        append(text);
      } else {
        for (std::size_t q = 0, from = 0;; from = q + 1) {
          q = text.find('\'', from);
          if (q == std::string_view::npos) {
            append(text.substr(from));
            break;
          }
          append(text.substr(from, q + 1 - from));
          append("'", 1);
          ++column_;
        }
      }
      column_ += static_cast<int>(chars);
      if (n > 0) indention_ = false;
      if (quoted) write_indicator("'", false, false, false);
      whitespace_ = false;
      indention_ = false;
      return;
    }
    bool spaces = false;
    std::size_t i = 0;
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == ' ') {
        const bool next_is_space = i + 1 < n && text[i + 1] == ' ';
        const bool inner = !quoted || (i != 0 && i != n - 1);
        if (allow_breaks && !spaces && column_ > width_ && inner && !next_is_space) {
          write_indent(scalar_indent);
        } else {
          put(' ');
        }
        ++i;
        spaces = true;
        continue;
      }
      if (quoted && c == '\'') put('\'');
      const std::size_t w = utf8_char_width(c);
      append(text.data() + i, w);
      ++column_;
      i += w;
      indention_ = false;
      spaces = false;
    }
    if (quoted) write_indicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  // Whether a text is written quoted; NotDirect when this writer cannot write it.
  static bool quoted_style(std::string_view s, std::uint8_t cls) {
    if (!(cls & kByteWide)) return !ascii_plain_allowed(s, cls) || plain_text_is_ambiguous(s);
    const TextStyle style = analyze_text(s);
    if (!style.eligible) throw NotDirect{};
    return !style.plain_allowed || plain_text_is_ambiguous(s);
  }

  // Short texts (keys, options, codes) repeat through a document: how each is
  // written is kept in a small direct-mapped table, the text itself included.
  struct ShortSlot {
    static constexpr std::size_t kMax = 16;
    ShortKey key;
    std::uint8_t len = 0;
    std::uint8_t state = 0;  // 0 empty, 1 plain, 2 quoted, 3 not covered
    std::uint8_t chars = 0;  // characters of the text alone
    std::uint8_t out_len = 0;
    std::uint8_t out_columns = 0;
    char out[2 * kMax + 2 + 1];  // as written: quotes, doubled quotes, then room for a ':'
  };
  static_assert(sizeof(ShortSlot::out) + 2 <= kCopy);
  static constexpr std::size_t kShortSlots = 1024;

  ShortSlot& short_slot(std::string_view s) {
    const ShortKey k = short_key(s);
    std::uint64_t h = (k.a * 0x9E3779B97F4A7C15ull) ^ (k.b * 0xC2B2AE3D27D4EB4Full) ^ s.size();
    h ^= h >> 29;
    ShortSlot& slot = shorts_[(h * 0x165667B19E3779F9ull) >> 54];
    if (slot.state != 0 && slot.len == s.size() && slot.key.a == k.a && slot.key.b == k.b) return slot;
    slot.state = 0;
    const std::uint8_t cls = byte_classes(s);
    bool quoted = false;
    try {
      quoted = quoted_style(s, cls);
    } catch (const NotDirect&) {
      slot.key = k;
      slot.len = static_cast<std::uint8_t>(s.size());
      slot.state = 3;
      return slot;
    }
    char* o = slot.out;
    int doubled = 0;
    if (quoted) *o++ = '\'';
    for (char c : s) {
      *o++ = c;
      if (quoted && c == '\'') {
        *o++ = '\'';
        ++doubled;
      }
    }
    if (quoted) *o++ = '\'';
    slot.key = k;
    slot.len = static_cast<std::uint8_t>(s.size());
    slot.chars = static_cast<std::uint8_t>((cls & kByteWide) ? utf8_chars(s) : s.size());
    slot.out_len = static_cast<std::uint8_t>(o - slot.out);
    slot.out_columns = static_cast<std::uint8_t>(slot.chars + doubled + (quoted ? 2 : 0));
    slot.state = quoted ? 2 : 1;
    return slot;
  }

  // A short key's written form with its ':', right after the indent.
  void short_key_out(const ShortSlot& slot) {
    need(kCopy);
    std::memcpy(p_, slot.out, sizeof slot.out);
    p_ += slot.out_len;
    *p_++ = ':';
    column_ += slot.out_columns + 1;
    whitespace_ = false;
    indention_ = false;
  }

  // A key with its ':' right after the indent; gives the key's slot, or -1
  // for a long key.
  int key(std::string_view s, int indent) {
    if (s.size() <= ShortSlot::kMax) {
      const ShortSlot& slot = short_slot(s);
      if (slot.state == 3) throw NotDirect{};
      short_key_out(slot);
      return static_cast<int>(&slot - shorts_.get());
    }
    if (s.size() > 128) throw NotDirect{};
    const std::uint8_t cls = byte_classes(s);
    write_scalar(s, quoted_style(s, cls), cls, indent, false);
    put(':');  // the indicator, with no blank before it
    whitespace_ = false;
    indention_ = false;
    return -1;
  }

  void string_value(std::string_view s, int indent) {
    if (s.size() <= ShortSlot::kMax) {
      const ShortSlot& slot = short_slot(s);
      if (slot.state == 3) throw NotDirect{};
      const int lead = whitespace_ ? 0 : 1;
      const bool quoted = slot.state == 2;
      // Up to its closing quote, doubled quotes included, within the width: no break.
      if (column_ + lead + slot.out_columns - (quoted ? 1 : 0) <= width_ && (quoted || !s.empty())) {
        need(kCopy);
        *p_ = ' ';
        p_ += lead;
        std::memcpy(p_, slot.out, sizeof slot.out);
        p_ += slot.out_len;
        column_ += lead + slot.out_columns;
        whitespace_ = false;
        indention_ = false;
        return;
      }
      write_scalar_checked(s, quoted, indent, true);
      return;
    }
    const std::uint8_t cls = byte_classes(s);
    write_scalar(s, quoted_style(s, cls), cls, indent, true);
  }

  // A plain token without blanks (a number, a date, null, a bool): nothing in
  // it can fold, so it is copied as it is. Room for kCopy bytes is made.
  char* token_start() {
    need(kCopy);
    if (!whitespace_) {
      *p_++ = ' ';
      ++column_;
    }
    return p_;
  }
  void token_end(char* end) {
    column_ += static_cast<int>(end - p_);
    p_ = end;
    whitespace_ = false;
    indention_ = false;
  }
  void plain(std::string_view text) {
    char* o = token_start();
    std::memcpy(o, text.data(), text.size());
    token_end(o + text.size());
  }

  // Ids, counts and positions are small: their digits by pairs from a table.
  void int_value(std::int64_t i) {
    char* o = token_start();
    if (i < 0 || i >= 100000000) return token_end(std::to_chars(o, o + 24, i).ptr);
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    auto v = static_cast<std::uint32_t>(i);
    const int digits = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : v < 100000 ? 5 : v < 1000000 ? 6
                       : v < 10000000 ? 7 : 8;
    char* e = o + digits;
    char* q = e;
    while (v >= 100) {
      const std::uint32_t pair = v % 100 * 2;
      v /= 100;
      *--q = kPairs[pair + 1];
      *--q = kPairs[pair];
    }
    if (v >= 10) {
      *--q = kPairs[v * 2 + 1];
      *--q = kPairs[v * 2];
    } else {
      *--q = static_cast<char>('0' + v);
    }
    token_end(e);
  }

  void float_value(double d) {
    if (std::isnan(d)) return plain(".nan");
    if (std::isinf(d)) return plain(d > 0 ? ".inf" : "-.inf");
    char* o = token_start();
    if (const std::size_t n = short_decimal_text(d, o)) return token_end(o + n);
    std::string t = format_double(d);
    // YAML 1.1 floats need a dot: 1e-05 is written 1.0e-05.
    std::size_t e = t.find('e');
    if (e != std::string::npos && t.find('.') == std::string::npos) t.insert(e, ".0");
    std::memcpy(o, t.data(), t.size());  // at most 26 bytes
    token_end(o + t.size());
  }

  void date_value(const Date& d) {
    if (!is_valid_calendar_date(d.year, d.month, d.day)) throw NotDirect{};
    char* o = token_start();
    const int y = d.year;  // 1 to 9999 once valid
    o[0] = static_cast<char>('0' + y / 1000);
    o[1] = static_cast<char>('0' + y / 100 % 10);
    o[2] = static_cast<char>('0' + y / 10 % 10);
    o[3] = static_cast<char>('0' + y % 10);
    o[4] = '-';
    o[5] = static_cast<char>('0' + d.month / 10);
    o[6] = static_cast<char>('0' + d.month % 10);
    o[7] = '-';
    o[8] = static_cast<char>('0' + d.day / 10);
    o[9] = static_cast<char>('0' + d.day % 10);
    token_end(o + 10);
  }

  // An empty list or mapping: "[]" or "{}" after a blank.
  void empty_collection(const char* text) {
    need(3);
    if (!whitespace_) {
      *p_++ = ' ';
      ++column_;
    }
    *p_++ = text[0];
    *p_++ = text[1];
    column_ += 2;
    whitespace_ = false;
    indention_ = false;
  }

  // A node in block context at the current indent; mapping_context tells a
  // value under a key from an item of a sequence. Scalars are written here,
  // collections by a function of their own.
  [[gnu::always_inline]] void value(const Value& v, int indent, bool mapping_context, int depth) {
    if (v.is_string()) return string_value(v.string_unchecked(), indent);
    if (v.is_int()) return int_value(v.as_int());
    if (v.is_float()) return float_value(v.as_float());
    if (v.is_date()) return date_value(v.as_date());
    if (v.is_null()) return plain("null");
    if (v.is_bool()) return plain(v.as_bool() ? "true" : "false");
    collection(v, indent, mapping_context, depth);
  }

  [[gnu::noinline]] void collection(const Value& v, int indent, bool mapping_context, int depth) {
    if (depth >= YAML_MAX_DEPTH) throw NotDirect{};
    if (v.is_map()) {
      const Map& m = v.as_map();
      if (m.empty()) return empty_collection("{}");
      return block_mapping(m, indent, depth);
    }
    const List& items = v.as_list();
    if (items.empty()) return empty_collection("[]");
    const bool indentless = mapping_context && !indention_;
    const int inner = indent < 0 ? 0 : (indentless ? indent : indent + indent_step_);
    for (const Value& item : items) {
      write_indent(inner);
      // The "-" indicator: right after the indent, which leaves a blank behind.
      put('-');
      whitespace_ = false;
      value(item, inner, false, depth + 1);
    }
  }

  // Sibling mappings (the records of a list) mostly have the same keys in the
  // same order: each depth remembers the slots of the last mapping's keys.
  // A mapping whose keys are those very texts again needs neither a lookup
  // per key nor a check for a repeated key.
  struct MapShape {
    static constexpr std::size_t kMax = 16;
    std::uint16_t count = 0;  // 0: nothing to compare with
    std::uint16_t slot[kMax];
  };

  void block_mapping(const Map& m, int indent, int depth) {
    const auto& entries = m.entries();
    const std::size_t n = entries.size();
    MapShape& shape = shapes_[static_cast<std::size_t>(depth)];
    bool same = n == shape.count;
    if (!same && has_repeated_key(m)) throw NotDirect{};
    bool shaped = n <= MapShape::kMax;  // every key short and covered so far
    const int inner = indent < 0 ? 0 : indent + indent_step_;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view k = entries[i].key();
      write_indent(inner);
      if (same) {
        const ShortSlot& slot = shorts_[shape.slot[i]];
        const ShortKey sk = short_key(k);
        if (k.size() == slot.len && slot.key.a == sk.a && slot.key.b == sk.b && (slot.state == 1 || slot.state == 2)) {
          short_key_out(slot);
          value(entries[i].value, inner, true, depth + 1);
          continue;
        }
        same = false;
        if (has_repeated_key(m)) throw NotDirect{};
      }
      const int slot = key(k, inner);
      if (slot < 0) shaped = false;
      if (shaped) shape.slot[i] = static_cast<std::uint16_t>(slot);
      value(entries[i].value, inner, true, depth + 1);
    }
    shape.count = shaped ? static_cast<std::uint16_t>(n) : 0;
  }

  const int indent_step_;
  const int width_;
  std::unique_ptr<ShortSlot[]> shorts_ = std::make_unique<ShortSlot[]>(kShortSlots);
  std::unique_ptr<MapShape[]> shapes_ = std::make_unique<MapShape[]>(YAML_MAX_DEPTH + 1);
  std::string* out_str_;
  std::FILE* out_file_;
  std::unique_ptr<char[]> buf_;
  char* p_;
  char* end_;
  int column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
};

// The text of v by the direct writer, or false when it does not cover v.
bool direct_text(const Value& v, const YamlWriteOptions& opts, std::string& out) {
  if (!DirectWriter::options_supported(opts) || !v.is_map() || v.as_map().empty()) return false;
  try {
    DirectWriter(opts, &out, nullptr).write_document(v);
    return true;
  } catch (const NotDirect&) {
    out.clear();
    return false;
  }
}

}  // namespace

std::string dump_yaml(const Value& v, const YamlWriteOptions& opts) {
  std::string out;
  if (direct_text(v, opts, out)) return out;
  Writer w(opts, &out, nullptr);
  w.write_document(v);
  return out;
}

// Where out ends, when it is a regular file written at its end (a file being
// made): a text begun there can be cut off again. -1 otherwise.
static long restartable_end(std::FILE* out) {
  if (std::fflush(out) != 0) return -1;
  struct stat st {};
  if (::fstat(::fileno(out), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const long at = std::ftell(out);
  return at >= 0 && at == st.st_size ? at : -1;
}

void dump_yaml_to(const Value& v, std::FILE* out, const YamlWriteOptions& opts) {
  const long start = DirectWriter::options_supported(opts) && v.is_map() && !v.as_map().empty()
                         ? restartable_end(out) : -1;
  if (start >= 0) {
    // Streamed straight into the file; should the direct writer meet what it
    // does not cover, its text is cut off and the library writes instead.
    bool direct = true;
    try {
      DirectWriter(opts, nullptr, out).write_document(v);
    } catch (const NotDirect&) {
      direct = false;
    }
    if (!direct) {
      if (std::fflush(out) != 0 || ::ftruncate(::fileno(out), start) != 0 || std::fseek(out, start, SEEK_SET) != 0) {
        int e = errno;
        throw IoError(std::string("cannot write YAML: ") + std::strerror(e));
      }
      Writer w(opts, nullptr, out);
      w.write_document(v);
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
      int e = errno;
      throw IoError(std::string("cannot write YAML: ") + std::strerror(e));
    }
    return;
  }
  // Anywhere else the whole text comes first: the direct writer may find out
  // late that it does not cover the document, and nothing of it must have
  // reached out by then.
  std::string text;
  if (direct_text(v, opts, text)) {
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
      int e = errno;
      throw IoError(std::string("cannot write YAML: ") + std::strerror(e));
    }
  } else {
    Writer w(opts, nullptr, out);
    w.write_document(v);
  }
  if (std::fflush(out) != 0 || std::ferror(out)) {
    int e = errno;
    throw IoError(std::string("cannot write YAML: ") + std::strerror(e));
  }
}

}  // namespace tundrel
