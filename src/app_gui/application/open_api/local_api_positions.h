// Positions a local API caller gives, read against the dataset's layout
// (a unit of its own: the Tool API's input header and the plan item header
// cannot share a translation unit).
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

// An integer or a shown position ("A5"); throws with "<field> is invalid: <raw>".
std::int64_t local_api_position(const Value& raw, const Value& layout, std::string_view field);

}  // namespace tundrel
