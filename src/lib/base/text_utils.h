// Small text rules shared by the document and field modules: trimming,
// blank checks, the strict boolean table and Unicode identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

// Removes leading and trailing white space (ASCII and the Unicode spaces,
// such as the ideographic space U+3000 that Chinese input methods type).
std::string_view trim_text(std::string_view text);

// ASCII lower case; other characters are kept.
std::string ascii_lower(std::string_view text);

// Empty after trimming.
bool is_blank(std::string_view text);

// A field value with content: not null, and for text not blank.
bool is_non_empty_value(const Value& v);

// Present for the structural aliases: neither null nor the empty text.
bool is_present_value(const Value& v);

// Strict boolean reading: bool true/false and the texts true/false/yes/no/on/off
// (any case, trimmed). Anything else is nullopt, so callers can warn instead of
// guessing from truthiness (the text "false" must never read as true).
std::optional<bool> parse_bool_strict(const Value& v);

// An identifier in the Unicode sense: starts with a letter of any script or an
// underscore, continues with letters, digits, underscores or combining marks.
bool is_unicode_identifier(std::string_view utf8);

// Equality where a date and its "YYYY-MM-DD" text count as the same value
// (a YAML file may hold the same date unquoted in one key and quoted in another).
bool loosely_equal(const Value& a, const Value& b);

}  // namespace tundrel
