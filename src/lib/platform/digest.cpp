/*
 * Computes SHA-1 and SHA-256 through OpenSSL's EVP interface. Each digest runs start, update and
 * finish on a context of its own, so calls share no state. The file variant feeds the same steps
 * block by block, so its memory use does not grow with the file. OpenSSL failures surface as
 * TundrelError, file failures as IoError.
 */
#include "lib/platform/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "lib/base/errors.h"

namespace tundrel::platform {

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx start(const EVP_MD* md) {
  Ctx ctx(EVP_MD_CTX_new());
  // If the init fails, the throw destroys ctx, which frees the context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw TundrelError("digest_error", "cannot start digest");
  return ctx;
}

void update(EVP_MD_CTX* ctx, const void* data, std::size_t n) {
  // Empty input is skipped because an empty string_view may carry a null pointer.
  if (n > 0 && EVP_DigestUpdate(ctx, data, n) != 1) throw TundrelError("digest_error", "cannot update digest");
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw TundrelError("digest_error", "cannot finish digest");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High half first: 0xAF becomes "af", and SHA-256's 32 bytes become 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0x0F];
  }
  return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  Ctx ctx = start(md);
  update(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

std::string sha256_file_hex(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    throw IoError("cannot read " + file.string() + ": " + std::strerror(err),
                  vmap({{"path", file.string()}, {"reason", std::strerror(err)}}));
  }
  // Closes the descriptor on every way out, including a throw from start, update or finish.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Ctx ctx = start(EVP_sha256());
  unsigned char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      throw IoError("cannot read " + file.string() + ": " + std::strerror(err),
                    vmap({{"path", file.string()}, {"reason", std::strerror(err)}}));
    }
    if (r == 0) break;
    // A read may return less than a full buffer, so r and not sizeof buf says how much is new.
    update(ctx.get(), buf, static_cast<std::size_t>(r));
  }
  return finish(ctx.get());
}

}  // namespace tundrel::platform
