// Conversion between UTF-8 and the Chinese code pages (GB18030, GBK, CP936),
// used to repair text that was once decoded through the wrong code page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tundrel::platform {

// UTF-8 text encoded in the code page. nullopt when the input is not valid
// UTF-8 or holds a character the code page cannot represent.
std::optional<std::string> encode_utf8_to_codepage(std::string_view utf8, const char* codepage);

// Bytes in the code page decoded to UTF-8. nullopt when the bytes are not valid in it.
std::optional<std::string> decode_codepage_to_utf8(std::string_view bytes, const char* codepage);

}  // namespace tundrel::platform
