// The scratch copy of a dataset: where it sits, what reads and writes of it
// touch, and that it is gone afterwards however the work inside it ended.
#include "lib/plan/preflight_workspace.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "lib/store/file_store_fixture.h"
#include "lib/tools/entries.h"

namespace tundrel {
namespace {

using test::read_file;

// Puts a dataset with one record in place before each test and lists the inventories folder, where
// a leftover copy would show up.
class PreflightWorkspaceTest : public test::FileStoreTest {
 protected:
  PreflightWorkspaceTest() { put(dataset(), test::one_record_document()); }

  std::vector<std::string> inventories() const { return test::names_in(root.path() / "inventories"); }
};

TEST_F(PreflightWorkspaceTest, TheCopySitsBesideTheDatasetAndLivesInMemory) {
  const std::string on_disk = read_file(dataset());
  PreflightWorkspace copy(store, dataset(), store.load_yaml(dataset()));

  // Two steps up from the dataset file: the copy's directory is a sibling of the dataset's own
  // directory.
  EXPECT_EQ(copy.directory().parent_path(), dataset().parent_path().parent_path());
  EXPECT_EQ(copy.directory().filename().string().rfind("__preflight__", 0), 0u);
  EXPECT_EQ(copy.yaml_path(), copy.directory() / "inventory.yaml");
  // The file reads as empty while the store returns the full document for the same path, so the
  // content comes from memory.
  EXPECT_EQ(read_file(copy.yaml_path()), "");
  EXPECT_EQ(store.load_yaml(copy.yaml_path()), store.load_yaml(dataset()));
  EXPECT_TRUE(copy.holds(copy.directory() / "backups" / "x.bak"));
  EXPECT_FALSE(copy.holds(dataset()));
  // A plain comparison of leading characters would accept this path; the check has to respect
  // directory boundaries.
  EXPECT_FALSE(copy.holds(copy.directory().string() + "x"));  // a sibling with a longer name

  // A write of the copy changes the copy in memory, never a file.
  ToolCallContext ctx = context();
  ctx.auto_backup = false;
  // Position 2 is free, as the only record holds position 1 of box 1, so the add succeeds and the
  // copy has two records.
  Value added = tool_add_entry(copy.yaml_path(), vmap({{"box", 1}, {"positions", vlist({2})},
                                                       {"stored_at", "2025-03-01"}}),
                               ctx);
  ASSERT_TRUE(added.get("ok").as_bool()) << added.debug_string();
  EXPECT_EQ(store.load_yaml(copy.yaml_path()).get("inventory").size(), 2u);
  EXPECT_EQ(read_file(copy.yaml_path()), "");
  EXPECT_EQ(read_file(dataset()), on_disk);
}

TEST_F(PreflightWorkspaceTest, NothingIsLeftAfterSuccessFailureOrException) {
  const std::vector<std::string> before = inventories();
  struct Case {
    const char* name;
    std::function<void(const PreflightWorkspace&)> work;
    bool throws;
  } cases[] = {
      {"success", [](const PreflightWorkspace&) {}, false},
      // A refused write still leaves a failed-audit line, inside the copy.
      {"tool failure",
       [this](const PreflightWorkspace& copy) {
         // Box 1, position 1 is taken, so the tool refuses the write by its return value, without
         // throwing.
         Value r = tool_add_entry(copy.yaml_path(), vmap({{"box", 1}, {"positions", vlist({1})},
                                                          {"stored_at", "2025-03-01"}}), context());
         ASSERT_EQ(r.get("error_code"), Value("position_conflict"));
         ASSERT_TRUE(fs::exists(copy.directory() / "audit"));
       },
       false},
      {"exception", [](const PreflightWorkspace&) { throw std::runtime_error("boom"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept outside the lambda so that the paths can still be checked once the workspace is gone.
    std::optional<fs::path> dir, yaml;
    auto run = [&] {
      // The workspace lives only as long as this call, so its destructor has run before the checks
      // below, also when work throws and the stack unwinds.
      PreflightWorkspace copy(store, dataset(), store.load_yaml(dataset()));
      dir = copy.directory();
      yaml = copy.yaml_path();
      c.work(copy);
    };
    if (c.throws)
      EXPECT_THROW(run(), std::runtime_error);
    else
      run();
    ASSERT_TRUE(dir.has_value());
    EXPECT_FALSE(fs::exists(*dir));
    EXPECT_THROW(store.load_yaml(*yaml), FileNotFoundError);  // the cache entry went too
    EXPECT_EQ(inventories(), before);
  }
  // Even the refused add left no audit line for the dataset; its line went into the copy and
  // vanished with it.
  EXPECT_TRUE(audit().empty());
}

TEST_F(PreflightWorkspaceTest, TwoCopiesOfOneDatasetNeverShareAPath) {
  PreflightWorkspace a(store, dataset(), store.load_yaml(dataset()));
  // Both copies are alive at once and hold different documents, so a shared path or cache entry
  // would make one of the loads below return the wrong content.
  PreflightWorkspace b(store, dataset(), Value::make_map());
  EXPECT_NE(a.directory(), b.directory());
  EXPECT_EQ(store.load_yaml(b.yaml_path()), Value::make_map());
  EXPECT_EQ(store.load_yaml(a.yaml_path()), store.load_yaml(dataset()));
}

TEST_F(PreflightWorkspaceTest, ACopyThatCannotBeMadeLeavesNothing) {
  // The parent directories do not exist, and a failed constructor must not leave them behind.
  const fs::path nowhere = root.path() / "missing" / "cells" / "inventory.yaml";
  EXPECT_THROW(PreflightWorkspace(store, nowhere, Value::make_map()), std::exception);
  EXPECT_FALSE(fs::exists(root.path() / "missing"));
}

}  // namespace
}  // namespace tundrel
