// Value: the one dynamic tree type of Tundrel.
//
// Documents, tool requests and responses, plan items and API bodies are all
// Values. A Value is 16 bytes: short strings (up to 14 bytes) live inline,
// longer strings, lists and maps live on the heap and are owned. Copies are
// deep; moves are cheap. Maps keep insertion order and allow any string key.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tundrel {

enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Date, List, Map };

// Human-readable name of a kind, as used in messages ("str", "int", "dict" ...).
const char* kind_name(Kind k);

// A calendar date. Always a valid date when produced by Date::parse.
struct Date {
  std::int32_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;

  // Strict "YYYY-MM-DD" with a valid calendar day; nullopt otherwise.
  static std::optional<Date> parse(std::string_view text);
  // "YYYY-MM-DD" (years below 1000 are zero padded to four digits).
  std::string to_string() const;

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

bool is_valid_calendar_date(int year, int month, int day);

// Raised when a Value is used as a kind it is not.
class ValueTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Value;
class Map;
using List = std::vector<Value>;

class Value {
 public:
  Value() noexcept { set_tag(Tag::Null); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept {
    set_tag(Tag::Bool);
    u_.b = b;
  }
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                             int> = 0>
  Value(T i) noexcept {
    set_tag(Tag::Int);
    u_.i = static_cast<std::int64_t>(i);
  }
  Value(double d) noexcept {
    set_tag(Tag::Float);
    u_.d = d;
  }
  Value(float d) noexcept : Value(static_cast<double>(d)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s) { init_string(s); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(Date d) noexcept {
    set_tag(Tag::Date);
    u_.date = d;
  }
  Value(List l);
  Value(Map m);

  static Value make_list() { return Value(List{}); }
  static Value make_map();

  // Scalars and short strings are their 16 bytes: copied without a call.
  Value(const Value& o) {
    if (o.owns_heap()) {
      set_tag(Tag::Null);
      copy_from(o);
    } else {
      std::memcpy(raw_, o.raw_, sizeof(raw_));
    }
  }
  Value(Value&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof(raw_));
    o.set_tag(Tag::Null);
  }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (owns_heap()) release();
  }
  void swap(Value& o) noexcept;

  Kind kind() const noexcept;
  bool is_null() const noexcept { return tag() == Tag::Null; }
  bool is_bool() const noexcept { return tag() == Tag::Bool; }
  bool is_int() const noexcept { return tag() == Tag::Int; }
  bool is_float() const noexcept { return tag() == Tag::Float; }
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_string() const noexcept { return tag() == Tag::SmallStr || tag() == Tag::HeapStr; }
  bool is_date() const noexcept { return tag() == Tag::Date; }
  bool is_list() const noexcept { return tag() == Tag::List; }
  bool is_map() const noexcept { return tag() == Tag::Map; }
  bool is_scalar() const noexcept { return !is_list() && !is_map(); }

  // Checked accessors: throw ValueTypeError on the wrong kind.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;  // an int converts
  std::string_view as_string() const;
  Date as_date() const;
  const List& as_list() const;
  List& as_list();
  const Map& as_map() const;
  Map& as_map();

  // The text of a Value known to be a string (map keys): no kind check.
  std::string_view string_unchecked() const noexcept {
    return tag() == Tag::SmallStr ? std::string_view(u_.small, small_size())
                                  : std::string_view(u_.heap.data, u_.heap.size);
  }

  // Number of items of a list or map; 0 for scalars.
  std::size_t size() const noexcept;

  // Map access. On a non-map, lookups find nothing.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The value under key, or a shared null when absent (or not a map).
  const Value& get(std::string_view key) const noexcept;
  const Value& operator[](std::string_view key) const noexcept { return get(key); }
  const Value& operator[](const char* key) const noexcept { return get(key); }
  // Mutable access: a null Value becomes an empty map; a missing key is appended as null.
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  // Sets key (in place when present, appended otherwise). A null Value becomes a map.
  Value& set(std::string_view key, Value v);
  bool erase(std::string_view key);

  // List access. On a non-list or out of range, at() gives the shared null.
  const Value& at(std::size_t i) const noexcept;
  Value& push_back(Value v);  // a null Value becomes a list

  // Dotted path: "meta.box_layout.rows", list items by index ("inventory.0.id").
  const Value* at_path(std::string_view dotted) const noexcept;

  // Python str() of a scalar: strings as they are, ints in decimal, floats in
  // shortest round-trip form ("1.0", "1e-05", "inf"), bools "True"/"False",
  // null "None", dates "YYYY-MM-DD". Lists and maps give their debug form.
  std::string text() const;

  // Compact one-line JSON-like form for logs and test failures.
  std::string debug_string() const;

  // Deep equality. Kinds must match (a bool never equals an int, an int never
  // equals a float, a date never equals a string); maps compare by keys
  // regardless of order; NaN equals NaN.
  friend bool operator==(const Value& a, const Value& b) noexcept;
  // Like ==, but map key order must match too.
  bool identical(const Value& o) const noexcept;

  static const Value& null_value() noexcept;

 private:
  enum class Tag : std::uint8_t { Null, Bool, Int, Float, SmallStr, HeapStr, Date, List, Map };
  static constexpr std::size_t kInlineMax = 14;

  struct HeapStr {
    char* data;
    std::uint32_t size;
  };
  union U {
    bool b;
    std::int64_t i;
    double d;
    Date date;
    List* list;
    Map* map;
    HeapStr heap;
    char small[kInlineMax];
  };

  Tag tag() const noexcept { return static_cast<Tag>(raw_[15]); }
  void set_tag(Tag t) noexcept { raw_[15] = static_cast<unsigned char>(t); }
  std::uint8_t small_size() const noexcept { return raw_[14]; }
  void init_string(std::string_view s);
  // Only heap strings, lists and maps own memory: the rest need no call to free.
  bool owns_heap() const noexcept { return tag() == Tag::HeapStr || tag() >= Tag::List; }
  void release() noexcept;
  void copy_from(const Value& o);
  bool equal(const Value& o, bool ordered) const noexcept;

  union {
    U u_;
    unsigned char raw_[16];
  };
};

static_assert(sizeof(Value) == 16, "Value must stay 16 bytes");

// One item of a map or list literal. Its value is moved into the container
// (it is the literal's own temporary), so a literal holding a large value
// copies it once at most, and not at all when given std::move(value).
struct MapItem {
  MapItem(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  std::string_view key;
  mutable Value value;
};
struct ListItem {
  template <typename T, std::enable_if_t<std::is_constructible_v<Value, T&&>, int> = 0>
  ListItem(T&& v) : value(std::forward<T>(v)) {}
  mutable Value value;
};

// An insertion-ordered mapping from string keys to Values.
class Map {
 public:
  class Entry {
   public:
    Entry() = default;
    Entry(std::string_view k, Value v) : key_(k), value(std::move(v)) {}
    std::string_view key() const noexcept { return key_.string_unchecked(); }
    void set_key(std::string_view k) { key_ = Value(k); }

   private:
    Value key_;

   public:
    Value value;
  };
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<MapItem> init);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear() noexcept { entries_.clear(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  Entry& entry(std::size_t i) { return entries_.at(i); }
  const Entry& entry(std::size_t i) const { return entries_.at(i); }

  // Index of key, or npos.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t index_of(std::string_view key) const noexcept;
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return index_of(key) != npos; }
  const Value& get(std::string_view key) const noexcept;
  Value& operator[](std::string_view key);
  // Replaces in place when present, appends otherwise.
  Value& set(std::string_view key, Value v);
  // Appends without looking for an existing key (callers guarantee uniqueness).
  Value& append(std::string_view key, Value v);
  // Inserts at index (moving a present key there, with the new value).
  Value& insert_at(std::size_t index, std::string_view key, Value v);
  bool erase(std::string_view key);
  std::vector<std::string> keys() const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::vector<Entry>& entries() noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Build helpers for tests and literals: vmap({{"a", 1}, {"b", "x"}}), vlist({1, 2}).
Value vmap(std::initializer_list<MapItem> init);
Value vlist(std::initializer_list<ListItem> init);

// Shortest round-trip text of a double in Python repr style ("1.0", "1e-05", "1e+16", "inf", "nan").
std::string format_double(double d);

// Python-like int(value): ints as they are, finite floats truncated, strings of a
// whole decimal number (blanks around, sign, underscores between digits allowed).
// Bools, dates, lists, maps and null give nullopt.
std::optional<std::int64_t> to_int(const Value& v);
std::optional<std::int64_t> parse_int_text(std::string_view text);
// Python-like float(value) for ints, floats and decimal texts; nullopt otherwise.
std::optional<double> to_float(const Value& v);

// Python repr() of a value ("'abc'", "[1, 2]", "{'a': True}", "None"): the
// "literal form" messages show.
std::string python_repr(const Value& v);

// Python truthiness: null, false, 0, 0.0, "" and empty containers are false.
bool truthy(const Value& v) noexcept;

// A shared, immutable snapshot of a tree.
using ValuePtr = std::shared_ptr<const Value>;

}  // namespace tundrel
