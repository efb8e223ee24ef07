// The plan table's rows without widgets: what each kind of item shows, its
// status, the column formula, the execute button's state order, and the texts
// of a finished run (rollback outcome, summary, card).
#include "app_gui/operations/plan_row_model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app_gui/i18n.h"
#include "app_gui/plan_item_desc.h"
#include "app_gui/theme_colors.h"
#include "lib/plan/plan_items.h"
#include "support/test_support.h"

namespace tundrel {
// GoogleTest finds this through argument-dependent lookup, so it stands in tundrel and not in the
// unnamed namespace below. Failed comparisons then print debug_string() instead of raw bytes.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

// GoogleTest builds a new fixture for each TEST_F, so a test may overwrite a member such as
// validation without affecting the next one.
class PlanRowModelTest : public ::testing::Test {
 protected:
  // The expected texts are English literals, so the language has to be set first. A failed
  // assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(set_language("en")); }

  // Hands out pointers to the fixture's members, not copies. A test that assigns validation after
  // construction therefore sees the new value at its next row() call, and a context must not
  // outlive the fixture.
  PlanRowContext context() {
    PlanRowContext c;
    c.layout = &layout;
    c.fields = &fields;
    c.meta = &meta;
    c.records = &records;
    c.validation = &validation;
    return c;
  }
  Value row(const Value& item) { return build_plan_row_model(item, context()); }

  // No indexing is set here, so positions show as plain numbers; the alphanumeric case brings its
  // own layout.
  Value layout = vmap({{"rows", 9}, {"cols", 9}, {"box_count", 3}});
  // The order of this list is the order in which the fields appear in the changes and their detail
  // text.
  Value fields = vlist({vmap({{"key", "cell_type"}, {"label", "Cell type"}}), vmap({{"key", "short"}, {"label", "Short"}}),
                        vmap({{"key", "note"}, {"label", "Note"}})});
  // Copies layout in its initialiser, so it must stay declared after layout: members are
  // initialised in declaration order. The color_key names cell_type, the field whose value decides
  // the row tint.
  Value meta = vmap({{"box_layout", layout}, {"color_key", "cell_type"},
                     {"custom_fields", vlist({vmap({{"key", "cell_type"}, {"options", vlist({"HeLa", "CHO"})}}),
                                              vmap({{"key", "short"}})})}});
  // Record 7 has a value in each declared field. Record 8 has blank sample values, which drives
  // the fallback to the action name and the neutral tint.
  std::map<std::int64_t, Value> records{
      {7, vmap({{"id", 7}, {"box", 1}, {"position", 5}, {"cell_type", "HeLa"}, {"short", "H7"}, {"note", "n"}})},
      {8, vmap({{"id", 8}, {"box", 2}, {"position", 1}, {"cell_type", ""}, {"short", ""}})}};
  // Empty by default, so no item is blocked by a preflight until a test assigns a report.
  PlanValidationIndex validation;
};

TEST_F(PlanRowModelTest, AnAddOfNinePositionsShowsSixAndHowManyMore) {
  Value item = build_add_plan_item(1, vlist({1, 2, 3, 4, 5, 6, 7, 8, 9}), "2024-05-01", Value(),
                                   vmap({{"cell_type", "CHO"}, {"short", "C1"}, {"note", "fresh"}}));
  Value r = row(item);
  EXPECT_EQ(r.get("action_norm").as_string(), "add");
  EXPECT_EQ(r.get("action").as_string(), "Add");
  // Six positions are listed and the rest counted: 9 - 6 = 3 gives "+3". The detail text below
  // keeps all nine.
  EXPECT_EQ(r.get("target").as_string(), "Box 1 Positions [1, 2, 3, 4, 5, 6, ... +3]");
  EXPECT_EQ(r.get("target_detail").as_string(), "Box 1 Positions [1, 2, 3, 4, 5, 6, 7, 8, 9]");
  EXPECT_EQ(r.get("date").as_string(), "2024-05-01");
  // The short text joins the sample values and leaves the note out; the detail text repeats it and
  // then adds one line for each filled field, the note included.
  EXPECT_EQ(r.get("changes").as_string(), "CHO / C1");
  EXPECT_EQ(r.get("changes_detail").as_string(), "CHO / C1\nCell type=CHO\nShort=C1\nNote=fresh");
  // Six positions exactly: nothing left out.
  EXPECT_EQ(row(build_add_plan_item(2, vlist({4, 5, 6, 7, 8, 9}), "2024-05-01")).get("target").as_string(),
            "Box 2 Positions [4, 5, 6, 7, 8, 9]");
}

TEST_F(PlanRowModelTest, ChangesOfEachKindOfItem) {
  struct Case {
    const char* name;
    Value item;
    const char* changes;
  };
  // Edits are compared with the loaded record, and fields that stay equal are dropped. With three
  // real changes the first two are spelled out and the note is counted as "+1". Record 99 is not
  // in the map, so its old value is empty and two spaces remain before the arrow. Record 8 has no
  // sample values, so the action name stands in for them.
  const std::vector<Case> cases = {
      {"edit equal to the record", build_edit_plan_item(7, vmap({{"cell_type", "HeLa"}, {"short", "H7"}}), 1, 5),
       "No effective field change"},
      {"edit of one field", build_edit_plan_item(7, vmap({{"cell_type", "HeLa"}, {"short", "H8"}}), 1, 5),
       "Short: H7 -> H8"},
      {"edit of three fields, two shown",
       build_edit_plan_item(7, vmap({{"cell_type", "CHO"}, {"short", "X"}, {"note", "m"}}), 1, 5),
       "Cell type: HeLa -> CHO; Short: H7 -> X; +1"},
      {"edit of a record not loaded", build_edit_plan_item(99, vmap({{"short", "Z"}})), "Short:  -> Z"},
      {"takeout shows the record's samples", build_record_plan_item("takeout", 7, 5, 1, "2024-06-01"), "HeLa / H7"},
      {"takeout of a record without samples", build_record_plan_item("takeout", 8, 1, 2, "2024-06-01"), "Takeout"},
      {"move to another box", build_record_plan_item("move", 7, 5, 1, "2024-06-01", 3, 2), "Cross-box; HeLa / H7"},
      {"move within the box, no samples", build_record_plan_item("move", 8, 1, 2, "2024-06-01", 3), "Move"},
  };
  for (const Case& c : cases) EXPECT_EQ(row(c.item).get("changes").as_string(), c.changes) << c.name;
}

TEST_F(PlanRowModelTest, ActionTargetAndDateOfRecordItems) {
  // The arguments after the record id are position, then box: 5, 1 is box 1 position 5. After the
  // date come the target position and target box, so 3, 2 reads as box 2 position 3.
  Value move = build_record_plan_item("move", 7, 5, 1, "2024-06-01", 3, 2);
  Value r = row(move);
  EXPECT_EQ(r.get("action").as_string(), localized_plan_action_label("move") + " (ID 7)");
  EXPECT_EQ(r.get("target").as_string(), "Box 1·5 → Box 2·3");
  // A single cell or a pair of cells needs no shortening, so the detail equals the short target,
  // unlike an add with many positions.
  EXPECT_EQ(r.get("target_detail"), r.get("target"));
  EXPECT_EQ(r.get("date").as_string(), "2024-06-01");
  // A target in the same box names the source box again.
  EXPECT_EQ(row(build_record_plan_item("move", 7, 5, 1, "2024-06-01", 9, 1)).get("target").as_string(),
            "Box 1·5 → Box 1·9");
  // Position 5 in a 9-column box lies in the first row, fifth column, hence A5. The item still
  // stores the number 5; the layout changes the display alone.
  Value alnum = vmap({{"rows", 9}, {"cols", 9}, {"indexing", "alphanumeric"}});
  PlanRowContext c = context();
  // Redirects the pointer in this copy of the context; the fixture's own layout stays numeric.
  c.layout = &alnum;
  EXPECT_EQ(build_plan_row_model(build_record_plan_item("takeout", 7, 5, 1, "2024-06-01"), c).get("target").as_string(),
            "Box 1·A5");
}

TEST_F(PlanRowModelTest, ARollbackNamesItsBackupAndSaysWhenTheFileIsMissing) {
  test::TempDir dir;
  const fs::path backup = dir / "inventory.20240101-000000.bak.yaml";
  // 2048 bytes divided by 1024 gives the "2.0 KB" expected in the detail text.
  test::write_file(backup, std::string(2048, 'x'));
  Value item = build_rollback_plan_item(backup.string(), "human",
                                        vmap({{"timestamp", "2024-01-01T10:00:00"}, {"action", "takeout"}}));
  Value r = row(item);
  EXPECT_EQ(r.get("action").as_string(), "Rollback");
  EXPECT_EQ(r.get("target").as_string(), "-");
  // No date was passed for the rollback itself, so the row shows the timestamp of the event given
  // with it.
  EXPECT_EQ(r.get("date").as_string(), "2024-01-01T10:00:00");
  EXPECT_EQ(r.get("changes").as_string(), "[High risk] Rollback to inventory.20240101-000000.bak.yaml");
  const std::string detail(r.get("changes_detail").as_string());
  // The event carries no trace id, and a dash takes its place.
  EXPECT_NE(detail.find("takeout, trace -"), std::string::npos) << detail;
  EXPECT_NE(detail.find("Backup: inventory.20240101-000000.bak.yaml"), std::string::npos) << detail;
  EXPECT_NE(detail.find("size: 2.0 KB"), std::string::npos) << detail;

  // The item is not rebuilt after the removal. The second row differs from the first because the
  // file is looked up when the row is built, not when the item is staged.
  fs::remove(backup);
  const std::string missing(row(item).get("changes_detail").as_string());
  // The missing-file text gives the full path, where the other texts give the file name, and no
  // size follows it.
  EXPECT_NE(missing.find("Backup file not found: " + backup.string()), std::string::npos) << missing;
  EXPECT_EQ(missing.find("size:"), std::string::npos);
  // A null path means that no particular backup was chosen.
  EXPECT_EQ(row(build_rollback_plan_item(Value())).get("changes").as_string(), "the latest backup");
}

TEST_F(PlanRowModelTest, StatusFromTheValidationStateThenThePreflight) {
  Value takeout = build_record_plan_item("takeout", 7, 5, 1, "2024-06-01");
  Value other = build_record_plan_item("takeout", 8, 1, 2, "2024-06-01");
  // The report blocks takeout and passes other. The cases below put an item's own state against
  // the opposite verdict to show which of the two wins.
  validation = PlanValidationIndex(vmap({{"items", vlist({vmap({{"item", takeout}, {"ok", false}, {"blocked", true},
                                                                {"error_code", "record_not_found"},
                                                                {"message", "Record 7 not found"}}),
                                                          vmap({{"item", other}, {"ok", true}, {"blocked", false}})})}}));
  struct Case {
    const char* name;
    Value item;
    const char* status;
    bool blocked;
  };
  // The item's own state comes first: takeout shows Pending or Validating although the report
  // blocks it, and other shows Blocked although the report passes it. Without such a state the
  // report decides, and an item it does not mention counts as ready. The capital in "Validating"
  // is accepted too.
  const std::vector<Case> cases = {
      {"pending", with_validation_state(takeout, build_validation_state("pending")), "Pending", false},
      {"validating", with_validation_state(takeout, build_validation_state("Validating")), "Validating", false},
      {"invalid", with_validation_state(other, build_validation_state("invalid", "x", "bad slot")), "Blocked", true},
      {"blocked in the preflight", takeout, "Blocked", true},
      {"ready", other, "Ready", false},
      {"not in the report", build_record_plan_item("takeout", 9, 3, 1, "2024-06-01"), "Ready", false},
  };
  for (const Case& c : cases) {
    Value r = row(c.item);
    EXPECT_EQ(r.get("status").as_string(), c.status) << c.name;
    EXPECT_EQ(r.get("status_blocked"), Value(c.blocked)) << c.name;
  }
  // The message is preferred as the detail; when there is none, the error code takes its place, as
  // the next check shows.
  EXPECT_EQ(row(with_validation_state(other, build_validation_state("invalid", "x", "bad slot"))).get("status_detail").as_string(),
            "bad slot");
  EXPECT_EQ(row(with_validation_state(other, build_validation_state("invalid", "code_only"))).get("status_detail").as_string(),
            "code_only");
  EXPECT_EQ(row(with_validation_state(takeout, build_validation_state("pending"))).get("status_detail").as_string(),
            "Waiting for batch validation.");
  // Blocked by the report alone: the test asks for some explanation without fixing its wording.
  EXPECT_FALSE(row(takeout).get("status_detail").as_string().empty());
}

TEST_F(PlanRowModelTest, SampleTokensAndValueTexts) {
  Value values = vmap({{"cell_type", "HeLa"}, {"short", "HeLa"}, {"a", "A"}, {"b", "B"}, {"note", "N"}});
  Value four = vlist({vmap({{"key", "note"}}), vmap({{"key", "cell_type"}}), vmap({{"key", "short"}}),
                      vmap({{"key", "a"}}), vmap({{"key", "b"}})});
  // Five declared fields give three tokens: note is skipped although it is listed first, and the
  // second "HeLa" is dropped as a repeat. The others keep the declared order.
  EXPECT_EQ(plan_sample_tokens(values, four), (std::vector<std::string>{"HeLa", "A", "B"}));
  // Without declared fields: the first of the usual keys that has a value.
  Value plain = vmap({{"plasmid_name", "pX"}, {"short_name", "s"}});
  // The search stops at the first key found, so short_name adds nothing although it has a value.
  EXPECT_EQ(plan_sample_tokens(plain, Value::make_list()), (std::vector<std::string>{"pX"}));
  EXPECT_EQ(plan_sample_tokens(vmap({{"note", "only"}}), Value()), std::vector<std::string>{});

  struct Case {
    Value value;
    const char* text;
  };
  // The map goes in as b, a and comes out as a, b, so its text does not depend on insertion order.
  // Non-ASCII text stays readable instead of being escaped, and a null gives an empty text, not a
  // word.
  const std::vector<Case> cases = {{Value(), ""},
                                   {Value(12), "12"},
                                   {Value(1.5), "1.5"},
                                   {Value(true), "True"},
                                   {vmap({{"b", 1}, {"a", "细胞"}}), "{\"a\": \"细胞\", \"b\": 1}"},
                                   {vlist({1, "x"}), "[1, \"x\"]"}};
  for (const Case& c : cases) EXPECT_EQ(plan_value_text(c.value), c.text) << c.value.debug_string();
}

TEST(PlanSizeFormatTest, BytesUpToTerabytes) {
  struct Case {
    Value bytes;
    const char* text;
  };
  // A unit takes over at exactly 1024 of the one before: 1023 stays in bytes, and 1536 / 1024
  // gives 1.5 KB. Terabytes are the last unit, so 2^50 bytes show as 1024.0 TB. Text, null and
  // booleans are not sizes and give a dash, even "1024".
  const std::vector<Case> cases = {{Value(0), "0 B"},
                                   {Value(1023), "1023 B"},
                                   {Value(1024), "1.0 KB"},
                                   {Value(1536), "1.5 KB"},
                                   {Value(std::int64_t{1} << 20), "1.0 MB"},
                                   {Value(std::int64_t{3} << 30), "3.0 GB"},
                                   {Value(std::int64_t{1} << 50), "1024.0 TB"},
                                   {Value("1024"), "-"},
                                   {Value(), "-"},
                                   {Value(true), "-"}};
  for (const Case& c : cases) EXPECT_EQ(format_plan_size(c.bytes), c.text) << c.bytes.debug_string();
}

TEST(PlanColumnWidthsTest, FixedColumnsScaleDownAndChangesTakeTheRest) {
  struct Case {
    int width;
    std::array<int, 5> widths;
  };
  // Fixed columns scale by width / 560, at most 1, and never go below their minimum. At 385 the
  // scale is 0.6875: 88 becomes 60.5 and then 60, 108 becomes 74, 100 becomes 68.75 and is raised
  // to 98, and 80 becomes 55. These add up to 287, which leaves 98 for changes, the fourth entry.
  // At 280 the minimums take 266 and the remaining 14 is raised to the floor of 48, so the columns
  // may add up to more than the width.
  const std::vector<Case> cases = {
      {280, {52, 64, 98, 48, 52}},     // every minimum, changes at its floor
      {560, {88, 108, 100, 184, 80}},  // full scale
      {1000, {88, 108, 100, 624, 80}},
      {385, {60, 74, 98, 98, 55}},  // 60.5 rounds to the even 60
      {0, {52, 64, 98, 48, 52}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_column_widths(c.width), c.widths) << c.width;
}

TEST(PlanToolbarStateTest, ExecuteButtonConditionsInOrder) {
  ASSERT_TRUE(set_language("en"));
  Value ready = build_record_plan_item("takeout", 1, 1, 1, "2024-01-01");
  Value blocked = build_record_plan_item("takeout", 2, 2, 1, "2024-01-01");
  Value invalid = with_validation_state(build_record_plan_item("takeout", 3, 3, 1, "2024-01-01"),
                                        build_validation_state("invalid", "x", "bad"));
  Value pending = with_validation_state(build_record_plan_item("takeout", 4, 4, 1, "2024-01-01"),
                                        build_validation_state("pending"));
  // Blocks one item by the report, while invalid above carries its own state. The button counts
  // these two kinds separately.
  PlanValidationIndex index(vmap({{"items", vlist({vmap({{"item", blocked}, {"blocked", true}})})}}));
  struct Case {
    const char* name;
    bool migration, running, preflight_out;
    Value items;
    bool enabled;
    const char* text;
  };
  // Each case meets several conditions where it can, so the order is what gets tested. An empty
  // plan wins over a preflight still out, and one pending item hides an invalid one. In "Blocked
  // (2)" the two invalid items are counted and the one blocked by the report is not; such items
  // are counted when no item is invalid.
  const std::vector<Case> cases = {
      {"migration wins over a run", true, true, false, vlist({ready}), false, "Execute all"},
      {"a run", false, true, true, vlist({pending}), false, "Executing..."},
      {"empty plan", false, false, true, Value::make_list(), false, "Execute all"},
      {"pending before invalid", false, false, false, vlist({invalid, pending}), false, "Validating..."},
      {"a preflight still out", false, false, true, vlist({ready}), false, "Validating..."},
      {"invalid before the preflight's blocks", false, false, false, vlist({invalid, blocked, invalid}), false,
       "Blocked (2)"},
      {"blocked in the preflight", false, false, false, vlist({ready, blocked}), false, "Blocked (1)"},
      {"ready", false, false, false, vlist({ready}), true, "Execute all"},
  };
  for (const Case& c : cases) {
    PlanToolbarInput in;
    in.migration_mode = c.migration;
    in.execution_running = c.running;
    in.preflight_pending = c.preflight_out;
    // A pointer into the case, which has to live until plan_toolbar_state returns.
    in.items = &c.items;
    in.validation = &index;
    const PlanToolbarState s = plan_toolbar_state(in);
    EXPECT_EQ(s.execute_enabled, c.enabled) << c.name;
    EXPECT_EQ(s.execute_text, c.text) << c.name;
    // Printing depends on the items alone, so it stays enabled during a run and in migration mode.
    EXPECT_EQ(s.print_enabled, c.items.size() > 0) << c.name;
    // Clearing is held back by migration mode but not by a run.
    EXPECT_EQ(s.clear_enabled, c.items.size() > 0 && !c.migration) << c.name;
  }
}

TEST(PlanRollbackOutcomeTest, EachRestoreOutcomeInTheWindowsWords) {
  ASSERT_TRUE(set_language("en"));
  struct Case {
    const char* name;
    Value restore;
    // Set when the restore threw instead of returning. The attempt then counts as made and failed,
    // although the map beside it has neither flag.
    std::optional<std::string> thrown;
    bool attempted, ok;
    const char* state;
    const char* message_part;
  };
  // The pair attempted and ok decides the state: ok gives applied, an attempt without ok gives
  // failed, and no attempt gives unavailable. A map without attempted, as for the bridge that has
  // no rollback, counts as not attempted. The two ids in left_applied become the "2 item(s)" of
  // the message.
  const std::vector<Case> cases = {
      {"restored", vmap({{"attempted", true}, {"ok", true}, {"backup_path", "/b"}}), {}, true, true, "applied",
       "restored to the backup"},
      {"thrown", vmap({{"backup_path", "/b"}}), std::string("disk gone"), true, false, "failed", "disk gone"},
      {"no rollback method", vmap({{"ok", false}, {"error_code", "bridge_no_rollback"}}), {}, false, false,
       "unavailable", "cannot roll back"},
      {"changed by another program",
       vmap({{"attempted", false}, {"ok", false}, {"error_code", "write_conflict"}, {"left_applied", vlist({1, 2})}}),
       {}, false, false, "unavailable", "2 item(s) stay applied"},
      {"refused with a message", vmap({{"attempted", true}, {"ok", false}, {"message", "Backup is corrupt"},
                                       {"error_code", "validation_failed"}}),
       {}, true, false, "failed", "Backup is corrupt"},
      {"refused without a message", vmap({{"attempted", true}, {"ok", false}}), {}, true, false, "failed",
       "unknown reason"},
  };
  for (const Case& c : cases) {
    Value out = plan_rollback_outcome(c.restore, c.thrown);
    EXPECT_EQ(out.get("attempted"), Value(c.attempted)) << c.name;
    EXPECT_EQ(out.get("ok"), Value(c.ok)) << c.name;
    EXPECT_NE(out.get("message").text().find(c.message_part), std::string::npos) << c.name << ": " << out.get("message").text();
    // The state is read from the normalised outcome, not from the raw restore map, so both
    // functions are checked as a chain.
    EXPECT_EQ(plan_rollback_state(out).state, c.state) << c.name;
  }
  // The error code must survive the conversion, since callers may need it beside the message.
  EXPECT_EQ(plan_rollback_outcome(vmap({{"attempted", true}, {"ok", false}, {"error_code", "validation_failed"}}))
                .get("error_code")
                .as_string(),
            "validation_failed");
  // A null means there is no rollback to report on, which differs from one that was not attempted.
  EXPECT_EQ(plan_rollback_state(Value()).state, "none");
  EXPECT_EQ(plan_rollback_state(plan_rollback_not_attempted()).state, "unavailable");
}

TEST(PlanRunTextsTest, RestorePointSummaryAndCard) {
  ASSERT_TRUE(set_language("en"));
  Value ok_row = vmap({{"status", "OK"}, {"item", vmap({{"action", "add"}})}, {"info", vmap({{"backup_path", "/r.bak"}})}});
  Value fail_row = vmap({{"status", "FAIL"},
                         {"item", vmap({{"action", "move"}, {"record_id", 2}, {"box", 1}, {"position", 2}})},
                         {"info", vmap({{"message", "Position 10 is occupied"}, {"error_code", "position_conflict"},
                                        {"errors_detail", vlist({vmap({{"rule", "slot"}})})}})}});
  // The run's own backup comes before the one in a row. Without it the first of these rows that is
  // OK supplies "/r.bak", and the failed row ahead of it is passed over. When no row succeeded
  // there is no restore point, even though the run names a backup.
  EXPECT_EQ(plan_run_restore_point(vmap({{"backup_path", "/run.bak"}}), vlist({ok_row, fail_row})), "/run.bak");
  EXPECT_EQ(plan_run_restore_point(Value::make_map(), vlist({fail_row, ok_row})), "/r.bak");
  EXPECT_EQ(plan_run_restore_point(vmap({{"backup_path", "/run.bak"}}), vlist({fail_row})), std::nullopt);

  Value stats = vmap({{"total_count", 5}, {"ok_count", 4}, {"fail_count", 1}, {"applied_count", 0}});
  Value rolled = vmap({{"attempted", true}, {"ok", true}, {"message", "restored"}});
  Value failed_rb = vmap({{"attempted", true}, {"ok", false}, {"message", "locked"}});
  // The applied count is 0 although four items were OK, because the rollback undid them; the text
  // counts the failure against the total of 5.
  EXPECT_EQ(plan_execution_summary_text(stats, rolled), "1 of 5 item(s) failed; the whole run was rolled back.");
  Value applied_stats = vmap({{"total_count", 5}, {"ok_count", 4}, {"fail_count", 1}, {"applied_count", 4}});
  EXPECT_EQ(plan_execution_summary_text(applied_stats, failed_rb),
            "1 of 5 item(s) failed; 4 applied. Rollback failed: locked");
  EXPECT_EQ(plan_execution_summary_text(applied_stats, plan_rollback_not_attempted()),
            "1 of 5 item(s) failed; 4 applied. Rollback not possible: No backup to roll back to.");
  // Missing failure counts read as no failures, and a null rollback adds nothing to the text.
  EXPECT_EQ(plan_execution_summary_text(vmap({{"total_count", 2}, {"applied_count", 2}}), Value()),
            "2 of 2 operation(s) applied.");

  PlanCard warning = plan_execution_card(vlist({ok_row, fail_row}), stats, rolled);
  EXPECT_EQ(warning.state, "warning");
  // Stops the test before the indexed reads below if the card is too short.
  ASSERT_GE(warning.lines.size(), 5u);
  // Card lines keep the colour as a marker; plan_card_html turns it into a real colour later.
  EXPECT_NE(warning.lines[0].find("var(--status-warning)"), std::string::npos);
  EXPECT_NE(warning.lines[0].find("Execution failed and was rolled back"), std::string::npos);
  EXPECT_NE(warning.lines[2].find("Position 10 is occupied"), std::string::npos);
  EXPECT_NE(warning.lines.back().find("Rollback applied"), std::string::npos);
  // Taken from errors_detail of the failed row, so the card passes on the structured messages
  // besides its own text.
  EXPECT_EQ(warning.validation_messages, vlist({vmap({{"rule", "slot"}})}));
  EXPECT_EQ(warning.validation_summary, "Position 10 is occupied");

  PlanCard error = plan_execution_card(vlist({ok_row, fail_row}), applied_stats, vmap({{"attempted", true}, {"ok", false}}));
  EXPECT_EQ(error.state, "error");
  // A rollback without a message still gets a reason in the card.
  EXPECT_NE(error.lines.back().find("Rollback failed: unknown error"), std::string::npos) << error.lines.back();

  PlanCard success = plan_execution_card(vlist({ok_row}), vmap({{"applied_count", 1}}), Value());
  EXPECT_EQ(success.state, "success");
  // Null, not an empty list, when no row failed.
  EXPECT_TRUE(success.validation_messages.is_null());
  // Record texts reach the rich-text card escaped; markers become theme colours.
  const std::string html = plan_card_html({plan_card_line("<b>x</b>", "var(--status-error)", true)}, true);
  // The expected colour is computed from the theme, so a palette change does not break the test.
  // The bold wrapper comes from the third argument of plan_card_line.
  EXPECT_EQ(html, "<b><span style=\"color:" + color_hex(get_theme_color("error", true)) +
                      "\">&lt;b&gt;x&lt;/b&gt;</span></b>");
}

TEST(PlanItemsAfterRunTest, ItemsStagedDuringTheRunAreKept) {
  Value a = build_record_plan_item("takeout", 1, 1, 1, "2024-01-01");
  Value b = build_record_plan_item("takeout", 2, 2, 1, "2024-01-01");
  Value c = build_record_plan_item("takeout", 3, 3, 1, "2024-01-01");
  Value b_edited = b;
  // Makes this copy differ from the b that ran, as when the same operation is staged again during
  // the run.
  b_edited.set("source", "ai");
  // Run of a, b; meanwhile c was staged and b staged again.
  Value current = vlist({a, b_edited, c});
  // The arguments are the items that remain, the items that ran and the current plan. b_edited is
  // dropped although its source differs, so an item that ran is recognised without comparing every
  // field.
  EXPECT_EQ(plan_items_after_run(Value::make_list(), vlist({a, b}), current), vlist({c}));
  // What remains comes first, in its own form: the result holds b, not b_edited, followed by the
  // newly staged c.
  EXPECT_EQ(plan_items_after_run(vlist({a, b}), vlist({a, b}), current), vlist({a, b, c}));
  // A repeated c is added once.
  EXPECT_EQ(plan_items_after_run(vlist({b}), vlist({a, b}), vlist({c, c})), vlist({b, c}));
}

TEST_F(PlanRowModelTest, ConfirmationLinesAndRowTint) {
  const fs::path yaml = "/data/inventories/cells/inventory.yaml";
  Value items = vlist({build_record_plan_item("takeout", 7, 5, 1, "2024-06-01"),
                       build_rollback_plan_item("/nowhere/b.yaml")});
  std::vector<std::string> lines = plan_confirmation_lines(items, yaml, layout);
  // One line for the takeout and four for the rollback: its heading, the dataset, the backup path
  // and the missing-file notice.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "  " + build_localized_plan_item_desc(items.at(0), layout));
  EXPECT_EQ(lines[1], "Rollback: Restore b.yaml");
  EXPECT_EQ(lines[2], "Dataset: " + yaml.string());
  EXPECT_EQ(lines[3], "Backup: /nowhere/b.yaml");
  EXPECT_EQ(lines[4], "Backup file not found: /nowhere/b.yaml");

  // The palette is kept outside the context, so it has to be built before cell_color or
  // plan_row_tint can be compared.
  build_color_palette(vlist({"HeLa", "CHO"}));
  EXPECT_EQ(plan_row_tint(build_record_plan_item("takeout", 7, 5, 1, "x"), context()), cell_color("HeLa"));
  EXPECT_EQ(plan_row_tint(build_record_plan_item("takeout", 8, 1, 2, "x"), context()), NEUTRAL_COLOR)
      << "a record without a colour value is tinted neutral";
  // An add has no record yet, so its tint comes from the fields staged with it. Without a
  // cell_type it gets no tint at all, where a record in that state gets the neutral colour.
  EXPECT_EQ(plan_row_tint(build_add_plan_item(1, vlist({1}), "x", Value(), vmap({{"cell_type", "CHO"}})), context()),
            cell_color("CHO"));
  EXPECT_EQ(plan_row_tint(build_add_plan_item(1, vlist({1}), "x"), context()), "");
}

}  // namespace
}  // namespace tundrel
