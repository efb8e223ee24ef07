// Importing the workspace's candidate as a new dataset, on a real data root.
#include "lib/migration/migration_import.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/paths/inventory_paths.h"
#include "lib/store/file_store.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The one record uses a medium from the option list and a box from box_numbers, so the strict
// check finds nothing to report. The tests that expect success, or a refusal for some other
// reason, depend on that.
const char* const kCandidate = R"(meta:
  version: '1.0'
  box_layout: {rows: 9, cols: 9, box_count: 2, box_numbers: [1, 2]}
  custom_fields:
    - {key: medium, options: [DMEM, RPMI]}
inventory:
  - {id: 1, box: 1, position: 1, medium: DMEM, stored_at: 2024-01-02}
)";

// One option-field warning (a value outside the options), which the import counts as a failure.
const char* const kWarningCandidate = R"(meta:
  version: '1.0'
  box_layout: {rows: 9, cols: 9, box_count: 2, box_numbers: [1, 2]}
  custom_fields:
    - {key: medium, options: [DMEM, RPMI]}
inventory:
  - {id: 1, box: 1, position: 1, medium: F12, stored_at: 2024-01-02}
)";

class MigrationImportTest : public ::testing::Test {
 protected:
  // Every test starts with an empty inventories folder and a good candidate at
  // migrate/output/vo2_inventory.yaml, the place the import reads from. Tests that need a bad or
  // absent candidate overwrite or remove candidate_.
  void SetUp() override {
    root_ = dir_.path() / "data";
    fs::create_directories(root_ / "inventories");
    candidate_ = root_ / "migrate" / "output" / "vo2_inventory.yaml";
    write_file(candidate_, kCandidate);
  }
  // The defaults are the right token and a user approval, so a test names only the argument it
  // wants to spoil. The helper takes the name first while import_migration_output takes the token
  // before the name; both are strings, so swapping them would still compile. Each call opens its
  // own FileStore.
  Value import(std::string_view name, std::string_view token = IMPORT_CONFIRMATION_WORD,
               ImportApproval approval = ImportApproval::typed_by_user()) {
    FileStore store(root_);
    return import_migration_output(store, root_, token, name, approval);
  }
  // Only builds the path; nothing is created, so it also serves to check that a dataset is absent.
  fs::path dataset(const std::string& name) const { return root_ / "inventories" / name; }

  TempDir dir_;
  fs::path root_, candidate_;
};

TEST_F(MigrationImportTest, ImportsAsANewDataset) {
  Value r = import("lab_2024-a");
  // Stops the test here on failure, printing the whole result, because the lines below read the
  // file the import should have written.
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("message"), Value("Imported validated YAML successfully."));
  EXPECT_EQ(r.get("target_path"), Value((dataset("lab_2024-a") / "inventory.yaml").string()));
  EXPECT_NE(read_file(dataset("lab_2024-a") / "inventory.yaml").find("medium: DMEM"), std::string::npos);
  EXPECT_EQ(list_managed_datasets(root_ / "inventories").size(), 1u);
}

TEST_F(MigrationImportTest, RefusalsLeaveNoDatasetBehind) {
  struct Case {
    std::string name;
    std::string token;
    bool approved;
    const char* code;
    const char* message;
  };
  // Each row spoils one thing and keeps the rest valid, so the error code points at a single
  // check. The token comparison is case-sensitive, a name of blanks counts as empty rather than as
  // a pattern mismatch, and __preflight__x fits the allowed pattern yet is refused under a code of
  // its own.
  const Case cases[] = {
      {"lab", "approve_ingest", true, "invalid_confirmation_token", "confirmation_token must be exactly APPROVE_INGEST."},
      {"lab", "yes", true, "invalid_confirmation_token", "confirmation_token must be exactly APPROVE_INGEST."},
      {"  ", IMPORT_CONFIRMATION_WORD, true, "invalid_target_dataset_name", "target_dataset_name must be a non-empty string."},
      {"my lab", IMPORT_CONFIRMATION_WORD, true, "invalid_target_dataset_name",
       "target_dataset_name must match ^[A-Za-z0-9_-]+$."},
      {"../x", IMPORT_CONFIRMATION_WORD, true, "invalid_target_dataset_name",
       "target_dataset_name must match ^[A-Za-z0-9_-]+$."},
      {"__preflight__x", IMPORT_CONFIRMATION_WORD, true, "invalid_dataset_name", "Dataset name is reserved: __preflight__x"},
      // The model typed the right word, but the user never chose it.
      {"lab", IMPORT_CONFIRMATION_WORD, false, "user_approval_required", nullptr},
  };
  for (const auto& c : cases) {
    Value r = import(c.name, c.token, ImportApproval{c.approved});
    EXPECT_FALSE(r.get("ok").as_bool()) << c.name;
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << c.name;
    // A null message means that only the error code is fixed for that row.
    if (c.message) {
      EXPECT_EQ(r.get("message"), Value(c.message)) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_empty(root_ / "inventories"));
}

// A warning, an unknown top-level key, unreadable YAML and a missing file all end in
// validation_failed with a report map; only the start of the message tells them apart.
TEST_F(MigrationImportTest, CandidateMustPassTheStrictCheck) {
  struct Case {
    const char* content;  // nullptr: no candidate at all
    const char* message_start;
  };
  const Case cases[] = {
      {kWarningCandidate, "Import validation failed"},
      {"meta: {}\ninventory: []\nnotes: x\n", "Import validation failed"},
      {"meta: [unclosed\n", "Failed to load candidate YAML: "},
      {nullptr, "Candidate YAML not found: "},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the previous row's file first, otherwise the nullptr row would meet the unclosed YAML
    // left by the row before it.
    fs::remove(candidate_, ec);
    if (c.content) write_file(candidate_, c.content);
    Value r = import("lab");
    EXPECT_EQ(r.get("error_code"), Value("validation_failed")) << (c.content ? c.content : "(none)");
    // rfind with position 0 can match only at the very start, so this is a prefix test; whatever
    // follows the prefix is left open.
    EXPECT_EQ(r.get("message").as_string().rfind(c.message_start, 0), 0u) << r.get("message").text();
    EXPECT_TRUE(r.get("report").is_map());
  }
  // The loop ended without a candidate, so the warning one is written again. Checking it without
  // importing shows that a single warning is enough to make ok false.
  write_file(candidate_, kWarningCandidate);
  FileStore store(root_);
  Value checked = check_migration_output(store, root_);
  EXPECT_FALSE(checked.get("ok").as_bool());
  EXPECT_EQ(checked.get("report").get("warning_count"), Value(1));
  EXPECT_TRUE(fs::is_empty(root_ / "inventories"));
}

TEST_F(MigrationImportTest, NeverWritesIntoAnExistingDataset) {
  write_file(dataset("lab") / "inventory.yaml", "meta: {}\ninventory: []\n");
  // This folder holds no inventory.yaml, so the conflict has to come from the folder's existence
  // and not from a dataset file inside it.
  fs::create_directories(dataset("empty_dir"));
  for (const char* name : {"lab", "empty_dir"}) {
    Value r = import(name);
    EXPECT_EQ(r.get("error_code"), Value("dataset_name_conflict")) << name;
    EXPECT_EQ(r.get("message"), Value(std::string("Target dataset already exists: ") + name));
  }
  EXPECT_EQ(read_file(dataset("lab") / "inventory.yaml"), "meta: {}\ninventory: []\n");
  EXPECT_TRUE(fs::is_directory(dataset("empty_dir")));  // not ours to remove
  // A taken name is refused outright; the import does not move on to a numbered name.
  EXPECT_FALSE(fs::exists(dataset("lab-2")));
}

TEST(UserAnswerRecordTest, OnlyTheUsersChoiceApproves) {
  struct Case {
    std::vector<std::string> options;
    const char* answer;  // nullptr: nothing recorded
    bool approves;
  };
  // Approval needs the exact word both as the answer and among the offered options. The third row
  // fails on letter case, the fourth because the question offered only yes and no.
  const Case cases[] = {
      {{"APPROVE_INGEST", "CANCEL"}, "APPROVE_INGEST", true},
      {{"APPROVE_INGEST", "CANCEL"}, "CANCEL", false},
      {{"APPROVE_INGEST", "CANCEL"}, "approve_ingest", false},
      {{"yes", "no"}, "APPROVE_INGEST", false},  // typed as free text to a question that never offered it
      {{"APPROVE_INGEST"}, nullptr, false},
  };
  for (const auto& c : cases) {
    UserAnswerRecord record;
    // With a null answer the record stays empty, and an empty record approves nothing.
    if (c.answer) record.record_answer(c.options, c.answer);
    EXPECT_EQ(ImportApproval::from_answers(record).user_approved, c.approves) << (c.answer ? c.answer : "(none)");
  }
  UserAnswerRecord once;
  once.record_answer({"APPROVE_INGEST"}, "APPROVE_INGEST");
  // Taking the approval also uses it up, so the same call gives true and then false.
  EXPECT_TRUE(once.take_approval(IMPORT_CONFIRMATION_WORD));
  EXPECT_FALSE(once.take_approval(IMPORT_CONFIRMATION_WORD));  // one approval, one import attempt
}

}  // namespace
}  // namespace tundrel
