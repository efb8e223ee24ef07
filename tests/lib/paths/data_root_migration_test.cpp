/*
 * Checks that copying a data root to a new place rewrites the paths stored inside it and leaves
 * the source alone. Each fixture test starts from a small source root with two datasets, an audit
 * log and a migrate directory, then calls migrate_data_root and inspects the target. The tests
 * also cover refusal of an occupied target, cleanup after a failure so that a second run succeeds,
 * and symbolic links that are skipped and reported. The last test covers the helpers that map
 * single paths from the old root to the new one.
 */
#include "lib/paths/data_root_migration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/io/json_io.h"
#include "lib/io/yaml_io.h"
#include "support/notice_log.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

class DataRootMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both roots are subdirectories of the temporary directories, and dst is not created here, so
    // a migration has to be able to create its own target.
    src = from.path() / "root";
    dst = to.path() / "root";
    fs::path yaml = src / "inventories" / "cells" / "inventory.yaml";
    write_file(yaml, "meta:\n  version: '1.0'\n  instance_origin_path: " + yaml.string() + "\ninventory: []\n");
    // The log mixes a line that is not JSON and ends in CRLF, one event, a blank line and an array
    // without a final newline. The event holds the old root in backup_path and yaml_path, and
    // again inside details, so the test can tell which of them are rewritten.
    audit_lines = "not json at all\r\n" +
                  std::string(R"({"action": "write", "backup_path": ")") + (src / "inventories/cells/backups/b1.bak").string() +
                  R"(", "details": {"old": ")" + yaml.string() + R"("}, "yaml_path": ")" + yaml.string() + "\"}\n" +
                  "\n[1, 2]";
    write_file(src / "inventories" / "cells" / "audit" / "events.jsonl", audit_lines);
    write_file(src / "inventories" / "plain" / "inventory.yaml", "meta: {}\ninventory: []\n");
    write_file(src / "migrate" / "inputs" / "sheet.csv", "a,b\n");
  }
  TempDir from, to;
  fs::path src, dst;
  std::string audit_lines;
};

TEST_F(DataRootMigrationTest, CopiesAndRewritesDatasets) {
  Value out = migrate_data_root(src, dst);
  EXPECT_EQ(out.get("data_root").as_string(), dst.string());
  fs::path yaml = dst / "inventories" / "cells" / "inventory.yaml";
  Value doc = load_yaml_file(yaml);
  EXPECT_EQ(doc.at_path("meta.instance_origin_path")->as_string(), yaml.string());
  EXPECT_EQ(doc.at_path("meta.version")->as_string(), "1.0");
  // A dataset without an origin gets its own new path.
  Value plain = load_yaml_file(dst / "inventories" / "plain" / "inventory.yaml");
  EXPECT_EQ(plain.at_path("meta.instance_origin_path")->as_string(),
            (dst / "inventories" / "plain" / "inventory.yaml").string());
  EXPECT_EQ(read_file(dst / "migrate" / "inputs" / "sheet.csv"), "a,b\n");
  // The source stays as it was.
  EXPECT_EQ(read_file(src / "inventories" / "cells" / "audit" / "events.jsonl"), audit_lines);

  std::string log = read_file(dst / "inventories" / "cells" / "audit" / "events.jsonl");
  EXPECT_EQ(log.rfind("not json at all\r\n", 0), 0u);
  EXPECT_NE(log.find("\n\n[1, 2]"), std::string::npos);  // blank and non-object lines untouched, no final newline added
  // No brace comes before the event, so the first one marks its start and the next newline its
  // end.
  std::size_t start = log.find('{');
  Value event = parse_json(log.substr(start, log.find('\n', start) - start));
  EXPECT_EQ(event.get("yaml_path").as_string(), yaml.string());
  EXPECT_EQ(event.get("backup_path").as_string(), (dst / "inventories/cells/backups/b1.bak").string());
  // details keep the old paths.
  EXPECT_EQ(event.at_path("details.old")->as_string(), (src / "inventories" / "cells" / "inventory.yaml").string());
  // The copy goes through names containing .tundrel-staging, and none of them may remain at the
  // top of the target after success.
  for (const auto& e : fs::directory_iterator(dst)) EXPECT_EQ(e.path().filename().string().find(".tundrel-staging"), std::string::npos);
}

TEST_F(DataRootMigrationTest, SameRootCopiesNothing) {
  // The trailing slash makes the strings differ while the directory is the same. Without
  // normalizing, the source would look like a target that already holds data.
  Value out = migrate_data_root(src, src.string() + "/");
  EXPECT_EQ(out.get("data_root").as_string(), src.string());
}

TEST_F(DataRootMigrationTest, RefusesATargetThatHoldsData) {
  write_file(dst / "inventories" / "other" / "inventory.yaml", "meta: {}\n");
  try {
    migrate_data_root(src, dst);
    FAIL();
  } catch (const InventoryPathError& e) {
    EXPECT_EQ(std::string(e.what()), "target already contains inventories: " + (dst / "inventories").string());
  }
  // The refusal has to come before the first copy, so even the migrate directory, which does not
  // clash, must be absent.
  EXPECT_FALSE(fs::exists(dst / "migrate"));  // nothing copied
  // An empty directory is fine.
  fs::remove_all(dst / "inventories");
  fs::create_directories(dst / "inventories");
  EXPECT_NO_THROW(migrate_data_root(src, dst));
}

TEST_F(DataRootMigrationTest, AFailedCopyLeavesNoHalfTargetAndARetryWorks) {
  // A dataset that cannot be parsed stops the rewrite half-way.
  write_file(src / "inventories" / "zz-broken" / "inventory.yaml", "meta: [\n");
  try {
    migrate_data_root(src, dst);
    FAIL();
  } catch (const IoError& e) {
    // The message names the final path under dst, although that file is gone once the cleanup has
    // run.
    EXPECT_EQ(std::string(e.what()),
              "failed to rewrite migrated inventory YAML: " + (dst / "inventories/zz-broken/inventory.yaml").string());
  }
  EXPECT_FALSE(fs::exists(dst / "inventories"));
  EXPECT_FALSE(fs::exists(dst / "migrate"));
  // The iterator throws if dst is missing, so this needs dst itself to remain, but empty.
  for (const auto& e : fs::directory_iterator(dst)) ADD_FAILURE() << "left behind: " << e.path();
  // Removing the broken dataset from the source is enough for the retry, because the target no
  // longer holds inventories that would cause a refusal.
  fs::remove_all(src / "inventories" / "zz-broken");
  EXPECT_NO_THROW(migrate_data_root(src, dst));
  EXPECT_TRUE(fs::exists(dst / "inventories" / "cells" / "inventory.yaml"));
}

TEST_F(DataRootMigrationTest, LinksOutOfTheTreeAreNotFollowed) {
  TempDir outside;
  write_file(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", src / "migrate" / "link.txt");
  fs::create_directory_symlink(outside.path(), src / "migrate" / "linkdir");
  test::NoticeLog log;
  migrate_data_root(src, dst, log.sink());
  EXPECT_FALSE(fs::exists(dst / "migrate" / "link.txt"));
  EXPECT_FALSE(fs::exists(dst / "migrate" / "linkdir"));
  std::vector<Notice> skipped = log.notices();
  ASSERT_EQ(skipped.size(), 2u);
  // Directory iteration order is unspecified, so the notices are sorted by text. A dot sorts
  // before d, which puts link.txt at index 0 and linkdir at index 1.
  std::sort(skipped.begin(), skipped.end(), [](const Notice& a, const Notice& b) { return a.text < b.text; });
  for (const Notice& n : skipped) EXPECT_EQ(n.code, notice_codes::LINK_SKIPPED);
  const std::string link = (src / "migrate" / "link.txt").string();
  EXPECT_EQ(skipped[0].params, vmap({{"path", link}}));
  EXPECT_EQ(skipped[0].text, "warning: skipped symbolic link " + link + " (it leads out of the data root)");
  EXPECT_EQ(skipped[1].params, vmap({{"path", (src / "migrate" / "linkdir").string()}}));
}

TEST(RemapPathTest, InsideAndOutside) {
  EXPECT_EQ(remap_inventory_yaml_path("/a/root/inventories/x/inventory.yaml", "/a/root", "/b/new"),
            fs::path("/b/new/inventories/x/inventory.yaml"));
  // /a/root2 shares a string prefix with /a/root but is a different directory, so the path comes
  // back unchanged.
  EXPECT_EQ(remap_inventory_yaml_path("/a/root2/x", "/a/root", "/b/new"), fs::path("/a/root2/x"));
  EXPECT_EQ(map_active_dataset_path("/a/root/inventories/x/inventory.yaml", "/a/root", "/b"),
            fs::path("/b/inventories/x/inventory.yaml"));
  // Unlike remap_inventory_yaml_path, this helper answers with an empty path when the dataset lies
  // outside the old root.
  EXPECT_EQ(map_active_dataset_path("/elsewhere/inventory.yaml", "/a/root", "/b"), fs::path());
}

}  // namespace
}  // namespace tundrel
