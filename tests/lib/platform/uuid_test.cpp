/*
 * Checks the shape and randomness of generated UUIDs and hex strings by drawing many samples.
 */
#include "lib/platform/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tundrel::platform {
namespace {

TEST(UuidTest, CanonicalVersion4Form) {
  // The third group must start with the version digit 4, and the fourth with a digit whose top two
  // bits are 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string u = random_uuid4();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(UuidTest, VariantBitsTakeAllFourValues) {
  // Only the top two bits are fixed, so every one of 8, 9, a, b shows up.
  std::set<char> variants;
  // Index 19 is the first digit of the fourth group: 8+1+4+1+4+1 characters precede it. With 400
  // draws, missing one of four equally likely values is practically impossible.
  for (int i = 0; i < 400; ++i) variants.insert(random_uuid4()[19]);
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(UuidTest, RandomHexLengthAndDigits) {
  // Odd lengths matter because one byte gives two digits; 0 must give an empty string.
  for (std::size_t n : {0u, 1u, 6u, 7u, 32u}) {
    std::string h = random_hex(n);
    EXPECT_EQ(h.size(), n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(random_hex(32), random_hex(32));
}

}  // namespace
}  // namespace tundrel::platform
