/*
 * Walks a request tree and turns its values into typed results, or into errors that carry the path
 * walked. The two index operators return a new field with a longer path, and a step that finds
 * nothing leaves a null pointer behind instead of failing, so a chain can run to its end before a
 * typed read reports. The reads go through value(), which shows a missing field as null.
 */
#include "lib/base/value_decoder.h"

#include "lib/base/helpers.h"

namespace tundrel {

std::string value_path_key(std::string_view parent, std::string_view key) {
  std::string out(parent);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

std::string value_path_index(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

ValueField ValueField::operator[](std::string_view key) const {
  const Value* child = value_ && value_->is_map() ? value_->find(key) : nullptr;
  return ValueField(child, value_path_key(path_, key));
}

ValueField ValueField::operator[](std::size_t index) const {
  // The kind and range tests come first because as_list throws on another kind and the vector's
  // own index is unchecked.
  const Value* child = value_ && value_->is_list() && index < value_->size() ? &value_->as_list()[index] : nullptr;
  return ValueField(child, value_path_index(path_, index));
}

bool ValueField::present() const noexcept { return value_ && is_present_value(*value_); }

std::string ValueField::message(std::string_view problem) const {
  if (path_.empty()) return std::string(problem);
  return path_ + " " + std::string(problem);
}

Decoded<std::int64_t> ValueField::integer() const {
  const Value& v = value();
  if (v.is_int()) return {v.as_int(), path_};
  return error("must be an integer");
}

Decoded<std::int64_t> ValueField::positive_integer() const {
  const Value& v = value();
  if (v.is_int() && v.as_int() >= 1) return {v.as_int(), path_};
  return error("must be a positive integer");
}

Decoded<std::int64_t> ValueField::whole_number() const {
  if (auto i = tundrel::whole_number(value())) return {*i, path_};
  return error("must be an integer");
}

Decoded<std::string_view> ValueField::non_blank_text() const {
  const Value& v = value();
  // The view points into the tree and not into the field, so it outlasts a temporary field but not
  // the Value it was read from.
  if (v.is_string() && !is_blank(v.as_string())) return {v.as_string(), path_};
  return error("is required");
}

Decoded<const Value*> ValueField::object() const {
  // value_ cannot be a null pointer here, since a missing field reads as null and fails the map
  // test.
  if (value().is_map()) return {value_, path_};
  return error("must be an object");
}

Decoded<const Value*> ValueField::non_empty_object() const {
  if (value().is_map() && value().size() > 0) return {value_, path_};
  return error("must be a non-empty object");
}

Decoded<const Value*> ValueField::list() const {
  if (value().is_list()) return {value_, path_};
  return error("must be a list");
}

Decoded<const Value*> ValueField::non_empty_list() const {
  if (value().is_list() && value().size() > 0) return {value_, path_};
  return error("must be a non-empty list");
}

Decoded<const Value*> ValueField::non_empty() const {
  if (truthy(value())) return {value_, path_};
  return error("must not be empty");
}

Decoded<std::string> ValueField::scalar_text() const {
  const Value& v = value();
  if (!v.is_null() && v.is_scalar()) {
    std::string text(trim_text(v.is_string() ? std::string(v.as_string()) : v.text()));
    if (!text.empty()) return {std::move(text), path_};
  }
  return error("must be a non-empty string");
}

Decoded<const Value*> ValueField::satisfying(const std::function<bool(const Value&)>& test,
                                             std::string_view problem) const {
  // Takes the address from value() because a test may accept null; a missing field then gives the
  // shared null rather than a null pointer.
  if (test(value())) return {&value(), path_};
  return error(problem);
}

}  // namespace tundrel
