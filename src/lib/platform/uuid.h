// Random identifiers from the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace tundrel::platform {

// A version 4 UUID in canonical lower-case form, "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx"
// (N one of 8, 9, a, b). Throws IoError when no random source is available.
std::string random_uuid4();

// digits random lower-case hexadecimal digits (for unique file names and ids).
std::string random_hex(std::size_t digits);

// Fills buf with random bytes. Throws IoError when no random source is available.
void random_bytes(unsigned char* buf, std::size_t n);

}  // namespace tundrel::platform
