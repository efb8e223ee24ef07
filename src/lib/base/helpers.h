// The small helpers every layer shares, one meaning per name. Where two
// meanings are close (which white space a trim removes, what null reads as),
// each has a name of its own: pick by the meaning, never by the name alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/text_utils.h"  // trim_text (Unicode white space), ascii_lower, is_blank, ...
#include "lib/base/value.h"

namespace tundrel {

// --- The text of a value ----------------------------------------------------------

// Python's str() of the value, except that null gives "".
std::string str_or_empty(const Value& v);
// The text of a string value; any other value gives "".
std::string string_or_empty(const Value& v);
// str() of a scalar (a text as it is, a number or date as its text); null,
// lists and mappings give "".
std::string scalar_text(const Value& v);
// str_or_empty, trimmed of Unicode white space.
std::string trimmed_str(const Value& v);
// scalar_text, trimmed of Unicode white space.
std::string trimmed_scalar_text(const Value& v);
// Trimmed of Unicode white space, then ASCII lower case.
std::string lower_trimmed(std::string_view text);

// --- ASCII white space --------------------------------------------------------------

// The C locale's white space: space, \t, \n, \v, \f, \r.
bool is_ascii_space(char c) noexcept;
std::string_view trim_ascii_space(std::string_view text) noexcept;
// Space, tab, CR and LF only (formats of lines and tokens: \v and \f stay).
std::string_view trim_space_tab_newline(std::string_view text) noexcept;

// --- Tests of values ------------------------------------------------------------------

// The boolean true; nothing else counts.
bool is_true(const Value& v) noexcept;
// Null, the empty text, an empty list or an empty mapping (a blank text is not empty).
bool is_null_or_empty(const Value& v) noexcept;

// --- Lists and texts of lists ---------------------------------------------------------

Value int_list(const std::vector<std::int64_t>& items);
Value string_list(const std::vector<std::string>& items);
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);
// Every occurrence of `from` replaced by `to`, left to right (an empty `from` changes nothing).
std::string replace_all_text(std::string text, std::string_view from, std::string_view to);
bool contains_text(const std::vector<std::string>& items, std::string_view item);

// --- Numbers and UTF-8 -------------------------------------------------------------------

// An integer, a whole real or the text of a whole number (Python's int()
// rules); never true/false, and 1.5 is refused rather than truncated.
std::optional<std::int64_t> whole_number(const Value& v);
// The number of code points of UTF-8 text (bytes that do not continue a sequence).
std::size_t utf8_length(std::string_view text) noexcept;

}  // namespace tundrel
