// The real executable from start to window: the first-start question, the
// second instance, and what each leaves on disk. Dialogs are pictured and
// answered by the program's screenshot driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <set>

#include "app_gui/instance_lock.h"
#include "app_gui/theme_constants.h"
#include "lib/io/yaml_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_process;
using test::ScopedEnv;
using test::TempDir;

// The build passes the binary's directory in as TUNDREL_BIN_DIR, so these tests need the program
// built first and run that copy, not an installed one.
const std::string TUNDREL = std::string(TUNDREL_BIN_DIR) + "/tundrel";

// A picture of the whole window: wide enough for its three panes side by side,
// and something drawn in it, not one uniform colour.
void expect_window_picture(const fs::path& file) {
  // A failed ASSERT leaves only this helper, not the calling test. Here it keeps the pixel loop
  // away from a null picture.
  QImage picture(QString::fromStdString(file.string()));
  ASSERT_FALSE(picture.isNull()) << file << " is no picture";
  const int panes = LAYOUT_OVERVIEW_MIN_WIDTH + LAYOUT_OPS_MIN_WIDTH + LAYOUT_AI_MIN_WIDTH;
  EXPECT_GE(picture.width(), panes) << picture.width() << "x" << picture.height();
  EXPECT_GT(picture.height(), 0);
  std::set<QRgb> colours;
  // Reading every fourth pixel both ways costs a sixteenth of the reads: a 1200x800 picture takes
  // 300 x 200 = 60000 instead of 960000.
  for (int y = 0; y < picture.height(); y += 4)
    for (int x = 0; x < picture.width(); x += 4) colours.insert(picture.pixel(x, y));
  // More than two means at least three, so a bare frame around one flat area fails as well.
  EXPECT_GT(colours.size(), 2u) << "the window was pictured as one flat colour";
}

class StartupProcessTest : public ::testing::Test {
 protected:
  // Points the config root, the XDG directories and the screenshot directory below the temporary
  // root, so a run finds only what the test put there. An empty pick leaves the pick variable out,
  // and the directory chooser is then cancelled.
  test::ProcessResult start(const std::vector<std::string>& args, const std::string& pick = {}) {
    std::vector<std::string> env = {"TUNDREL_CONFIG_ROOT=" + root.path().string(), "QT_QPA_PLATFORM=offscreen",
                                    "TUNDREL_SCREENSHOT_DIR=" + shots.string(), "XDG_CONFIG_HOME=" + root.path().string(),
                                    "XDG_CACHE_HOME=" + (root.path() / "cache").string()};
    if (!pick.empty()) env.push_back("TUNDREL_SCREENSHOT_PICK=" + pick);
    return run_process(TUNDREL, args, {}, env);
  }
  // A missing directory sets ec and gives no entries, so a run without dialogs yields an empty
  // list instead of an exception. Directory order is unspecified; after sorting, the number prefix
  // puts the pictures in sequence.
  std::vector<std::string> pictures() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(shots, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path config_file() const { return root.path() / "Tundrel" / "config.yaml"; }

  TempDir root;
  // Built from root, so it has to stay declared after it.
  fs::path shots = root.path() / "shots";
  ScopedEnv no_data_root{"TUNDREL_DATA_ROOT", nullptr};
  ScopedEnv no_pick{"TUNDREL_SCREENSHOT_PICK", nullptr};
};

TEST_F(StartupProcessTest, ASecondInstanceSaysSoAndEndsWithStatusZero) {
  // The test process itself plays the first instance by holding the lock, which makes the started
  // program the second.
  SingleInstanceLock running(root.path() / "Tundrel" / "instance.lock");
  ASSERT_TRUE(running.acquire());
  auto result = start({});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A start that got past the lock would picture dataRootSetupBox first, so this also shows that
  // the lock is tested before the first-start question.
  EXPECT_EQ(pictures(), std::vector<std::string>{"01-singleInstanceBox.png"});
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(running.acquired());
  EXPECT_EQ(read_file(running.lock_path()), std::to_string(::getpid())) << "the first instance is not disturbed";
}

TEST_F(StartupProcessTest, CancellingTheDirectoryChooserWritesNothing) {
  auto result = start({});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(pictures(), (std::vector<std::string>{"01-dataRootSetupBox.png", "02-dataRootChooser.png"}));
  EXPECT_FALSE(fs::exists(config_file()));
  // The lock was released on the way out.
  SingleInstanceLock after(root.path() / "Tundrel" / "instance.lock");
  EXPECT_TRUE(after.acquire());
}

TEST_F(StartupProcessTest, FirstStartCreatesTheDataRootAndTheDefaultDataset) {
  fs::path data = root.path() / "data";
  // Created empty, so whatever is found below it later came from the run.
  fs::create_directories(data);
  fs::path window = root.path() / "window.png";
  auto result = start({"--screenshot", window.string()}, data.string());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_window_picture(window);
  EXPECT_EQ(pictures(), (std::vector<std::string>{"01-dataRootSetupBox.png", "02-dataRootChooser.png"}));

  fs::path dataset = data / "inventories" / "inventory" / "inventory.yaml";
  EXPECT_TRUE(fs::is_regular_file(dataset));
  EXPECT_TRUE(fs::is_directory(data / "migrate"));
  Value config = load_yaml_file(config_file());
  EXPECT_EQ(config.get("data_root").as_string(), data.string());
  EXPECT_EQ(config.get("yaml_path").as_string(), dataset.string());
  EXPECT_EQ(config.get("language").as_string(), "zh-CN");
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; 0600 lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start asks nothing and opens the same dataset.
  fs::remove_all(shots);
  // A picture left from the first run would otherwise satisfy the check below.
  fs::remove(window);
  // No pick this time: had the program asked again, the chooser would have been cancelled and its
  // pictures would be in shots.
  result = start({"--screenshot", window.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_window_picture(window);
  EXPECT_TRUE(pictures().empty());
  EXPECT_EQ(load_yaml_file(config_file()).get("yaml_path").as_string(), dataset.string());
}

}  // namespace
}  // namespace tundrel
