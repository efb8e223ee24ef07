// A realistic inventory document of any size, for benchmarks and round-trip tests.
#pragma once

#include "lib/base/value.h"

namespace tundrel::bench {

// `records` records under `inventory`, about 15 % of them taken out (position
// null, one takeout storage event); active records sit at distinct box/position
// slots of as many 9x9 boxes as they need. Same seed, same document.
Value generate_inventory(int records, unsigned seed);

}  // namespace tundrel::bench
