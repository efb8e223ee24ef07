/*
 * Exercises the YAML validation service from the choice of mode, through path and load checks, to
 * the final result. The tests write small datasets into a temporary root, or pass a value in
 * directly, and inspect the returned map: ok, message and report, with error_code added on
 * failure. Where a file lies matters as much as what it holds, because auto mode picks its rules
 * from the path. Bad paths and bad documents come back as results, while an unknown mode name is
 * thrown.
 */
#include "lib/store/validate_service.h"

#include <gtest/gtest.h>

#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/base/errors.h"
#include "lib/platform/local_time.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::TempDir;
using test::write_file;

// A document that passes both modes.
const char* const kValid = R"(meta:
  box_layout:
    rows: 9
    cols: 9
    box_count: 2
    box_numbers: [1, 2]
  custom_fields:
    - key: medium
      options: [DMEM, RPMI]
inventory:
  - id: 1
    box: 1
    position: 1
    medium: DMEM
    stored_at: 2024-01-02
)";

// Steady state: one option warning; document mode: an undeclared field too.
const char* const kWarningAndUndeclared = R"(meta:
  box_layout: {rows: 9, cols: 9, box_count: 2, box_numbers: [1, 2]}
  custom_fields:
    - key: medium
      options: [DMEM, RPMI]
inventory:
  - {id: 1, box: 1, position: 1, medium: MEM, tube: red, stored_at: 2024-01-02}
)";

// Gives each test its own data root and a clock held at noon on 2024-06-15, so nothing that asks
// for the current time through the platform clock depends on the day the tests run.
class ValidateServiceTest : public ::testing::Test {
 protected:
  ValidateServiceTest()
      : override_(std::make_shared<platform::FixedClock>(platform::local_time_point(2024, 6, 15, 12))) {}

  // Puts the file at inventories/<name>/inventory.yaml under the root, the path shape that auto
  // mode resolves to current_inventory.
  fs::path managed(const std::string& name, const std::string& content) {
    fs::path p = root_.path() / "inventories" / name / "inventory.yaml";
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return p;
  }
  // Puts the file straight into the root, outside inventories, so auto mode resolves to document.
  fs::path loose(const std::string& name, const std::string& content) {
    fs::path p = root_.path() / name;
    write_file(p, content);
    return p;
  }

  // Declaration order counts here: store_ is built from root_.path(), so root_ has to be
  // constructed first and destroyed last.
  TempDir root_;
  FileStore store_{root_.path()};
  platform::ScopedClockOverride override_;
};

// The report expected when a call stops before validation starts. Its mode is the empty string
// even if the caller asked for one, and both lists are present but empty, so readers of a report
// need no special case.
Value empty_report() {
  return vmap({{"mode", ""},
               {"error_count", 0},
               {"warning_count", 0},
               {"errors", Value::make_list()},
               {"warnings", Value::make_list()}});
}

TEST_F(ValidateServiceTest, Modes) {
  for (const char* m : {"auto", "current_inventory", "document", "meta_only"}) EXPECT_EQ(normalize_validation_mode(m), m);
  // Surrounding blanks and letter case are dropped before the name is matched.
  EXPECT_EQ(normalize_validation_mode(" Document "), "document");
  EXPECT_EQ(normalize_validation_mode(""), "auto");
  try {
    normalize_validation_mode("strict");
    // Reached only if nothing was thrown; without it a call that accepted "strict" would pass
    // unnoticed.
    FAIL() << "no error";
  } catch (const TundrelError& e) {
    EXPECT_EQ(e.code(), "invalid_validation_mode");
    EXPECT_STREQ(e.what(),
                 "invalid validation mode 'strict'; expected one of ['auto', 'current_inventory', 'document', "
                 "'meta_only']");
  }
  // A bad mode is thrown even when data is passed without a path, rather than being turned into an
  // ok=false result.
  EXPECT_THROW(validate_yaml_data(store_, Value::make_map(), {}, "bogus"), TundrelError);

  // None of these files exists, so detection goes by the path alone. It takes both the inventories
  // folder and the name inventory.yaml: the second path lacks the folder, the third has another
  // file name.
  EXPECT_EQ(detect_validation_mode(store_, root_.path() / "inventories" / "a" / "inventory.yaml"), "current_inventory");
  EXPECT_EQ(detect_validation_mode(store_, root_.path() / "a" / "inventory.yaml"), "document");
  EXPECT_EQ(detect_validation_mode(store_, root_.path() / "inventories" / "a" / "other.yaml"), "document");
}

TEST_F(ValidateServiceTest, PathFailuresComeBeforeReading) {
  struct Case {
    fs::path path;
    std::string code;
    std::string message;
  };
  const fs::path missing = root_.path() / "missing.yaml";
  // The content is valid, which leaves the .txt suffix as the one reason to refuse this file.
  write_file(root_.path() / "data.txt", kValid);
  // Has the right suffix and exists, yet a directory counts as file_not_found.
  fs::create_directories(root_.path() / "dir.yaml");
  const std::vector<Case> cases = {
      {"", "invalid_path", "YAML path is required."},
      {"   ", "invalid_path", "YAML path is required."},
      {root_.path() / "data.txt", "invalid_path", "YAML path must end with .yaml or .yml."},
      {missing, "file_not_found", "YAML file not found: " + missing.string()},
      {root_.path() / "dir.yaml", "file_not_found", "YAML file not found: " + (root_.path() / "dir.yaml").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    Value r = validate_yaml_file(store_, c.path);
    // Matches the whole result at once, so the code, the message and the empty report are all
    // pinned for each path.
    EXPECT_TRUE(r.identical(vmap({{"ok", false}, {"error_code", c.code}, {"message", c.message}, {"report", empty_report()}})))
        << r.debug_string();
  }
  // Any case of the suffix will do.
  EXPECT_TRUE(validate_yaml_file(store_, loose("UPPER.YML", kValid)).get("ok").as_bool());
}

TEST_F(ValidateServiceTest, LoadFailures) {
  // The bracket opened on the first line is never closed, so parsing fails before there is a
  // document to validate.
  Value r = validate_yaml_file(store_, loose("broken.yaml", "meta: [1, 2\ninventory: []\n"));
  EXPECT_EQ(r.get("error_code"), Value("load_failed"));
  const std::string message(r.get("message").as_string());
  // rfind with position 0 tests for a prefix. The line number and the parser's own wording after
  // it are left open.
  EXPECT_EQ(message.rfind("Failed to load YAML: line ", 0), 0u) << message;
  EXPECT_TRUE(r.get("report").identical(empty_report()));

  // An empty file loads as nothing, which is not a document.
  r = validate_yaml_file(store_, loose("empty.yaml", ""));
  // The load itself succeeded here, so the code differs from that of the broken file above and the
  // report carries an error.
  EXPECT_EQ(r.get("error_code"), Value("validation_failed"));
  EXPECT_EQ(r.get("report").get("errors"), vlist({"YAML root must be an object"}));
}

TEST_F(ValidateServiceTest, AutoModeFollowsThePath) {
  // The same content passes as a managed dataset (steady state) and fails elsewhere (document mode).
  Value r = validate_yaml_file(store_, managed("lab", kWarningAndUndeclared));
  EXPECT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("message"), Value("Validation passed with 1 warning(s)."));
  EXPECT_TRUE(r.get("report").identical(
      vmap({{"mode", "current_inventory"},
            {"error_count", 0},
            {"warning_count", 1},
            {"errors", Value::make_list()},
            {"warnings", vlist({"Record #1 (id=1): 'medium' not in configured options (DMEM, RPMI) "
                                "(legacy-compatible warning)"})}})));

  r = validate_yaml_file(store_, loose("candidate.yaml", kWarningAndUndeclared));
  EXPECT_FALSE(r.get("ok").as_bool());
  EXPECT_EQ(r.get("report").get("mode"), Value("document"));
  // Looks at the first error alone; the undeclared field tube must lead the list whatever else
  // document mode reports.
  EXPECT_EQ(r.get("report").get("errors").at(0),
            Value("Unsupported inventory field(s): tube. Declare them in meta.custom_fields first."));

  // A mode given explicitly wins over the path.
  EXPECT_TRUE(validate_yaml_file(store_, loose("candidate2.yaml", kWarningAndUndeclared), "current_inventory")
                  .get("ok")
                  .as_bool());
}

TEST_F(ValidateServiceTest, WarningsTreatedAsErrors) {
  Value r = validate_yaml_file(store_, managed("lab", kWarningAndUndeclared), "auto", /*fail_on_warnings=*/true);
  const std::string warning =
      "Record #1 (id=1): 'medium' not in configured options (DMEM, RPMI) (legacy-compatible warning)";
  // The warning stays in warnings and is also copied, with a prefix, into errors. Both counts are
  // therefore 1, and the message is built from the copied error.
  EXPECT_TRUE(r.identical(vmap({{"ok", false},
                                {"error_code", "validation_failed"},
                                {"message", "Validation failed\n- Warning treated as error: " + warning},
                                {"report", vmap({{"mode", "current_inventory"},
                                                 {"error_count", 1},
                                                 {"warning_count", 1},
                                                 {"errors", vlist({"Warning treated as error: " + warning})},
                                                 {"warnings", vlist({warning})}})}})))
      << r.debug_string();
}

TEST_F(ValidateServiceTest, PassedAndFailedMessages) {
  Value r = validate_yaml_file(store_, loose("ok.yaml", kValid));
  EXPECT_TRUE(r.identical(vmap({{"ok", true},
                                {"message", "Validation passed."},
                                {"report", vmap({{"mode", "document"},
                                                 {"error_count", 0},
                                                 {"warning_count", 0},
                                                 {"errors", Value::make_list()},
                                                 {"warnings", Value::make_list()}})}})))
      << r.debug_string();

  // Eight broken records: the summary shows six and counts the rest.
  std::string text = "meta: {box_layout: {rows: 9, cols: 9, box_count: 1, box_numbers: [1]}}\ninventory:\n";
  // Ids and positions differ from record to record, so the bad date is the one fault in each and
  // the total is exactly 8.
  for (int i = 1; i <= 8; ++i)
    text += "  - {id: " + std::to_string(i) + ", box: 1, position: " + std::to_string(i) + ", stored_at: bad}\n";
  r = validate_yaml_file(store_, loose("bad.yaml", text));
  std::string expected = "Validation failed";
  for (int i = 1; i <= 6; ++i) expected += "\n- Record #" + std::to_string(i) + " (id=" + std::to_string(i) + "): 'stored_at' must be YYYY-MM-DD";
  expected += "\n- ... and 2 more";
  EXPECT_EQ(r.get("message"), Value(expected));
  // Shortening applies to the message only: it lists 6 and says 2 more, while the report still
  // counts 8.
  EXPECT_EQ(r.get("report").get("error_count"), Value(8));
}

TEST_F(ValidateServiceTest, MetaOnlySkipsRecordRules) {
  // Breaks several record rules at once: the id is 0 and repeated, both records share a position,
  // 99 lies beyond the 9 x 9 = 81 places of a box, and the date is malformed. The meta part is
  // sound.
  const char* text = R"(meta:
  box_layout: {rows: 9, cols: 9, box_count: 1, box_numbers: [1]}
inventory:
  - {id: 0, box: 1, position: 99, stored_at: bad}
  - {id: 0, box: 1, position: 99, stored_at: bad}
)";
  fs::path p = loose("records.yaml", text);
  Value r = validate_yaml_file(store_, p, "meta_only");
  EXPECT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("report").get("mode"), Value("meta_only"));
  // The same file fails under document mode, which proves that the pass above comes from skipping
  // the records.
  EXPECT_FALSE(validate_yaml_file(store_, p, "document").get("ok").as_bool());
}

TEST_F(ValidateServiceTest, LoadedDocumentIsHandedBack) {
  Value doc;
  Value r = validate_yaml_file(store_, loose("ok.yaml", kValid), "auto", false, &doc);
  EXPECT_TRUE(r.get("ok").as_bool());
  // The load stage ran: the runtime view carries both names of the date pair.
  EXPECT_EQ(doc.at_path("inventory.0.frozen_at") ? *doc.at_path("inventory.0.frozen_at") : Value(),
            Value(Date{2024, 1, 2}));
  // doc still holds the document of the first call; a failed call has to reset it, or a caller
  // could go on with stale data.
  validate_yaml_file(store_, root_.path() / "missing.yaml", "auto", false, &doc);
  EXPECT_TRUE(doc.is_null());
}

TEST_F(ValidateServiceTest, ValidateYamlDataWithoutPath) {
  // With no path to judge by, auto falls back to document mode, where an empty meta is an error
  // for want of box_layout. The same value passes below as current_inventory.
  Value r = validate_yaml_data(store_, vmap({{"meta", Value::make_map()}, {"inventory", Value::make_list()}}));
  EXPECT_EQ(r.get("report").get("mode"), Value("document"));
  EXPECT_EQ(r.get("report").get("errors"), vlist({"meta.box_layout must be an object"}));
  r = validate_yaml_data(store_, vmap({{"meta", Value::make_map()}, {"inventory", Value::make_list()}}), {}, "current_inventory");
  EXPECT_TRUE(r.get("ok").as_bool());
}

}  // namespace
}  // namespace tundrel
