// The small part of JSON Schema that tool contracts use, checked by hand so
// that the model gets one exact, stable message for the first problem found.
#pragma once

#include <optional>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

// The first error of `value` against `schema`, or nothing. A boolean is never
// an integer or a number.
std::optional<std::string> check_schema(const Value& value, const Value& schema);

}  // namespace tundrel
