/*
 * Checks that malformed UTF-8 is detected, and that conversion replaces a bad byte with U+FFFD.
 */
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

namespace tundrel {
namespace {

TEST(Utf8Test, ValidationAndConversion) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("样本"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE6\xA0"));          // truncated
  // The literal is split because "\xFFb" would take b as another hex digit.
  EXPECT_EQ(utf8_to_u32("a\xFF" "b"), U"a\uFFFDb");
  EXPECT_EQ(u32_to_utf8(U"样a\U0001F600"), "样a\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace tundrel
