/*
 * Checks how the runtime settings are built from defaults and an optional JSON file named by
 * VO2_CONFIG_FILE. Values in the file override the defaults one by one, and a bad value or an
 * unusable file adds a warning and leaves the default in place instead of failing. The tests read
 * both the resulting config and the warnings. A separate switch for strict validation comes
 * straight from its own environment variable.
 */
#include "lib/paths/runtime_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ScopedEnv;

using test::TempDir;
using test::write_file;

TEST(RuntimeConfigTest, DefaultsWithoutAFile) {
  // A null value stands for an unset variable, so a setting on the machine running the tests
  // cannot leak in. Having no file is normal and gives no warning.
  ScopedEnv env("VO2_CONFIG_FILE", nullptr);
  std::vector<std::string> warnings;
  RuntimeConfig cfg = build_runtime_config(&warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(cfg.backup_keep_count, 200);
  EXPECT_EQ(cfg.total_empty_warning_threshold, 20);
  EXPECT_EQ(cfg.box_empty_warning_threshold, 5);
  EXPECT_DOUBLE_EQ(cfg.yaml_size_warning_mb, 5.0);
  EXPECT_EQ(cfg.box_range, (std::pair<std::int64_t, std::int64_t>{1, 5}));
  EXPECT_EQ(cfg.position_range, (std::pair<std::int64_t, std::int64_t>{1, 81}));
  EXPECT_FALSE(cfg.strict_legacy_validation);
  EXPECT_EQ(cfg.yaml_path.filename(), "inventory.yaml");
}

TEST(RuntimeConfigTest, FileMergesDeeplyAndResolvesYamlPath) {
  TempDir dir;
  write_file(dir / "conf" / "vo2.json",
             R"({"yaml_path": "data/inv.yaml", "safety": {"backup_keep_count": "12", "yaml_size_warning_mb": 0.5},
                 "schema": {"position_range": [1, 100]}, "validation": {"strict_legacy_validation": true}})");
  ScopedEnv env("VO2_CONFIG_FILE", (dir / "conf" / "vo2.json").c_str());
  std::vector<std::string> warnings;
  RuntimeConfig cfg = build_runtime_config(&warnings);
  EXPECT_TRUE(warnings.empty());
  // A relative yaml_path is taken from the directory of the config file, not from the working
  // directory.
  EXPECT_EQ(cfg.yaml_path, dir.path() / "conf" / "data" / "inv.yaml");
  // The file holds the string "12", and numeric text is accepted as an integer without a warning.
  EXPECT_EQ(cfg.backup_keep_count, 12);
  EXPECT_EQ(cfg.total_empty_warning_threshold, 20);  // kept from the defaults
  EXPECT_DOUBLE_EQ(cfg.yaml_size_warning_mb, 0.5);
  EXPECT_EQ(cfg.position_range.second, 100);
  // The file sets position_range alone, so its neighbour in the same schema object keeps its
  // default.
  EXPECT_EQ(cfg.box_range.second, 5);
  EXPECT_TRUE(cfg.strict_legacy_validation);
}

TEST(RuntimeConfigTest, BadValuesWarnAndFallBack) {
  TempDir dir;
  write_file(dir / "vo2.json",
             R"({"safety": {"backup_keep_count": "many", "box_empty_warning_threshold": true,
                            "yaml_size_warning_mb": "big"},
                 "schema": {"box_range": [1, 2, 3], "position_range": "1-81"}})");
  ScopedEnv env("VO2_CONFIG_FILE", (dir / "vo2.json").c_str());
  std::vector<std::string> warnings;
  RuntimeConfig cfg = build_runtime_config(&warnings);
  EXPECT_EQ(cfg.backup_keep_count, 200);
  // A boolean is not taken as a number: true would otherwise become a threshold of 1.
  EXPECT_EQ(cfg.box_empty_warning_threshold, 5);
  EXPECT_EQ(cfg.box_range, (std::pair<std::int64_t, std::int64_t>{1, 5}));
  std::vector<std::string> expected = {
      "warning: invalid config value for safety.backup_keep_count='many'; using 200",
      "warning: invalid config value for safety.box_empty_warning_threshold=True; using 5",
      "warning: invalid config value for safety.yaml_size_warning_mb='big'; using 5",
      "warning: invalid config value for schema.box_range=[1, 2, 3]; using [1, 5]",
      "warning: invalid config value for schema.position_range='1-81'; using [1, 81]",
  };
  // The whole list is compared, so the order of the checks matters too, with safety values before
  // schema values. Rejected values are printed in Python style, as in True and single quotes, and
  // the default 5.0 appears as 5.
  EXPECT_EQ(warnings, expected);
}

TEST(RuntimeConfigTest, UnreadableOrNonObjectFilesWarn) {
  TempDir dir;
  write_file(dir / "list.json", "[1, 2]");
  write_file(dir / "broken.json", "{nope");
  struct Case {
    std::string file;
    std::string warning_start;
  } cases[] = {
      {(dir / "list.json").string(), "warning: VO2_CONFIG_FILE must point to a JSON object: " + (dir / "list.json").string()},
      {(dir / "broken.json").string(), "warning: failed to load VO2_CONFIG_FILE=" + (dir / "broken.json").string() + ": "},
      {(dir / "missing.json").string(), "warning: failed to load VO2_CONFIG_FILE=" + (dir / "missing.json").string() + ": "},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VO2_CONFIG_FILE", c.file.c_str());
    std::vector<std::string> warnings;
    RuntimeConfig cfg = build_runtime_config(&warnings);
    // Each unusable file gives exactly one warning, and the size is asserted first because the
    // next line reads element 0.
    ASSERT_EQ(warnings.size(), 1u) << c.file;
    // Just the start is compared, since load failures go on with the reason after the colon.
    EXPECT_EQ(warnings[0].rfind(c.warning_start, 0), 0u) << warnings[0];
    EXPECT_EQ(cfg.backup_keep_count, 200);
  }
}

TEST(RuntimeConfigTest, StrictLegacySwitchReadsTheEnvironmentEachTime) {
  struct Case {
    const char* env;
    bool expected;
    bool warns;
  } cases[] = {{"1", true, false},  {" TRUE ", true, false}, {"on", true, false}, {"0", false, false},
               {"off", false, false}, {"", false, false},    {"maybe", false, true}};
  for (const auto& c : cases) {
    // The variable changes on each pass within one process, so a result cached from the first call
    // would fail the later cases. Case and outer spaces are ignored, an empty value is a quiet
    // false, and an unknown word is false with a warning.
    ScopedEnv env("VO2_STRICT_LEGACY_VALIDATION", c.env);
    std::vector<std::string> warnings;
    EXPECT_EQ(strict_legacy_validation_enabled(&warnings), c.expected) << c.env;
    EXPECT_EQ(!warnings.empty(), c.warns) << c.env;
  }
}

}  // namespace
}  // namespace tundrel
