// The plan gate with the executor's real preflight on a dataset in a temporary
// data root: what a producer sees when it stages into a plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/plan/plan_executor.h"
#include "lib/store/file_store_fixture.h"
#include "lib/plan/plan_gate.h"
#include "lib/plan/plan_items.h"

namespace tundrel {
namespace {

// Takes the box before the position, while the builder wants the position first, so the two are
// swapped here. takeout(2, 1, 7) means record 2, box 1, position 7.
Value takeout(std::int64_t id, std::int64_t box, std::int64_t pos) {
  return build_record_plan_item("takeout", id, pos, box, "2025-03-10");
}
// The note is what lets a test build two adds for the same box that don't compare equal as items.
// The positions stay a list, and their order matters to the gate tests below.
Value add(std::int64_t box, const Value& positions, const char* note = "new") {
  return build_add_plan_item(box, positions, "2025-03-01", Value(), vmap({{"note", note}}));
}
// Passes box 1 and the id as the position, which fits records 1 to 3 because each sits in box 1 at
// the position equal to its id. Record 4 is in box 2, so this helper would give it the wrong
// place.
Value edit(std::int64_t id, const Value& fields) { return build_edit_plan_item(id, fields, 1, id); }

class PlanGatePreflightTest : public test::FileStoreTest {
 protected:
  PlanGatePreflightTest() {
    // Records 1-3 in box 1 at positions 1-3, record 4 in box 2 at position 1.
    Value doc = test::document(vlist({test::record(1, 1, 1, "one"), test::record(2, 1, 2, "two"),
                                      test::record(3, 1, 3, "three"), test::record(4, 2, 1, "four")}));
    // Declares cell_line as a custom field so that the test with two edits of one record can set
    // it beside the note.
    doc["meta"].set("custom_fields", vlist({vmap({{"key", "cell_line"}, {"type", "str"}})}));
    put(dataset(), doc);
    // Cleared here and again in the destructor, so that a source document cached in one test
    // cannot answer for the dataset of another.
    clear_plan_source_document_cache(store);
    // Read back after the put, so later comparisons are against the exact text on disk. A test
    // that rewrites the dataset has to take this snapshot again.
    before = test::read_file(dataset());
  }
  ~PlanGatePreflightTest() override { clear_plan_source_document_cache(store); }

  // The executor's preflight, counting its runs.
  PlanPreflightFn preflight() {
    // Captures this, so the returned function must not outlive the fixture. The run is counted and
    // its items kept before the real preflight is called, which means a refused plan is recorded
    // as well.
    return [this](const fs::path& yaml_path, const Value& items, const GuiToolBridge* b) {
      ++preflights;
      handed.push_back(items);
      return preflight_plan(store, yaml_path, items, b);
    };
  }
  // The fifth argument, true, switches the preflight on. Tests that need it off, or need another
  // path or function, call validate_stage_request directly.
  Value stage(const Value& existing, const Value& incoming) {
    return validate_stage_request(existing, incoming, dataset(), &bridge, true, preflight());
  }
  // Staging never writes: the dataset, its backups and its audit stay as they were.
  void expect_dataset_untouched() {
    // Holds only while no plan has been executed in the test, since it also expects no backups and
    // no audit entries.
    EXPECT_EQ(test::read_file(dataset()), before);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(audit().empty());
  }

  GuiToolBridge bridge{store};
  int preflights = 0;
  // One entry for each preflight run, in call order, holding the full item list the gate passed
  // on.
  std::vector<Value> handed;
  std::string before;
};

TEST_F(PlanGatePreflightTest, AValidRequestIsAcceptedAfterThePreflightOfTheWholeFuturePlan) {
  Value existing = vlist({takeout(1, 1, 1)});
  // The takeout of record 2 is valid by itself, yet accepted_items ends up empty: one blocked item
  // holds back the whole incoming request.
  Value r = stage(existing, vlist({takeout(2, 1, 2), add(1, vlist({1}))}));
  // The add takes the slot the staged takeout frees; the executor refuses that
  // inside one plan, so the gate refuses it at staging already.
  EXPECT_EQ(r["blocked"], Value(true)) << r.debug_string();
  ASSERT_EQ(r["errors"].size(), 1u) << r.debug_string();
  EXPECT_EQ(r["errors"].at(0)["kind"], Value("preflight"));
  EXPECT_EQ(r["errors"].at(0)["item"], add(1, vlist({1})));
  EXPECT_EQ(r["accepted_items"], Value::make_list());

  // Box 1 holds records at positions 1 to 3 only, so 5 and 6 are free without relying on any
  // takeout.
  Value ok = stage(existing, vlist({takeout(2, 1, 2), add(1, vlist({5, 6}))}));
  EXPECT_EQ(ok["ok"], Value(true)) << ok.debug_string();
  EXPECT_EQ(ok["accepted_items"], vlist({takeout(2, 1, 2), add(1, vlist({5, 6}))}));
  EXPECT_EQ(ok["preflight_report"]["ok"], Value(true));
  // Counts items, not positions: one staged takeout, one incoming takeout and one add make 3,
  // although the add fills two slots.
  EXPECT_EQ(ok["preflight_report"]["stats"], vmap({{"total", 3}, {"ok", 3}, {"blocked", 0}}));
  ASSERT_EQ(handed.size(), 2u);
  // Index 1 is the second stage call. The staged items come first and the incoming ones follow in
  // their own order.
  EXPECT_EQ(handed[1], vlist({takeout(1, 1, 1), takeout(2, 1, 2), add(1, vlist({5, 6}))}));
  expect_dataset_untouched();
}

TEST_F(PlanGatePreflightTest, AnAddOnTheFirstSlotOfAStagedAddIsRefusedWithoutAPreflight) {
  // In the dataset box 2 has a record at position 1 only, so position 3 is taken by nothing but
  // the staged add. Both adds start at 3, which the gate can see without the executor.
  Value r = stage(vlist({add(2, vlist({3, 4}))}), vlist({add(2, vlist({3}), "other")}));
  EXPECT_EQ(preflights, 0);
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"].at(0)["error_code"], Value("position_conflict"));
  EXPECT_EQ(r["errors"].at(0)["message"], Value("Position 3 in box 2 is already claimed by a staged add operation"));
  EXPECT_TRUE(r["preflight_report"].is_null());
}

TEST_F(PlanGatePreflightTest, AnAddOverlappingAStagedAddElsewhereIsFoundByThePreflight) {
  // Position 4 is the second slot of the staged add, not its first, so the gate's own check lets
  // it through and the conflict surfaces only when the preflight runs both adds.
  Value incoming = add(2, vlist({4}), "other");
  Value r = stage(vlist({add(2, vlist({3, 4}))}), vlist({incoming}));
  EXPECT_EQ(preflights, 1);
  EXPECT_EQ(r["blocked"], Value(true));
  ASSERT_EQ(r["errors"].size(), 1u) << r.debug_string();
  EXPECT_EQ(r["errors"].at(0)["item"], incoming);
  EXPECT_EQ(r["errors"].at(0)["error_code"], Value("position_conflict"));
  EXPECT_EQ(r["blocked_items"].at(0)["box"], Value(2));
  EXPECT_EQ(r["accepted_items"], Value::make_list());
  expect_dataset_untouched();
}

TEST_F(PlanGatePreflightTest, RestagingAStagedItemIsANoop) {
  Value staged = vlist({takeout(1, 1, 1), takeout(2, 1, 2)});
  Value r = stage(staged, vlist({takeout(2, 1, 2)}));
  EXPECT_EQ(r["ok"], Value(true)) << r.debug_string();
  EXPECT_EQ(r["accepted_items"], Value::make_list());
  EXPECT_EQ(r["noop_items"], vlist({takeout(2, 1, 2)}));
  // A report is present although nothing new was accepted, so the plan already staged is still
  // checked.
  EXPECT_EQ(r["preflight_report"]["ok"], Value(true));
}

TEST_F(PlanGatePreflightTest, ASecondEditOfARecordIsAcceptedWithBothFields) {
  Value r = stage(vlist({edit(2, vmap({{"note", "changed"}}))}), vlist({edit(2, vmap({{"cell_line", "K562"}}))}));
  EXPECT_EQ(r["ok"], Value(true)) << r.debug_string();
  ASSERT_EQ(r["accepted_items"].size(), 1u);
  EXPECT_EQ(r["accepted_items"].at(0)["payload"]["fields"], vmap({{"note", "changed"}, {"cell_line", "K562"}}));
  ASSERT_EQ(handed.size(), 1u);
  // The preflight gets one edit, not two: the merged item takes the place of the staged one, so
  // the earlier note change is kept without a second edit of record 2.
  EXPECT_EQ(handed[0], r["accepted_items"]);
}

TEST_F(PlanGatePreflightTest, AStagedItemThatNoLongerFitsIsReportedWhenNothingIncomingIsBlocked) {
  // Record 2 is at position 2, not 7: the staged takeout fails, the incoming one is fine.
  Value stale = takeout(2, 1, 7);
  Value r = stage(vlist({stale}), vlist({takeout(3, 1, 3)}));
  EXPECT_EQ(r["blocked"], Value(true));
  ASSERT_EQ(r["errors"].size(), 1u) << r.debug_string();
  EXPECT_EQ(r["errors"].at(0)["item"], stale);
  EXPECT_EQ(r["errors"].at(0)["error_code"], Value("from_mismatch"));
  // The good takeout of record 3 is held back too, because it would join a plan that cannot run as
  // a whole.
  EXPECT_EQ(r["accepted_items"], Value::make_list());
  EXPECT_EQ(r["stats"]["accepted"], Value(0));
  EXPECT_TRUE(r["preflight_report"]["blocked"].as_bool());
}

TEST_F(PlanGatePreflightTest, WithoutAFunctionOrAnExistingFileOnlyShapesAreChecked) {
  // Record 9 does not exist: only a preflight could tell.
  Value incoming = vlist({takeout(9, 1, 9)});
  // An empty function leaves the gate with nothing to call, even with the switch on and the
  // dataset present.
  Value no_fn = validate_stage_request(Value::make_list(), incoming, dataset(), &bridge, true, {});
  Value no_file = validate_stage_request(Value::make_list(), incoming, dataset_dir() / "missing.yaml", &bridge, true,
                                         preflight());
  Value switched_off = validate_stage_request(Value::make_list(), incoming, dataset(), &bridge, false, preflight());
  for (const Value& r : {no_fn, no_file, switched_off}) {
    EXPECT_EQ(r["ok"], Value(true)) << r.debug_string();
    EXPECT_TRUE(r["preflight_report"].is_null());
    EXPECT_EQ(r["accepted_items"], incoming);
  }
  // Has to come before the stage call below, which does run the preflight and would raise the
  // count to 1.
  EXPECT_EQ(preflights, 0);
  // The same item is refused once the preflight runs, which shows that the three results above
  // passed only for want of it.
  Value checked = stage(Value::make_list(), incoming);
  EXPECT_EQ(checked["blocked"], Value(true)) << checked.debug_string();
}

TEST_F(PlanGatePreflightTest, EqualItemsAreToldApartByTheirPlaceInTheBatch) {
  // The second takeout of one record fails in the preflight; only that one is blocked.
  Value items = vlist({takeout(3, 1, 3), takeout(3, 1, 3)});
  // Unlike a stage request, a batch keeps its good items when another is blocked. Both takeouts
  // pass the shape check, so valid is 2; matching the failure by value instead of by place would
  // block both and leave accepted at 0.
  Value r = validate_plan_batch(items, dataset(), &bridge, true, preflight());
  ASSERT_EQ(r["errors"].size(), 1u) << r.debug_string();
  EXPECT_EQ(r["accepted_items"].size(), 1u);
  EXPECT_EQ(r["stats"], vmap({{"total", 2}, {"valid", 2}, {"accepted", 1}, {"blocked", 1}}));
}

TEST_F(PlanGatePreflightTest, AnUnreadableDatasetBlocksTheRequest) {
  // The bracket is never closed, so the YAML parser fails before any item can be checked.
  put(dataset(), "inventory: [unclosed\n");
  // The snapshot from the constructor no longer matches the file, and without a new one the final
  // check would fail.
  before = test::read_file(dataset());
  Value r = stage(vlist({takeout(1, 1, 1)}), vlist({takeout(2, 1, 2)}));
  EXPECT_EQ(r["blocked"], Value(true));
  // Only the incoming item's error: the staged one fails for the same reason.
  ASSERT_EQ(r["errors"].size(), 1u) << r.debug_string();
  EXPECT_EQ(r["errors"].at(0)["item"], takeout(2, 1, 2));
  EXPECT_EQ(r["errors"].at(0)["error_code"], Value("yaml_load_failed"));
  EXPECT_EQ(r["accepted_items"], Value::make_list());
  expect_dataset_untouched();
}

TEST_F(PlanGatePreflightTest, ARollbackToAMissingBackupIsRefusedAndARollbackMustStandAlone) {
  Value missing = build_rollback_plan_item((backup_dir() / "nowhere.bak").string());
  Value r = stage(Value::make_list(), vlist({missing}));
  // A rollback alone in the plan gets as far as the preflight, and the refusal comes from there.
  EXPECT_EQ(preflights, 1);
  EXPECT_EQ(r["blocked"], Value(true)) << r.debug_string();
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"].at(0)["kind"], Value("preflight"));
  EXPECT_EQ(r["errors"].at(0)["item"], missing);
  expect_dataset_untouched();

  // Beside staged takeouts only the rollback's own refusal is reported, without a preflight.
  Value mixed = stage(vlist({takeout(2, 1, 2), takeout(3, 1, 3)}), vlist({missing}));
  // Still 1 from the first call. The backup is missing here as well, but the rule that a rollback
  // stands alone is applied first and gives the message.
  EXPECT_EQ(preflights, 1);
  ASSERT_EQ(mixed["errors"].size(), 1u) << mixed.debug_string();
  EXPECT_EQ(mixed["errors"].at(0)["item"], missing);
  EXPECT_EQ(mixed["errors"].at(0)["message"],
            Value("Rollback must be the only item in a plan (clear other operations first)."));
}

// The preflight runs on a copy of the dataset, yet a rollback to one of the
// real dataset's backups must pass.
TEST_F(PlanGatePreflightTest, ALoneRollbackToABackupOfTheDatasetPasses) {
  // Really executes an edit, because only a run leaves a backup to roll back to. From here on
  // expect_dataset_untouched would fail.
  Value run = run_plan(store, dataset(), vlist({edit(1, vmap({{"note", "changed"}}))}), &bridge);
  store.clear_write_through_cache();
  // Stops the test if the run failed, since the rollback below is built from the backup path it
  // returns.
  ASSERT_TRUE(run["ok"].as_bool()) << run.debug_string();
  Value rollback = build_rollback_plan_item(run["backup_path"]);
  Value alone = stage(Value::make_list(), vlist({rollback}));
  EXPECT_EQ(alone["ok"], Value(true)) << alone.debug_string();
  EXPECT_EQ(alone["accepted_items"], vlist({rollback}));
}

}  // namespace
}  // namespace tundrel
