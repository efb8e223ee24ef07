// The key of one grid cell: a box number and a 1-based position, both positive.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "lib/base/value.h"

namespace tundrel::overview {

struct CellKey {
  std::int64_t box = 0;
  std::int64_t position = 0;
  auto operator<=>(const CellKey&) const = default;
};

// Both values must convert to integers (to_int: "3" converts, a bool never
// does) and both be greater than 0; anything else is no key.
inline std::optional<CellKey> normalize_cell_key(const Value& box, const Value& position) {
  auto b = to_int(box);
  auto p = to_int(position);
  if (!b || !p || *b <= 0 || *p <= 0) return std::nullopt;
  return CellKey{*b, *p};
}

}  // namespace tundrel::overview
