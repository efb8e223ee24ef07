/*
 * Runs the first-start set-up of the data root against temporary directories, with a scripted
 * object answering in place of dialogs. A test sets the answers and the configuration, calls
 * bootstrap_data_root, then checks three things: which questions were asked, what the
 * configuration in memory holds, and what reached the disk. The fixture redirects both the install
 * directory and the configuration directory, so legacy data exists only when a test writes it. A
 * last test covers the choice of window icon from the same install directory.
 */
#include "app_gui/startup.h"

#include <gtest/gtest.h>

#include "app_gui/gui_config.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/io/yaml_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Answers the set-up questions from a script and records what was asked.
class ScriptedPrompter : public DataRootPrompter {
 public:
  bool confirm_setup(bool legacy_data) override {
    asked_confirm = true;
    legacy_seen = legacy_data;
    return confirm;
  }
  std::string choose_directory(const fs::path& start_dir) override {
    asked_directory = true;
    start_seen = start_dir;
    return choice;
  }
  void show_failure(const std::string& error) override { failure = error; }

  // By default the set-up is confirmed but no directory is chosen, so a test that expects success
  // has to set choice.
  bool confirm = true;
  std::string choice;
  // These records are not reset between calls, so a test that runs bootstrap twice must allow for
  // values left by the first run.
  bool asked_confirm = false;
  bool asked_directory = false;
  bool legacy_seen = false;
  fs::path start_seen;
  std::string failure;
};

// Gives each test its own install, configuration and target directories.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override { set_install_dir_for_testing(install.path()); }
  // The install directory is process-wide state, so it is cleared before the temporary directory
  // it points to goes away.
  void TearDown() override { set_install_dir_for_testing({}); }
  // The root the window's store takes from the configuration bootstrap hands back.
  fs::path store_root() const {
    // Without a string under data_root the result is an empty path, which the tests use to show
    // that no root was set.
    const Value& root = config.get("data_root");
    return root.is_string() ? FileStore(std::string(root.as_string())).session_data_root() : fs::path();
  }
  fs::path config_file() const { return default_config_file(); }

  // The order of these members matters. The directories must exist before env takes root's path,
  // and both environment overrides must be in place before config is loaded by the last
  // initialiser.
  TempDir root, install, chosen;
  ScopedEnv env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv no_data_root{"TUNDREL_DATA_ROOT", nullptr};
  ScriptedPrompter prompter;
  Value config = load_gui_config();
};

TEST_F(BootstrapTest, AConfiguredRootIsUsedWithoutQuestions) {
  // The root is set only in memory, so the missing configuration file below shows that bootstrap
  // accepted it without saving.
  config.set("data_root", chosen.path().string());
  EXPECT_TRUE(bootstrap_data_root(config, prompter));
  EXPECT_FALSE(prompter.asked_confirm);
  EXPECT_EQ(store_root(), chosen.path());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(BootstrapTest, DecliningOrChoosingNothingWritesNothing) {
  prompter.confirm = false;
  EXPECT_FALSE(bootstrap_data_root(config, prompter));
  EXPECT_FALSE(prompter.asked_directory);

  prompter.confirm = true;
  // A choice made of blanks counts as no choice, so the run ends like a cancelled dialog: it
  // returns false and shows no failure.
  prompter.choice = "   ";
  EXPECT_FALSE(bootstrap_data_root(config, prompter));
  EXPECT_TRUE(prompter.asked_directory);
  EXPECT_EQ(prompter.start_seen, fs::path(std::getenv("HOME"))) << "without legacy data: the home directory";
  EXPECT_FALSE(prompter.legacy_seen);

  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(store_root().empty());
  EXPECT_TRUE(prompter.failure.empty());
}

TEST_F(BootstrapTest, AFreshRootIsLaidOutSavedAndMadeTheSessionRoot) {
  // The target does not exist yet, so bootstrap has to create it along with its two
  // subdirectories.
  fs::path target = chosen / "lab data";
  // The trailing slash must not survive: the store root, the configuration in memory and the saved
  // file are all compared with the path without it.
  prompter.choice = target.string() + "/";
  ASSERT_TRUE(bootstrap_data_root(config, prompter)) << prompter.failure;
  EXPECT_TRUE(fs::is_directory(target / "inventories"));
  EXPECT_TRUE(fs::is_directory(target / "migrate"));
  EXPECT_EQ(store_root(), target);
  EXPECT_EQ(config.get("data_root").as_string(), target.string());
  EXPECT_EQ(load_yaml_file(config_file()).get("data_root").as_string(), target.string());
}

TEST_F(BootstrapTest, LegacyDataIsCopiedAndTheDatasetPathMapped) {
  const std::string doc = "meta: {}\ninventory: []\n";
  write_file(install / "inventories" / "cells" / "inventory.yaml", doc);
  // The configured dataset lies inside the install directory. After the copy the saved path must
  // keep its relative part, inventories/cells/inventory.yaml, under the chosen root.
  config.set("yaml_path", (install / "inventories" / "cells" / "inventory.yaml").string());
  prompter.choice = chosen.path().string();
  ASSERT_TRUE(bootstrap_data_root(config, prompter)) << prompter.failure;
  EXPECT_TRUE(prompter.legacy_seen);
  EXPECT_EQ(prompter.start_seen, install.path()) << "with legacy data: the install directory";
  fs::path copied = chosen / "inventories" / "cells" / "inventory.yaml";
  EXPECT_TRUE(fs::exists(copied));
  EXPECT_EQ(read_file(install / "inventories" / "cells" / "inventory.yaml"), doc) << "the source stays as it was";
  Value saved = load_yaml_file(config_file());
  EXPECT_EQ(saved.get("yaml_path").as_string(), copied.string());
  EXPECT_EQ(saved.get("data_root").as_string(), chosen.path().string());
}

TEST_F(BootstrapTest, AFailedSetupIsShownAndNothingIsSaved) {
  write_file(install / "inventories" / "cells" / "inventory.yaml", "meta: {}\ninventory: []\n");
  // Both sides now hold inventories, and set-up refuses to merge them even though the dataset
  // names, cells and other, differ.
  write_file(chosen / "inventories" / "other" / "inventory.yaml", "meta: {}\ninventory: []\n");
  prompter.choice = chosen.path().string();
  EXPECT_FALSE(bootstrap_data_root(config, prompter));
  EXPECT_NE(prompter.failure.find("target already contains inventories"), std::string::npos) << prompter.failure;
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(store_root().empty());

  // The message of the first run is cleared, as it would otherwise satisfy the check on the
  // second.
  prompter.failure.clear();
  // With the legacy data gone, the second failure comes from choosing a regular file as the root
  // and not from a copy conflict.
  fs::remove_all(install / "inventories");
  write_file(chosen / "a-file", "x");
  prompter.choice = (chosen / "a-file").string();
  EXPECT_FALSE(bootstrap_data_root(config, prompter));
  EXPECT_FALSE(prompter.failure.empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(BootstrapTest, TheWindowIconIsTheFirstShippedOne) {
  EXPECT_EQ(window_icon_path(), fs::path());
  fs::path assets = install / "src" / "app_gui" / "assets";
  write_file(assets / "icon.png", "png");
  // The unversioned icon is used while no versioned one exists. Once v1 and v3 are both present,
  // v3 is preferred over either.
  EXPECT_EQ(window_icon_path(), assets / "icon.png");
  write_file(assets / "tundrel-icon-v1.png", "png");
  write_file(assets / "tundrel-icon-v3.png", "png");
  EXPECT_EQ(window_icon_path(), assets / "tundrel-icon-v3.png");
}

}  // namespace
}  // namespace tundrel
