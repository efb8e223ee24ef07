// Text search over records: the normalisation that makes space, "_" and "-"
// equivalent, the searchable values of a record, keyword matching, the
// "box:position" shortcut of a query, and the allowed-boxes text of messages.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

// Null gives ""; otherwise the value's text, trimmed, lower-cased unless
// case_sensitive, every run of white space, "_" and "-" one blank, no blank
// at either end.
std::string normalize_search_text(const Value& value, bool case_sensitive = false);

// The normalised, non-empty texts of a record's values in record order,
// leaving out `id` and `record_id`, nulls, mappings and lists of mappings;
// a list gives each of its scalar elements.
std::vector<std::string> record_search_values(const Value& record, bool case_sensitive = false);
// The values joined by single blanks.
std::string record_search_blob(const Value& record, bool case_sensitive = false);
// The blank-separated tokens of all values.
std::set<std::string> record_search_tokens(const Value& record, bool case_sensitive = false);

// False for no keywords; otherwise every keyword is a substring of some token.
bool keywords_match(const std::set<std::string>& tokens, const std::vector<std::string>& keywords);

struct SearchLocation {
  std::int64_t box = 0;
  std::int64_t position = 0;
  friend bool operator==(const SearchLocation&, const SearchLocation&) = default;
};
// "2:15", "box 2 : A5", "Box2?15": a box (label or number) and a shown
// position, both valid for the layout. Anything else: nullopt.
std::optional<SearchLocation> parse_search_location_shortcut(std::string_view text, const Value& layout);

// "N/A" for no boxes, "3" for one, "1-5" when contiguous, else "1,3,4".
std::string format_box_constraint(const Value& layout);

}  // namespace tundrel
