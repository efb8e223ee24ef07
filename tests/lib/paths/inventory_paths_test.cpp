/*
 * Checks the rules that tie a dataset name to its place on disk,
 * <inventories>/<dataset>/inventory.yaml. Names are sanitized or refused first, paths are then
 * tested against that layout, and the operations that allocate, list, rename and delete datasets
 * build on both. The fixture supplies a temporary inventories root, and make_dataset puts a
 * minimal inventory file in it. Most failures are told apart by the code or text of
 * InventoryPathError, while a missing file gives FileNotFoundError.
 */
#include "lib/paths/inventory_paths.h"

#include <gtest/gtest.h>

#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::TempDir;
using test::write_file;

class InventoryPathsTest : public ::testing::Test {
 protected:
  fs::path inv() const { return dir.path() / "inventories"; }
  fs::path make_dataset(const std::string& name) {
    fs::path p = inv() / name / "inventory.yaml";
    write_file(p, "meta: {}\ninventory: []\n");
    return p;
  }
  TempDir dir;
};

TEST(SanitizeDatasetNameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a/b:c  ", "a-b-c"}, {"...", "inventory"},  {"x--/--y", "x-y"},       {"///", "-"},
      {"", "inventory"},       {"样本 库", "样本 库"}, {"name.", "name"},         {"a\tb", "a-b"},
      {"<>|?*\"", "-"},        {" .hidden. ", "hidden"}, {"a\\b", "a-b"},
      // Windows device names get a suffix so the directory can exist everywhere.
      {"CON", "CON_"},         {"nul.txt", "nul.txt_"}, {"com1", "com1_"},       {"COM10", "COM10"},
      {"console", "console"},
  };
  // Separators and control characters become dashes, and runs collapse, so x--/--y gives x-y.
  // Outer spaces and dots are stripped, and a name with nothing left, such as three dots, falls
  // back to inventory.
  for (const auto& c : cases) EXPECT_EQ(sanitize_dataset_name(c.in), c.out) << c.in;
}

TEST(SanitizeDatasetNameTest, LongNamesAreCutAtACharacterBoundary) {
  std::string long_name;
  // This character takes three bytes in UTF-8, so the input is 900 bytes long. The limit is 240
  // bytes, and a length that is not a multiple of three would mean a character was split.
  for (int i = 0; i < 300; ++i) long_name += "样";
  std::string out = sanitize_dataset_name(long_name);
  EXPECT_LE(out.size(), 240u);
  EXPECT_EQ(out.size() % 3, 0u);
  EXPECT_EQ(out.substr(0, 3), "样");
}

TEST(ValidateTargetDatasetNameTest, Errors) {
  try {
    // sanitize_dataset_name would turn this into inventory. A name the user asked for must not be
    // swapped silently, so validation refuses it and keeps the raw input in the details.
    validate_target_dataset_name("...");
    FAIL();
  } catch (const InventoryPathError& e) {
    EXPECT_EQ(e.code(), "invalid_dataset_name");
    EXPECT_STREQ(e.what(), "Dataset name is invalid after normalization.");
    EXPECT_EQ(e.details().get("input").as_string(), "...");
  }
  try {
    validate_target_dataset_name("   ");
    FAIL();
  } catch (const InventoryPathError& e) {
    EXPECT_STREQ(e.what(), "Dataset name is required.");
  }
  EXPECT_EQ(validate_target_dataset_name(" cells "), "cells");
}

TEST_F(InventoryPathsTest, ManagedPathRule) {
  fs::path good = make_dataset("cells");
  EXPECT_TRUE(is_managed_inventory_yaml_path(good, inv()));
  // The file name is compared without regard to case, and the file need not exist under this
  // spelling.
  EXPECT_TRUE(is_managed_inventory_yaml_path(inv() / "cells" / "INVENTORY.YAML", inv()));
  EXPECT_TRUE(is_managed_inventory_yaml_path(inv() / "other" / ".." / "cells" / "inventory.yaml", inv()));
  // Exactly one directory must stand between the root and the file, so both a deeper path and a
  // file directly in the root fail.
  EXPECT_FALSE(is_managed_inventory_yaml_path(inv() / "a" / "b" / "inventory.yaml", inv()));
  EXPECT_FALSE(is_managed_inventory_yaml_path(inv() / "inventory.yaml", inv()));
  EXPECT_FALSE(is_managed_inventory_yaml_path(inv() / "cells" / "data.yaml", inv()));
  EXPECT_FALSE(is_managed_inventory_yaml_path(dir.path() / "inventories2" / "cells" / "inventory.yaml", inv()));
  EXPECT_FALSE(is_managed_inventory_yaml_path("", inv()));

  // A dataset directory that is a link to somewhere outside is not managed.
  TempDir outside;
  write_file(outside / "inventory.yaml", "meta: {}\n");
  // The path looks right as text, so the rule has to resolve the link to notice that it leaves the
  // root. Otherwise a rename or delete could reach files elsewhere.
  fs::create_directory_symlink(outside.path(), inv() / "linked");
  EXPECT_FALSE(is_managed_inventory_yaml_path(inv() / "linked" / "inventory.yaml", inv()));
}

TEST_F(InventoryPathsTest, AssertAllowedPathErrors) {
  try {
    assert_allowed_inventory_yaml_path("", true, inv());
    FAIL();
  } catch (const InventoryPathError& e) {
    EXPECT_EQ(e.code(), "inventory_path_error");
    EXPECT_STREQ(e.what(), "Inventory YAML path is required.");
  }
  try {
    assert_allowed_inventory_yaml_path(dir.path() / "x.yaml", true, inv());
    FAIL();
  } catch (const InventoryPathError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Inventory path must be <inventories>/<dataset>/inventory.yaml under " + inv().string() + ".");
  }
  // The flag asks for an existing file. With false the same path passes on its layout alone, which
  // suits a dataset that is yet to be written.
  EXPECT_THROW(assert_allowed_inventory_yaml_path(inv() / "missing" / "inventory.yaml", true, inv()), FileNotFoundError);
  EXPECT_NO_THROW(assert_allowed_inventory_yaml_path(inv() / "missing" / "inventory.yaml", false, inv()));
}

TEST_F(InventoryPathsTest, AllocationCreationAndListing) {
  make_dataset("inventory");
  // A directory without an inventory file still occupies its name, so the next free suffix is 3.
  fs::create_directories(inv() / "inventory-2");
  EXPECT_EQ(allocate_dataset_dir("inventory", inv()), inv() / "inventory-3");
  // The result is inventory-3 again, which shows that allocate_dataset_dir only picks a name. This
  // call creates the directory but leaves the file to the caller.
  fs::path created = create_managed_dataset_yaml_path("inventory", inv());
  EXPECT_EQ(created, inv() / "inventory-3" / "inventory.yaml");
  EXPECT_TRUE(fs::is_directory(created.parent_path()));
  EXPECT_FALSE(fs::exists(created));

  fs::path b = make_dataset("b");
  fs::path a = make_dataset("a");
  auto now = fs::file_time_type::clock::now();
  // File times are set by hand, so the order does not depend on how fast the files were written.
  // Equal times for a and b force the tie rule.
  fs::last_write_time(a, now - std::chrono::hours(2));
  fs::last_write_time(b, now - std::chrono::hours(2));
  fs::last_write_time(inv() / "inventory" / "inventory.yaml", now);
  auto rows = list_managed_datasets(inv());
  ASSERT_EQ(rows.size(), 3u);  // inventory-2 and inventory-3 hold no file
  EXPECT_EQ(rows[0].name, "inventory");
  EXPECT_EQ(rows[1].name, "b");  // same time: name descending
  EXPECT_EQ(rows[2].name, "a");
  EXPECT_EQ(latest_managed_inventory_yaml_path(inv()), inv() / "inventory" / "inventory.yaml");

  auto combo = build_dataset_combo_items(rows, a);
  ASSERT_EQ(combo.items.size(), 3u);
  // The index is the position of the selected path in rows. A path that is not listed selects the
  // first item.
  EXPECT_EQ(combo.current_index, 2);
  EXPECT_EQ(build_dataset_combo_items(rows, "/elsewhere/inventory.yaml").current_index, 0);
}

TEST_F(InventoryPathsTest, ListingOfAMissingRootIsEmpty) {
  EXPECT_TRUE(list_managed_datasets(dir.path() / "nowhere").empty());
}

TEST_F(InventoryPathsTest, RenameAndItsErrors) {
  fs::path p = make_dataset("cells");
  make_dataset("taken");
  // Turns a rename into its error code, or ok on success. The three refused renames below must
  // leave p in place, since the real rename then starts from it.
  auto code_of = [&](const std::string& name) {
    try {
      rename_managed_dataset_yaml_path(p, name, inv());
    } catch (const InventoryPathError& e) {
      return e.code();
    }
    return std::string("ok");
  };
  EXPECT_EQ(code_of("cells"), "dataset_name_unchanged");
  EXPECT_EQ(code_of("taken"), "dataset_name_conflict");
  EXPECT_EQ(code_of("..."), "invalid_dataset_name");
  fs::path renamed = rename_managed_dataset_yaml_path(p, "new/name", inv());
  EXPECT_EQ(renamed, inv() / "new-name" / "inventory.yaml");
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_FALSE(fs::exists(p));
  // The old path no longer exists here, so the payload has to take the old dataset name from the
  // path itself.
  Value payload = build_dataset_rename_payload(p, renamed);
  EXPECT_EQ(payload.get("new_yaml_path").as_string(), renamed.string());
  EXPECT_EQ(payload.get("kind").as_string(), "dataset_rename");
  EXPECT_EQ(payload.get("old_dataset_name").as_string(), "cells");
  EXPECT_EQ(payload.get("new_dataset_name").as_string(), "new-name");
}

TEST_F(InventoryPathsTest, RenameCarriesTheAuditLogAlong) {
  fs::path p = make_dataset("cells");
  write_file(p.parent_path() / "audit" / "events.jsonl",
             "{\"action\": \"write\", \"yaml_path\": \"" + p.string() + "\"}\n");
  fs::path renamed = rename_managed_dataset_yaml_path(p, "lines", inv());
  std::string log = test::read_file(renamed.parent_path() / "audit" / "events.jsonl");
  // The comparison covers the whole text, so the new path must be put in without changing key
  // order or spacing.
  EXPECT_EQ(log, "{\"action\": \"write\", \"yaml_path\": \"" + renamed.string() + "\"}\n");
}

TEST_F(InventoryPathsTest, DeleteRemovesTheWholeDirectory) {
  fs::path p = make_dataset("gone");
  write_file(p.parent_path() / "backups" / "x.bak", "x");
  // The whole dataset directory goes, backups included, and the result still carries the name for
  // reporting.
  auto out = delete_managed_dataset_yaml_path(p, inv());
  EXPECT_EQ(out.dataset_name, "gone");
  EXPECT_FALSE(fs::exists(p.parent_path()));
  EXPECT_THROW(delete_managed_dataset_yaml_path(p, inv()), FileNotFoundError);
}

}  // namespace
}  // namespace tundrel
