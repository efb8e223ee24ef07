/*
 * Converts between JSON text and Value trees. For reading, invalid UTF-8 is replaced first, then
 * the library's SAX parser drives a builder that keeps the open containers on a stack and hands
 * each finished one to its parent. For writing, a recursive walk appends to the caller's string,
 * and when the walk throws, that string is cut back to its old length. Malformed text, excessive
 * nesting and non-finite floats surface as JsonError.
 */
#include "lib/io/json_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/utf8.h"

namespace tundrel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD


// ---------------------------------------------------------------------------
// Reading: the SAX events build the Value tree directly.

class ValueBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Keeps only a view, read again when a parse error has to be located, so the text must outlive
  // the builder.
  explicit ValueBuilder(std::string_view text) : text_(text) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t i) { return put(Value(static_cast<std::int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) {
    // A double takes over just past the int64 range: 9223372036854775807 stays an integer,
    // 9223372036854775808 becomes a float and may lose low digits.
    if (u > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return put(Value(static_cast<double>(u)));
    return put(Value(static_cast<std::int64_t>(u)));
  }
  bool number_float(number_float_t d, const string_t&) { return put(Value(static_cast<double>(d))); }
  bool string(string_t& s) { return put(Value(std::string_view(s))); }
  bool binary(binary_t&) { return put(Value()); }  // never produced by the JSON lexer

  bool start_object(std::size_t) {
    open(Value::make_map());
    return true;
  }
  // Repeated keys are not looked for here; end_object settles them in one go once the object is
  // complete.
  bool key(string_t& k) {
    // The value arrives next and fills this slot.
    stack_.back().as_map().append(k, Value());
    return true;
  }
  bool end_object() {
    // The finished object must leave the stack before put() runs, because put() stores into
    // whatever is then on top, which has to be the parent.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    merge_repeated_keys(v.as_map());
    return put(std::move(v));
  }
  bool start_array(std::size_t) {
    open(Value::make_list());
    return true;
  }
  bool end_array() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }

  // Throws instead of returning false, so no half-built tree can reach parse_json's caller.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // position counts the bytes read, the offending one included.
    std::size_t offset = std::min(position > 0 ? position - 1 : 0, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // Columns count bytes, not characters. For "[1,\n x]" with position 6 the offset is 5,
    // line_start is 4 and the column is 2.
    std::size_t column = offset - line_start + 1;
    // Drop the library's "[json.exception.x.n] " tag and its own "parse error at line L, column C: ".
    std::string reason = ex.what();
    if (!reason.empty() && reason[0] == '[') {
      std::size_t end = reason.find("] ");
      if (end != std::string::npos) reason.erase(0, end + 2);
    }
    // Matches only after the bracketed tag is gone, since the phrase must stand at the very start.
    if (reason.rfind("parse error", 0) == 0) {
      std::size_t cut = reason.find(": ");
      if (cut != std::string::npos) reason.erase(0, cut + 2);
    }
    throw JsonError("Invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
                        " (offset " + std::to_string(offset) + "): " + reason,
                    vmap({{"line", static_cast<std::int64_t>(line)},
                          {"column", static_cast<std::int64_t>(column)},
                          {"offset", static_cast<std::int64_t>(offset)}}));
  }

  // Moves the tree out, so call it once, after the parse has succeeded.
  Value take() { return std::move(root_); }

 private:
  // The check comes before the push: 1000 containers may be open at once, and the 1001st throws.
  void open(Value container) {
    if (static_cast<int>(stack_.size()) >= JSON_MAX_DEPTH)
      throw JsonError("Invalid JSON: nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
    stack_.push_back(std::move(container));
  }

  // Stores a finished value in one of three places: the root when nothing is open, the end of an
  // open list, or the slot that key() has just added to an open map. Returning true tells the
  // parser to go on.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_list())
      top.as_list().push_back(std::move(v));
    else
      top.as_map().entries().back().value = std::move(v);
    return true;
  }

  // A repeated key keeps the place of its first appearance and the last value.
  static void merge_repeated_keys(Map& m) {
    auto& entries = m.entries();
    const std::size_t n = entries.size();
    if (n < 2) return;
    bool repeated = false;
    std::unordered_map<std::string_view, std::size_t> first;  // only for larger objects
    // Up to 16 keys are compared pairwise, at most 120 comparisons, which spares small objects a
    // hash table.
    if (n <= 16) {
      for (std::size_t i = 1; i < n && !repeated; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (entries[i].key() == entries[j].key()) {
            repeated = true;
            break;
          }
    } else {
      first.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        if (!first.emplace(entries[i].key(), i).second) {
          repeated = true;
          break;
        }
    }
    if (!repeated) return;

    // Keys are read from the old entries, whose storage stays put while values are moved out.
    std::vector<Map::Entry> merged;
    merged.reserve(n);
    std::unordered_map<std::string_view, std::size_t> slot;
    slot.reserve(n);
    for (auto& e : entries) {
      // For {"a":1,"b":2,"a":3} the third entry finds "a" at slot 0 and overwrites it there,
      // giving {"a":3,"b":2}.
      auto [it, fresh] = slot.emplace(e.key(), merged.size());
      if (fresh)
        merged.emplace_back(e.key(), std::move(e.value));
      else
        merged[it->second].value = std::move(e.value);
    }
    entries = std::move(merged);
  }

  std::string_view text_;
  std::vector<Value> stack_;
  Value root_;
};

// ---------------------------------------------------------------------------
// Writing

class Writer {
 public:
  // Holds references to both arguments, so neither may go away while the writer is in use.
  Writer(std::string& out, const JsonWriteOptions& opts) : out_(out), opts_(opts) {}

  void value(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::Null: out_ += "null"; break;
      case Kind::Bool: out_ += v.as_bool() ? "true" : "false"; break;
      case Kind::Int: {
        // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out
        // of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
        out_.append(buf, r.ptr);
        break;
      }
      case Kind::Float: {
        double d = v.as_float();
        // By now part of the document may already be in out_; dump_json_to removes it.
        if (!std::isfinite(d)) throw JsonError("Out of range float values are not JSON compliant: " + format_double(d));
        out_ += format_double(d);
        break;
      }
      case Kind::String: string(v.as_string()); break;
      case Kind::Date: {
        out_ += '"';
        out_ += v.as_date().to_string();
        out_ += '"';
        break;
      }
      case Kind::List: list(v.as_list(), depth); break;
      case Kind::Map: map(v.as_map(), depth); break;
    }
  }

 private:
  void list(const List& l, int depth) {
    if (l.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
      separator(i == 0, depth + 1);
      value(l[i], depth + 1);
    }
    close(depth);
    out_ += ']';
  }

  void map(const Map& m, int depth) {
    if (m.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    auto member = [&](const Map::Entry& e, bool first) {
      separator(first, depth + 1);
      string(e.key());
      if (opts_.indent >= 0)
        out_ += ": ";
      else
        out_ += opts_.key_separator;
      value(e.value, depth + 1);
    };
    if (opts_.sort_keys && m.size() > 1) {
      // Sorts pointers, so the map being written keeps its own order.
      std::vector<const Map::Entry*> order;
      order.reserve(m.size());
      for (const auto& e : m) order.push_back(&e);
      std::stable_sort(order.begin(), order.end(),
                       [](const Map::Entry* a, const Map::Entry* b) { return a->key() < b->key(); });
      for (std::size_t i = 0; i < order.size(); ++i) member(*order[i], i == 0);
    } else {
      bool first = true;
      for (const auto& e : m) {
        member(e, first);
        first = false;
      }
    }
    close(depth);
    out_ += '}';
  }

  void separator(bool first, int depth) {
    if (opts_.indent >= 0) {
      if (!first) out_ += ',';
      newline(depth);
    } else if (!first) {
      out_ += opts_.item_separator;
    }
  }

  // In the indented form the closing bracket gets its own line at the container's depth, one level
  // left of its items.
  void close(int depth) {
    if (opts_.indent >= 0) newline(depth);
  }

  // An indent of 0 still breaks the line but adds no blanks.
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(opts_.indent), ' ');
  }

  void hex4(unsigned u) {
    static const char digits[] = "0123456789abcdef";
    char b[6] = {'\\', 'u', digits[(u >> 12) & 0xF], digits[(u >> 8) & 0xF], digits[(u >> 4) & 0xF], digits[u & 0xF]};
    out_.append(b, 6);
  }

  void string(std::string_view s) {
    out_ += '"';
    const bool ascii = opts_.ensure_ascii;
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    std::size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\' && c < 0x7F) {
        ++i;
        continue;
      }
      // JSON allows a raw DEL in strings, so it is escaped only when pure printable ASCII is asked
      // for.
      if (c == 0x7F && !ascii) {
        ++i;
        continue;
      }
      std::size_t len = 1;
      char32_t cp = c;
      bool valid = true;
      if (c >= 0x80) {
        // A length of 0 marks a malformed sequence. len then stays 1, so one bad byte is replaced
        // and scanning resumes at the next.
        int n = utf8_sequence_length(s, i, cp);
        if (n == 0)
          valid = false;
        else if (!ascii) {
          i += n;  // well-formed: copied with the run
          continue;
        } else
          len = static_cast<std::size_t>(n);
      }
      // Flushes the plain bytes gathered so far; this must come before the escape, or the output
      // would be out of order.
      out_.append(s.substr(run, i - run));
      if (!valid) {
        if (ascii)
          out_ += "\\ufffd";
        else
          out_.append(kReplacement);
      } else {
        switch (cp) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          default:
            if (cp >= 0x10000) {
              // Code points past U+FFFF need two escapes. U+1F600 leaves v = 0xF600, whose upper
              // bits give d83d and lower ten bits de00.
              char32_t v = cp - 0x10000;
              hex4(0xD800 + static_cast<unsigned>(v >> 10));
              hex4(0xDC00 + static_cast<unsigned>(v & 0x3FF));
            } else {
              hex4(static_cast<unsigned>(cp));
            }
        }
      }
      i += len;
      run = i;
    }
    out_.append(s.substr(run));
    out_ += '"';
  }

  std::string& out_;
  const JsonWriteOptions& opts_;
};

}  // namespace

// The repaired copy is declared before the builder because the builder keeps a view of it. Error
// offsets therefore count in the repaired text, where each U+FFFD takes three bytes.
Value parse_json(std::string_view text) {
  std::string repaired;
  if (first_invalid_utf8(text) != std::string_view::npos) {
    repaired = replace_invalid_utf8(text);
    text = repaired;
  }
  ValueBuilder builder(text);
  // The result needs no check: the handlers return true or throw.
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

void dump_json_to(std::string& out, const Value& v, const JsonWriteOptions& opts) {
  // Remembers where the caller's text ends, so that a failure removes only what this call
  // appended.
  const std::size_t mark = out.size();
  try {
    Writer(out, opts).value(v, 0);
  } catch (...) {
    out.resize(mark);
    throw;
  }
}

std::string dump_json(const Value& v, const JsonWriteOptions& opts) {
  std::string out;
  dump_json_to(out, v, opts);
  return out;
}

}  // namespace tundrel
