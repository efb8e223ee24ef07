/*
 * Checks loading and saving of the GUI configuration against real files in temporary directories.
 * Loading merges the file over the defaults and normalises the entries; an unreadable file is
 * copied aside and reported through the warnings list. Saving writes the complete configuration
 * with owner-only access and leaves the old file intact on failure. The fixture redirects two
 * process-wide settings, the config root and the install directory, before any path is asked for.
 */
#include "app_gui/gui_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/io/yaml_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The struct starts zeroed, so a failed stat gives mode 0 and the comparison with 0600 fails
// instead of reading garbage.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Directory iteration has no fixed order, so the paths are sorted to make comparisons stable.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A config root and an install directory of their own, so neither the user's
// configuration nor the project's files are ever touched.
class GuiConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { set_install_dir_for_testing(install.path()); }
  // The install directory is global state, so it is reset before the temporary directory it points
  // to goes away.
  void TearDown() override { set_install_dir_for_testing({}); }
  fs::path config_file() const { return default_config_file(); }
  // Goes through the file on purpose, so parsing is covered too. The warnings add up over several
  // calls; a test that counts them per load has to clear them.
  Value load_text(const std::string& yaml) {
    write_file(config_file(), yaml);
    return load_gui_config(config_file(), &warnings);
  }

  TempDir root;
  TempDir install;
  // Needs root to exist already, so it must stay below it.
  ScopedEnv env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  std::vector<std::string> warnings;
};

TEST_F(GuiConfigTest, MissingFileGivesTheDefaultsInWritingOrder) {
  EXPECT_EQ(config_file(), root.path() / "Tundrel" / "config.yaml");
  EXPECT_FALSE(config_file_exists());
  Value c = load_gui_config();
  // The order matters as well as the names, because it is the order in which the file is written.
  EXPECT_EQ(c.as_map().keys(), (std::vector<std::string>{"data_root", "yaml_path", "api_keys", "language", "theme",
                                                         "ui_scale", "open_api", "last_notified_release", "ai"}));
  EXPECT_TRUE(c.get("data_root").is_null());
  EXPECT_EQ(c.get("language").as_string(), "zh-CN");
  EXPECT_EQ(c.get("theme").as_string(), "light");
  EXPECT_EQ(c.get("ui_scale").as_float(), 1.0);
  EXPECT_EQ(c.get("open_api"), vmap({{"enabled", false}, {"port", 37666}, {"token", ""}}));
  EXPECT_EQ(c.get("last_notified_release").as_string(), "0.0.0");
  EXPECT_EQ(c.at_path("ai.provider")->as_string(), "deepseek");
  EXPECT_EQ(c.at_path("ai.model")->as_string(), "deepseek-flash");
  EXPECT_EQ(c.at_path("ai.max_steps")->as_int(), DEFAULT_MAX_STEPS);
  EXPECT_TRUE(c.at_path("ai.thinking_enabled")->as_bool());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(GuiConfigTest, LoadNormalisesEachEntry) {
  // The case with ~ is compared with this value, and building a string from a null pointer would
  // be undefined.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  struct Case {
    const char* yaml;
    const char* path;
    Value expected;
  };
  // Bad values are treated in two ways. A port outside the range, such as 0 or 70000, goes back to
  // 37666, while max_steps is clamped: 500 becomes the maximum and -3 becomes 1. Numbers in quotes
  // are accepted, 30.9 is cut to 30, and true is not taken as a number. An unknown provider resets
  // the model too, since gpt would not fit deepseek. ui_scale is passed on unchecked, as abc
  // shows.
  const Case cases[] = {
      {"open_api: {port: x}", "open_api.port", 37666},
      {"open_api: {port: -5}", "open_api.port", 37666},
      {"open_api: {port: 0}", "open_api.port", 37666},
      {"open_api: {port: 70000}", "open_api.port", 37666},
      {"open_api: {port: '8080'}", "open_api.port", 8080},
      {"open_api: {port: 65535}", "open_api.port", 65535},
      {"open_api: [1, 2]", "open_api.port", 37666},
      {"open_api: {token: '  secret  '}", "open_api.token", "secret"},
      {"open_api: {enabled: 1}", "open_api.enabled", true},
      {"open_api: {}", "open_api.enabled", false},
      {"api_keys: [a, b]", "api_keys", Value::make_map()},
      {"api_keys: {deepseek: k}", "api_keys", vmap({{"deepseek", "k"}})},
      {"data_root: ''", "data_root", Value()},
      {"data_root: '   '", "data_root", Value()},
      {"data_root: ~/lab", "data_root", std::string(home) + "/lab"},
      {"data_root: /a/b/../c/", "data_root", "/a/c"},
      {"ai: {model: ''}", "ai.provider", "deepseek"},
      {"ai: {model: ''}", "ai.model", "deepseek-flash"},
      {"ai: {provider: ' ZhiPu '}", "ai.provider", "zhipu"},
      {"ai: {provider: ' ZhiPu '}", "ai.model", "glm-5.3"},
      {"ai: {provider: openai, model: gpt}", "ai.provider", "deepseek"},
      {"ai: {model: DeepSeek-Chat}", "ai.model", "deepseek-flash"},
      {"ai: {provider: zhipu, model: glm-5.1}", "ai.model", "glm-5.3"},
      {"ai: {model: ' my-model '}", "ai.model", "my-model"},
      {"ai: {max_steps: 500}", "ai.max_steps", MAX_AGENT_STEPS},
      {"ai: {max_steps: 0}", "ai.max_steps", 1},
      {"ai: {max_steps: -3}", "ai.max_steps", 1},
      {"ai: {max_steps: '50'}", "ai.max_steps", 50},
      {"ai: {max_steps: 30.9}", "ai.max_steps", 30},
      {"ai: {max_steps: many}", "ai.max_steps", DEFAULT_MAX_STEPS},
      {"ai: {max_steps: true}", "ai.max_steps", DEFAULT_MAX_STEPS},
      {"ai: {thinking_enabled: 0}", "ai.thinking_enabled", false},
      {"ai: {custom_prompt: '  be brief '}", "ai.custom_prompt", "  be brief "},
      {"ai: not-a-mapping", "ai.max_steps", DEFAULT_MAX_STEPS},
      {"language: en\ntheme: dark\nui_scale: abc", "ui_scale", "abc"},
      {"language: en\ntheme: dark", "theme", "dark"},
  };
  // Each case overwrites the same file, so no case sees the entries of the one before.
  for (const Case& c : cases) {
    Value config = load_text(c.yaml);
    const Value* got = config.at_path(c.path);
    ASSERT_NE(got, nullptr) << c.yaml;
    EXPECT_EQ(*got, c.expected) << c.yaml << " -> " << c.path << " = " << got->debug_string();
  }
  // Correcting a single entry is silent; warnings are kept for files that cannot be used at all.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(GuiConfigTest, TopLevelEntriesReplaceWholeAndUnknownKeysAreDropped) {
  Value c = load_text("open_api: {port: 4000, extra: 1}\nai: {provider: minimax}\nsomething_else: 1\n");
  // The unknown key extra survives inside open_api and the missing entries are filled in, whereas
  // an unknown key at the top level is dropped.
  EXPECT_EQ(c.get("open_api"), vmap({{"port", 4000}, {"extra", 1}, {"enabled", false}, {"token", ""}}));
  EXPECT_FALSE(c.contains("something_else"));
  // With just a provider given, the model is that provider's default and not the general one.
  EXPECT_EQ(c.at_path("ai.model")->as_string(), "MiniMax-M3");
  EXPECT_TRUE(c.at_path("ai.thinking_enabled")->as_bool());
}

TEST_F(GuiConfigTest, EmptyFileIsAnEmptyMapping) {
  Value c = load_text("");
  EXPECT_EQ(c, load_gui_config(root.path() / "absent.yaml"));
  EXPECT_TRUE(warnings.empty());
  // The one file is the configuration itself: an empty file is valid and must not be copied aside
  // as broken.
  EXPECT_EQ(files_in(config_file().parent_path()).size(), 1u);
}

// A configuration that does not parse holds the data root and the API keys:
// it is kept aside, never silently replaced by the defaults.
TEST_F(GuiConfigTest, UnreadableFileIsKeptAsideAndDefaultsAreUsed) {
  // The first text does not parse at all. The other two are valid YAML, a list and a plain text,
  // but not a mapping, and are treated the same way.
  const std::string broken[] = {"data_root: /lab\napi_keys: {deepseek: sk-123\n", "- a\n- b\n", "just text\n"};
  for (const std::string& text : broken) {
    warnings.clear();
    // Clears the copy from the round before, so that exactly two files are expected each time.
    fs::remove_all(config_file().parent_path());
    Value c = load_text(text);
    EXPECT_EQ(c, load_gui_config(root.path() / "absent.yaml")) << text;
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_EQ(warnings[0].rfind("warning: ", 0), 0u);
    // The warning names the copy but must not quote the broken text, which may hold an API key.
    EXPECT_EQ(warnings[0].find("sk-123"), std::string::npos) << "a secret reached the log: " << warnings[0];
    auto files = files_in(config_file().parent_path());
    ASSERT_EQ(files.size(), 2u) << text;
    fs::path copy = files[0] == config_file() ? files[1] : files[0];
    EXPECT_EQ(copy.filename().string().rfind("config.yaml.bad-", 0), 0u) << copy;
    EXPECT_NE(warnings[0].find(copy.string()), std::string::npos);
    EXPECT_EQ(read_file(copy), text);
    // The copy holds the same keys as the original, so it needs the same narrow access.
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(read_file(config_file()), text) << "the broken file itself is left alone";
  }
}

// The copies carry a time in their names, and two loads this close together can share it. Three
// files mean the configuration and two separate copies.
TEST_F(GuiConfigTest, TwoBadCopiesInOneSecondDoNotOverwriteEachOther) {
  write_file(config_file(), "a: [\n");
  load_gui_config(config_file(), &warnings);
  write_file(config_file(), "b: [\n");
  load_gui_config(config_file(), &warnings);
  EXPECT_EQ(files_in(config_file().parent_path()).size(), 3u);
}

TEST_F(GuiConfigTest, LegacyFileIsReadWhenTheDefaultIsMissingAndNeverWritten) {
  fs::path legacy = install.path() / "config" / "config.yaml";
  EXPECT_EQ(legacy_config_file(), legacy);
  write_file(legacy, "language: en\nyaml_path: /old/inventory.yaml\n");
  EXPECT_TRUE(config_file_exists());
  // Naming the default path explicitly also considers the legacy file; any other path stands for
  // itself.
  EXPECT_TRUE(config_file_exists(config_file()));
  EXPECT_FALSE(config_file_exists(root.path() / "other.yaml"));
  Value c = load_gui_config();
  EXPECT_EQ(c.get("language").as_string(), "en");
  EXPECT_EQ(c.get("yaml_path").as_string(), "/old/inventory.yaml");

  // Saving what was loaded moves the settings to the new place and leaves the legacy text as it
  // was.
  save_gui_config(c);
  EXPECT_EQ(read_file(legacy), "language: en\nyaml_path: /old/inventory.yaml\n");
  EXPECT_TRUE(fs::exists(config_file()));

  // Once the new file exists, it wins.
  c.set("language", "zh-CN");
  save_gui_config(c);
  EXPECT_EQ(load_gui_config().get("language").as_string(), "zh-CN");
}

// The legacy file is read but its directory is not written to, so here the warning is the only
// trace of the problem.
TEST_F(GuiConfigTest, BrokenLegacyFileIsNotCopiedIntoTheInstallDirectory) {
  fs::path legacy = install.path() / "config" / "config.yaml";
  write_file(legacy, "a: [\n");
  Value c = load_gui_config(config_file(), &warnings);
  EXPECT_EQ(c.get("language").as_string(), "zh-CN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(files_in(legacy.parent_path()), std::vector<fs::path>{legacy});
}

// Saving keeps an unknown top-level key and puts it after the known ones, while loading drops such
// keys. The partial ai mapping is completed and brought into the default order.
TEST_F(GuiConfigTest, SaveMergesOverTheDefaultsAndReadsBack) {
  Value c = vmap({{"language", "en"},
                  {"data_root", "  ~/lab/  "},
                  {"ai", vmap({{"model", "glm-4.7"}, {"provider", "zhipu"}})},
                  {"api_keys", vmap({{"zhipu", "密钥"}})},
                  {"window_note", "added"}});
  save_gui_config(c);
  Value file = load_yaml_file(config_file());
  EXPECT_EQ(file.as_map().keys(), (std::vector<std::string>{"data_root", "yaml_path", "api_keys", "language", "theme",
                                                            "ui_scale", "open_api", "last_notified_release", "ai",
                                                            "window_note"}));
  // The path is trimmed, ~ is expanded and the final slash is removed before writing, so the file
  // holds the normalised form.
  EXPECT_EQ(file.get("data_root").as_string(), std::string(std::getenv("HOME")) + "/lab");
  EXPECT_EQ(file.get("ai"), vmap({{"provider", "zhipu"},
                                  {"model", "glm-4.7"},
                                  {"max_steps", DEFAULT_MAX_STEPS},
                                  {"thinking_enabled", true},
                                  {"custom_prompt", ""}}));
  EXPECT_NE(read_file(config_file()).find("密钥"), std::string::npos) << "Unicode is written as it is";

  Value back = load_gui_config();
  EXPECT_EQ(back.get("language").as_string(), "en");
  EXPECT_EQ(back.at_path("ai.model")->as_string(), "glm-4.7");

  // A blank data root is stored as null, the same value that loading gives for it.
  save_gui_config(vmap({{"data_root", ""}}));
  EXPECT_TRUE(load_yaml_file(config_file()).get("data_root").is_null());
}

TEST_F(GuiConfigTest, SaveIsOwnerOnlyAndLeavesNoTemporaryFiles) {
  save_gui_config(vmap({{"api_keys", vmap({{"deepseek", "sk-1"}})}}));
  EXPECT_EQ(mode_of(config_file()), 0600u);

  ::chmod(config_file().c_str(), 0644);
  // Overwriting must not inherit the 0644 of the existing file, since the new content holds an API
  // key.
  save_gui_config(vmap({{"api_keys", vmap({{"deepseek", "sk-2"}})}}));
  EXPECT_EQ(mode_of(config_file()), 0600u) << "a file written before with wider permissions is narrowed";
  EXPECT_EQ(files_in(config_file().parent_path()), std::vector<fs::path>{config_file()});
}

TEST_F(GuiConfigTest, FailedSaveThrowsAndKeepsTheOldFile) {
  save_gui_config(vmap({{"language", "en"}}));
  const std::string before = read_file(config_file());
  // A value the YAML writer refuses (invalid UTF-8) fails before anything is replaced.
  EXPECT_THROW(save_gui_config(vmap({{"language", std::string("\xff\xfe")}})), TundrelError);
  EXPECT_EQ(read_file(config_file()), before);
  // A single file also means that the failed attempt left no temporary file behind.
  EXPECT_EQ(files_in(config_file().parent_path()).size(), 1u);

  // A plain file stands where the parent directory would have to be, so neither the directory nor
  // the configuration can be created.
  write_file(root.path() / "blocker", "x");
  EXPECT_THROW(save_gui_config(vmap({}), root.path() / "blocker" / "config.yaml"), std::exception);
}

// The install directory starts empty, so the first load finds no prompt file. Afterwards a prompt
// of blanks counts as empty and gets the trimmed file text, while the user's own prompt wins over
// it.
TEST_F(GuiConfigTest, EmptyCustomPromptIsFilledFromTheShippedDefault) {
  EXPECT_EQ(load_gui_config().at_path("ai.custom_prompt")->as_string(), "") << "no prompt file: empty";
  write_file(install.path() / "src" / "app_gui" / "assets" / "default_prompt.txt", "\n  Answer briefly.  \n");
  EXPECT_EQ(default_custom_prompt(), "Answer briefly.");
  EXPECT_EQ(load_text("ai: {custom_prompt: '  '}").at_path("ai.custom_prompt")->as_string(), "Answer briefly.");
  EXPECT_EQ(load_text("ai: {custom_prompt: mine}").at_path("ai.custom_prompt")->as_string(), "mine");
}

}  // namespace
}  // namespace tundrel
