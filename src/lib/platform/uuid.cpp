/*
 * Fills buffers with random bytes and formats them as UUIDs or plain hex. OpenSSL's generator is
 * asked first and /dev/urandom is the fallback, so callers see an exception only when both fail.
 */
#include "lib/platform/uuid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <openssl/rand.h>

#include "lib/base/errors.h"

namespace tundrel::platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void urandom_bytes(unsigned char* buf, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError(std::string("no random source: cannot open /dev/urandom: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of file sets no errno, so EIO stands in as the reason.
      int err = r < 0 ? errno : EIO;
      ::close(fd);
      throw IoError(std::string("no random source: cannot read /dev/urandom: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(r);
  }
  ::close(fd);
}

}  // namespace

void random_bytes(unsigned char* buf, std::size_t n) {
  if (n == 0) return;
  // RAND_bytes takes an int length, so larger requests go straight to the fallback.
  if (n <= INT_MAX && RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  urandom_bytes(buf, n);
}

std::string random_uuid4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The masks keep the low bits random: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string random_hex(std::size_t digits) {
  // Rounded up for odd counts: 5 digits take 3 bytes, which give 6 digits, and the last is cut
  // off.
  std::vector<unsigned char> b((digits + 1) / 2);
  random_bytes(b.data(), b.size());
  std::string out;
  out.reserve(digits);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  out.resize(digits);
  return out;
}

}  // namespace tundrel::platform
