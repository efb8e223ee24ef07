/*
 * Checks the settings dialog's logic without opening a window: how a submission becomes a mapping,
 * how configured values map to choice indexes, and how validation errors become the text shown to
 * the user. The plain tests call free functions on literal values or a temporary directory. The
 * later tests use a fixture that writes two datasets into a data root and passes the same store to
 * the dataset use case and the validation use case. Tests that need other content overwrite those
 * datasets before asking either use case about their paths.
 */
#include "app_gui/application/settings_use_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "lib/store/file_store_fixture.h"
#include "lib/store/import_acceptance.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::record;
using test::write_file;

TEST(SettingsSubmissionTest, AsDictKeepsTheKeysInOrderWithTheKeysAsAMapping) {
  SettingsDialogSubmission s;
  s.yaml_path = "/data/inventories/a/inventory.yaml";
  s.api_keys = {{"deepseek", "sk-1"}, {"minimax", "m-2"}};
  s.ui_scale = 1.1;
  s.open_api_port = 38000;
  const Value d = s.as_dict();
  std::vector<std::string> keys;
  for (const auto& e : d.as_map()) keys.emplace_back(e.key());
  // The vector comparison is sensitive to order, so moving a key in as_dict fails here even when
  // the values are right.
  EXPECT_EQ(keys, (std::vector<std::string>{"yaml_path", "api_keys", "language", "theme", "ui_scale",
                                            "open_api_enabled", "open_api_port", "ai_provider", "ai_model",
                                            "ai_max_steps", "ai_thinking_enabled", "ai_custom_prompt"}));
  EXPECT_EQ(d.get("api_keys"), vmap({{"deepseek", "sk-1"}, {"minimax", "m-2"}}));
  EXPECT_EQ(d.get("ui_scale"), Value(1.1));
  // The test never assigns language, theme or the thinking flag, so these three lines pin the
  // defaults of a fresh submission.
  EXPECT_EQ(d.get("language"), Value("en"));
  EXPECT_EQ(d.get("theme"), Value("dark"));
  EXPECT_EQ(d.get("ai_thinking_enabled"), Value(true));
}

TEST(SettingsChoicesTest, ScaleThemeAndPortFromTheConfiguration) {
  struct ScaleCase {
    double configured;
    int index;
  };
  // Configured scales that are not on offer still get an index: 2.0 shares index 2 with 1.5, while
  // 1.1 and 0.5 both land on index 0.
  for (const ScaleCase& c : {ScaleCase{1.0, 0}, ScaleCase{1.25, 1}, ScaleCase{1.5, 2}, ScaleCase{2.0, 2},
                             ScaleCase{1.1, 0}, ScaleCase{0.5, 0}})
    EXPECT_EQ(settings_ui_scale_choice_index(c.configured), c.index) << c.configured;

  struct ThemeCase {
    const char* theme;
    int index;
  };
  // An unknown theme such as "pink" gets index 1, the same as "dark", so a bad configuration value
  // still selects an entry.
  for (const ThemeCase& c : {ThemeCase{"auto", 0}, ThemeCase{"dark", 1}, ThemeCase{"light", 2}, ThemeCase{"pink", 1}})
    EXPECT_EQ(settings_theme_choice_index(c.theme), c.index) << c.theme;

  struct PortCase {
    const char* name;
    Value open_api;
    std::int64_t port;
  };
  // Only a usable positive number replaces the default port. Text is parsed, so "38001" gives
  // 38001, but true is not read as 1, and zero and negative numbers fall back. There is no range
  // check at this level, which is why 80 comes back unchanged.
  const std::vector<PortCase> ports = {
      {"missing", Value::make_map(), LOCAL_OPEN_API_DEFAULT_PORT},
      {"not a mapping", Value("x"), LOCAL_OPEN_API_DEFAULT_PORT},
      {"text", vmap({{"port", "x"}}), LOCAL_OPEN_API_DEFAULT_PORT},
      {"negative", vmap({{"port", -5}}), LOCAL_OPEN_API_DEFAULT_PORT},
      {"zero", vmap({{"port", 0}}), LOCAL_OPEN_API_DEFAULT_PORT},
      {"boolean", vmap({{"port", true}}), LOCAL_OPEN_API_DEFAULT_PORT},
      {"number", vmap({{"port", 38000}}), 38000},
      {"number as text", vmap({{"port", "38001"}}), 38001},
      {"out of range is kept for the spin box to clamp", vmap({{"port", 80}}), 80},
  };
  for (const PortCase& c : ports) EXPECT_EQ(settings_local_api_port(c.open_api), c.port) << c.name;
}

TEST(SettingsChoicesTest, SkillTemplateLanguageAndFiles) {
  // The first argument that is not blank wins, in the order given. A single space counts as blank,
  // so the third call passes over two arguments to reach "zh-CN", and with nothing to choose from
  // the result is "en".
  EXPECT_EQ(settings_skill_template_language("zh-CN", "en", "en"), "zh-CN");
  EXPECT_EQ(settings_skill_template_language("", "zh-CN", "en"), "zh-CN");
  EXPECT_EQ(settings_skill_template_language(" ", "", "zh-CN"), "zh-CN");
  EXPECT_EQ(settings_skill_template_language("", "", ""), "en");

  test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* code;
    const char* text;
  };
  // The expected text is the file content with surrounding whitespace removed. That trimming also
  // decides the fallback: " \n\t" trims to nothing, so the English file is read instead. The
  // fallback runs one way, from another language to English, and yields an empty string when
  // English is missing too.
  const std::vector<Case> cases = {
      {"own language", {{"zh-CN", "  中文模板\n"}, {"en", "english"}}, "zh-CN", "中文模板"},
      {"falls back to English", {{"en", "english\n"}}, "zh-CN", "english"},
      {"a blank file counts as absent", {{"zh-CN", " \n\t"}, {"en", "english"}}, "zh-CN", "english"},
      {"English has no fallback", {{"zh-CN", "中文"}}, "en", ""},
      {"nothing at all", {}, "zh-CN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied for each case because the cases share it. Otherwise the "en" file
    // of the third case would still be there for the fourth, which expects an empty result.
    fs::remove_all(dir.path() / "assets");
    fs::create_directories(dir.path() / "assets");
    // The language code is part of the file name, for example local_api_skill_template.zh-CN.md.
    for (const auto& [code, text] : c.files)
      write_file(dir.path() / "assets" / (std::string("local_api_skill_template.") + code + ".md"), text);
    EXPECT_EQ(read_local_api_skill_template(dir.path() / "assets", c.code), c.text);
  }
}

TEST(SettingsBlockedTextTest, ListsEightErrorsCountsTheRestAndEndsWithTheHint) {
  // The literals below, such as "Validation failed" and "... and 3 more", are English, so the
  // language is fixed before any text is built.
  set_language("en");
  std::vector<std::string> errors;
  // Eleven errors exceed the limit of eight by three, which gives the "... and 3 more" line
  // expected below.
  for (int i = 1; i <= 11; ++i) errors.push_back("error " + std::to_string(i));
  const Value outcome = settings_validation_failure(errors);
  EXPECT_EQ(outcome.get("error_code"), Value("validation_failed"));
  // "Validation failed" is 17 characters long, so this compares just the start of the message and
  // leaves the rest open.
  EXPECT_EQ(outcome.get("message").as_string().substr(0, 17), "Validation failed");
  const std::string text = settings_validation_blocked_text(outcome);
  const std::string expected_list =
      "\n\n- error 1\n- error 2\n- error 3\n- error 4\n- error 5\n- error 6\n- error 7\n- error 8\n- ... and 3 more";
  // Searching for list and hint as one string also proves that they are adjacent, with one blank
  // line between them.
  EXPECT_NE(text.find(expected_list + "\n\n" + t("main.datasetYamlValidationHint")), std::string::npos) << text;
  EXPECT_EQ(text.find("error 9"), std::string::npos);
  // Position 0 means the blocked line, with the outcome's own message filled in, opens the text.
  EXPECT_EQ(text.find(t("main.datasetYamlValidationBlocked", vmap({{"message", outcome.get("message")}}))), 0u);

  // Passing false drops the hint but keeps the list and its count of remaining errors.
  const std::string no_hint = settings_validation_blocked_text(outcome, false);
  EXPECT_EQ(no_hint.find(t("main.datasetYamlValidationHint")), std::string::npos);
  EXPECT_NE(no_hint.find("- ... and 3 more"), std::string::npos);

  // No message and no errors: the generic line, no list.
  const std::string bare = settings_validation_blocked_text(vmap({{"ok", false}}));
  EXPECT_EQ(bare, t("main.datasetYamlValidationBlocked", vmap({{"message", t("main.importValidationFailed")}})) +
                      "\n\n" + t("main.datasetYamlValidationHint"));
}

// --- On a data root ---------------------------------------------------------------------------------

class SettingsDatasetTest : public FileStoreTest {
 protected:
  // Both datasets start with one valid record. The use cases below are initialised from the
  // inherited store before this body runs, so the files are written after they exist.
  SettingsDatasetTest() {
    put(dataset("alpha"), document(vlist({record(1, 1, 1)})));
    put(dataset("beta"), document(vlist({record(1, 1, 1)})));
  }
  SettingsDatasetUseCase datasets{store};
  SettingsValidationUseCase validation{store};
};

TEST_F(SettingsDatasetTest, OnlyAllowedExistingYamlDatasetsAreValidInventoryFiles) {
  write_file(dataset_dir("alpha") / "notes.txt", "x");
  write_file(root.path() / "elsewhere" / "inventory.yaml", "meta: {}\n");
  // Creates a directory called inventory.yaml, so the path has the right place, name and extension
  // and can be refused only because it is not a file.
  fs::create_directories(dataset_dir("dir-only") / "inventory.yaml");
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Each refused path breaks a different condition, while blanks around an otherwise good path are
  // tolerated.
  const std::vector<Case> cases = {
      {"a dataset", dataset("alpha").string(), true},
      {"with blanks around it", "  " + dataset("alpha").string() + " ", true},
      {"empty", "", false},
      {"a directory", dataset_dir("alpha").string(), false},
      {"a directory named like the file", dataset("dir-only").string(), false},
      {"another extension", (dataset_dir("alpha") / "notes.txt").string(), false},
      {"outside the datasets", (root.path() / "elsewhere" / "inventory.yaml").string(), false},
      {"missing", dataset("gamma").string(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(datasets.is_valid_inventory_file_path(c.text), c.valid) << c.name;
}

TEST_F(SettingsDatasetTest, ChoicesNamesAndResolvedPaths) {
  // Choices are listed with the most recently changed file first. Ageing alpha by two hours puts
  // beta ahead for certain; without it the two files, written moments apart, could have nearly
  // equal times.
  fs::last_write_time(dataset("alpha"), fs::file_time_type::clock::now() - std::chrono::hours(2));
  DatasetComboItems choices = datasets.build_dataset_choices(dataset("alpha").string());
  ASSERT_EQ(choices.items.size(), 2u);
  EXPECT_EQ(choices.items[0].first, "beta");
  EXPECT_EQ(choices.items[1].first, "alpha");
  // The current index follows the path passed in, so alpha is selected although it is second in
  // the list.
  EXPECT_EQ(choices.current_index, 1);

  EXPECT_EQ(datasets.managed_dataset_name(""), "");
  EXPECT_EQ(datasets.managed_dataset_name(dataset("alpha").string()), "alpha");
  // The name is taken from the parent directory and the file need not exist: x/y.yaml gives "x".
  EXPECT_EQ(datasets.managed_dataset_name((root.path() / "x" / "y.yaml").string()), "x");

  // A path that resolves comes back without its surrounding blanks, and one that does not comes
  // back as an empty string, not as an error.
  EXPECT_EQ(datasets.resolve_existing_yaml_path(" " + dataset("beta").string()), dataset("beta").string());
  EXPECT_EQ(datasets.resolve_existing_yaml_path(""), "");
  EXPECT_EQ(datasets.resolve_existing_yaml_path((root.path() / "elsewhere" / "inventory.yaml").string()), "");
  EXPECT_EQ(datasets.resolve_existing_yaml_path(dataset("gamma").string()), "");
}

TEST_F(SettingsDatasetTest, TheOpenDatasetNeedsSoundMetadataAChosenOneTheFullCheck) {
  // Records the full check refuses (a repeated id), metadata that is sound.
  put(dataset("alpha"), document(vlist({record(1, 1, 1), record(1, 1, 2)})));
  // A warning only: a value outside its field's options.
  Value warned = document(vlist({record(1, 1, 1)}));
  // The field "color" allows only "red", so the "green" set on the record below produces a warning
  // while the metadata itself stays sound.
  warned["meta"].set("custom_fields", vlist({vmap({{"key", "color"}, {"type", "str"}, {"options", vlist({"red"})}})}));
  warned["inventory"].as_list()[0].set("color", "green");
  put(dataset("beta"), warned);
  // Metadata that does not hold.
  Value broken = document(vlist({record(1, 1, 1)}));
  // Text where the layout needs a number makes the metadata fail, whatever the records hold.
  broken["meta"]["box_layout"].set("rows", "many");
  put(dataset("broken"), broken);

  const std::string alpha = dataset("alpha").string();
  const std::string beta = dataset("beta").string();
  const std::string bad = dataset("broken").string();
  struct Case {
    const char* name;
    std::string path;
    std::string initial;
    bool ok;
  };
  // The outcome depends on whether path equals initial. When they match, only the metadata has to
  // hold, so alpha passes despite its repeated id. When they differ, the full check applies and
  // even a warning refuses the dataset, so beta fails when chosen from alpha but passes when it is
  // already open.
  const std::vector<Case> cases = {
      {"open dataset with bad records", alpha, alpha, true},
      {"chosen dataset with bad records", alpha, beta, false},
      {"chosen dataset with a warning", beta, alpha, false},
      {"open dataset with a warning", beta, beta, true},
      {"open dataset with broken metadata", bad, bad, false},
  };
  // Guards the third case: beta passes when the last argument is false, so its refusal there must
  // come from the warning and not from an unnoticed error.
  ASSERT_TRUE(validate_candidate_yaml(store, beta, false).get("ok").as_bool()) << "beta's only fault is a warning";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value outcome = validation.validate_yaml_for_settings_accept(c.path, c.initial);
    EXPECT_EQ(outcome.get("ok").as_bool(), c.ok) << outcome.debug_string();
  }
  const Value meta_failure = validation.validate_yaml_meta_only(bad);
  EXPECT_EQ(meta_failure.get("error_code"), Value("validation_failed"));
  // Calling rfind with position 0 is a prefix test: the message must begin with the heading,
  // directly followed by the first list entry.
  EXPECT_EQ(meta_failure.get("message").as_string().rfind("Validation failed\n- ", 0), 0u)
      << meta_failure.get("message").as_string();
  EXPECT_GE(meta_failure.get("report").get("error_count").as_int(), 1);
  const Value missing = validation.validate_yaml_meta_only(dataset("gamma").string());
  EXPECT_EQ(missing.get("error_code"), Value("file_not_found")) << "other failures pass unchanged";
}

}  // namespace
}  // namespace tundrel
