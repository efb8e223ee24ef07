// The plan executor's temporary dataset copies in a data root: never listed,
// never a dataset name, removed when stale, and nothing else removed with them.
#include <gtest/gtest.h>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/paths/inventory_paths.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::TempDir;
using test::write_file;

TEST(PreflightDirsTest, OnlyStaleEmptyCopiesAreRemoved) {
  TempDir root;
  const fs::path inv = root.path() / "inventories";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no inventory.yaml
    bool aged;
    bool removed;
  } cases[] = {
      {"__preflight__0a1b2c", "", true, true},
      {"__preflight__noyaml", nullptr, true, true},
      {"__preflight__fresh", "", false, false},  // a preflight of another process may be running
      {"__preflight__withdata", "meta: {}\ninventory: []\n", true, false},
      {"cells", "meta: {}\ninventory: []\n", true, false},
      {"cells-empty", "", true, false},
  };
  for (const Case& c : cases) {
    fs::create_directories(inv / c.name / "audit");
    if (c.yaml) write_file(inv / c.name / "inventory.yaml", c.yaml);
    if (c.aged) fs::last_write_time(inv / c.name, old);
  }
  EXPECT_EQ(remove_stale_preflight_dirs(root.path()), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(inv / c.name), !c.removed) << c.name;
  EXPECT_EQ(remove_stale_preflight_dirs(root.path() / "nowhere"), 0u);
}

TEST(PreflightDirsTest, CopiesAreNotDatasets) {
  TempDir root;
  const fs::path inv = root.path() / "inventories";
  fs::create_directories(inv / "cells");
  write_file(inv / "cells" / "inventory.yaml", "meta: {}\ninventory: []\n");
  fs::create_directories(inv / "__preflight__abc");
  write_file(inv / "__preflight__abc" / "inventory.yaml", "");
  auto rows = list_managed_datasets(inv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "cells");

  EXPECT_THROW(validate_target_dataset_name("__preflight__mine"), InventoryPathError);
  EXPECT_EQ(validate_target_dataset_name("preflight"), "preflight");
}

}  // namespace
}  // namespace tundrel
