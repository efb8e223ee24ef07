// The import journey on a real workspace, with the file chooser answered by the test.
#include "app_gui/import_journey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app_gui/i18n.h"
#include "lib/paths/app_storage.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::TempDir;
using test::write_file;

// A final line break yields one more, empty entry: "a\n" gives "a" and "". Checks on the last
// entry therefore also show that the text does not end in a line break.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Gives each test its own data root, install directory and workspace service, and records what the
// journey asks the file chooser.
class ImportJourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language is process-wide, and several expectations below are literal English texts.
    set_language("en");
    root_ = dir_.path() / "data";
    ensure_data_root_layout(root_);
    install_ = dir_.path() / "install";
    write_file(install_ / "agent_skills" / "migration" / "assets" / "acceptance_checklist_en.md", "- [ ] a\n");
    // Set before the service is built, so a lookup of the install directory from then on finds the
    // temporary one with its checklist.
    set_install_dir_for_testing(install_);
    MigrationWorkspaceOptions o;
    o.data_root = root_;
    workspace_ = std::make_shared<MigrationWorkspaceService>(o);
  }
  // The override lives outside the fixture object, so without this reset a later test in the same
  // process would inherit this test's directory.
  void TearDown() override { set_install_dir_for_testing({}); }

  // Returns a chooser that hands back the given files at once; an empty list plays the user
  // cancelling. It writes into the fixture through this, so it must not be called after the
  // fixture is gone.
  ImportSourceChooser choose(std::vector<fs::path> files) {
    return [this, files](const std::string& title, const std::string& filter) {
      asked_title_ = title;
      asked_filter_ = filter;
      return files;
    };
  }
  // Copies one real workbook under the wanted name, since the name shows up again in the staged
  // path and in the folder of converted sheets. Overwriting lets a test pick the same name twice.
  fs::path xlsx(const std::string& name) {
    fs::path p = dir_.path() / "picked" / name;
    fs::create_directories(p.parent_path());
    fs::copy_file(test::fixture("xlsx/typed_openpyxl.xlsx"), p, fs::copy_options::overwrite_existing);
    return p;
  }

  // Declared first and so destroyed last, after the service that works inside it.
  TempDir dir_;
  fs::path root_, install_;
  std::shared_ptr<MigrationWorkspaceService> workspace_;
  std::string asked_title_, asked_filter_;
};

TEST_F(ImportJourneyTest, StagesConvertsAndHandsOff) {
  fs::path csv = dir_.path() / "picked" / "b.csv";
  write_file(csv, "a,b\n");
  ImportJourneyService journey(workspace_);
  int handed = 0;
  ImportJourneyResult r = journey.run(choose({xlsx("lab.xlsx"), csv}), [&](const ImportJourneyResult& got) {
    ++handed;
    // 47 characters of text plus the line break make 48.
    EXPECT_EQ(got.ai_prompt.substr(0, 48), "Run migration for the staged legacy data files.\n");
  });
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(asked_title_, tr("main.importSelectSourcesTitle"));
  EXPECT_EQ(asked_filter_, tr("main.allFilesFilter"));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.stage, "awaiting_ai");
  EXPECT_EQ(journey.state().stage, "awaiting_ai");
  EXPECT_EQ(r.message, tr("main.importJourneyStaged"));
  EXPECT_EQ(r.staged_input_paths.size(), 2u);
  EXPECT_EQ(r.preconvert_status, "ok");
  EXPECT_EQ(r.preconvert_report_path, root_ / "migrate" / "normalized" / "conversion_report.json");
  EXPECT_EQ(r.normalized_assets.size(), 5u);  // two CSVs, the summary, the workbook's report, the overall report

  auto lines = lines_of(r.ai_prompt);
  // These 14 lines end with the first of the five normalized assets; the other four follow and are
  // only counted.
  const std::vector<std::string> head = {"Run migration for the staged legacy data files.",
                                         "Input workspace: migrate/inputs",
                                         "Target output YAML: migrate/output/vo2_inventory.yaml",
                                         "Staged files:",
                                         "- migrate/inputs/lab.xlsx",
                                         "- migrate/inputs/b.csv",
                                         "",
                                         "XLSX pre-conversion:",
                                         "- status: ok",
                                         "- message: XLSX pre-conversion succeeded.",
                                         "- normalized workspace: migrate/normalized",
                                         "- conversion report: migrate/normalized/conversion_report.json",
                                         "Normalized assets:",
                                         "- migrate/normalized/lab/sheets/01_sheet_1.csv"};
  // Stops the test before begin() + head.size() could run past the end of a shorter prompt.
  ASSERT_GE(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  // 14 + 4 + 3 + 18 = 39 lines: the head, the remaining assets, three lines from the session
  // checklist to the protocol heading, and the numbered steps. Hence the checklist is at index 18,
  // the heading at 20 and step 18 at 38, the last.
  ASSERT_EQ(lines.size(), head.size() + 4 + 3 + 18);
  EXPECT_EQ(lines[head.size() + 4], "Session checklist: migrate/output/migration_checklist.md");
  EXPECT_EQ(lines[head.size() + 6], "Execution protocol:");
  EXPECT_EQ(lines.back(), "18) Report final imported dataset path after the import tool succeeds.");

  Value v = r.to_value();
  std::string keys;
  // Joining the keys in iteration order checks their order as well as their names; each is
  // followed by a space, the last one too.
  for (const auto& e : v.as_map()) keys += std::string(e.key()) + " ";
  EXPECT_EQ(keys,
            "ok stage message error_code staged_input_paths workspace_root output_yaml_path ai_prompt normalized_root "
            "normalized_assets preconvert_status preconvert_message preconvert_report_path validation_report ");
}

TEST_F(ImportJourneyTest, EndingsOtherThanAwaitingTheAssistant) {
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    const char* stage;
    const char* code;
  };
  // Never created, so the copy into the workspace has no source.
  const fs::path missing = dir_.path() / "picked" / "gone.xlsx";
  const Case cases[] = {
      {"cancel", {}, "failed", "user_cancelled"},
      {"missing file", {missing}, "stage_inputs", "stage_failed"},
  };
  for (const auto& c : cases) {
    // A new journey for each case, so no stage is carried over. A cancel ends in the stage
    // "failed", while a missing file leaves the stage at the step that broke, "stage_inputs".
    ImportJourneyService journey(workspace_);
    bool handed = false;
    ImportJourneyResult r = journey.run(choose(c.files), [&](const ImportJourneyResult&) { handed = true; });
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(handed) << c.name;
    EXPECT_EQ(r.stage, c.stage) << c.name;
    EXPECT_EQ(r.error_code, c.code) << c.name;
  }
  ImportJourneyService journey(workspace_);
  EXPECT_EQ(journey.run(choose({})).message, tr("common.cancel"));
  ImportJourneyResult failed = journey.run(choose({missing}));
  // The service's own error text is kept and set into the translated sentence.
  EXPECT_EQ(failed.message, t("main.importStageFailed", vmap({{"message", "source file not found: " + missing.string()}})));
}

TEST_F(ImportJourneyTest, PreconversionNeverStopsTheJourney) {
  fs::path csv = dir_.path() / "picked" / "only.csv";
  write_file(csv, "a\n");
  {
    ImportJourneyService journey(workspace_);
    ImportJourneyResult r = journey.run(choose({csv}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.preconvert_status, "skipped");
    EXPECT_EQ(r.preconvert_message, "No .xlsx files detected; staged files are kept as-is.");
  }
  {
    // Takes the place of the real converter to force an exception. The return type must be written
    // out, because a lambda that only throws would be deduced as void.
    ImportJourneyService journey(workspace_, [](const std::vector<fs::path>&, const fs::path&) -> XlsxPreconvertResult {
      throw std::runtime_error("disk full");
    });
    ImportJourneyResult r = journey.run(choose({xlsx("a.xlsx")}));
    // The raw files are already staged by then, so the journey still reaches the assistant and
    // only the preconversion status tells of the failure.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.stage, "awaiting_ai");
    EXPECT_EQ(r.preconvert_status, "failed");
    EXPECT_EQ(r.preconvert_message, "XLSX pre-conversion failed: disk full. Fallback to staged raw files.");
    auto lines = lines_of(r.ai_prompt);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "- normalized workspace: (none)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "- (none)"), lines.end());
  }
}

TEST(ImportJourneyOutcomeTest, WhatTheWindowShows) {
  set_language("en");
  ImportJourneyResult staged;
  staged.ok = true;
  staged.stage = "awaiting_ai";
  staged.ai_prompt = "Run migration";
  ImportJourneyOutcome ok = describe_import_journey(staged);
  EXPECT_TRUE(ok.hand_off);
  EXPECT_FALSE(ok.warn);
  EXPECT_EQ(ok.prompt, "Run migration");
  EXPECT_EQ(ok.notice.get("code"), Value("import.journey.staged"));
  EXPECT_EQ(ok.notice.get("data"), vmap({{"stage", "awaiting_ai"}}));
  // A staged result without a prompt still hands off, using the translated fallback text.
  staged.ai_prompt.clear();
  EXPECT_EQ(describe_import_journey(staged).prompt, tr("main.importAiPromptFallback"));

  ImportJourneyResult cancelled;
  cancelled.stage = "failed";
  cancelled.error_code = "user_cancelled";
  ImportJourneyOutcome quiet = describe_import_journey(cancelled);
  EXPECT_FALSE(quiet.hand_off);
  EXPECT_FALSE(quiet.warn);
  // The user cancelled knowingly, so there is neither a warning nor a notice, although ok is false
  // here as well.
  EXPECT_TRUE(quiet.notice.is_null());

  ImportJourneyResult failed;
  failed.stage = "stage_inputs";
  failed.error_code = "stage_failed";
  ImportJourneyOutcome warned = describe_import_journey(failed);
  EXPECT_TRUE(warned.warn);
  EXPECT_EQ(warned.warning_title, tr("main.importExistingDataTitle"));
  EXPECT_EQ(warned.warning_text, tr("main.importValidatedFailed"));  // the result had no message
  EXPECT_EQ(warned.notice.get("code"), Value("import.journey.failed"));
  EXPECT_EQ(warned.notice.get("data"), vmap({{"stage", "stage_inputs"}, {"error_code", "stage_failed"}}));
}

TEST(ImportPromptTest, DisplayPaths) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // The root itself becomes a dot, and paths outside it come back unchanged. Comparing plain text
  // prefixes would wrongly take /database for a part of /data.
  const Case cases[] = {
      {"/data/migrate/inputs/a.xlsx", "migrate/inputs/a.xlsx"},
      {"/data", "."},
      {"/elsewhere/a.xlsx", "/elsewhere/a.xlsx"},
      {"/database/a.xlsx", "/database/a.xlsx"},  // a sibling with a common prefix is outside
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(import_display_path(c.path, "/data"), c.expected) << c.path;
  ImportPromptInputs empty;
  // Each empty list still takes up one line, which keeps the positions fixed: the staged files at
  // index 4, the assets at 12, and so the checklist at 13.
  auto lines = lines_of(build_import_ai_prompt(empty));
  EXPECT_EQ(lines[1], "Input workspace: ");
  EXPECT_EQ(lines[4], "- (no files staged)");
  EXPECT_EQ(lines[7], "- status: skipped");
  EXPECT_EQ(lines[8], "- message: (no message)");
  EXPECT_EQ(lines[9], "- normalized workspace: (none)");
  EXPECT_EQ(lines[10], "- conversion report: (none)");
  EXPECT_EQ(lines[13], "Session checklist: migrate/output/migration_checklist.md");
}

}  // namespace
}  // namespace tundrel
