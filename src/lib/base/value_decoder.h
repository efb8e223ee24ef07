// Typed reads of a request held in a Value, each knowing the path it was
// reached by, so that a refusal can name the very value it is about:
//
//   const ValueField request(payload);
//   Decoded<std::int64_t> box = request["entries"][3]["from"]["box"].integer();
//   if (!box) return box.message();  // "entries[3].from.box must be an integer"
//
// A read gives the typed value or a DecodeError: the path and the message,
// "<path> <problem>" (the problem alone at the root). Where a message names
// something else than the path ("No entries provided"), the caller sets its
// own text with or_message, and keeps the path for whoever wants it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/base/value.h"

namespace tundrel {

// "a" + "b" is "a.b"; "" + "b" is "b"; "a" + [3] is "a[3]".
std::string value_path_key(std::string_view parent, std::string_view key);
std::string value_path_index(std::string_view parent, std::size_t index);

struct DecodeError {
  std::string path;     // "entries[3].from.box"; empty for the root
  std::string message;  // the whole text
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The value of a read, or why there is none.
template <class T>
class Decoded {
 public:
  // A read that worked, of the value at `path`.
  Decoded(T value, std::string path) : value_(std::move(value)) { error_.path = std::move(path); }
  Decoded(DecodeError error) : error_(std::move(error)) {}  // NOLINT: a read that did not

  explicit operator bool() const noexcept { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  const DecodeError& error() const noexcept { return error_; }
  const std::string& path() const noexcept { return error_.path; }
  const std::string& message() const noexcept { return error_.message; }

  // The same failure under another text (the path stays).
  Decoded or_message(std::string message) && {
    if (!value_) error_.message = std::move(message);
    return std::move(*this);
  }

  // An integer below `min` fails too: "<path> must be >= <min>", or "<path> <problem>".
  Decoded at_least(std::int64_t min, std::string_view problem = {}) &&
    requires std::is_same_v<T, std::int64_t>
  {
    if (value_ && *value_ < min) {
      value_.reset();
      error_.message = problem.empty() ? "must be >= " + std::to_string(min) : std::string(problem);
      error_.message = error_.path.empty() ? error_.message : error_.path + " " + error_.message;
    }
    return std::move(*this);
  }

 private:
  std::optional<T> value_;
  DecodeError error_;
};

// One value of a request with its path. A key or an index that is not there
// gives a field that does not exist (its value reads as null). A field only
// refers to the tree it came from, which must outlive it.
class ValueField {
 public:
  explicit ValueField(const Value& root, std::string path = {}) : value_(&root), path_(std::move(path)) {}

  ValueField operator[](std::string_view key) const;
  ValueField operator[](std::size_t index) const;

  // The key or index is there (a null value counts).
  bool exists() const noexcept { return value_ != nullptr; }
  // There, not null and not the empty text.
  bool present() const noexcept;
  const Value& value() const noexcept { return value_ ? *value_ : Value::null_value(); }
  const std::string& path() const noexcept { return path_; }

  // "<path> <problem>", or the problem alone at the root.
  std::string message(std::string_view problem) const;
  DecodeError error(std::string_view problem) const { return {path_, message(problem)}; }

  // An integer, never true/false, a real or a text: "must be an integer".
  Decoded<std::int64_t> integer() const;
  // An integer of at least 1: "must be a positive integer".
  Decoded<std::int64_t> positive_integer() const;
  // An integer, a whole real or the text of a whole number, never true/false
  // (so 1.5 is refused rather than read as record 1): "must be an integer".
  Decoded<std::int64_t> whole_number() const;
  // A text that is not blank: "is required".
  Decoded<std::string_view> non_blank_text() const;
  // A mapping: "must be an object"; one with at least one key: "must be a non-empty object".
  Decoded<const Value*> object() const;
  Decoded<const Value*> non_empty_object() const;
  // A list: "must be a list"; one with at least one element: "must be a non-empty list".
  Decoded<const Value*> list() const;
  Decoded<const Value*> non_empty_list() const;
  // Any value but null, false, 0, "" and empty containers: "must not be empty".
  Decoded<const Value*> non_empty() const;
  // The text of a scalar (a text as it is, a number as its text), trimmed and
  // not empty: "must be a non-empty string". Null and containers have none.
  Decoded<std::string> scalar_text() const;
  // Any value for which `test` holds: "<path> <problem>" otherwise.
  Decoded<const Value*> satisfying(const std::function<bool(const Value&)>& test,
                                   std::string_view problem = "is invalid") const;

 private:
  ValueField(const Value* value, std::string path) : value_(value), path_(std::move(path)) {}

  const Value* value_;
  std::string path_;
};

}  // namespace tundrel
