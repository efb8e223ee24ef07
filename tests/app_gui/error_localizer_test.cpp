/*
 * Checks how error codes, messages and whole tool responses become the text a user reads, in
 * English and Chinese. A response is reduced to a code, a message and error lines; old garbled
 * phrases are repaired first, then known line forms and the font warning are rewritten, and the
 * language table or a built-in default supplies the rest. The chosen language is shared by the
 * whole process, so tests that depend on it set it first. The first test is the exception, as it
 * needs the state before any language is set.
 */
#include "app_gui/error_localizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "app_gui/i18n.h"
#include "lib/io/json_io.h"
#include "lib/platform/encoding.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;

// The phrase's UTF-8 bytes read as GB18030, as older versions stored it: pairs
// of bytes decode, the odd byte at the end is dropped.
std::string garbled(const std::string& phrase) {
  // Chinese characters here take three bytes each, so a phrase with an odd number of them has an
  // odd length: a three-character phrase has 9 bytes, of which 8 are kept.
  std::string bytes = phrase.substr(0, phrase.size() - phrase.size() % 2);
  auto decoded = platform::decode_codepage_to_utf8(bytes, "GB18030");
  // This check does not stop the helper, hence value_or below: a failed decoding shows up as a
  // failed test and not as a bad access.
  EXPECT_TRUE(decoded.has_value()) << phrase;
  return decoded.value_or("");
}

// Before any language is set the table is empty, so the English defaults show.
// (ctest runs each test in its own process; run directly, this test comes first.)
TEST(ErrorLocalizerTest, WithoutTranslationsTheEnglishDefaultsAndFallbacksShow) {
  // A key without a translation comes back unchanged, which is how an empty table is recognised.
  // With a table loaded, the defaults below would not be what is tested.
  ASSERT_EQ(tr("errors.code.invalid_box"), "errors.code.invalid_box") << "no table loaded";
  struct Case {
    const char* name;
    const char* code;
    const char* message;
    std::optional<std::string_view> fallback;
    const char* expected;
  };
  // The order of choice: a code's default text beats the message, the message beats the readable
  // form of the code, and the fallback is for when code and message are both blank. Blank means
  // after trimming, so a message of two spaces does not count.
  const Case cases[] = {
      {"code default", "invalid_box", "", std::nullopt, "Invalid box."},
      {"code default beats the message", "invalid_box", "Box 9 is outside 1-5", std::nullopt, "Invalid box."},
      {"dotted code", "path.scope_write_denied", "", std::nullopt, "Write operations are allowed only under migrate/."},
      {"no default: the message", "batch_validation_failed", "Row 2 broke", std::nullopt, "Row 2 broke"},
      {"no default, no message: readable code", "batch_validation_failed", "", std::nullopt, "Batch validation failed"},
      {"readable code is lower-cased after its first letter", " SOME_Odd_CODE ", "  ", std::nullopt, "Some odd code"},
      {"nothing at all", "", "", std::nullopt, "Unknown error"},
      {"nothing, with a fallback", "", "", "Could not save", "Could not save"},
      {"message only", "", "  Disk full  ", "fb", "Disk full"},
  };
  for (const Case& c : cases) EXPECT_EQ(localize_error(c.code, c.message, Value(), c.fallback), c.expected) << c.name;
  // A payload that is not a mapping carries no code and no message. Even a plain text such as
  // "oops" is not shown, and the fallback or the general text takes its place.
  EXPECT_EQ(localize_error_payload(Value("oops")), "Unknown error");
  EXPECT_EQ(localize_error_payload(vlist({}), "Fallback"), "Fallback");
  EXPECT_EQ(localize_error_payload(vmap({{"ok", false}}), "Fallback"), "Fallback");
  EXPECT_EQ(localize_error_payload(vmap({{"ok", false}})), "Unknown error");
  EXPECT_EQ(localize_validation_detail("Row 1 ID 5: record not found"), "The selected record was not found.");
}

// Ties the built-in defaults to the translation files: the English file must repeat each default
// word for word, and the Chinese file must differ from it. A new code therefore needs an entry in
// three places.
TEST(ErrorLocalizerTest, EveryCodeHasItsTextInBothLanguages) {
  // Going up two levels from the fixtures directory gives the project root, so the test reads the
  // translation files of the source tree.
  const fs::path dir = fs::path(TUNDREL_FIXTURES_DIR).parent_path().parent_path() / "src" / "app_gui" / "translations";
  const Value en = parse_json(test::read_file(dir / "en.json"));
  const Value zh = parse_json(test::read_file(dir / "zh-CN.json"));
  std::set<std::string> codes;
  for (const auto& [code, english] : error_code_defaults()) {
    // insert reports false for a key that is already there, which exposes a code listed twice.
    EXPECT_TRUE(codes.insert(std::string(code)).second) << code << " listed twice";
    const std::string path = "errors.code." + std::string(code);
    const Value* en_text = en.at_path(path);
    const Value* zh_text = zh.at_path(path);
    // These must stop the test, because the pointers are dereferenced right after.
    ASSERT_TRUE(en_text && en_text->is_string()) << path;
    ASSERT_TRUE(zh_text && zh_text->is_string()) << path;
    EXPECT_EQ(en_text->as_string(), english) << path;
    EXPECT_NE(zh_text->as_string(), english) << path << " is not translated";
  }
  // Every code either language knows, the other knows too (dotted codes nest).
  std::function<void(const Value&, const std::string&, std::set<std::string>&)> collect =
      [&](const Value& node, const std::string& prefix, std::set<std::string>& out) {
        // A leaf adds its whole path. The key scope_write_denied nested under path thus becomes
        // path.scope_write_denied, the same form as the codes in the defaults table.
        if (!node.is_map()) {
          out.insert(prefix);
          return;
        }
        for (const auto& e : node.as_map())
          collect(e.value, prefix.empty() ? std::string(e.key()) : prefix + "." + std::string(e.key()), out);
      };
  std::set<std::string> en_codes, zh_codes;
  collect(*en.at_path("errors.code"), "", en_codes);
  collect(*zh.at_path("errors.code"), "", zh_codes);
  EXPECT_EQ(en_codes, zh_codes);
  // std::includes needs sorted ranges, which std::set provides. The translations may hold more
  // codes than the defaults do, but not fewer.
  EXPECT_TRUE(std::includes(en_codes.begin(), en_codes.end(), codes.begin(), codes.end()));
  // Detail-first codes show the error lines before the code's own text. Each still needs a text,
  // for responses that bring no useful detail.
  for (std::string_view code : DETAIL_FIRST_ERROR_CODES) {
    EXPECT_TRUE(is_detail_first_error_code(code));
    EXPECT_NE(en.at_path("errors.code." + std::string(code)), nullptr) << code;
  }
}

// One table from Tool API responses to the line shown, in both languages.
TEST(ErrorLocalizerTest, ResponsesBecomeOneLineInEitherLanguage) {
  // The three shapes an entry may have: a mapping with a message, a mapping with just a code, and
  // a plain text to be trimmed. The second is shown as the raw code, invalid_date.
  const Value three_errors = vlist({vmap({{"message", "Record 4: box 9 is outside the layout"}}),
                                    vmap({{"error_code", "invalid_date"}}), "  plain line  "});
  // Six entries are one more than is shown, so the sixth has to disappear.
  Value six_errors = Value::make_list();
  for (int i = 1; i <= 6; ++i) six_errors.push_back("problem " + std::to_string(i));

  struct Case {
    const char* name;
    Value response;
    const char* en;
    const char* zh;
  };
  // For an ordinary code the translated text wins over the message. For a detail-first code the
  // order is error lines, then a specific message, then the code's text. Blank entries are skipped
  // before lines are counted. Texts that come from the response itself stay the same in both
  // languages, while recognised move lines are translated.
  const Case cases[] = {
      {"a code with a text", vmap({{"ok", false}, {"error_code", "record_not_found"}, {"message", "Record 7 not found"}}),
       "Record not found.", "未找到记录。"},
      {"a dotted code", vmap({{"error_code", "path.backup_scope_denied"}, {"message", "x"}}),
       "Backup path must stay under dataset backups/.", "备份路径必须位于数据集的 backups/ 目录下。"},
      {"detail first: the error lines",
       vmap({{"error_code", "validation_failed"}, {"message", "Validation failed"}, {"errors", three_errors}}),
       "Record 4: box 9 is outside the layout\ninvalid_date\nplain line",
       "Record 4: box 9 is outside the layout\ninvalid_date\nplain line"},
      {"detail first: five lines at most",
       vmap({{"error_code", "plan_validation_failed"}, {"errors", six_errors}}),
       "problem 1\nproblem 2\nproblem 3\nproblem 4\nproblem 5", "problem 1\nproblem 2\nproblem 3\nproblem 4\nproblem 5"},
      {"detail first: one line as it is",
       vmap({{"error_code", "position_conflict"}, {"errors", vlist({"", vmap({{"message", " "}}), "Box 2 pos 5 twice"})}}),
       "Box 2 pos 5 twice", "Box 2 pos 5 twice"},
      {"detail first: a specific message",
       vmap({{"error_code", "integrity_validation_failed"}, {"message", "Duplicate id 12"}, {"errors", vlist({})}}),
       "Duplicate id 12", "Duplicate id 12"},
      {"detail first: a generic message gives the code's text",
       vmap({{"error_code", "integrity_validation_failed"},
             {"message", " Write blocked: integrity validation failed. "}}),
       "Write blocked: integrity validation failed.", "写入被阻止：库存完整性校验失败。"},
      {"detail first without a default and with a generic message",
       vmap({{"error_code", "batch_validation_failed"}, {"message", "Batch operation parameter validation failed"}}),
       "Batch validation failed.", "批量操作校验未通过。"},
      {"an unknown code: the message", vmap({{"error_code", "disk_on_fire"}, {"message", "The disk is on fire"}}),
       "The disk is on fire", "The disk is on fire"},
      {"an unknown code alone", vmap({{"error_code", "disk_on_fire"}}), "Disk on fire", "Disk on fire"},
      {"a move line", vmap({{"error_code", "validation_failed"},
                            {"errors", vlist({"Row 1 ID 12: target box 3 position 17 is occupied by record #40"})}}),
       "Target slot Box 3 Position 17 is already occupied.", "目标位置（盒 3，位置 17）已被占用。"},
      {"nothing", vmap({{"ok", false}}), "Unknown error", "未知错误"},
  };
  // The whole table runs once per language in one process, which also shows that a later
  // set_language replaces the earlier table.
  for (const char* language : {"en", "zh-CN"}) {
    ASSERT_TRUE(set_language(language));
    for (const Case& c : cases)
      EXPECT_EQ(localize_error_payload(c.response), std::string(language) == "en" ? c.en : c.zh)
          << language << ": " << c.name;
  }
}

TEST(ErrorLocalizerTest, MoveLinesOfTheMoveTool) {
  ASSERT_TRUE(set_language("en"));
  struct Case {
    const char* line;
    const char* expected;
  };
  // A line must match as a whole, ignoring letter case and extra blanks. A full stop at the end, a
  // row that is not a number, a missing blank after ID or text in front is enough to leave it
  // untouched. Numbers are carried over: source 5 and current 6 reappear in the result.
  const Case cases[] = {
      {"Row 1 ID 12: target box 3 position 17 is occupied by record #40",
       "Target slot Box 3 Position 17 is already occupied."},
      {"  row  2\tid 9:   TARGET box 1 position 4 is occupied by record #7 ",
       "Target slot Box 1 Position 4 is already occupied."},
      {"Row 3 ID 9: target position 8 has already been moved in this request",
       "Target position 8 has already been moved in this request."},
      {"Row 3 ID 9: target position 8 already belongs to this record",
       "Target position 8 already belongs to this record."},
      {"Row 3 ID 9: source and target positions must differ for move",
       "Source and target positions must differ for move."},
      {"Row 3 ID 9: source position 5 does not match current 6",
       "Source position 5 does not match the current position 6."},
      {"Row 3 ID 9: record not found", "The selected record was not found."},
      {"Row 3 ID 9: record has no active position", "The selected record has no active position."},
      // Not quite the form: kept as they are.
      {"Row 3 ID 9: record not found.", "Row 3 ID 9: record not found."},
      {"Row x ID 9: record not found", "Row x ID 9: record not found"},
      {"Row 3 ID9: record not found", "Row 3 ID9: record not found"},
      {"Before. Row 3 ID 9: record not found", "Before. Row 3 ID 9: record not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(localize_validation_detail(c.line), c.expected) << c.line;
  ASSERT_TRUE(set_language("zh-CN"));
  EXPECT_EQ(localize_validation_detail("Row 3 ID 9: source position 5 does not match current 6"),
            "源位置 5 与当前位置 6 不一致。");
}

// Repair works on fragments inside a longer text, so each known phrase is replaced where it stands
// and the ASCII parts around it survive. Proper Chinese text must pass through unchanged.
TEST(ErrorLocalizerTest, GarbledLegacyPhrasesBecomeEnglish) {
  ASSERT_TRUE(set_language("en"));
  const std::string blocked = garbled("写入被阻止：库存完整性校验失败");
  EXPECT_EQ(repair_legacy_garbled_fragments(blocked), "Write blocked: integrity validation failed");
  EXPECT_EQ(repair_legacy_garbled_fragments(garbled("记录") + " 12: " + garbled("重复的") + " ID; " + garbled("位置冲突")),
            "Record 12: Duplicate ID; Position conflict");
  EXPECT_EQ(repair_legacy_garbled_fragments("正常的中文消息"), "正常的中文消息");
  // The repair runs before the rest: a garbled generic message counts as generic.
  EXPECT_EQ(localize_error("", blocked + "."), "Write blocked: integrity validation failed.");
  // The message has no full stop here but the result has one, which shows that the text of the
  // code was used and not the repaired message.
  EXPECT_EQ(localize_error_payload(vmap({{"error_code", "integrity_validation_failed"}, {"message", blocked}})),
            "Write blocked: integrity validation failed.");
  // Error lines are repaired as well, not just the message.
  EXPECT_EQ(localize_error_payload(vmap({{"error_code", "validation_failed"},
                                         {"errors", vlist({garbled("记录") + " 3 " + garbled("位置冲突")})}})),
            "Record 3 Position conflict");
}

TEST(ErrorLocalizerTest, TheFontWarningOfTheToolkitBecomesOneLine) {
  // Two values are taken from this long line: the font family and the dpi number. The rest is
  // dropped.
  const std::string warning =
      "qt.qpa.fonts: DirectWrite: CreateFontFaceFromHDC() failed (Unknown error) for "
      "QFontDef(Family=\"Microsoft YaHei UI\", pointsize=9, pixelsize=12, styleHint=5, weight=400, stretch=100, "
      "hintingPreference=0) LOGFONT(\"Microsoft YaHei UI\", lfWidth=0, lfHeight=-12) dpi=144";
  ASSERT_TRUE(set_language("en"));
  const std::string en =
      "Font rendering warning: failed to load \"Microsoft YaHei UI\" via DirectWrite (DPI 144). The app will use a "
      "fallback font.";
  EXPECT_EQ(apply_runtime_warning_rule(warning), en);
  EXPECT_EQ(apply_runtime_warning_rule("Plan failed.\n" + warning + "\nmore"), en) << "anywhere, across lines";
  // Letter case and the kind of blanks do not matter, and an empty family name is shown as
  // Unknown.
  EXPECT_EQ(apply_runtime_warning_rule("QT.QPA.FONTS:\n DIRECTWRITE:\tCreateFontFaceFromHDC()  FAILED x Family=\"\" dpi=96"),
            "Font rendering warning: failed to load \"Unknown\" via DirectWrite (DPI 96). The app will use a fallback "
            "font.");
  EXPECT_EQ(localize_error("", warning), en);
  // Each of these lacks one required part: the failed call, the family and dpi, or a numeric dpi.
  // Without all of them the text is returned as it came.
  for (const char* kept : {"qt.qpa.fonts: something else Family=\"A\" dpi=96",
                           "qt.qpa.fonts: DirectWrite: CreateFontFaceFromHDC() failed, no font named",
                           "qt.qpa.fonts: DirectWrite: CreateFontFaceFromHDC() failed Family=\"A\" dpi=none"})
    EXPECT_EQ(apply_runtime_warning_rule(kept), kept);
  // The same warning is matched again after the change of language, so the rule builds its text at
  // the time of the call.
  ASSERT_TRUE(set_language("zh-CN"));
  EXPECT_EQ(apply_runtime_warning_rule(warning),
            "字体渲染警告：无法通过 DirectWrite 加载“Microsoft YaHei UI”（DPI 144），程序将改用备用字体。");
}

TEST(ErrorLocalizerTest, GenericMessages) {
  // Case, outer blanks and a closing full stop are ignored. The comparison is with the whole
  // message, so "Validation failed: box 3" counts as specific and is worth showing.
  for (const char* generic : {"", "  ", "Validation failed", "VALIDATION FAILED.", " Plan preflight failed ",
                              "Takeout/move parameter validation failed", "write blocked: integrity validation failed"})
    EXPECT_TRUE(is_generic_error_message(generic)) << generic;
  for (const char* specific : {"Validation failed: box 3", "plan failed", "Duplicate id 12"})
    EXPECT_FALSE(is_generic_error_message(specific)) << specific;
}

}  // namespace
}  // namespace tundrel
