/*
 * Checks translation lookup from two sides: the files in the source tree, and the lookup functions
 * at run time. The file checks flatten each nested JSON table into dotted keys with their
 * placeholder names, compare English with Chinese in both directions, then search the C++ sources
 * for literal keys and look each one up in the English set. The run-time checks pick a language
 * first, because the chosen language is state that outlasts a call.
 */
#include "app_gui/i18n.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "lib/io/json_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;

// Two parent steps lead from the fixtures directory to the project root, so a/tests/fixtures gives
// a/src. A trailing slash in the macro would use up one of the steps.
const fs::path SOURCE_DIR = fs::path(TUNDREL_FIXTURES_DIR).parent_path().parent_path() / "src";

fs::path translation_file(const std::string& code) {
  return SOURCE_DIR / "app_gui" / "translations" / (code + ".json");
}

// Every leaf key with its placeholder names.
void collect(const Value& node, const std::string& prefix, std::map<std::string, std::set<std::string>>& out) {
  // Static, so the recursion compiles the pattern once. A name must start with a letter or
  // underscore, so {} and {1} are not counted as placeholders.
  static const std::regex placeholder(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
  for (const auto& entry : node.as_map()) {
    // The empty prefix marks the root and adds no leading dot: new inside main becomes main.new.
    std::string key = prefix.empty() ? std::string(entry.key()) : prefix + "." + std::string(entry.key());
    if (entry.value.is_map()) {
      collect(entry.value, key, out);
      continue;
    }
    // ASSERT needs a function returning void, which is why the result leaves through out. A
    // failure ends this call only; the callers further up go on with their next entries.
    ASSERT_TRUE(entry.value.is_string()) << key << " is not a text";
    // A set, so a translation may reorder or repeat placeholders and still compare equal.
    std::set<std::string> names;
    std::string text(entry.value.as_string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it)
      names.insert((*it)[1]);
    out[key] = names;
  }
}

std::map<std::string, std::set<std::string>> keys_of_file(const std::string& code) {
  std::map<std::string, std::set<std::string>> out;
  collect(parse_json(test::read_file(translation_file(code))), "", out);
  return out;
}

// ctest runs every test in a process of its own, so this one sees the initial state.
TEST(I18nTest, StartsInEnglishWithAnEmptyTable) {
  EXPECT_EQ(get_language(), "en");
  EXPECT_EQ(tr("app.title"), "app.title");
  EXPECT_EQ(tr("app.title", "Fallback"), "Fallback");
  EXPECT_STREQ(DEFAULT_LANGUAGE, "zh-CN");
}

TEST(I18nTest, BothFilesHoldTheSameKeysAndPlaceholders) {
  auto en = keys_of_file("en");
  auto zh = keys_of_file("zh-CN");
  ASSERT_FALSE(en.empty());
  for (const auto& [key, names] : en) {
    auto it = zh.find(key);
    ASSERT_NE(it, zh.end()) << key << " is missing from zh-CN.json";
    EXPECT_EQ(it->second, names) << "placeholders of " << key;
  }
  for (const auto& entry : zh) EXPECT_TRUE(en.count(entry.first)) << entry.first << " is missing from en.json";
  // The tables compiled into the program are these files.
  for (const char* code : {"en", "zh-CN"})
    EXPECT_EQ(load_translation_table(code), parse_json(test::read_file(translation_file(code)))) << code;
}

TEST(I18nTest, EveryKeyTheCodeLooksUpExists) {
  auto en = keys_of_file("en");
  // Only a literal key with at least one dot, directly after the bracket, is found; keys built at
  // run time are not. The word boundary keeps get("a.b") from counting as a call of t. The pattern
  // itself contains a bracket followed by a quote, hence the re delimiter.
  static const std::regex call(R"re(\b(?:ui_t|tr_key|tr|t)\(\s*"([A-Za-z][A-Za-z0-9]*(?:\.[A-Za-z0-9]+)+)")re");
  std::set<std::string> used;
  for (const auto& entry : fs::recursive_directory_iterator(SOURCE_DIR)) {
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::string text = test::read_file(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      std::string key = (*it)[1];
      used.insert(key);
      EXPECT_TRUE(en.count(key)) << key << " (used in " << entry.path().filename() << ") has no translation";
    }
  }
  // The scan must see the window's keys, or it proves nothing.
  for (const char* key : {"main.dataRootSetupTitle", "main.singleInstanceMessage", "main.new", "app.title"})
    EXPECT_TRUE(used.count(key)) << key;
}

TEST(I18nTest, LookupWalksNestedObjects) {
  ASSERT_TRUE(set_language("en"));
  struct Case {
    const char* key;
    std::optional<std::string_view> fallback;
    std::string expected;
  };
  const Case cases[] = {
      {"common.cancel", std::nullopt, "Cancel"},
      {"app.title.more", std::nullopt, "app.title.more"},  // a part meets a text
      {"main", std::nullopt, "main"},                       // the value is an object
      {"main", "dflt", "dflt"},
      {"main.noSuchKey", std::nullopt, "main.noSuchKey"},
      {"main.noSuchKey", "dflt", "dflt"},
      {"", std::nullopt, ""},
      {"main..new", std::nullopt, "main..new"},
  };
  for (const Case& c : cases) EXPECT_EQ(tr(c.key, c.fallback), c.expected) << c.key;
}

TEST(I18nTest, PlaceholdersAreFilledOrTheTextStaysAsItIs) {
  ASSERT_TRUE(set_language("en"));
  EXPECT_EQ(t("main.fileNotFound", vmap({{"path", "/x/inventory.yaml"}})), "Dataset file not found: /x/inventory.yaml");
  // The key is unknown, so the fallback becomes the text and is filled in like a translation.
  EXPECT_EQ(tr("main.missing", "{n} items", vmap({{"n", 3}})), "3 items");
  EXPECT_EQ(t("main.fileNotFound", vmap({{"other", 1}})), "Dataset file not found: {path}");
  EXPECT_EQ(t("main.fileNotFound"), "Dataset file not found: {path}");

  struct Case {
    const char* text;
    Value args;
    const char* expected;
  };
  // Filling is all or nothing: with b missing, {a} stays unfilled too. Doubled braces come out as
  // single literal ones.
  const Case cases[] = {
      {"no placeholders", vmap({{"path", "p"}}), "no placeholders"},  // an unused argument changes nothing
      {"{a} and {b}", vmap({{"a", 1}, {"b", "two"}}), "1 and two"},
      {"{a} and {b}", vmap({{"a", 1}}), "{a} and {b}"},
      {"open {a", vmap({{"a", 1}}), "open {a"},
      {"close a}", vmap({{"a", 1}}), "close a}"},
      {"{}", vmap({{"a", 1}}), "{}"},
      {"{{a}} is {a}", vmap({{"a", 1.5}}), "{a} is 1.5"},
      {"{a}{a}", vmap({{"a", true}}), "TrueTrue"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_placeholders(c.text, c.args), c.expected) << c.text;
}

TEST(I18nTest, OnlySupportedLanguagesAreSet) {
  ASSERT_TRUE(set_language("zh-CN"));
  EXPECT_EQ(get_language(), "zh-CN");
  EXPECT_EQ(t("common.cancel"), "取消");
  // Codes are matched by exact case, and a refused code leaves the earlier language in force.
  for (const char* code : {"fr", "zh-cn", ""}) EXPECT_FALSE(set_language(code)) << code;
  EXPECT_EQ(get_language(), "zh-CN");
  EXPECT_EQ(t("common.cancel"), "取消");
  ASSERT_EQ(SUPPORTED_LANGUAGES.size(), 2u);
  EXPECT_STREQ(SUPPORTED_LANGUAGES[0].first, "en");
  EXPECT_STREQ(SUPPORTED_LANGUAGES[1].second, "简体中文");
}

}  // namespace
}  // namespace tundrel
