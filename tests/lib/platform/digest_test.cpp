/*
 * Checks the in-memory and file digests against fixed hex strings for inputs from empty up to a
 * million bytes. One table feeds both paths, so a file must hash to the same value as its content,
 * and a failed read must throw instead of returning a hash.
 */
#include "lib/platform/digest.h"

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "support/test_support.h"

namespace tundrel::platform {
namespace {

struct Vector {
  std::string input;
  const char* sha1;
  const char* sha256;
};

// Built once at first use and shared by two tests. The 56-byte input needs a second hash block: 56
// bytes, 1 padding byte and the 8-byte length make 65, one more than a 64-byte block.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Larger than one read chunk of the file digest.
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

TEST(DigestTest, KnownVectors) {
  for (const auto& v : vectors()) {
    // Cut to 20 characters so that a failure on the last vector does not print a million letters.
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(sha1_hex(v.input), v.sha1);
    EXPECT_EQ(sha256_hex(v.input), v.sha256);
  }
}

TEST(DigestTest, FileDigestMatchesContentDigest) {
  test::TempDir tmp;
  for (const auto& v : vectors()) {
    test::write_file(tmp / "f", v.input);
    EXPECT_EQ(sha256_file_hex(tmp / "f"), v.sha256);
  }
  // The explicit length of 9 keeps the leading NUL, where a plain C string would end.
  const std::string binary("\0\xff\n\r\x80yaml", 9);
  test::write_file(tmp / "bin", binary);
  EXPECT_EQ(sha256_file_hex(tmp / "bin"), sha256_hex(binary));
}

TEST(DigestTest, UnreadableFileGivesIoError) {
  test::TempDir tmp;
  // On POSIX a directory can often be opened for reading and fails only at the read, so the two
  // paths exercise different failures.
  for (const auto& p : {tmp / "missing.yaml", tmp.path()}) {
    SCOPED_TRACE(p.string());
    try {
      sha256_file_hex(p);
      ADD_FAILURE() << "digested";
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tundrel::platform
