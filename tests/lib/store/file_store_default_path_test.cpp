// The configured dataset stands in for a missing path. Alone in its binary:
// the runtime configuration is read once per process, at its first use.
#include <gtest/gtest.h>

#include "file_store_fixture.h"
#include "lib/store/file_store.h"
#include "lib/paths/runtime_config.h"

namespace tundrel {
namespace {

using test::one_record_document;
using test::write_file;

TEST(FileStoreDefaultPathTest, AnEmptyPathMeansTheConfiguredDataset) {
  test::TempDir root;
  const fs::path yaml = root.path() / "inventories" / "configured" / "inventory.yaml";
  write_file(root.path() / "config.json", "{\"yaml_path\": \"" + yaml.string() + "\"}");
  test::ScopedEnv config("VO2_CONFIG_FILE", (root.path() / "config.json").c_str());
  test::ScopedEnv tmpdir("TMPDIR", root.path().c_str());
  FileStore store(root.path());
  ASSERT_EQ(runtime_config().yaml_path, yaml);

  store.write_yaml(one_record_document("configured"));
  EXPECT_TRUE(fs::exists(yaml));
  EXPECT_EQ(store.load_yaml()["inventory"].at(0)["note"], Value("configured"));
  EXPECT_EQ(store.load_yaml_raw()["inventory"].at(0)["note"], Value("configured"));
  EXPECT_EQ(store.load_yaml_with_base().base, file_fingerprint(yaml));
  EXPECT_EQ(store.get_instance_backup_dir({}), yaml.parent_path() / "backups");
  EXPECT_EQ(store.inspect_runtime_dataset_migration({})["path"], Value(yaml.string()));
}

}  // namespace
}  // namespace tundrel
