// tundrel-cli datasets, run as a real child process on a temporary data root.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/io/json_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::run_process;
using test::TempDir;

// Both tests start the binary on fresh temporary data and config roots, passed as environment
// variables, and judge it by exit code, standard output and standard error. The first builds up
// state, so its order matters: the later listings count the two datasets made by the create calls
// before them. The second holds calls that must end with exit code 2.
const std::string kCli = TUNDREL_BIN_DIR "/tundrel-cli";

TEST(CliDatasetsTest, CreateAndList) {
  TempDir dir;
  TempDir config;
  std::vector<std::string> env = {"TUNDREL_DATA_ROOT=" + dir.path().string(),
                                  "TUNDREL_CONFIG_ROOT=" + config.path().string()};
  auto empty = run_process(kCli, {"datasets"}, "", env);
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_TRUE(empty.out.empty());

  // The outer spaces are dropped and the slash becomes a hyphen, so " Cell/Lines " ends up in the
  // folder Cell-Lines.
  auto created = run_process(kCli, {"datasets", "create", " Cell/Lines "}, "", env);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  std::string path = (dir.path() / "inventories" / "Cell-Lines" / "inventory.yaml").string();
  EXPECT_EQ(created.out, path + "\n");
  // rfind from position 0 can match only at the start, so this pins the file's first lines and
  // leaves the rest open.
  EXPECT_EQ(test::read_file(path).rfind("meta:\n  version: '1.0'\n  box_layout:\n    rows: 9\n", 0), 0u);

  // This name normalizes to the folder that now exists, so the new dataset takes the suffix -2
  // instead of reusing it.
  auto again = run_process(kCli, {"datasets", "create", "Cell/Lines"}, "", env);
  EXPECT_EQ(again.out, (dir.path() / "inventories" / "Cell-Lines-2" / "inventory.yaml").string() + "\n");

  auto listed = run_process(kCli, {"datasets", "--json"}, "", env);
  ASSERT_EQ(listed.exit_code, 0);
  Value rows = parse_json(listed.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.at(0).get("mtime").is_float());
  auto text = run_process(kCli, {"datasets"}, "", env);
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2);
}

TEST(CliDatasetsTest, BadInput) {
  TempDir dir;
  TempDir config;
  std::vector<std::string> env = {"TUNDREL_DATA_ROOT=" + dir.path().string(),
                                  "TUNDREL_CONFIG_ROOT=" + config.path().string()};
  auto r = run_process(kCli, {"datasets", "create", "..."}, "", env);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: Dataset name is invalid after normalization.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "inventories" / "inventory"));
  EXPECT_EQ(run_process(kCli, {"datasets", "create"}, "", env).exit_code, 2);
  EXPECT_EQ(run_process(kCli, {"datasets", "--bogus"}, "", env).exit_code, 2);
  // No data root anywhere: the command line says so instead of guessing.
  auto none = run_process(kCli, {"datasets"}, "", {"TUNDREL_DATA_ROOT=", "TUNDREL_CONFIG_ROOT=" + config.path().string()});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("no data root"), std::string::npos);
}

}  // namespace
}  // namespace tundrel
