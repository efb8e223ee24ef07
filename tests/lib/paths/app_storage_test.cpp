/*
 * Checks how the config directory and the data root are chosen, how a data root is laid out, and
 * how paths are compared. The fixture gives each test its own temporary install, config and data
 * directories and starts with no data root configured, so a test can add one source at a time and
 * see which wins. The order is the root held by a store, then the environment, then the config
 * file, then the install directory.
 */
#include "lib/paths/app_storage.h"

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

class AppStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { set_install_dir_for_testing(install.path()); }
  // The install directory override is set through a free function and outlives the fixture, so it
  // is reset to an empty path here.
  void TearDown() override { set_install_dir_for_testing({}); }
  // Members are built in declaration order, so config must stay above config_env, whose
  // initializer reads config.path().
  TempDir install, config, data;
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", config.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
};

TEST_F(AppStorageTest, ConfigRootComesFromTheEnvironment) {
  EXPECT_EQ(get_user_config_dir(), config.path() / "Tundrel");
  EXPECT_EQ(get_user_config_file(), config.path() / "Tundrel" / "config.yaml");
  {
    // A value of spaces counts as unset, so the lookup moves on to .config under HOME.
    ScopedEnv blank("TUNDREL_CONFIG_ROOT", "   ");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(get_user_config_dir(), fs::path("/home/someone/.config/Tundrel"));
  }
  {
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv tilde("TUNDREL_CONFIG_ROOT", "~/conf");
    EXPECT_EQ(get_user_config_dir(), fs::path("/home/someone/conf/Tundrel"));
  }
}

TEST_F(AppStorageTest, DataRootResolutionOrder) {
  // Nothing configured: the install directory when the fallback is allowed.
  EXPECT_EQ(resolve_data_root(), install.path());
  EXPECT_EQ(resolve_data_root(false), fs::path());

  write_file(config / "Tundrel" / "config.yaml", "data_root: " + (data.path() / "from-config").string() + "\n");
  EXPECT_EQ(resolve_data_root(), data.path() / "from-config");

  ScopedEnv env("TUNDREL_DATA_ROOT", (data.path() / "from-env").c_str());
  EXPECT_EQ(resolve_data_root(), data.path() / "from-env");

  // The session's root, held by its store, wins over all of them.
  FileStore store;
  EXPECT_EQ(store.data_root(), data.path() / "from-env");
  // Surrounding spaces and the trailing slash are dropped before the root is stored and returned.
  EXPECT_EQ(store.set_data_root("  " + (data.path() / "session").string() + "/  "), data.path() / "session");
  EXPECT_EQ(store.data_root(), data.path() / "session");
  EXPECT_EQ(store.inventories_root(), data.path() / "session" / "inventories");
  EXPECT_EQ(get_migrate_root(data.path() / "x"), data.path() / "x" / "migrate");
  // The session root lives in the store, so the free function still answers from the environment.
  EXPECT_EQ(resolve_data_root(), data.path() / "from-env");
  store.clear_data_root();
  EXPECT_EQ(store.data_root(), data.path() / "from-env");
}

TEST_F(AppStorageTest, UnusableConfigFilesGiveNothing) {
  struct Case {
    const char* text;
  } cases[] = {{"- a list\n"}, {"data_root: [1, 2]\n"}, {"data_root: '   '\n"}, {"broken: [\n"}, {""}};
  for (const auto& c : cases) {
    write_file(config / "Tundrel" / "config.yaml", c.text);
    EXPECT_EQ(load_configured_data_root(get_user_config_file()), fs::path()) << c.text;
  }
  EXPECT_EQ(load_configured_data_root(config / "missing.yaml"), fs::path());
}

TEST_F(AppStorageTest, LayoutAndLegacyData) {
  EXPECT_THROW(ensure_data_root_layout(""), InventoryPathError);
  fs::path root = ensure_data_root_layout(data.path() / "new");
  EXPECT_TRUE(fs::is_directory(root / "inventories"));
  EXPECT_TRUE(fs::is_directory(root / "migrate"));

  EXPECT_FALSE(has_any_legacy_data());
  write_file(install / "config" / "config.yaml", "x: 1\n");
  EXPECT_TRUE(has_any_legacy_data());
  // With the config directory gone, the migrate directory alone has to count as legacy data.
  fs::remove_all(install / "config");
  fs::create_directories(install / "migrate");
  EXPECT_TRUE(has_any_legacy_data());
}

TEST(PathHelpersTest, ContainmentIsByWholeComponents) {
  EXPECT_TRUE(path_is_within("/a/migrate", "/a/migrate"));
  EXPECT_TRUE(path_is_within("/a/migrate/x/y", "/a/migrate"));
  EXPECT_TRUE(path_is_within("/a/migrate/x/../y", "/a/migrate"));
  EXPECT_FALSE(path_is_within("/a/migrate2", "/a/migrate"));
  // The path is normalized first: /a/migrate/../other becomes /a/other, which lies outside
  // although the text starts with /a/migrate.
  EXPECT_FALSE(path_is_within("/a/migrate/../other", "/a/migrate"));
  EXPECT_FALSE(path_is_within("/a", "/a/migrate"));
  EXPECT_TRUE(path_is_within("/anything", "/"));
  EXPECT_TRUE(paths_equal("/a/b/", "/a/./b"));
}

}  // namespace
}  // namespace tundrel
