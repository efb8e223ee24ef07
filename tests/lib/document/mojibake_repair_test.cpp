#include "lib/document/mojibake_repair.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/base/utf8.h"
#include "lib/platform/encoding.h"

namespace tundrel {
namespace {

// UTF-8 text as it looks after being read through a Chinese code page.
std::string garble(const std::string& text, const char* codepage = "GBK") {
  auto out = platform::decode_codepage_to_utf8(text, codepage);
  EXPECT_TRUE(out.has_value()) << text;
  return out.value_or(text);
}

TEST(MojibakeRepairTest, GarbledFormOfTheExampleHasSixCharacters) {
  std::string g = garble("样本取出");
  EXPECT_EQ(utf8_to_u32(g).size(), 6u);
  EXPECT_EQ(g, "鏍锋湰鍙栧嚭");
}

TEST(MojibakeRepairTest, ScoreFollowsTheCharacterClasses) {
  struct Case {
    const char* name;
    std::u32string text;
    double score;
  };
  const Case cases[] = {
      {"common ideograph", U"的", 3.45},
      {"other ideograph", U"样", 0.45},
      {"ascii", U"Ab", 0.24},
      {"question mark", U"?", 0.12 - 0.8},
      {"punctuation", U"，。", 0.7},
      {"extension A", U"\u3400", -1.9},
      {"extension B", U"\U00020000", -1.9},
      {"private use", U"\uE000", -2.4},
      {"other", U"\u00E9\u0416", 0.0},
      {"mixed", U"出a？?", 3.45 + 0.12 + 0.35 + 0.12 - 0.8},
  };
  for (const auto& c : cases) EXPECT_NEAR(mojibake_text_score(u32_to_utf8(c.text)), c.score, 1e-9) << c.name;
  double empty = mojibake_text_score("");
  EXPECT_TRUE(std::isinf(empty) && empty < 0);
}

TEST(MojibakeRepairTest, MarkerCount) {
  EXPECT_EQ(mojibake_marker_count("鏍锋湰鍙栧嚭"), 1u);
  EXPECT_EQ(mojibake_marker_count("闄瀹锛鍐鎴鍚绉鎿璁銆鏄鈥缁鐨娓鍙寮澶浣"), 19u);
  EXPECT_EQ(mojibake_marker_count("样本取出"), 0u);
}

TEST(MojibakeRepairTest, RepairsTextReadThroughEachCodePage) {
  for (const char* cp : {"GBK", "GB18030", "CP936"}) {
    EXPECT_EQ(repair_mojibake_text(garble("样本取出", cp)), "样本取出") << cp;
    EXPECT_EQ(repair_mojibake_text(garble("细胞系：HeLa，已取出", cp)), "细胞系：HeLa，已取出") << cp;
  }
}

TEST(MojibakeRepairTest, MarkerCharactersAllowASmallScoreLoss) {
  // The repaired text scores 1.8 against 2.25 for the garbled one (a loss within
  // 0.6), but it drops the marker character, so it is taken.
  const std::string g = garble("样样取移");
  EXPECT_NEAR(mojibake_text_score(g), 2.25, 1e-9);
  EXPECT_EQ(mojibake_marker_count(g), 1u);
  EXPECT_EQ(repair_mojibake_text(g), "样样取移");
  // Here the loss is 0.9: more than the rule allows, so the text stays as it is.
  const std::string kept = garble("样本细胞");
  EXPECT_NEAR(mojibake_text_score(kept), 2.7, 1e-9);
  EXPECT_EQ(repair_mojibake_text(kept), kept);
}

TEST(MojibakeRepairTest, LeavesShortAsciiAndSoundTextAlone) {
  const std::string short_garbled = garble("取出");
  EXPECT_EQ(utf8_to_u32(short_garbled).size(), 3u);
  const std::string kept[] = {short_garbled, "plain ascii text ???", "", "样本取出", "细胞系：HeLa，已取出",
                              "Zelllinie Müller", "鍙栧嚭"};
  for (const auto& s : kept) EXPECT_EQ(repair_mojibake_text(s), s) << s;
  // Invalid UTF-8 is given back as it is.
  EXPECT_EQ(repair_mojibake_text("\xE6\xA0\xB7\xFF\xFE\xFD"), "\xE6\xA0\xB7\xFF\xFE\xFD");
}

TEST(MojibakeRepairTest, TreeRepairTouchesValuesOnlyAndReportsPaths) {
  const std::string g = garble("样本取出");
  const Value tree = vmap({{"meta", vmap({{"custom_fields", vlist({vmap({{"key", "a"}, {"label", g}})})}})},
                           {"inventory", vlist({vmap({{"id", 1}, {"note", "ok"}}), vmap({{"id", 2}, {g, g}}),
                                                vmap({{"id", 3}, {"count", 7}, {"stored_at", Date{2024, 1, 2}},
                                                      {"tags", vlist({"x", g})}})})}});
  std::vector<MojibakeRepair> repairs;
  Value out = repair_mojibake_values(tree, &repairs);

  EXPECT_EQ(out.get("meta").get("custom_fields").at(0).get("label"), Value("样本取出"));
  // The key stays garbled; its value is repaired.
  EXPECT_EQ(out.get("inventory").at(1).get(g), Value("样本取出"));
  EXPECT_EQ(out.get("inventory").at(2).get("tags"), vlist({"x", "样本取出"}));
  EXPECT_EQ(out.get("inventory").at(2).get("count"), Value(7));
  EXPECT_EQ(out.get("inventory").at(2).get("stored_at"), Value(Date{2024, 1, 2}));
  // The input is untouched.
  EXPECT_EQ(tree.get("inventory").at(1).get(g), Value(g));

  ASSERT_EQ(repairs.size(), 3u);
  EXPECT_EQ(repairs[0].path, vlist({"meta", "custom_fields", 0, "label"}));
  EXPECT_EQ(repairs[1].path, vlist({"inventory", 1, g}));
  EXPECT_EQ(repairs[2].path, vlist({"inventory", 2, "tags", 1}));
  EXPECT_EQ(repairs[1].original, g);
  EXPECT_EQ(repairs[1].repaired, "样本取出");

  // Without a report the result is the same.
  EXPECT_TRUE(repair_mojibake_values(tree).identical(out));
  // A bare string and other scalars.
  EXPECT_EQ(repair_mojibake_values(Value(g)), Value("样本取出"));
  EXPECT_EQ(repair_mojibake_values(Value(3.5)), Value(3.5));
}

}  // namespace
}  // namespace tundrel
