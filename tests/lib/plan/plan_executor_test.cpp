// The plan executor on real datasets in a temporary data root: phases, the
// request-level backup, preflight copies, fan-out of failed batches.
#include "lib/plan/plan_executor.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "lib/store/file_store_fixture.h"
#include "lib/paths/inventory_paths.h"
#include "support/notice_log.h"

namespace tundrel {
namespace {

using test::read_file;

// The item shows one position but the payload carries the whole list: add_item(3, {4, 5}) gives an
// item at position 4 that asks for slots 4 and 5. An empty list, or a value that is no list, shows
// position 1 while the payload keeps what was passed, so bad input still reaches the executor.
Value add_item(std::int64_t box, Value positions, Value note = "new") {
  // Read before the return statement, which moves positions into the payload and leaves the
  // parameter without its contents.
  Value first = positions.is_list() && positions.size() > 0 ? positions.at(0) : Value(1);
  return vmap({{"action", "add"},
               {"box", box},
               {"position", first},
               {"record_id", Value()},
               {"source", "human"},
               {"payload", vmap({{"box", box},
                                 {"positions", std::move(positions)},
                                 {"stored_at", "2025-03-01"},
                                 {"frozen_at", "2025-03-01"},
                                 {"fields", vmap({{"note", std::move(note)}})}})}});
}

// The action goes into both the item and its payload, so a test can pass "thaw" or "Takeout" and
// have the two agree. An empty date leaves the choice to the run, which then uses its own date.
Value takeout_item(std::int64_t id, std::int64_t box, std::int64_t pos, std::string date = "",
                   std::string action = "takeout") {
  Value payload = vmap({{"record_id", id}, {"position", pos}, {"date_str", date}, {"action", action}});
  return vmap({{"action", action}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
               {"payload", std::move(payload)}});
}

// The target position stands in both the item and the payload. A null to_box leaves the key out of
// both instead of storing a null, so the request names no target box at all.
Value move_item(std::int64_t id, std::int64_t box, std::int64_t pos, std::int64_t to_pos, Value to_box = Value(),
                std::string date = "") {
  Value payload = vmap({{"record_id", id}, {"position", pos}, {"date_str", date}, {"action", "move"},
                        {"to_position", to_pos}});
  Value item = vmap({{"action", "move"}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
                     {"to_position", to_pos}});
  // Item and payload must name the same target box, so the key is set in both or in neither.
  if (!to_box.is_null()) {
    payload.set("to_box", to_box);
    item.set("to_box", to_box);
  }
  item.set("payload", std::move(payload));
  return item;
}

// The default box 0 and position 1 are fillers. Edits find their record by record_id: edit_item(2,
// ...) succeeds below although record 2 sits in box 1 at position 2.
Value edit_item(std::int64_t id, Value fields, std::int64_t box = 0, std::int64_t pos = 1) {
  return vmap({{"action", "edit"}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
               {"payload", vmap({{"record_id", id}, {"fields", std::move(fields)}})}});
}

// Box 0 and position 1 are fillers here too, since a rollback concerns the whole dataset and no
// single record. The path may be absolute or just the file name of a backup, as the rollback
// preflight test shows.
Value rollback_item(const std::string& backup_path) {
  return vmap({{"action", "rollback"}, {"box", 0}, {"position", 1}, {"record_id", Value()}, {"source", "human"},
               {"payload", vmap({{"backup_path", backup_path}})}});
}

// Runs plans against a real file with four records: ids 1 to 3 in box 1 at positions 1 to 3, and
// id 4 in box 2 at position 1. Many tests lean on these places, and on ids 5 and 6 being the next
// ones handed out, so changing the records here changes what they expect.
class PlanExecutorTest : public test::FileStoreTest {
 protected:
  PlanExecutorTest() {
    put(dataset(), test::document(vlist({test::record(1, 1, 1, "one"), test::record(2, 1, 2, "two"),
                                         test::record(3, 1, 3, "three"), test::record(4, 2, 1, "four")})));
    // Cleared after the dataset is put in place, so that the first plan of a test parses this file
    // and does not meet a document kept from before.
    clear_plan_source_document_cache(store);
  }
  ~PlanExecutorTest() override { clear_plan_source_document_cache(store); }

  Value stored() const { return store.load_yaml_raw(dataset()); }
  // Reads the file anew on each call, so it shows what was written and not what a report claims.
  // An id that is not there gives a null Value, which tests use to prove that an add did not land.
  // A takeout keeps its record, with a null position.
  Value record_of(std::int64_t id) const {
    const Value doc = stored();
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("id") == Value(id)) return r;
    return Value();
  }
  // Passes no date, so items without one get the run's default. The mode goes to run_plan as it
  // is: "preflight" here tests run_plan's own preflight mode, a different entry point from
  // preflight_plan.
  Value run(const Value& items, std::string_view mode = "execute") {
    Value report = run_plan(store, dataset(), items, &bridge, std::nullopt, mode);
    // The run may leave its last written document in memory. Dropping it makes the reads that
    // follow depend on the file alone.
    store.clear_write_through_cache();
    return report;
  }
  // The reports by item index.
  static std::map<std::int64_t, Value> by_index(const Value& report) {
    std::map<std::int64_t, Value> out;
    // Reports come in phase order, so a test that wants the verdict on its second item must look
    // it up by index. A second report for one index would replace the first, which is why some
    // tests also check the number of reports.
    for (const Value& r : report.get("items").as_list()) out[r.get("item_index").as_int()] = r;
    return out;
  }
  // A preflight works on a copy of the dataset placed beside the real one. Comparing these names
  // with the expected folders shows that the copy was removed.
  std::vector<std::string> inventories_entries() const { return test::names_in(root.path() / "inventories"); }
  // Folds each event into action/source/status, for instance "takeout/app_gui/success", so one
  // comparison checks the order of the events as well as their content.
  std::vector<std::string> audit_actions() const {
    std::vector<std::string> out;
    for (const Value& e : audit()) out.push_back(std::string(e.get("action").as_string()) + "/" +
                                                 std::string(e.get("source").as_string()) + "/" +
                                                 std::string(e.get("status").as_string()));
    return out;
  }

  // Must be built over the same store that the tests pass to run_plan, because a bridge over
  // another store is refused with std::invalid_argument. The store belongs to the base class and
  // so exists before this member.
  GuiToolBridge bridge{store};
};

// An empty plan succeeds without making a backup. The two entry points differ in shape: the run
// reports a null backup_path and a remaining count, while the preflight leaves the backup_path and
// remaining_items keys out altogether.
TEST_F(PlanExecutorTest, EmptyPlans) {
  Value run_report = run(Value::make_list());
  EXPECT_TRUE(run_report.get("ok").as_bool());
  EXPECT_EQ(run_report.get("summary"), Value("No items to process."));
  EXPECT_TRUE(run_report.get("backup_path").is_null());
  EXPECT_EQ(run_report.get("stats"), vmap({{"total", 0}, {"ok", 0}, {"blocked", 0}, {"remaining", 0}}));

  Value pre = preflight_plan(store, dataset(), Value::make_list(), &bridge);
  EXPECT_TRUE(pre.get("ok").as_bool());
  EXPECT_EQ(pre.get("summary"), Value("No items to validate."));
  // Checks that the key is absent, which get() alone could not tell apart from a key holding null.
  EXPECT_FALSE(pre.contains("backup_path"));
  EXPECT_FALSE(pre.contains("remaining_items"));
  EXPECT_TRUE(backups().empty());
}

// The four items touch different records and slots, so all can succeed whatever their order. The
// result then shows the phase order and the single backup without any conflict mixed in.
TEST_F(PlanExecutorTest, AMixedPlanRunsPhaseByPhaseWithOneRequestBackup) {
  // Given out of phase order on purpose.
  Value items = vlist({takeout_item(3, 1, 3), move_item(2, 1, 2, 9), edit_item(1, vmap({{"note", "edited"}})),
                       add_item(3, vlist({4, 5}))});
  Value report = run(items);
  ASSERT_TRUE(report.get("ok").as_bool()) << report.debug_string();
  EXPECT_EQ(report.get("summary"), Value("All 4 operation(s) succeeded."));
  EXPECT_EQ(report.get("stats"), vmap({{"total", 4}, {"ok", 4}, {"blocked", 0}, {"remaining", 0}}));
  EXPECT_EQ(report.get("remaining_items"), Value::make_list());

  // Reports in phase order, each with a copy of its item and its index.
  std::vector<std::int64_t> order;
  for (const Value& r : report.get("items").as_list()) {
    order.push_back(r.get("item_index").as_int());
    EXPECT_EQ(r.get("item"), items.at(static_cast<std::size_t>(r.get("item_index").as_int())));
  }
  // The plan lists takeout, move, edit, add as items 0 to 3. The phases run add, edit, move,
  // takeout, so the indexes come out as 3, 2, 1, 0.
  EXPECT_EQ(order, (std::vector<std::int64_t>{3, 2, 1, 0}));

  // The dataset holds every change.
  EXPECT_EQ(record_of(1).get("note"), Value("edited"));
  EXPECT_EQ(record_of(2).get("position"), Value(9));
  // A taken-out record stays in the inventory with a null position. The add with positions 4 and 5
  // makes one record per position, which get ids 5 and 6.
  EXPECT_TRUE(record_of(3).get("position").is_null());
  EXPECT_EQ(record_of(5).get("box"), Value(3));
  EXPECT_EQ(record_of(6).get("position"), Value(5));

  // One backup for the whole run, reported by every write and as the run's restore point.
  ASSERT_EQ(backups().size(), 1u);
  const std::string backup = std::string(report.get("backup_path").as_string());
  EXPECT_EQ(fs::path(backup).parent_path(), backup_dir());
  for (const Value& r : report.get("items").as_list()) EXPECT_EQ(r.get("response").get("backup_path"), Value(backup));
  // The phases do not share one audit source: adds and edits are logged under the executor's own
  // name, moves and takeouts as app_gui. Anyone who filters the log by the executor's source alone
  // misses half of this run.
  EXPECT_EQ(audit_actions(),
            (std::vector<std::string>{"backup/plan_executor.execute/success", "add_entry/plan_executor.execute/success",
                                      "edit_entry/plan_executor.execute/success", "move/app_gui/success",
                                      "takeout/app_gui/success"}));

  // Restoring the run's backup gives back the dataset before the run.
  Value check = validate_backup_file(backup);
  ASSERT_TRUE(check.get("valid").as_bool());
  // The live dataset holds six records by now, so a count of four proves that the backup was taken
  // before the add phase.
  EXPECT_EQ(check.get("data").get("inventory").size(), 4u);
}

// The check for mixing comes before any look at the items themselves: x.bak does not exist, yet
// the error is about the mix and not about a missing file. The add, valid on its own, is refused
// with it.
TEST_F(PlanExecutorTest, ARollbackMixedWithOtherItemsIsRefusedWhole) {
  const std::string before = read_file(dataset());
  Value items = vlist({rollback_item((backup_dir() / "x.bak").string()), add_item(1, vlist({9}))});
  for (std::string_view mode : {"execute", "preflight"}) {
    Value report = run(items, mode);
    EXPECT_FALSE(report.get("ok").as_bool());
    EXPECT_EQ(report.get("summary"), Value("Blocked: rollback cannot be mixed with other operations."));
    ASSERT_EQ(report.get("items").size(), 2u);
    for (const Value& r : report.get("items").as_list()) {
      EXPECT_EQ(r.get("error_code"), Value("rollback_must_be_alone"));
      EXPECT_EQ(r.get("message"), Value("Rollback must be executed as the only plan item (no mixing)."));
    }
    // The whole plan comes back as remaining in both modes, in the order given, so the caller can
    // split it and try again.
    EXPECT_EQ(report.get("remaining_items"), items);
  }
  EXPECT_EQ(read_file(dataset()), before);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(audit().empty());
}

// The first run is there to produce a backup: it holds the note "one" while the dataset holds
// "changed". The second run restores from it, and the inventory must equal the one read at the
// start.
TEST_F(PlanExecutorTest, ARollbackAloneRestoresTheBackup) {
  const Value before = stored().get("inventory");
  Value first = run(vlist({edit_item(1, vmap({{"note", "changed"}}))}));
  ASSERT_TRUE(first.get("ok").as_bool()) << first.debug_string();
  ASSERT_EQ(record_of(1).get("note"), Value("changed"));

  Value report = run(vlist({rollback_item(std::string(first.get("backup_path").as_string()))}));
  ASSERT_TRUE(report.get("ok").as_bool()) << report.debug_string();
  EXPECT_EQ(stored().get("inventory"), before);
  // The run's restore point is the state just before the rollback.
  Value check = validate_backup_file(std::string(report.get("backup_path").as_string()));
  ASSERT_TRUE(check.get("valid").as_bool());
  // The rollback's own run backs up the state it is about to replace, so this backup holds
  // "changed" and could be used to undo the rollback.
  EXPECT_EQ(check.get("data").at_path("inventory.0.note")->as_string(), "changed");
}

// A slot claimed twice within the plan is found before the batch is sent. Just the later claimant
// is refused and the first still runs, unlike an add into a slot already taken in the dataset,
// which fails the whole batch.
TEST_F(PlanExecutorTest, TwoAddsClaimingOneSlot) {
  Value items = vlist({add_item(1, vlist({5}), "first"), add_item(1, vlist({5}), "second")});
  // The preflight has to come first. After the execute pass slot 5 is filled, and the first add
  // would no longer be valid.
  for (std::string_view mode : {"preflight", "execute"}) {
    SCOPED_TRACE(std::string(mode));
    Value report = mode == "preflight" ? preflight_plan(store, dataset(), items, &bridge) : run(items, mode);
    auto r = by_index(report);
    EXPECT_TRUE(r[0].get("ok").as_bool()) << report.debug_string();
    EXPECT_EQ(r[1].get("error_code"), Value("position_conflict"));
    EXPECT_EQ(r[1].get("message"), Value("Position conflict (duplicate target in the same batch)"));
    EXPECT_TRUE(report.get("blocked").as_bool());
    EXPECT_EQ(report.get("summary"), Value("Blocked: 1/2 items cannot execute."));
  }
  EXPECT_EQ(record_of(5).get("note"), Value("first"));
  EXPECT_TRUE(record_of(6).is_null());
}

// The tools show positions as "A2" in alphanumeric boxes, the items hold 2:
// a refused add still gets its own error, not the whole batch's.
TEST_F(PlanExecutorTest, AnAlphanumericBatchAddNamesTheRefusedItemsOwnError) {
  Value doc = store.load_yaml_raw(dataset());
  // Changes only how positions are displayed. The records and the plan items go on holding plain
  // numbers.
  doc["meta"]["box_layout"].set("indexing", "alphanumeric");
  put(dataset(), doc);
  // Slot 2 of box 1 belongs to record 2, so the second add is refused. The first fits, but the
  // batch is all or nothing: it gets batch_validation_failed, and the inventory stays at four
  // records.
  Value items = vlist({add_item(1, vlist({7}), "fits"), add_item(1, vlist({2}), "taken")});
  Value report = run(items);
  auto r = by_index(report);
  EXPECT_EQ(r[1].get("error_code"), Value("position_conflict")) << report.debug_string();
  EXPECT_EQ(r[0].get("error_code"), Value("batch_validation_failed")) << report.debug_string();
  EXPECT_EQ(stored().get("inventory").size(), 4u);
}

// When no add is left to send, the phase reports each refusal as validation_failed. That holds for
// the duplicate slot too, which gets position_conflict when another add of the plan can still run.
TEST_F(PlanExecutorTest, AddsThatAreAllRefusedBeforeTheToolAreValidationFailures) {
  Value no_positions = add_item(1, vlist({7}));
  no_positions["payload"].erase("positions");
  struct Case {
    const char* name;
    Value items;
    std::vector<std::string> messages;
  } cases[] = {
      {"missing positions", vlist({no_positions}), {"positions is required"}},
      // The first claims 5 before its bad position; the second then conflicts.
      {"bad position then conflict", vlist({add_item(1, vlist({5, "x"})), add_item(1, vlist({5}))}),
       {"positions[1] is invalid: x", "Position conflict (duplicate target in the same batch)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value report = run(c.items);
    ASSERT_EQ(report.get("items").size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(report.get("items").at(i).get("error_code"), Value("validation_failed"));
      EXPECT_EQ(report.get("items").at(i).get("message"), Value(c.messages[i]));
    }
    EXPECT_EQ(report.get("remaining_items"), c.items);
  }
  EXPECT_EQ(stored().get("inventory").size(), 4u);
}

// Adds run before takeouts whatever order the plan lists them in. Slot 1 is therefore still held
// by record 1 when the add is tried, and the takeout, which comes later, frees it and succeeds.
// Only the add is left as remaining.
TEST_F(PlanExecutorTest, AnAddIntoASlotThatATakeoutOfThePlanFreesFails) {
  Value report = run(vlist({takeout_item(1, 1, 1), add_item(1, vlist({1}))}));
  auto r = by_index(report);
  EXPECT_FALSE(r[1].get("ok").as_bool()) << report.debug_string();
  EXPECT_TRUE(r[0].get("ok").as_bool()) << report.debug_string();
  EXPECT_EQ(report.get("summary"), Value("Blocked: 1/2 items cannot execute."));
  EXPECT_EQ(report.get("remaining_items"), vlist({add_item(1, vlist({1}))}));
  EXPECT_TRUE(record_of(1).get("position").is_null());
  EXPECT_TRUE(record_of(5).is_null());
}

// A failed phase does not end the run here: the move is refused, then the takeout phase still runs
// and writes. The report as a whole is a mix of one blocked item and one that landed.
TEST_F(PlanExecutorTest, AFailedMoveDoesNotStopTheTakeouts) {
  // Record 2 is not at position 8.
  Value report = run(vlist({move_item(2, 1, 8, 9), takeout_item(3, 1, 3)}));
  auto r = by_index(report);
  EXPECT_FALSE(r[0].get("ok").as_bool());
  EXPECT_TRUE(r[0].get("blocked").as_bool());
  EXPECT_EQ(r[0].get("error_code"), Value("from_mismatch")) << r[0].debug_string();
  EXPECT_EQ(r[0].get("message"), Value("Record ID 2 source mismatch: requested Box 1:8, current Box 1:2")) << r[0].debug_string();
  EXPECT_TRUE(r[1].get("ok").as_bool()) << report.debug_string();
  EXPECT_TRUE(record_of(3).get("position").is_null());
  EXPECT_EQ(record_of(2).get("position"), Value(2));
  // The restore point is the backup taken before the first phase.
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(fs::path(std::string(report.get("backup_path").as_string())).filename().string(), backups().front());
  Value check = validate_backup_file(std::string(report.get("backup_path").as_string()));
  // Index 2 is record 3. The backup still has it at position 3, though the takeout has since
  // emptied its position in the live file.
  EXPECT_EQ(check.get("data").at_path("inventory.2.position")->as_int(), 3);
}

TEST_F(PlanExecutorTest, TakeoutsAndMovesKeepTheirOwnDates) {
  Value items = vlist({takeout_item(1, 1, 1, "2025-03-01"), takeout_item(2, 1, 2, "2025-03-05"),
                       takeout_item(3, 1, 3, ""), move_item(4, 2, 1, 2, Value(), "2025-02-20")});
  Value report = run(items);
  ASSERT_TRUE(report.get("ok").as_bool()) << report.debug_string();
  // Takes the last storage event, the one the run has just added. The record must have at least
  // one event, as size() - 1 would wrap around on an empty list; the check above that the whole
  // run succeeded comes first for that reason.
  auto last_event_date = [&](std::int64_t id) {
    const Value events = record_of(id).get("storage_events");
    return events.at(events.size() - 1).get("date").text();
  };
  EXPECT_EQ(last_event_date(1), "2025-03-01");
  EXPECT_EQ(last_event_date(2), "2025-03-05");
  EXPECT_EQ(last_event_date(3), "2025-03-14");  // the run date: today
  EXPECT_EQ(last_event_date(4), "2025-02-20");
  // Still one backup: every date's write uses the run's backup.
  EXPECT_EQ(backups().size(), 1u);
}

// An action that no phase picks up must still get a report. Otherwise the plan would look finished
// while the item was silently skipped.
TEST_F(PlanExecutorTest, AnActionNoPhaseRunsStaysRemainingAndIsReported) {
  Value thaw = takeout_item(1, 1, 1, "", "thaw");
  Value report = run(vlist({thaw}));
  EXPECT_FALSE(report.get("ok").as_bool());
  ASSERT_EQ(report.get("items").size(), 1u);
  EXPECT_EQ(report.get("items").at(0).get("error_code"), Value("unsupported_action"));
  EXPECT_EQ(report.get("items").at(0).get("message"), Value("Unsupported plan action: thaw"));
  EXPECT_EQ(report.get("summary"), Value("Blocked: 1/1 items cannot execute."));
  EXPECT_EQ(report.get("remaining_items"), vlist({thaw}));
  EXPECT_EQ(record_of(1).get("position"), Value(1));

  // Beside items that ran, it does not hide among the successes either.
  Value mixed = run(vlist({thaw, edit_item(2, vmap({{"note", "x"}}))}));
  // The edit runs as usual, and the unknown action is counted both as blocked and as remaining.
  EXPECT_EQ(mixed.get("stats"), vmap({{"total", 2}, {"ok", 1}, {"blocked", 1}, {"remaining", 1}}));
  EXPECT_EQ(mixed.get("remaining_items"), vlist({thaw}));
}

TEST_F(PlanExecutorTest, TheTakeoutPhaseMatchesItsActionInAnyCase) {
  Value report = run(vlist({takeout_item(1, 1, 1, "", "Takeout")}));
  EXPECT_TRUE(report.get("ok").as_bool()) << report.debug_string();
  EXPECT_TRUE(record_of(1).get("position").is_null());
}

// Record 2 sits at position 2, not 7. The takeouts before and after it keep their own good
// verdicts, where a failed batch of edits or moves blocks all its items.
TEST_F(PlanExecutorTest, PreflightNamesTheOneWrongTakeout) {
  const std::string before = read_file(dataset());
  Value report = preflight_plan(store, dataset(), vlist({takeout_item(1, 1, 1), takeout_item(2, 1, 7), takeout_item(3, 1, 3)}),
                                &bridge);
  auto r = by_index(report);
  EXPECT_TRUE(r[0].get("ok").as_bool()) << report.debug_string();
  EXPECT_TRUE(r[2].get("ok").as_bool());
  EXPECT_EQ(r[1].get("error_code"), Value("from_mismatch")) << r[1].debug_string();
  EXPECT_EQ(r[1].get("message"), Value("Record ID 2 source mismatch: requested Box 1:7, current Box 1:2")) << r[1].debug_string();
  // These stats have no remaining count, unlike those of an executed run.
  EXPECT_EQ(report.get("stats"), vmap({{"total", 3}, {"ok", 2}, {"blocked", 1}}));
  // Nothing of the real dataset moved, and the copy is gone.
  EXPECT_EQ(read_file(dataset()), before);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(inventories_entries(), (std::vector<std::string>{"cells"}));
}

// The phases run one after another on the copy, so each sees what the earlier ones did. The add
// creates record 5 in box 3 at position 1: the edit of record 5 then finds its target, and the
// move to that same slot is blocked.
TEST_F(PlanExecutorTest, PreflightPhasesSeeTheEarlierPhases) {
  // The edit names the record the add creates; the move targets the slot the add fills.
  Value items = vlist({add_item(3, vlist({1})), edit_item(5, vmap({{"note", "set later"}})), move_item(4, 2, 1, 1, 3)});
  Value report = preflight_plan(store, dataset(), items, &bridge);
  auto r = by_index(report);
  EXPECT_TRUE(r[0].get("ok").as_bool()) << report.debug_string();
  EXPECT_TRUE(r[1].get("ok").as_bool()) << report.debug_string();
  EXPECT_TRUE(r[2].get("blocked").as_bool()) << report.debug_string();
  EXPECT_EQ(stored().get("inventory").size(), 4u);
  EXPECT_EQ(inventories_entries(), (std::vector<std::string>{"cells"}));
}

// A dataset that cannot be read gives no verdict per item, so the one load error becomes the
// summary and is repeated for each item. The folder of the missing dataset must not be created
// along the way.
TEST_F(PlanExecutorTest, PreflightOfABadDatasetBlocksEveryItem) {
  Value items = vlist({takeout_item(1, 1, 1), edit_item(2, vmap({{"note", "x"}}))});
  const fs::path missing = dataset("gone");
  Value report = preflight_plan(store, missing, items, &bridge);
  const std::string not_found = "YAML file not found: " + missing.string();
  EXPECT_EQ(report.get("summary"), Value(not_found));
  for (const Value& r : report.get("items").as_list()) {
    EXPECT_EQ(r.get("error_code"), Value("yaml_not_found"));
    EXPECT_EQ(r.get("message"), Value(not_found));
  }

  fs::create_directories(dataset_dir("broken"));
  put(dataset("broken"), "meta: [unclosed\n");
  Value broken = preflight_plan(store, dataset("broken"), items, &bridge);
  ASSERT_EQ(broken.get("items").size(), 2u);
  EXPECT_EQ(broken.get("items").at(0).get("error_code"), Value("yaml_load_failed"));
  // rfind with start 0 tests for a prefix. The rest of the text comes from the YAML parser and is
  // left open.
  EXPECT_EQ(broken.get("summary").text().rfind("Failed to load YAML: ", 0), 0u) << broken.debug_string();
  EXPECT_EQ(test::names_in(root.path() / "inventories"), (std::vector<std::string>{"broken", "cells"}));
}

// The backup is the run's way back, so without one nothing may be written. Both items are blocked
// with the summary as their message, and the file must stay the same to the byte.
TEST_F(PlanExecutorTest, AFailedRequestBackupBlocksTheRunBeforeAnyWrite) {
  // A file where the backups directory should be: no backup can be made.
  test::write_file(backup_dir(), "in the way");
  const std::string before = read_file(dataset());
  Value report = run(vlist({edit_item(1, vmap({{"note", "x"}})), takeout_item(2, 1, 2)}));
  EXPECT_FALSE(report.get("ok").as_bool());
  EXPECT_TRUE(report.get("backup_path").is_null());
  const std::string summary = report.get("summary").text();
  EXPECT_EQ(summary.rfind("Blocked before execute: failed to create backup (", 0), 0u) << summary;
  for (const Value& r : report.get("items").as_list()) {
    EXPECT_EQ(r.get("error_code"), Value("backup_create_failed"));
    EXPECT_EQ(r.get("message"), Value(summary));
  }
  EXPECT_EQ(report.get("remaining_items").size(), 2u);
  EXPECT_EQ(read_file(dataset()), before);
}

// Record 99 does not exist, which refuses the batch. Item 1 gets that error as its own, item 0 a
// different message, and record 1 keeps its note "one" although its edit was valid.
TEST_F(PlanExecutorTest, AFailedBatchEditNamesEachItemsOwnError) {
  Value report = run(vlist({edit_item(1, vmap({{"note", "ok"}})), edit_item(99, vmap({{"note", "x"}}))}));
  auto r = by_index(report);
  EXPECT_TRUE(r[0].get("blocked").as_bool());  // one batch: all or nothing
  EXPECT_TRUE(r[1].get("blocked").as_bool());
  EXPECT_EQ(r[1].get("error_code"), Value("record_not_found")) << r[1].debug_string();
  EXPECT_NE(r[0].get("message"), r[1].get("message"));
  EXPECT_EQ(record_of(1).get("note"), Value("one"));
  EXPECT_EQ(report.get("remaining_items").size(), 2u);
}

// The source box is read from the item itself, so removing it there stops the request from being
// built. The message counts within the request, hence items[0].
TEST_F(PlanExecutorTest, AMoveRequestThatCannotBeBuiltBlocksItsItems) {
  Value no_box = move_item(2, 1, 2, 9);
  no_box.erase("box");
  Value report = run(vlist({no_box}));
  ASSERT_EQ(report.get("items").size(), 1u);
  EXPECT_EQ(report.get("items").at(0).get("error_code"), Value("validation_failed"));
  EXPECT_EQ(report.get("items").at(0).get("message"), Value("items[0].box is required"));
  EXPECT_EQ(record_of(2).get("position"), Value(2));
}

// Each phase's write tells its warnings to the bridge's sink, the batch
// phases (add, edit) as well as the per-action ones (takeout).
TEST_F(PlanExecutorTest, EveryPhasesWriteTellsTheBridgesSink) {
  // Two boxes of four: nearly full, so every write warns.
  put(dataset(), test::document(vlist({test::record(1, 1, 1, "one"), test::record(2, 1, 2, "two"),
                                       test::record(3, 1, 3, "three"), test::record(4, 2, 1, "four")}),
                                test::layout(1, 4, vlist({1, 2}))));
  // With a sink on the bridge the warnings go to it and the console stays silent, which the two
  // empty outputs below confirm.
  test::NoticeLog notices;
  bridge.set_notice_sink(notices.sink());
  test::CapturedOutput output;
  Value report = run(vlist({add_item(2, vlist({2})), edit_item(1, vmap({{"note", "edited"}})), takeout_item(3, 1, 3)}));
  output.stop();
  ASSERT_TRUE(report.get("ok").as_bool()) << report.debug_string();
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  std::size_t tank_warnings = 0;
  for (const std::string& code : notices.codes()) {
    EXPECT_TRUE(code == notice_codes::CAPACITY_TOTAL_LOW || code == notice_codes::CAPACITY_BOX_LOW) << code;
    // Counts just the warning about the total. Box warnings are accepted but not counted, since
    // their number depends on how full the single boxes are. Add, edit and takeout each write
    // once, which makes three.
    if (code == notice_codes::CAPACITY_TOTAL_LOW) ++tank_warnings;
  }
  EXPECT_EQ(tank_warnings, 3u) << "one per written phase";
}

// A null bridge is allowed. The takeout item has no date, so the date passed to the run ends up in
// the record's storage event.
TEST_F(PlanExecutorTest, WithoutABridgeTheRunUsesOneOfItsOwn) {
  Value report = run_plan(store, dataset(), vlist({takeout_item(1, 1, 1)}), nullptr, std::string("2025-01-09"));
  store.clear_write_through_cache();
  ASSERT_TRUE(report.get("ok").as_bool()) << report.debug_string();
  EXPECT_EQ(record_of(1).get("storage_events").at(0).get("date").text(), "2025-01-09");
}

// Both entry points must throw before they touch anything: the file is unchanged, no copy stands
// beside it, and the audit log is empty.
TEST_F(PlanExecutorTest, ABridgeOverAnotherSessionsStoreIsRefused) {
  test::TempDir elsewhere;
  FileStore theirs(elsewhere.path());
  GuiToolBridge their_bridge(theirs);
  const std::string before = read_file(dataset());
  const Value items = vlist({takeout_item(1, 1, 1)});
  EXPECT_THROW(run_plan(store, dataset(), items, &their_bridge), std::invalid_argument);
  EXPECT_THROW(preflight_plan(store, dataset(), items, &their_bridge), std::invalid_argument);
  EXPECT_EQ(read_file(dataset()), before);
  EXPECT_EQ(inventories_entries(), std::vector<std::string>{"cells"}) << "no preflight copy was made";
  EXPECT_TRUE(audit().empty());
}

TEST_F(PlanExecutorTest, TheSourceDocumentIsParsedOncePerFileVersion) {
  ValuePtr first = load_plan_source_document(store, dataset());
  ValuePtr again = load_plan_source_document(store, dataset());
  // Compares addresses, not contents: an equal but freshly parsed document would fail here.
  EXPECT_EQ(first.get(), again.get());
  Value doc = stored();
  doc["inventory"].as_list()[0].set("note", "changed on disk");
  store.write_yaml(doc, dataset());
  ValuePtr fresh = load_plan_source_document(store, dataset());
  // The old document is still held through first, so the new one cannot have been placed at the
  // same address by chance.
  EXPECT_NE(fresh.get(), first.get());
  EXPECT_EQ(fresh->at_path("inventory.0.note")->as_string(), "changed on disk");
}

TEST_F(PlanExecutorTest, APreflightLeavesTheDatasetItsBackupsAndItsAuditLogByteForByte) {
  // A real run first, so that there are backups and audit events to keep.
  Value first = run(vlist({edit_item(1, vmap({{"note", "changed"}}))}));
  ASSERT_TRUE(first.get("ok").as_bool()) << first.debug_string();
  const std::string backup = std::string(first.get("backup_path").as_string());
  // Taken after the real run, so the snapshot includes its backup and its audit events. Each case
  // below is compared with this same tree.
  const auto before = test::tree(root.path() / "inventories");

  // Every phase, with successes and failures (the failures write failed-audit events).
  Value mixed = vlist({add_item(3, vlist({1, 2})), add_item(3, vlist({2})), add_item(1, vlist({99})),
                       edit_item(2, vmap({{"note", "x"}})), edit_item(77, vmap({{"note", "x"}})),
                       move_item(4, 2, 1, 5), move_item(3, 1, 8, 9), takeout_item(1, 1, 1), takeout_item(2, 1, 7)});
  struct Case {
    const char* name;
    std::function<Value()> check;
    std::vector<std::string> codes;  // by item index; "" for ok
  } cases[] = {
      {"every phase", [&] { return preflight_plan(store, dataset(), mixed, &bridge); },
       {"", "position_conflict", "invalid_position", "batch_validation_failed", "record_not_found", "from_mismatch",
        "from_mismatch", "", "from_mismatch"}},
      {"a rollback", [&] { return preflight_plan(store, dataset(), vlist({rollback_item(backup)}), &bridge); }, {""}},
      // Asking the run for a preflight of the dataset itself must not write it either.
      {"run in preflight mode", [&] { return run(vlist({edit_item(1, vmap({{"note", "again"}}))}), "preflight"); },
       {""}},
      {"a rollback run in preflight mode", [&] { return run(vlist({rollback_item(backup)}), "preflight"); }, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value report = c.check();
    auto r = by_index(report);
    ASSERT_EQ(r.size(), c.codes.size()) << report.debug_string();
    for (std::size_t i = 0; i < c.codes.size(); ++i)
      EXPECT_EQ(r[static_cast<std::int64_t>(i)].get("error_code"), c.codes[i].empty() ? Value() : Value(c.codes[i]))
          << i << ": " << r[static_cast<std::int64_t>(i)].debug_string();
    // Checked inside the loop, so that a preflight which writes is reported under its own case
    // name.
    EXPECT_EQ(test::tree(root.path() / "inventories"), before);
    // A restore point, when the report names one, is a file that is still there.
    const Value& restore = report.get("backup_path");
    EXPECT_TRUE(restore.is_null() || fs::is_regular_file(std::string(restore.as_string()))) << restore.debug_string();
  }
}

TEST_F(PlanExecutorTest, APreflightOfARollbackChecksTheBackupOfTheRealDataset) {
  Value first = run(vlist({edit_item(1, vmap({{"note", "changed"}}))}));
  ASSERT_TRUE(first.get("ok").as_bool()) << first.debug_string();
  const fs::path backup(std::string(first.get("backup_path").as_string()));
  // The same bytes as a valid backup, placed outside the backups folder, so that its location
  // alone can be the reason for refusing it.
  test::write_file(root.path() / "elsewhere.bak", read_file(backup));
  // Lies in the right folder, so it passes the check on location and fails because no such file
  // exists.
  const fs::path missing = backup_dir() / "inventory.yaml.20200101-000000.bak";
  struct Case {
    const char* name;
    std::string backup_path;
    std::string code;  // "" for ok
    std::string message_part;
  } cases[] = {
      {"absolute", backup.string(), "", ""},
      {"relative to the backups", backup.filename().string(), "", ""},
      {"outside the backups", (root.path() / "elsewhere.bak").string(), "path.backup_scope_denied",
       "Backup path must stay under dataset backups/."},
      {"missing", missing.string(), "path.not_found", missing.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value report = preflight_plan(store, dataset(), vlist({rollback_item(c.backup_path)}), &bridge);
    ASSERT_EQ(report.get("items").size(), 1u);
    const Value& r = report.get("items").at(0);
    if (c.code.empty()) {
      EXPECT_TRUE(report.get("ok").as_bool()) << report.debug_string();
      // The response names the real backup, and no restore point inside the vanished copy.
      const Value& result = r.get("response").get("result");
      // The preflight runs on a copy in another folder, yet must report the path in the real
      // dataset's backups. For the relative case this also shows the bare file name resolved to
      // the full path.
      EXPECT_EQ(result.get("restored_from"), Value(backup.string())) << r.debug_string();
      EXPECT_TRUE(result.get("snapshot_before_rollback").is_null());
      EXPECT_TRUE(r.get("response").get("backup_path").is_null());
    } else {
      EXPECT_EQ(r.get("error_code"), Value(c.code)) << report.debug_string();
      EXPECT_NE(r.get("message").text().find(c.message_part), std::string::npos) << r.debug_string();
    }
  }
  EXPECT_EQ(record_of(1).get("note"), Value("changed"));
  EXPECT_EQ(inventories_entries(), (std::vector<std::string>{"cells"}));
}

TEST_F(PlanExecutorTest, ADatasetChangedOnDiskAfterThePreflightIsWhatTheRunSees) {
  Value plan = vlist({takeout_item(1, 1, 1)});
  ASSERT_TRUE(preflight_plan(store, dataset(), plan, &bridge).get("ok").as_bool());
  // Another program moves record 1 and rewrites the file.
  Value doc = stored();
  doc["inventory"].as_list()[0].set("position", 9);
  // Written past the store, as another program would do it, so the store gets no word of the
  // change and has to notice it on disk.
  test::write_file(dataset(), dump_yaml(doc));
  const std::string moved = read_file(dataset());

  Value report = run(plan);
  // The plan still says position 1 while the record is now at 9. The verdict of the earlier
  // preflight must not be reused.
  EXPECT_EQ(report.get("items").at(0).get("error_code"), Value("from_mismatch")) << report.debug_string();
  EXPECT_EQ(read_file(dataset()), moved);
  EXPECT_EQ(preflight_plan(store, dataset(), plan, &bridge).get("items").at(0).get("error_code"), Value("from_mismatch"));

  // A copy of the document left in memory by an earlier run must not hide a later change.
  ASSERT_TRUE(run_plan(store, dataset(), vlist({edit_item(2, vmap({{"note", "x"}}))}), &bridge).get("ok").as_bool());
  doc = stored();
  doc["inventory"].as_list()[2].set("note", "changed again");
  test::write_file(dataset(), dump_yaml(doc));
  Value second = run(vlist({takeout_item(1, 1, 9)}));
  EXPECT_TRUE(second.get("ok").as_bool()) << second.debug_string();
  EXPECT_TRUE(record_of(1).get("position").is_null());
  // The takeout was written on top of the latest file: the other program's note on record 3 and
  // the earlier edit of record 2 both survive.
  EXPECT_EQ(record_of(3).get("note"), Value("changed again"));
  EXPECT_EQ(record_of(2).get("note"), Value("x"));
}

TEST_F(PlanExecutorTest, AFailedMoveBatchGivesEachItemTheErrorThatNamesItsRecord) {
  // One request: the valid move fails with the others and gets the request's own message.
  Value report = run(vlist({move_item(1, 1, 1, 50), move_item(2, 1, 2, 100), move_item(3, 1, 3, 3)}));
  auto r = by_index(report);
  const std::string whole = r[0].get("message").text();
  EXPECT_EQ(r[0].get("error_code"), Value("validation_failed")) << report.debug_string();
  EXPECT_EQ(r[1].get("message"), Value("Row 2 ID 2: target position 100 must be within 1-81"));
  EXPECT_EQ(r[2].get("message"), Value("Row 3 ID 3: source and target positions must differ for move"));
  EXPECT_NE(whole, r[1].get("message").text());
  // The first item gets the batch's message, which must not blame record 1, as nothing is wrong
  // with its move.
  EXPECT_EQ(whole.find("ID 1"), std::string::npos) << whole;
  EXPECT_EQ(record_of(1).get("position"), Value(1));
}

// A failed batch is fanned out by the refusals the tool names per entry: each
// item takes its own entry's first refusal, every other item the batch's own
// error. Texts are never read for record ids.
TEST_F(PlanExecutorTest, AFailedBatchGivesEachItemTheRefusalOfItsOwnEntry) {
  // Ids that are not the records' places in the file, and record 12 breaks a rule of its own.
  Value odd_ids = test::document(vlist({test::record(11, 1, 1, "a"), test::record(12, 1, 2, "b")}));
  odd_ids["inventory"].as_list()[1].set("stored_at", "not a date");
  Value add_second_position = add_item(1, vlist({8, 1}));  // the item shows position 1, not the first
  add_second_position.set("position", 1);

  struct Case {
    const char* name;
    Value document;  // null: the fixture's
    Value items;
    std::vector<std::string_view> modes;
    std::vector<std::pair<std::string, std::string>> expected;  // code, and message ("" for the batch's own)
  } cases[] = {
      {"two edits of one record, the second refused", Value(),
       vlist({edit_item(1, vmap({{"note", "fine"}})), edit_item(1, vmap({{"box", 2}}))}), {"preflight", "execute"},
       {{"batch_validation_failed", ""}, {"forbidden_fields", "These fields are not editable: box"}}},
      {"an add refused at a position other than the item's first", Value(),
       vlist({add_item(1, vlist({5})), add_second_position, add_item(1, vlist({6}))}), {"execute"},
       {{"batch_validation_failed", ""}, {"position_conflict", "Position conflict"}, {"batch_validation_failed", ""}}},
      {"a move of a record that fails its own rules", odd_ids,
       vlist({move_item(11, 1, 1, 5), move_item(12, 1, 2, 6)}), {"preflight", "execute"},
       {{"integrity_validation_failed", ""},
        {"integrity_validation_failed", "Record #2 (id=12): 'stored_at' must be YYYY-MM-DD"}}},
  };
  for (const Case& c : cases) {
    for (std::string_view mode : c.modes) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(mode));
      // Every mode of every case starts from a freshly written dataset, so that one pass cannot
      // influence the next and the comparison with before at the end is meaningful.
      put(dataset(), c.document.is_null()
                         ? test::document(vlist({test::record(1, 1, 1, "one"), test::record(2, 1, 2, "two"),
                                                 test::record(3, 1, 3, "three"), test::record(4, 2, 1, "four")}))
                         : c.document);
      const std::string before = read_file(dataset());
      Value report = mode == "preflight" ? preflight_plan(store, dataset(), c.items, &bridge) : run(c.items, mode);
      auto r = by_index(report);
      ASSERT_EQ(r.size(), c.expected.size()) << report.debug_string();
      std::string batch_message;
      for (std::size_t i = 0; i < c.expected.size(); ++i) {
        const auto& [code, message] = c.expected[i];
        const Value& got = r[static_cast<std::int64_t>(i)];
        EXPECT_TRUE(got.get("blocked").as_bool()) << got.debug_string();
        EXPECT_EQ(got.get("error_code"), Value(code)) << i << ": " << got.debug_string();
        if (!message.empty()) {
          EXPECT_EQ(got.get("message"), Value(message)) << i;
          continue;
        }
        // The batch's own message is the same for every item without a refusal of its own.
        if (batch_message.empty()) batch_message = got.get("message").text();
        EXPECT_EQ(got.get("message").text(), batch_message) << i;
      }
      // Holds for the execute mode as well: one refused entry keeps the valid entries of its batch
      // from being written.
      EXPECT_EQ(read_file(dataset()), before);
    }
  }
}

TEST(PlanExecutionSummaryTest, CountsFromStatsOrReports) {
  // Two items that ran and one that was blocked. Without stats the counts come from these reports:
  // 3 in total, 2 ok, 1 failed.
  Value three = vlist({vmap({{"ok", true}, {"blocked", false}}), vmap({{"ok", false}, {"blocked", true}}),
                       vmap({{"ok", true}, {"blocked", false}})});
  struct Case {
    const char* name;
    Value report;
    Value rollback;
    Value expected;
  } cases[] = {
      {"counted", vmap({{"items", three}}), Value(),
       vmap({{"total_count", 3}, {"ok_count", 2}, {"blocked_count", 1}, {"fail_count", 1}, {"applied_count", 2},
             {"rollback_attempted", false}, {"rollback_ok", false}, {"rollback_message", ""}})},
      // remaining items that were never reported count as failed
      {"stats win", vmap({{"items", three}, {"stats", vmap({{"total", 5}, {"ok", 2}, {"blocked", 1}})}}), Value(),
       vmap({{"total_count", 5}, {"ok_count", 2}, {"blocked_count", 1}, {"fail_count", 3}, {"applied_count", 2},
             {"rollback_attempted", false}, {"rollback_ok", false}, {"rollback_message", ""}})},
      {"rolled back", vmap({{"items", three}}), vmap({{"attempted", true}, {"ok", true}, {"message", "restored"}}),
       vmap({{"total_count", 3}, {"ok_count", 2}, {"blocked_count", 1}, {"fail_count", 1}, {"applied_count", 0},
             {"rollback_attempted", true}, {"rollback_ok", true}, {"rollback_message", "restored"}})},
      {"rollback failed", vmap({{"items", three}}), vmap({{"attempted", true}, {"ok", false}, {"message", "no"}}),
       vmap({{"total_count", 3}, {"ok_count", 2}, {"blocked_count", 1}, {"fail_count", 1}, {"applied_count", 2},
             {"rollback_attempted", true}, {"rollback_ok", false}, {"rollback_message", "no"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures are the total less the ok ones, so stats of 5 and 2 give 3 even with one item
    // blocked. Applied follows the ok count and drops to 0 only in the case where the rollback was
    // attempted and succeeded; a failed rollback leaves it at 2.
    EXPECT_EQ(summarize_plan_execution(c.report, c.rollback), c.expected);
  }
  EXPECT_EQ(collect_blocked_items(vmap({{"items", three}})), vlist({three.at(1)}));
  // A null report is accepted and gives an empty list.
  EXPECT_EQ(collect_blocked_items(Value()), Value::make_list());
}

}  // namespace
}  // namespace tundrel
