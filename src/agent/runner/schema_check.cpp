/*
 * Walks a value and its schema together and stops at the first mismatch, which comes back as a
 * message; an empty result means that none was found. Each level tests alternatives, then the
 * type, then the contents of a map or list, then the lower bound and the allowed values, and
 * children go through the same steps with a longer path. Nothing is kept between calls, so the
 * order of the tests alone decides which message wins when several things are wrong.
 */
#include "agent/runner/schema_check.h"

#include <algorithm>
#include <vector>

#include "lib/io/json_io.h"

namespace tundrel {
namespace {

std::string object_label(const std::string& path) { return path.empty() ? "payload" : path; }
std::string value_label(const std::string& path) { return path.empty() ? "value" : path; }

std::string scalar_text(const Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return dump_json(v);
}

bool matches_type(const Value& v, std::string_view type) {
  if (type == "object") return v.is_map();
  if (type == "array") return v.is_list();
  if (type == "integer") return v.is_int();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_bool();
  if (type == "string") return v.is_string();
  if (type == "null") return v.is_null();
  // An unknown type name accepts any value, so a type not listed here is not enforced.
  return true;
}

std::optional<std::string> type_error(std::string_view type, const std::string& path) {
  if (type == "object") return object_label(path) + " must be an object";
  if (type == "array") return value_label(path) + " must be an array";
  if (type == "integer") return value_label(path) + " must be an integer";
  if (type == "number") return value_label(path) + " must be a number";
  if (type == "boolean") return value_label(path) + " must be a boolean";
  if (type == "string") return value_label(path) + " must be a string";
  return std::nullopt;
}

std::optional<std::string> check(const Value& v, const Value& schema, const std::string& path);

std::optional<std::string> check_object(const Value& v, const Value& schema, const std::string& path) {
  const Value& props = schema.get("properties");
  if (const Value& req = schema.get("required"); req.is_list()) {
    for (const Value& name : req.as_list()) {
      if (name.is_string() && !v.contains(name.as_string()))
        return "Missing required field: " + std::string(name.as_string());
    }
  }
  // Just a literal false closes the object; an absent key or a schema in its place lets extra
  // fields through. Without a properties map, every field of a closed object is unexpected.
  if (const Value* extra = schema.find("additionalProperties"); extra && extra->is_bool() && !extra->as_bool()) {
    std::vector<std::string> unexpected;
    for (const auto& e : v.as_map()) {
      if (!props.is_map() || !props.contains(e.key())) unexpected.emplace_back(e.key());
    }
    if (!unexpected.empty()) {
      // Sorted so that the message does not depend on the map's order: fields z and a give
      // "Unexpected field(s): a, z".
      std::sort(unexpected.begin(), unexpected.end());
      std::string joined;
      for (const auto& u : unexpected) joined += (joined.empty() ? "" : ", ") + u;
      return "Unexpected field(s): " + joined;
    }
  }
  if (const Value& min = schema.get("minProperties"); min.is_int() && static_cast<std::int64_t>(v.size()) < min.as_int())
    return object_label(path) + " must contain at least " + std::to_string(min.as_int()) + " field(s)";
  if (!props.is_map()) return std::nullopt;
  for (const auto& e : v.as_map()) {
    const Value* sub = props.find(e.key());
    if (!sub) continue;
    std::string child = path.empty() ? std::string(e.key()) : path + "." + std::string(e.key());
    if (auto err = check(e.value, *sub, child)) return err;
  }
  return std::nullopt;
}

std::optional<std::string> check_array(const Value& v, const Value& schema, const std::string& path) {
  const auto n = static_cast<std::int64_t>(v.size());
  if (const Value& min = schema.get("minItems"); min.is_int() && n < min.as_int())
    return value_label(path) + " must contain at least " + std::to_string(min.as_int()) + " item(s)";
  if (const Value& max = schema.get("maxItems"); max.is_int() && n > max.as_int())
    return value_label(path) + " must contain at most " + std::to_string(max.as_int()) + " item(s)";
  const Value* items = schema.find("items");
  if (!items || !items->is_map()) return std::nullopt;
  for (std::int64_t i = 0; i < n; ++i) {
    // Paths grow as name, then name[0], then name[0].id. Under the root the prefix is empty, so
    // the first item of a root list is [0].
    if (auto err = check(v.at(static_cast<std::size_t>(i)), *items, path + "[" + std::to_string(i) + "]")) return err;
  }
  return std::nullopt;
}

std::optional<std::string> check(const Value& v, const Value& schema, const std::string& path) {
  if (!schema.is_map()) return std::nullopt;
  // One matching alternative is enough for either key, and the rest are not tried. The
  // alternatives' own messages give way to one general message, and the schema's other keys still
  // apply afterwards.
  for (const char* key : {"oneOf", "anyOf"}) {
    const Value& alts = schema.get(key);
    if (!alts.is_list()) continue;
    bool any = false;
    for (const Value& alt : alts.as_list()) {
      if (!check(v, alt, path)) {
        any = true;
        break;
      }
    }
    if (!any) return value_label(path) + " does not match any allowed schema";
  }
  const Value& type = schema.get("type");
  // Stays empty unless type is a single string. With a list of types, maps and lists are then
  // looked into only if the schema has properties or items, and minimum is not tested.
  std::string t;
  if (type.is_string()) {
    t = std::string(type.as_string());
    if (!matches_type(v, t)) return type_error(t, path);
  } else if (type.is_list() && type.size() > 0) {
    bool ok = false;
    for (const Value& one : type.as_list()) ok = ok || (one.is_string() && matches_type(v, one.as_string()));
    // The message names the first type of the list: 5 against ["string", "null"] gives "value must
    // be a string" at the root.
    if (!ok && type.at(0).is_string()) return type_error(type.at(0).as_string(), path);
  }
  if (v.is_map() && (t == "object" || schema.contains("properties"))) {
    if (auto err = check_object(v, schema, path)) return err;
  }
  if (v.is_list() && (t == "array" || schema.contains("items"))) {
    if (auto err = check_array(v, schema, path)) return err;
  }
  if (v.is_int() && t == "integer") {
    if (const Value& min = schema.get("minimum"); min.is_number() && static_cast<double>(v.as_int()) < min.as_float())
      return value_label(path) + " must be >= " + scalar_text(min);
  }
  // Runs last, so a value of the wrong type gets the type message and not the list of options. An
  // empty enum list rejects every value.
  if (const Value& en = schema.get("enum"); en.is_list()) {
    bool found = false;
    for (const Value& option : en.as_list()) found = found || option == v;
    if (!found) {
      std::string joined;
      for (const Value& option : en.as_list()) joined += (joined.empty() ? "" : ", ") + scalar_text(option);
      return value_label(path) + " must be one of: " + joined;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_schema(const Value& value, const Value& schema) { return check(value, schema, ""); }

}  // namespace tundrel
