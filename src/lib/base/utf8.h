// Well-formed UTF-8: checks, repair and conversion to and from code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tundrel {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed sequence starting at bytes[i], its code point in cp;
// 0 when no well-formed sequence starts there.
int utf8_sequence_length(std::string_view bytes, std::size_t i, char32_t& cp);

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

// Each byte that does not start a well-formed sequence becomes one U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// Decodes UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string utf8_to_u32(std::string_view utf8);
std::string u32_to_utf8(std::u32string_view text);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tundrel
