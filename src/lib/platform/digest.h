// SHA-1 and SHA-256 digests as lower-case hexadecimal text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tundrel::platform {

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// Digest of a file's bytes, read in chunks. Throws IoError when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& file);

}  // namespace tundrel::platform
