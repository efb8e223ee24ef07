/*
 * Converts text between UTF-8 and Chinese code pages in both directions, expecting an empty result
 * rather than substitute characters when a conversion cannot be exact.
 */
#include "lib/platform/encoding.h"

#include <gtest/gtest.h>

namespace tundrel::platform {
namespace {

TEST(EncodingTest, RoundTripsThroughEachCodePage) {
  for (const char* cp : {"GB18030", "GBK", "CP936"}) {
    auto bytes = encode_utf8_to_codepage("样本取出", cp);
    ASSERT_TRUE(bytes.has_value()) << cp;
    // Four characters at two bytes apiece; the same text takes 12 bytes in UTF-8.
    EXPECT_EQ(bytes->size(), 8u);
    auto back = decode_codepage_to_utf8(*bytes, cp);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "样本取出");
  }
}

TEST(EncodingTest, RefusesWhatTheCodePageCannotHold) {
  // An emoji is outside GBK but inside GB18030.
  EXPECT_FALSE(encode_utf8_to_codepage("\xF0\x9F\x98\x80", "GBK").has_value());
  EXPECT_TRUE(encode_utf8_to_codepage("\xF0\x9F\x98\x80", "GB18030").has_value());
  // The byte FF cannot occur in UTF-8, so here the input is malformed rather than unmappable.
  EXPECT_FALSE(encode_utf8_to_codepage("\xFF\xFE", "GBK").has_value());
  // 0x81 is a lead byte whose second byte is absent.
  EXPECT_FALSE(decode_codepage_to_utf8("\x81", "GBK").has_value());
}
}  // namespace
}  // namespace tundrel::platform
