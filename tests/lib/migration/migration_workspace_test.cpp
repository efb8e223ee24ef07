// The migration workspace on a real temporary data root.
#include "lib/migration/migration_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/paths/app_storage.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A data root with `migrate/` and an install directory that ships the checklist template.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The migrate folder must exist before service() is called, because the install directory made
  // here ships no skeleton to build it from. The template must be there too, since staging fails
  // without it.
  void SetUp() override {
    root_ = dir_.path() / "data";
    fs::create_directories(root_ / "migrate");
    install_ = dir_.path() / "install";
    write_file(install_ / "agent_skills" / "migration" / "assets" / MIGRATION_CHECKLIST_TEMPLATE_NAME, "- [ ] step\n");
    set_install_dir_for_testing(install_);
  }
  // The override is set through a free function and outlives this fixture, so it is cleared to
  // keep later tests from looking into this test's temporary directory.
  void TearDown() override { set_install_dir_for_testing({}); }

  // The constructor does the layout work: it creates the missing inputs, normalized and output
  // folders and throws when the layout cannot be used. That is why some tests just call service()
  // and expect an exception.
  MigrationWorkspaceService service() {
    MigrationWorkspaceOptions o;
    o.data_root = root_;
    return MigrationWorkspaceService(o);
  }
  // The relative path may contain folders, which lets a test offer several sources with the same
  // file name, such as one/a.xlsx and three/a.xlsx.
  fs::path source(const std::string& rel, const std::string& content = "x") {
    fs::path p = dir_.path() / "sources" / rel;
    write_file(p, content);
    return p;
  }
  // Keeps the given order, because the order of the staged files is part of what is tested.
  static std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
  }
  // Sorted, because directory iteration has no defined order and the results are compared with
  // fixed lists.
  static std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  fs::path root_, install_;
};

TEST_F(WorkspaceTest, LayoutAndPaths) {
  auto ws = service();
  EXPECT_EQ(ws.workspace_root(), root_ / "migrate");
  EXPECT_TRUE(fs::is_directory(ws.inputs_dir()));
  EXPECT_TRUE(fs::is_directory(ws.normalized_dir()));
  EXPECT_TRUE(fs::is_directory(ws.output_dir()));
  EXPECT_EQ(ws.output_yaml_path(), root_ / "migrate" / "output" / "vo2_inventory.yaml");
  EXPECT_EQ(ws.session_checklist_path(), root_ / "migrate" / "output" / "migration_checklist.md");
  ASSERT_TRUE(ws.checklist_template().has_value());
}

TEST_F(WorkspaceTest, StagingNamesAndDuplicates) {
  auto ws = service();
  fs::path a = source("one/a.xlsx", "first");
  fs::path a_upper = source("two/A.xlsx", "second");
  fs::path b = source("b.csv");
  fs::path again = source("three/a.xlsx", "third");
  fs::path bare = source("four/noext");
  fs::path bare2 = source("five/NOEXT");
  // Seven sources give six files, because the second mention of path a is dropped. Names are
  // compared without regard to case: A.xlsx meets a.xlsx and becomes A_2.xlsx, the a.xlsx from
  // folder three becomes a_3.xlsx, and NOEXT becomes NOEXT_2. Each file keeps its own spelling,
  // and the number goes before the extension.
  auto staged = ws.stage_input_files({a, a_upper, b, a, again, bare, bare2});
  EXPECT_EQ(names(staged),
            (std::vector<std::string>{"a.xlsx", "A_2.xlsx", "b.csv", "a_3.xlsx", "noext", "NOEXT_2"}));
  EXPECT_EQ(read_file(staged[1]), "second");
  // Index 3 and not 4, since the repeated source leaves no gap in the result.
  EXPECT_EQ(read_file(staged[3]), "third");
  // Staging also writes the session checklist, taken from the template that SetUp installed.
  EXPECT_EQ(read_file(ws.session_checklist_path()), "- [ ] step\n");
  // Timestamps travel with the copy.
  struct stat src_st, dst_st;
  ASSERT_EQ(::stat(a.c_str(), &src_st), 0);
  ASSERT_EQ(::stat(staged[0].c_str(), &dst_st), 0);
  EXPECT_EQ(src_st.st_mtim.tv_sec, dst_st.st_mtim.tv_sec);
  EXPECT_EQ(src_st.st_mtim.tv_nsec, dst_st.st_mtim.tv_nsec);
}

TEST_F(WorkspaceTest, NewJourneyEmptiesTheWorkspaceButTheReadme) {
  auto ws = service();
  write_file(ws.output_dir() / "README.md", "keep me");
  write_file(ws.output_dir() / "vo2_inventory.yaml", "old");
  write_file(ws.output_dir() / "sub" / "deep.txt", "old");
  write_file(ws.inputs_dir() / "old.xlsx", "old");
  write_file(ws.normalized_dir() / "old" / "sheets" / "01_x.csv", "old");
  // Staging is what triggers the reset: all three folders are emptied, nested folders included,
  // before the new file arrives.
  ws.stage_input_files({source("new.csv")});
  // The checklist here is the fresh one from this staging; of the earlier output only the README
  // is left.
  EXPECT_EQ(listing(ws.output_dir()), (std::vector<std::string>{"README.md", "migration_checklist.md"}));
  EXPECT_EQ(read_file(ws.output_dir() / "README.md"), "keep me");
  EXPECT_EQ(listing(ws.inputs_dir()), std::vector<std::string>{"new.csv"});
  EXPECT_TRUE(listing(ws.normalized_dir()).empty());
}

TEST_F(WorkspaceTest, SourcesInsideTheWorkspaceSurviveTheReset) {
  auto ws = service();
  write_file(ws.inputs_dir() / "staged.xlsx", "from inputs");
  write_file(ws.output_dir() / "draft.yaml", "from output");
  // Both sources lie in folders that the reset empties, so their content has to be secured before
  // anything is removed. Copying only after the reset would find neither file.
  auto staged = ws.stage_input_files({ws.inputs_dir() / "staged.xlsx", ws.output_dir() / "draft.yaml"});
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(read_file(staged[0]), "from inputs");
  EXPECT_EQ(read_file(staged[1]), "from output");
  // The draft lives on as a staged input, but its place in output is cleared like the rest.
  EXPECT_FALSE(fs::exists(ws.output_dir() / "draft.yaml"));
}

TEST_F(WorkspaceTest, BadSourcesChangeNothing) {
  auto ws = service();
  write_file(ws.output_dir() / "vo2_inventory.yaml", "work in progress");
  struct Case {
    std::vector<fs::path> sources;
    std::string message;
  };
  const fs::path missing = dir_.path() / "sources" / "missing.xlsx";
  // The second row pairs a good file with a missing one: a single bad source refuses the whole
  // list. The third shows that a directory does not count as a source file.
  const Case cases[] = {
      {{}, "no source files selected"},
      {{source("ok.csv"), missing}, "source file not found: " + missing.string()},
      {{dir_.path()}, "source file not found: " + dir_.path().string()},
  };
  for (const auto& c : cases) {
    try {
      ws.stage_input_files(c.sources);
      // Reached only when no exception was thrown, so the test cannot pass by staging quietly.
      ADD_FAILURE() << "staged";
    } catch (const MigrationWorkspaceError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // The old output is still there, which shows that the sources are checked before the reset
    // begins.
    EXPECT_EQ(read_file(ws.output_dir() / "vo2_inventory.yaml"), "work in progress");
  }
}

TEST_F(WorkspaceTest, LayoutErrors) {
  auto ws = service();
  {
    // No template anywhere: staging fails before anything is removed.
    set_install_dir_for_testing(dir_.path() / "empty_install");
    // Built after the override changed, so this service works with an install directory that has
    // no template.
    auto bare = service();
    write_file(bare.output_dir() / "keep.txt", "x");
    try {
      bare.stage_input_files({source("a.csv")});
      ADD_FAILURE();
    } catch (const MigrationWorkspaceError& e) {
      EXPECT_EQ(std::string(e.what()), "migration checklist template not found: acceptance_checklist_en.md");
    }
    EXPECT_TRUE(fs::exists(bare.output_dir() / "keep.txt"));
    // Puts the normal install directory back for the cases below, which are about the workspace
    // folders and not about the template.
    set_install_dir_for_testing(install_);
  }
  fs::remove_all(root_ / "migrate" / "inputs");
  // A plain file now occupies the place of the inputs folder; the constructor must report it
  // rather than replace it.
  write_file(root_ / "migrate" / "inputs", "a file");
  try {
    service();
    ADD_FAILURE();
  } catch (const MigrationWorkspaceError& e) {
    EXPECT_EQ(std::string(e.what()), "migration inputs path is invalid: " + (root_ / "migrate" / "inputs").string());
  }
  // With migrate gone and no skeleton under install_, there is nothing to create the workspace
  // from, so the constructor throws.
  fs::remove_all(root_ / "migrate");
  try {
    service();
    ADD_FAILURE();
  } catch (const MigrationWorkspaceError& e) {
    EXPECT_EQ(std::string(e.what()), "migration workspace not found: " + (root_ / "migrate").string());
  }
}

TEST_F(WorkspaceTest, BootstrapsFromAShippedSkeleton) {
  fs::remove_all(root_ / "migrate");
  // Unlike in LayoutErrors, the install directory now ships a migrate folder, so a missing
  // workspace is filled from it. The skeleton has only output; inputs is still created.
  write_file(install_ / "migrate" / "output" / "README.md", "how the output works");
  auto ws = service();
  EXPECT_EQ(read_file(ws.output_dir() / "README.md"), "how the output works");
  EXPECT_TRUE(fs::is_directory(ws.inputs_dir()));
}

TEST(MigrationPathsTest, RuntimePathsAndEnvironment) {
  // The file name is matched without regard to case. The data root is found by going up from the
  // file: lab, then inventories, then /data.
  ToolRuntimePaths p = tool_runtime_paths("/data/inventories/lab/Inventory.YAML");
  EXPECT_EQ(p.data_root, fs::path("/data"));
  EXPECT_EQ(p.migrate_root, fs::path("/data/migrate"));
  EXPECT_EQ(p.migration_output_yaml, fs::path("/data/migrate/output/vo2_inventory.yaml"));
  // The first path has the right folders but the wrong file name; the other two have the right
  // name but no inventories folder above the dataset.
  const std::pair<const char*, const char*> bad[] = {
      {"/data/inventories/lab/other.yaml", "yaml_path must end with inventory.yaml"},
      {"/lab/inventory.yaml", "yaml_path does not follow managed inventories layout."},
      {"/inventory.yaml", "yaml_path does not follow managed inventories layout."},
  };
  for (const auto& [path, message] : bad) {
    try {
      tool_runtime_paths(path);
      ADD_FAILURE() << path;
    } catch (const TundrelError& e) {
      EXPECT_EQ(std::string(e.what()), message) << path;
    }
  }
  auto env = migration_environment("/data");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"VO2_REPO_ROOT", "/data"},
      {"VO2_MIGRATE_ROOT", "/data/migrate"},
      {"VO2_MIGRATE_INPUTS", "/data/migrate/inputs"},
      {"VO2_MIGRATE_NORMALIZED", "/data/migrate/normalized"},
      {"VO2_MIGRATE_OUTPUT", "/data/migrate/output"},
      {"VO2_MIGRATE_OUTPUT_YAML", "/data/migrate/output/vo2_inventory.yaml"},
      {"VO2_MIGRATE_CHECKLIST", "/data/migrate/output/migration_checklist.md"},
  };
  // Compares vectors of pairs, so the order of the variables is checked as well as their values.
  EXPECT_EQ(env, expected);
}

}  // namespace
}  // namespace tundrel
