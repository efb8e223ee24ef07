// Repair of text that was once UTF-8, decoded through a Chinese code page
// (GB18030, GBK or CP936) and saved again, as some older files hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

// The plausibility score of a text as Chinese/ASCII prose; higher is better.
// The empty text scores minus infinity.
double mojibake_text_score(std::string_view utf8);

// Number of characters typical of garbled text.
std::size_t mojibake_marker_count(std::string_view utf8);

// One string, repaired when a code-page round trip scores clearly better;
// otherwise the text as it is.
std::string repair_mojibake_text(std::string_view utf8);

struct MojibakeRepair {
  Value path;  // keys and list indices from the root, e.g. ["inventory", 3, "note"]
  std::string original;
  std::string repaired;
};

// A copy of the tree with every string value repaired (mapping keys are left
// alone). Each repair is reported in repairs when given.
Value repair_mojibake_values(const Value& tree, std::vector<MojibakeRepair>* repairs = nullptr);

// The same, in place.
void repair_mojibake_values_in_place(Value& tree, std::vector<MojibakeRepair>* repairs = nullptr);

}  // namespace tundrel
