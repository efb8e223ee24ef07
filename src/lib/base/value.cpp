/*
 * Implements a 16-byte tagged value, the insertion-ordered map it can hold, and the conversions
 * and text forms built on both. The tag says which member of u_ is live and whether the value owns
 * heap memory, so payload and tag must change together. Short texts and scalars sit inside the
 * object; longer texts, lists and maps are owned through a pointer, duplicated by copy_from and
 * freed by release. Readers go through kind() and the as_ accessors, which throw on the wrong
 * kind, while find, get, at and at_path answer a miss with a null pointer or the shared null
 * value. Two recursive writers produce the Python form and the debug form.
 */
#include "lib/base/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tundrel {

// The names are Python's type names, and they reach users through the message type_error builds.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::Date: return "date";
    case Kind::List: return "list";
    case Kind::Map: return "dict";
  }
  return "unknown";
}

bool is_valid_calendar_date(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = days[month - 1];
  // A century year is leap when 400 divides it: 2000 has a 29 February, 1900 has not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) dim = 29;
  return day <= dim;
}

// Takes exactly ten characters with dashes at positions 4 and 7, without trimming. The calendar
// check comes last, so "2024-02-30" has the right shape and still gives nullopt.
std::optional<Date> Date::parse(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  // Reads n digits from position from; a sign or a space fails, as each character must be 0 to 9.
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
  if (!is_valid_calendar_date(y, m, d)) return std::nullopt;
  return Date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

std::string Date::to_string() const {
  // Searches and exports format every record's dates: the usual years by hand.
  if (year >= 0 && year <= 9999 && month <= 99 && day <= 99) {
    // Exactly ten characters and no terminator, hence the explicit length below. For 2024 the year
    // digits come out as 2, 20 % 10 = 0, 202 % 10 = 2 and 4.
    char out[10] = {static_cast<char>('0' + year / 1000),      static_cast<char>('0' + year / 100 % 10),
                    static_cast<char>('0' + year / 10 % 10),   static_cast<char>('0' + year % 10),
                    '-',                                        static_cast<char>('0' + month / 10),
                    static_cast<char>('0' + month % 10),       '-',
                    static_cast<char>('0' + day / 10),          static_cast<char>('0' + day % 10)};
    return std::string(out, 10);
  }
  // Reached for values outside the fixed layout, such as a negative year; the result may then be
  // longer than ten characters.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(year), static_cast<unsigned>(month),
                static_cast<unsigned>(day));
  return buf;
}

// ---------------------------------------------------------------------------
// Value

void Value::init_string(std::string_view s) {
  // Assumes the value owns nothing yet, since the old payload is overwritten without being freed.
  // Short text lives in the object, with its length in byte 14.
  if (s.size() <= kInlineMax) {
    set_tag(Tag::SmallStr);
    if (!s.empty()) std::memcpy(u_.small, s.data(), s.size());
    raw_[14] = static_cast<unsigned char>(s.size());
  } else {
    // The heap length is stored in 32 bits. Both throws come before any member changes, so a
    // failure leaves the tag as it was.
    if (s.size() > 0xFFFFFFFFu) throw std::length_error("string too long for Value");
    // Must be paired with free, as release does, not with delete. The stored text has no
    // terminator; its length travels with it.
    char* p = static_cast<char*>(std::malloc(s.size()));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s.data(), s.size());
    u_.heap.data = p;
    u_.heap.size = static_cast<std::uint32_t>(s.size());
    set_tag(Tag::HeapStr);
  }
}

Value::Value(List l) {
  // Allocate first, tag second: if new throws, the tag never claims a list that does not exist.
  u_.list = new List(std::move(l));
  set_tag(Tag::List);
}

Value::Value(Map m) {
  u_.map = new Map(std::move(m));
  set_tag(Tag::Map);
}

Value Value::make_map() { return Value(Map{}); }

void Value::release() noexcept {
  switch (tag()) {
    case Tag::HeapStr: std::free(u_.heap.data); break;
    case Tag::List: delete u_.list; break;
    case Tag::Map: delete u_.map; break;
    default: break;
  }
  // The Null tag makes a second release harmless, since the stale pointer is no longer looked at.
  set_tag(Tag::Null);
}

// Fills a value that owns nothing; it does not free an earlier payload. Lists and maps get
// containers of their own, so a change to the copy does not show in the source.
void Value::copy_from(const Value& o) {
  switch (o.tag()) {
    case Tag::HeapStr: init_string(o.as_string()); break;
    case Tag::List:
      u_.list = new List(*o.u_.list);
      set_tag(Tag::List);
      break;
    case Tag::Map:
      u_.map = new Map(*o.u_.map);
      set_tag(Tag::Map);
      break;
    // The other kinds are self-contained, so the raw bytes, tag included, are the whole value.
    default: std::memcpy(raw_, o.raw_, sizeof(raw_)); break;
  }
}


Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // Copy first, then swap: if the copy throws, the target is unchanged. It also allows assigning
    // a value one of its own elements, because the element is copied before the old list dies with
    // tmp.
    Value tmp(o);
    swap(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    if (owns_heap()) release();
    std::memcpy(raw_, o.raw_, sizeof(raw_));
    // Ownership has moved with the bytes. Without the Null tag both values would free the same
    // memory.
    o.set_tag(Tag::Null);
  }
  return *this;
}

// Swapping bytes is enough because the object stores no pointer to itself; inline text is found
// from the object's address at each read.
void Value::swap(Value& o) noexcept {
  unsigned char tmp[16];
  std::memcpy(tmp, raw_, 16);
  std::memcpy(raw_, o.raw_, 16);
  std::memcpy(o.raw_, tmp, 16);
}

Kind Value::kind() const noexcept {
  switch (tag()) {
    case Tag::Null: return Kind::Null;
    case Tag::Bool: return Kind::Bool;
    case Tag::Int: return Kind::Int;
    case Tag::Float: return Kind::Float;
    case Tag::SmallStr:
    // Where a text is stored stays an internal matter: both string tags report the same kind.
    case Tag::HeapStr: return Kind::String;
    case Tag::Date: return Kind::Date;
    case Tag::List: return Kind::List;
    case Tag::Map: return Kind::Map;
  }
  return Kind::Null;
}

// Being noreturn, it lets as_float and as_string end with this call and no return statement.
[[noreturn]] static void type_error(const char* want, Kind got) {
  throw ValueTypeError(std::string("Value is ") + kind_name(got) + ", not " + want);
}

bool Value::as_bool() const {
  if (!is_bool()) type_error("bool", kind());
  return u_.b;
}
std::int64_t Value::as_int() const {
  if (!is_int()) type_error("int", kind());
  return u_.i;
}
double Value::as_float() const {
  if (is_float()) return u_.d;
  // Integers are accepted as floats. Beyond 2^53 the conversion may round, so such values should
  // be read with as_int.
  if (is_int()) return static_cast<double>(u_.i);
  type_error("float", kind());
}
// The view points into this value, for short text into the object itself, so it must not outlive
// the value or be kept across a change or move of it.
std::string_view Value::as_string() const {
  if (tag() == Tag::SmallStr) return std::string_view(u_.small, small_size());
  if (tag() == Tag::HeapStr) return std::string_view(u_.heap.data, u_.heap.size);
  type_error("str", kind());
}
Date Value::as_date() const {
  if (!is_date()) type_error("date", kind());
  return u_.date;
}
const List& Value::as_list() const {
  if (!is_list()) type_error("list", kind());
  return *u_.list;
}
List& Value::as_list() {
  if (!is_list()) type_error("list", kind());
  return *u_.list;
}
const Map& Value::as_map() const {
  if (!is_map()) type_error("dict", kind());
  return *u_.map;
}
Map& Value::as_map() {
  if (!is_map()) type_error("dict", kind());
  return *u_.map;
}

std::size_t Value::size() const noexcept {
  if (is_list()) return u_.list->size();
  if (is_map()) return u_.map->size();
  return 0;
}

const Value& Value::null_value() noexcept {
  // One shared object, so a miss can return a reference that stays valid.
  static const Value kNull;
  return kNull;
}

const Value* Value::find(std::string_view key) const noexcept {
  return is_map() ? u_.map->find(key) : nullptr;
}
Value* Value::find(std::string_view key) noexcept { return is_map() ? u_.map->find(key) : nullptr; }

// A missing key, a key holding null and a value that is not a map look the same here; use find to
// tell a missing key apart.
const Value& Value::get(std::string_view key) const noexcept {
  const Value* v = find(key);
  return v ? *v : null_value();
}

Value& Value::operator[](std::string_view key) {
  // A null value turns into a map on first use. Other kinds are not converted: as_map throws for
  // them.
  if (is_null()) *this = make_map();
  return as_map()[key];
}

Value& Value::set(std::string_view key, Value v) {
  if (is_null()) *this = make_map();
  return as_map().set(key, std::move(v));
}

bool Value::erase(std::string_view key) { return is_map() && u_.map->erase(key); }

const Value& Value::at(std::size_t i) const noexcept {
  if (!is_list() || i >= u_.list->size()) return null_value();
  return (*u_.list)[i];
}

Value& Value::push_back(Value v) {
  // A null value becomes a list on the first push; a value of another kind makes as_list throw.
  if (is_null()) *this = make_list();
  List& l = as_list();
  l.push_back(std::move(v));
  return l.back();
}

// Walks one dot-separated part at a time: "rows.0.name" takes the key "rows", element 0, then the
// key "name". A map key that itself contains a dot cannot be reached, and the empty path looks up
// the empty key.
const Value* Value::at_path(std::string_view dotted) const noexcept {
  const Value* cur = this;
  std::size_t start = 0;
  // <= rather than <, so that a trailing dot still yields a last, empty part: "a." looks up the
  // empty key inside "a".
  while (cur && start <= dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    std::string_view part = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur->is_map()) {
      cur = cur->find(part);
    } else if (cur->is_list()) {
      std::size_t idx = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), idx);
      // The whole part must be a number: "1x" stops early, and "-1" fails because idx is unsigned.
      if (ec != std::errc() || p != part.data() + part.size() || idx >= cur->size()) return nullptr;
      cur = &(*cur->u_.list)[idx];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

// Kinds must match first, so the integer 1 and the float 1.0 are unequal. The ordered flag is
// passed down and affects maps at any depth; lists are compared by position either way.
bool Value::equal(const Value& o, bool ordered) const noexcept {
  Kind k = kind();
  if (k != o.kind()) return false;
  switch (k) {
    case Kind::Null: return true;
    case Kind::Bool: return u_.b == o.u_.b;
    case Kind::Int: return u_.i == o.u_.i;
    case Kind::Float:
      // Departs from IEEE comparison, so that a value holding nan equals its own copy.
      if (std::isnan(u_.d) && std::isnan(o.u_.d)) return true;
      return u_.d == o.u_.d;
    // Goes through as_string so that the comparison does not depend on where either text is
    // stored.
    case Kind::String: return as_string() == o.as_string();
    case Kind::Date: return u_.date == o.u_.date;
    case Kind::List: {
      const List& a = *u_.list;
      const List& b = *o.u_.list;
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i].equal(b[i], ordered)) return false;
      return true;
    }
    case Kind::Map: {
      const Map& a = *u_.map;
      const Map& b = *o.u_.map;
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        const Map::Entry& ea = a.entry(i);
        if (ordered) {
          // Both maps have the same size here, so index i is valid in b too.
          const Map::Entry& eb = b.entry(i);
          if (ea.key() != eb.key() || !ea.value.equal(eb.value, true)) return false;
        } else {
          const Value* vb = b.find(ea.key());
          if (!vb || !ea.value.equal(*vb, false)) return false;
        }
      }
      return true;
    }
  }
  return false;
}

bool operator==(const Value& a, const Value& b) noexcept { return a.equal(b, false); }
bool Value::identical(const Value& o) const noexcept { return equal(o, true); }

// ---------------------------------------------------------------------------
// Text forms

std::string format_double(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Zero is handled apart to keep the sign of -0.0, which a comparison with 0 does not see.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits from the scientific form, then laid out the way
  // Python's repr does: positional for exponents -4..15, scientific otherwise.
  char sci[64];
  // One byte is held back for the terminator that atoi needs below.
  auto res = std::to_chars(sci, sci + sizeof sci - 1, d, std::chars_format::scientific);
  *res.ptr = '\0';
  const char* p = sci;
  const char* end = res.ptr;
  bool neg = *p == '-';
  if (neg) ++p;
  char digits[32] = {};
  int nd = 0;
  // Splits the scientific form into bare digits and exponent: 125.0 arrives as "1.25e+02" and
  // leaves digits "125", nd 3 and exp 2.
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int exp = std::atoi(p + 1);

  char out[96];
  int n = 0;
  if (neg) out[n++] = '-';
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      // Digits run out before the point in large round numbers, so zeros fill up: 1200.0 has
      // digits "12" and exp 3, giving "1200" and then ".0".
      for (int i = 0; i <= exp; ++i) out[n++] = i < nd ? digits[i] : '0';
      out[n++] = '.';
      if (nd > exp + 1)
        for (int i = exp + 1; i < nd; ++i) out[n++] = digits[i];
      else
        out[n++] = '0';
    } else {
      out[n++] = '0';
      out[n++] = '.';
      // For 0.00015 the digits are "15" and exp is -4, so three zeros follow the point before the
      // digits.
      for (int i = 0; i < -exp - 1; ++i) out[n++] = '0';
      for (int i = 0; i < nd; ++i) out[n++] = digits[i];
    }
  } else {
    out[n++] = digits[0];
    if (nd > 1) {
      out[n++] = '.';
      for (int i = 1; i < nd; ++i) out[n++] = digits[i];
    }
    // The exponent carries a sign and at least two digits, as in "1.5e-05".
    n += std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n), "e%c%02d", exp < 0 ? '-' : '+',
                       exp < 0 ? -exp : exp);
  }
  return std::string(out, static_cast<std::size_t>(n));
}

// A top-level string comes back bare, while strings inside a list or map are quoted, because
// containers go through python_repr.
std::string Value::text() const {
  switch (kind()) {
    case Kind::Null: return "None";
    case Kind::Bool: return u_.b ? "True" : "False";
    case Kind::Int: return std::to_string(u_.i);
    case Kind::Float: return format_double(u_.d);
    case Kind::String: return std::string(as_string());
    case Kind::Date: return u_.date.to_string();
    default: return python_repr(*this);  // str() of a list or dict is its repr()
  }
}

// Escapes in the JSON manner. Bytes from 0x80 up are copied unchanged, so UTF-8 text stays
// readable.
static void debug_quote(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
          out += b;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Map entries appear in stored order, so two maps that are equal under == can print differently.
// Dates are wrapped in date(...) to tell them from strings with the same text.
static void debug_into(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(v.as_int()); break;
    case Kind::Float: out += format_double(v.as_float()); break;
    case Kind::String: debug_quote(out, v.as_string()); break;
    case Kind::Date: out += "date(" + v.as_date().to_string() + ")"; break;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& x : v.as_list()) {
        if (!first) out += ',';
        first = false;
        debug_into(out, x);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& e : v.as_map()) {
        if (!first) out += ',';
        first = false;
        debug_quote(out, e.key());
        out += ':';
        debug_into(out, e.value);
      }
      out += '}';
      break;
    }
  }
}

std::string Value::debug_string() const {
  std::string out;
  debug_into(out, *this);
  return out;
}

// ---------------------------------------------------------------------------
// Map

Map::Map(std::initializer_list<MapItem> init) {
  entries_.reserve(init.size());
  // Goes through set, so a repeated key keeps its first position and takes its last value.
  for (const MapItem& item : init) set(item.key, std::move(item.value));
}

// Records are small maps: a linear scan, with the length and first byte
// compared before the bytes.
std::size_t Map::index_of(std::string_view key) const noexcept {
  const std::size_t n = key.size();
  const char first = n ? key[0] : '\0';
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::string_view k = entries_[i].key();
    if (k.size() != n) continue;
    // Two empty keys match; returning here also keeps k[0] below from reading an empty view.
    if (n == 0) return i;
    if (k[0] == first && std::memcmp(k.data(), key.data(), n) == 0) return i;
  }
  return npos;
}

const Value* Map::find(std::string_view key) const noexcept {
  std::size_t i = index_of(key);
  return i == npos ? nullptr : &entries_[i].value;
}

Value* Map::find(std::string_view key) noexcept {
  std::size_t i = index_of(key);
  return i == npos ? nullptr : &entries_[i].value;
}

const Value& Map::get(std::string_view key) const noexcept {
  const Value* v = find(key);
  return v ? *v : Value::null_value();
}

// Adds a null entry when the key is missing, so use find or get for a pure lookup. The reference
// points into entries_; do not hold it across a later insert or erase.
Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return append(key, Value());
}

Value& Map::set(std::string_view key, Value v) {
  // Replacing keeps the entry's position, so updating a field does not reorder the map.
  if (Value* cur = find(key)) {
    *cur = std::move(v);
    return *cur;
  }
  return append(key, std::move(v));
}

// Does not look for duplicates: the caller must know the key is absent. A second entry with the
// same key would stay hidden behind the first, where index_of stops.
Value& Map::append(std::string_view key, Value v) {
  entries_.emplace_back(key, std::move(v));
  return entries_.back().value;
}

// An existing entry is removed first, so index counts positions after that removal: with keys a,
// b, c, inserting "a" at 2 gives b, c, a. An index past the end appends.
Value& Map::insert_at(std::size_t index, std::string_view key, Value v) {
  std::size_t cur = index_of(key);
  if (cur != npos) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(cur));
  if (index > entries_.size()) index = entries_.size();
  auto it = entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), Entry(key, std::move(v)));
  return it->value;
}

bool Map::erase(std::string_view key) {
  std::size_t i = index_of(key);
  if (i == npos) return false;
  // Later entries move up one place, which keeps the order but shifts their indexes.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.key());
  return out;
}

Value vmap(std::initializer_list<MapItem> init) { return Value(Map(init)); }

Value vlist(std::initializer_list<ListItem> init) {
  List items;
  items.reserve(init.size());
  for (const ListItem& item : init) items.push_back(std::move(item.value));
  return Value(std::move(items));
}

// ---------------------------------------------------------------------------
// Conversions

static std::string_view trim_ascii_ws(std::string_view s) {
  // Six ASCII characters, fewer than trim_text removes: an ideographic space around a number makes
  // the parse fail.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts a sign and single underscores between digits: "1_000" gives 1000, while "1__0", "_1" and
// a lone "-" give nullopt.
std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::string_view s = trim_ascii_ws(text);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::string digits;
  digits.reserve(s.size() + 1);
  // The minus goes in with the digits, so that the lowest 64-bit value parses, whose positive form
  // would overflow. A plus is dropped because from_chars refuses it.
  if (neg) digits += '-';
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      digits += c;
    } else {
      return std::nullopt;
    }
    prev = c;
  }
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Digits too many for 64 bits end here as nullopt, not as a clamped number.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> to_int(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return v.as_int();
    case Kind::Float: {
      double d = v.as_float();
      if (!std::isfinite(d)) return std::nullopt;
      // Cuts toward zero: 2.7 gives 2 and -2.7 gives -2.
      double t = std::trunc(d);
      // The limits are -2^63, which fits, and 2^63, which does not, hence < on one side and >= on
      // the other. Casting a double outside this range is undefined behaviour.
      if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return std::nullopt;
      return static_cast<std::int64_t>(t);
    }
    case Kind::String: return parse_int_text(v.as_string());
    // Booleans land here as well: true is not converted to 1.
    default: return std::nullopt;
  }
}

std::optional<double> to_float(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return static_cast<double>(v.as_int());
    case Kind::Float: return v.as_float();
    case Kind::String: {
      std::string s(trim_ascii_ws(v.as_string()));
      if (s.empty()) return std::nullopt;
      std::string clean;
      for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
          // An underscore needs a digit on both sides in the source text: "1_0.5" passes, "1_.5"
          // and "1__0" do not.
          bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                    std::isdigit(static_cast<unsigned char>(s[i + 1]));
          if (!ok) return std::nullopt;
          continue;
        }
        clean += c;
      }
      const char* b = clean.c_str();
      const char* e = b + clean.size();
      // from_chars does not take a leading plus.
      if (*b == '+') ++b;
      double out = 0;
      auto [p, ec] = std::from_chars(b, e, out);
      // Both tests are needed: p == e refuses trailing text such as "1.5kg", and ec catches a
      // number out of range such as "1e999", which ends as nullopt.
      if (ec == std::errc() && p == e) return out;
      // from_chars knows inf/nan but not every spelling Python takes.
      std::string low;
      for (const char* q = b; q < e; ++q) low += static_cast<char>(std::tolower(static_cast<unsigned char>(*q)));
      if (low == "inf" || low == "infinity") return HUGE_VAL;
      if (low == "-inf" || low == "-infinity") return -HUGE_VAL;
      if (low == "nan" || low == "-nan") return std::nan("");
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

static void repr_into(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::String: {
      std::string_view s = v.as_string();
      // Single quotes, unless the text holds a single quote and no double one: it's is written
      // "it's". With both present, single quotes are used and the inner ones escaped.
      char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
      out += q;
      for (char c : s) {
        // Unsigned, so that bytes of non-ASCII characters are not taken for control characters
        // where char is signed.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') out += "\\\\";
        else if (c == q) { out += '\\'; out += c; }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", u);
          out += b;
        } else out += c;
      }
      out += q;
      break;
    }
    case Kind::Date: {
      Date d = v.as_date();
      // Month and day are not padded here: 5 March 2024 gives datetime.date(2024, 3, 5).
      out += "datetime.date(" + std::to_string(d.year) + ", " + std::to_string(d.month) + ", " +
             std::to_string(d.day) + ")";
      break;
    }
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& x : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, x);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& e : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // Wrapped in a Value so that keys follow the same quoting rules as string values.
        repr_into(out, Value(e.key()));
        out += ": ";
        repr_into(out, e.value);
      }
      out += '}';
      break;
    }
    // Null, booleans and numbers read the same in both forms. text() calls back into this writer
    // for lists and maps, which are handled above, so the two do not loop.
    default: out += v.text();
  }
}

std::string python_repr(const Value& v) {
  std::string out;
  repr_into(out, v);
  return out;
}

bool truthy(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return v.as_bool();
    case Kind::Int: return v.as_int() != 0;
    // nan counts as true, since it compares unequal to 0.0.
    case Kind::Float: return v.as_float() != 0.0;
    // Looks at length alone, so the text "false" is true here; parse_bool_strict reads the word.
    case Kind::String: return !v.as_string().empty();
    case Kind::Date: return true;
    case Kind::List:
    case Kind::Map: return v.size() != 0;
  }
  return false;
}

}  // namespace tundrel
