// Walks over every record of an inventory. Each record is a map whose entries
// live in an array of their own: reaching them takes two loads that wait on
// memory, one after the other, and a walk over 50,000 records spends most of
// its time waiting. Asking for both a few records ahead lets those waits
// overlap with the work on the records before them.
#pragma once

#include <cstddef>

#include "lib/base/value.h"

namespace tundrel {

// Call at record i of a walk over records, before working on it.
inline void prefetch_records_ahead(const List& records, std::size_t i) noexcept {
  constexpr std::size_t kMapAhead = 16;     // the map itself, far ahead
  constexpr std::size_t kEntriesAhead = 8;  // its entries, once the map is likely at hand
  if (i + kMapAhead < records.size()) {
    const Value& far = records[i + kMapAhead];
    if (far.is_map()) __builtin_prefetch(&far.as_map());
  }
  if (i + kEntriesAhead < records.size()) {
    const Value& near = records[i + kEntriesAhead];
    if (near.is_map()) {
      const char* entries = reinterpret_cast<const char*>(near.as_map().entries().data());
      __builtin_prefetch(entries);
      __builtin_prefetch(entries + 64);
      __builtin_prefetch(entries + 128);
      __builtin_prefetch(entries + 192);
      __builtin_prefetch(entries + 256);
    }
  }
}

}  // namespace tundrel
