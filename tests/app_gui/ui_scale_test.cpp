/*
 * Traces the interface scale from a loosely typed configuration value to the three Qt environment
 * variables that carry it. The value is coerced to a positive number, start-up may raise it on a
 * first run with a 4K screen, and the result is written to a map or to the process environment. Qt
 * reads these variables when the application object is created, so they have to be set before
 * that. The last test joins the steps through real configuration files in temporary directories.
 */
#include "app_gui/ui_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "app_gui/startup.h"
#include "lib/paths/app_storage.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(UiScaleTest, CoerceGivesAPositiveNumberOrTheFallback) {
  struct Case {
    Value value;
    double expected;
  };
  // Numeric text is accepted, while lists, null, zero, negatives, infinity and NaN all give the
  // fallback.
  const Case cases[] = {
      {1.25, 1.25},      {2, 2.0},
      {"1.5", 1.5},      {"abc", 1.0},
      {0, 1.0},          {-1, 1.0},
      {Value(), 1.0},    {true, 1.0},
      {vlist({2}), 1.0}, {std::numeric_limits<double>::infinity(), 1.0},
      {std::nan(""), 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(coerce_ui_scale(c.value), c.expected) << c.value.debug_string();
  EXPECT_EQ(coerce_ui_scale("x", 1.5), 1.5);
}

TEST(UiScaleTest, EnvironmentTable) {
  // Starts with values for all three Qt variables that no case expects, so a variable left
  // untouched shows up as a failure.
  const Environment base = {{"PATH", "/bin"},
                            {"QT_SCALE_FACTOR", "3"},
                            {"QT_ENABLE_HIGHDPI_SCALING", "0"},
                            {"QT_SCALE_FACTOR_ROUNDING_POLICY", "Round"}};
  struct Case {
    double scale;
    std::optional<std::string> factor;
  };
  // The factor keeps a decimal point for whole numbers, so 2.0 is written as "2.0" and not "2". No
  // factor means the variables must be absent.
  const Case cases[] = {{1.0, std::nullopt}, {1.25, "1.25"}, {2.0, "2.0"}, {0.75, "0.75"}, {1.5, "1.5"}};
  for (const Case& c : cases) {
    Environment env = build_qt_scale_environment(c.scale, base);
    EXPECT_EQ(env.at("PATH"), "/bin");
    Environment in_place = base;
    apply_qt_scale_environment(c.scale, &in_place);
    // The copying and the in-place form have to agree for every scale, including 1.0.
    EXPECT_EQ(in_place, env);
    if (!c.factor) {
      // The base has four entries; taking out three leaves PATH alone.
      EXPECT_EQ(env.size(), 1u) << "scale 1.0 removes the three variables";
      continue;
    }
    EXPECT_EQ(env.at("QT_SCALE_FACTOR"), *c.factor);
    EXPECT_EQ(env.at("QT_ENABLE_HIGHDPI_SCALING"), "1");
    EXPECT_EQ(env.at("QT_SCALE_FACTOR_ROUNDING_POLICY"), "PassThrough");
  }
  EXPECT_EQ(base.at("QT_SCALE_FACTOR"), "3") << "the base is copied, not changed";
}

TEST(UiScaleTest, AppliedToTheProcessEnvironment) {
  // The old value 9 gives the first call something to overwrite.
  ScopedEnv a("QT_SCALE_FACTOR", "9");
  ScopedEnv b("QT_ENABLE_HIGHDPI_SCALING", nullptr);
  ScopedEnv c("QT_SCALE_FACTOR_ROUNDING_POLICY", nullptr);
  apply_qt_scale_environment(1.25);
  EXPECT_STREQ(std::getenv("QT_SCALE_FACTOR"), "1.25");
  EXPECT_STREQ(std::getenv("QT_ENABLE_HIGHDPI_SCALING"), "1");
  EXPECT_EQ(build_qt_scale_environment(1.25).at("QT_SCALE_FACTOR_ROUNDING_POLICY"), "PassThrough");
  // Scale 1.0 unsets the variables instead of writing "1.0", and it does not bring back the value
  // that was there before the first call.
  apply_qt_scale_environment(1.0);
  EXPECT_EQ(std::getenv("QT_SCALE_FACTOR"), nullptr);
  EXPECT_EQ(std::getenv("QT_ENABLE_HIGHDPI_SCALING"), nullptr);
  EXPECT_EQ(std::getenv("QT_SCALE_FACTOR_ROUNDING_POLICY"), nullptr);
}

TEST(UiScaleTest, StartupScaleDependsOnTheFileAndTheScreen) {
  struct Case {
    Value configured;
    bool existed;
    bool four_k;
    double expected;
  };
  // A default scale of 1.0 becomes 1.25 only when no file existed and the screen is 4K. Unusable
  // values count as 1.0, and an explicit 1.5 stays as it is.
  const Case cases[] = {
      {1.0, false, true, 1.25},  // first start on a 4K screen
      {1.0, true, true, 1.0},    // an existing configuration keeps its scale
      {1.5, true, false, 1.5},   {1.5, false, false, 1.5}, {"abc", true, true, 1.0},
      {0, true, false, 1.0},     {-1, false, false, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_startup_ui_scale(c.configured, c.existed, c.four_k), c.expected)
        << c.configured.debug_string() << " existed=" << c.existed << " 4k=" << c.four_k;
}

TEST(UiScaleTest, StartupSettingsFixLanguageAndScale) {
  // Separate directories for configuration and installation keep the test away from the files of
  // the machine it runs on.
  TempDir root, install;
  ScopedEnv env("TUNDREL_CONFIG_ROOT", root.path().c_str());
  set_install_dir_for_testing(install.path());

  StartupSettings fresh = load_startup_settings({}, true);
  EXPECT_FALSE(fresh.config_existed);
  EXPECT_EQ(fresh.ui_scale, 1.25);
  // The resolved scale is also put into the configuration in memory, although no file is written.
  EXPECT_EQ(fresh.config.get("ui_scale").as_float(), 1.25);
  EXPECT_EQ(fresh.language, "zh-CN");
  EXPECT_FALSE(fs::exists(root.path() / "Tundrel" / "config.yaml")) << "nothing is saved here";

  // The invalid -1 resolves to 1.0 and not 1.25 despite the 4K flag, because the file now exists.
  write_file(root.path() / "Tundrel" / "config.yaml", "language: en\nui_scale: -1\n");
  StartupSettings existing = load_startup_settings({}, true);
  EXPECT_TRUE(existing.config_existed);
  EXPECT_EQ(existing.ui_scale, 1.0);
  EXPECT_EQ(existing.language, "en");
  // The session keeps what the file says unless start-up itself saved the resolved scale.
  EXPECT_EQ(session_config(existing, /*saved_at_startup=*/false).get("ui_scale"), Value(-1));
  EXPECT_EQ(session_config(existing, /*saved_at_startup=*/true).get("ui_scale"), Value(1.0));
  EXPECT_EQ(session_config(fresh, /*saved_at_startup=*/true).get("ui_scale"), Value(1.25));

  write_file(root.path() / "Tundrel" / "config.yaml", "language: ''\n");
  EXPECT_EQ(load_startup_settings({}, false).language, "zh-CN");
  // The override outlives the test body, so it is cleared before the temporary directory it names
  // disappears.
  set_install_dir_for_testing({});
}

}  // namespace
}  // namespace tundrel
