/*
 * Checks tool_takeout, tool_move and the takeout_move_engine they share a response style with, by
 * running requests against a small dataset file. The fixture writes the same six records before
 * each test, and small builders turn plain arguments into request entries. After a call the tests
 * read the response, the file on disk, the backups and the audit log. A successful request writes
 * once and logs one event, while a refused one leaves the file and its backups alone. The last
 * test calls append_storage_events directly on values, with no dataset.
 */
#include "lib/tools/takeout_move.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"
#include "lib/io/yaml_io.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::read_file;
using test::record;
using test::write_file;

// The builders take Value and not integers, so tests can also put a bool, a fraction, a text or a
// list where a number belongs.
Value slot(Value box, Value position) { return vmap({{"box", std::move(box)}, {"position", std::move(position)}}); }
// There is no "to" slot, which is also what the "no target" case needs when it sends this entry to
// tool_move.
Value takeout_entry(Value id, Value box, Value position) {
  return vmap({{"record_id", std::move(id)}, {"from", slot(std::move(box), std::move(position))}});
}
Value move_entry(Value id, Value from_box, Value from_pos, Value to_box, Value to_pos) {
  return vmap({{"record_id", std::move(id)},
               {"from", slot(std::move(from_box), std::move(from_pos))},
               {"to", slot(std::move(to_box), std::move(to_pos))}});
}
// The default date comes back in the expected storage events and audit input, so changing it here
// means changing those too.
Value request(Value entries, Value date = "2025-03-14") {
  return vmap({{"entries", std::move(entries)}, {"date_str", std::move(date)}});
}

// Records 1..4 in box 1 at positions 1..4, record 5 taken out, record 7 at box 1 position 6.
Value sample_document(Value box_layout = layout()) {
  // Only record 1 is given a note, and that note is what the audit checks look for under "fields".
  Value records = vlist({record(1, 1, 1, "first"), record(2, 1, 2), record(3, 1, 3), record(4, 1, 4)});
  // A taken-out record keeps its box, has a null position and remembers its slot in an event. Slot
  // 5 is therefore free, and the alphanumeric test moves record 1 there.
  Value gone = record(5, 1, 5);
  gone.set("position", Value());
  gone.set("storage_events", vlist({vmap({{"date", "2024-02-01"}, {"action", "takeout"}, {"positions", vlist({5})}})}));
  records.push_back(std::move(gone));
  // Id and position differ on purpose, so a source mismatch on this record cannot be hidden by the
  // two numbers being equal. No record has id 6.
  records.push_back(record(7, 1, 6));
  return document(std::move(records), std::move(box_layout));
}

class TakeoutMoveTest : public FileStoreTest {
 protected:
  // The dataset is put in place without going through a tool, so backups and audit log start out
  // empty. Tests that expect exact counts such as one backup or one event rely on this.
  TakeoutMoveTest() { put(dataset(), sample_document()); }

  Value on_disk() { return store.load_yaml_raw(dataset()); }
  // Returns a copy of the first record with this id, or a null Value if there is none. Because it
  // is a copy, callers may pass a temporary document and keep the result.
  Value record_on_disk(const Value& doc, std::int64_t id) {
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("id") == Value(id)) return r;
    return Value();
  }
  // The dataset's bytes, its backups and its audit log, for "nothing changed" checks.
  struct State {
    std::string yaml;
    std::vector<std::string> backups;
    std::size_t audit_events;
  };
  // Tests take one State before a call and compare afterwards. The yaml text and backups should be
  // equal after a refusal, while the audit count usually has to be one higher.
  State state() { return {read_file(dataset()), backups(), audit().size()}; }
};

// ---------------------------------------------------------------------------
// Takeout

TEST_F(TakeoutMoveTest, TakeoutOfTwoRecordsWritesOnceWithOneEventEach) {
  // The second entry gives its box and position as text. They are read as numbers, as the audited
  // input further down shows.
  Value r = tool_takeout(dataset(), request(vlist({takeout_entry(1, 1, 1), takeout_entry(2, "1", "2")})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("dry_run"), Value(false));
  EXPECT_EQ(r.get("result"), vmap({{"count", 2}, {"record_ids", vlist({1, 2})}}));
  ASSERT_TRUE(r.get("backup_path").is_string());
  EXPECT_TRUE(fs::exists(std::string(r.get("backup_path").as_string())));
  // Two records in one request still make a single backup, because they are written together.
  EXPECT_EQ(backups().size(), 1u);

  const Value& preview = r.get("preview");
  EXPECT_EQ(preview.get("action_en"), Value("takeout"));
  EXPECT_EQ(preview.get("action_cn"), Value("取出"));
  EXPECT_EQ(preview.get("count"), Value(2));
  // Positions in the preview are display texts, so the expected value is "1" as a string, while
  // the box stays a number.
  EXPECT_EQ(preview.get("operations").at(0).get("position"), Value("1"));
  EXPECT_EQ(preview.get("operations").at(0).get("old_position"), Value("1"));
  EXPECT_TRUE(preview.get("operations").at(0).get("new_position").is_null());
  EXPECT_EQ(preview.get("operations").at(0).get("box"), Value(1));

  Value doc = on_disk();
  for (int id : {1, 2}) {
    const Value rec = record_on_disk(doc, id);
    EXPECT_TRUE(rec.get("position").is_null());
    EXPECT_EQ(rec.get("box"), Value(1));
    ASSERT_EQ(rec.get("storage_events").size(), 1u);
    // Using the id as the expected position works because records 1 and 2 sit at positions 1 and
    // 2. The event keeps the slot the record has just lost, and the box on the record is not
    // cleared.
    EXPECT_EQ(rec.get("storage_events").at(0),
              vmap({{"date", "2025-03-14"}, {"action", "takeout"}, {"positions", vlist({id})}}));
  }
  EXPECT_EQ(record_on_disk(doc, 3).get("position"), Value(3));

  auto events = audit();
  // A fatal check, because events[0] below would be read out of range if the log were empty.
  ASSERT_EQ(events.size(), 1u);
  const Value& e = events[0];
  EXPECT_EQ(e.get("action"), Value("takeout"));
  EXPECT_EQ(e.get("status"), Value("success"));
  EXPECT_EQ(e.get("tool_name"), Value("tool_takeout"));
  EXPECT_EQ(e.get("details").get("op"), Value("takeout"));
  EXPECT_EQ(e.get("details").get("count"), Value(2));
  EXPECT_EQ(e.get("details").get("records").at(0),
            vmap({{"record_id", 1}, {"box", 1}, {"position", 1}, {"fields", vmap({{"note", "first"}})}}));
  // On success the audited input holds short pairs of id and position, not the nested from objects
  // that were sent. A request refused at the entry checks is logged in its raw form instead.
  EXPECT_EQ(e.get("tool_input"),
            vmap({{"entries", vlist({vlist({1, 1}), vlist({2, 2})})}, {"date", "2025-03-14"}, {"action", "takeout"}}));
}

TEST_F(TakeoutMoveTest, DryRunReturnsThePreviewAndLeavesEverythingAsItWas) {
  const State before = state();
  ToolCallContext ctx = context();
  ctx.dry_run = true;
  Value r = tool_takeout(dataset(), request(vlist({takeout_entry(1, 1, 1)})), ctx);
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("dry_run"), Value(true));
  EXPECT_TRUE(r.contains("preview"));
  // A dry run answers with the preview but without result or backup_path, since nothing was
  // written that they could describe.
  EXPECT_FALSE(r.contains("result"));
  EXPECT_FALSE(r.contains("backup_path"));
  EXPECT_EQ(state().yaml, before.yaml);
  EXPECT_EQ(state().backups, before.backups);
  EXPECT_EQ(audit().size(), 0u);
}

// Ids out of order, one held by two records: an entry names the first record
// of its id in the file, for takeouts and moves alike.
TEST_F(TakeoutMoveTest, AnIdHeldTwiceNamesItsFirstRecord) {
  // Id 3 is held by records at positions 3 and 8, and the one at 3 comes first in the file. Source
  // 1:3 is accepted, and 1:8 is refused although a record with that id does sit there. Dry runs
  // let the four calls share one unchanged file.
  put(dataset(), document(vlist({record(9, 1, 1), record(3, 1, 3), record(2, 1, 2), record(3, 1, 8)}), layout()));
  ToolCallContext ctx = context();
  ctx.dry_run = true;
  Value first = tool_takeout(dataset(), request(vlist({takeout_entry(3, 1, 3)})), ctx);
  ASSERT_TRUE(first.get("ok").as_bool()) << first.debug_string();
  Value second = tool_takeout(dataset(), request(vlist({takeout_entry(3, 1, 8)})), ctx);
  EXPECT_FALSE(second.get("ok").as_bool()) << second.debug_string();
  Value moved = tool_move(dataset(), request(vlist({move_entry(3, 1, 3, 1, 4)})), ctx);
  ASSERT_TRUE(moved.get("ok").as_bool()) << moved.debug_string();
  EXPECT_FALSE(tool_move(dataset(), request(vlist({move_entry(3, 1, 8, 1, 4)})), ctx).get("ok").as_bool());
}

TEST_F(TakeoutMoveTest, LegacyThawEventsAreFoldedIntoStorageEvents) {
  // Given as YAML text so that the legacy keys frozen_at and thaw_events stand in the file exactly
  // as written here.
  put(dataset(),
      "meta:\n  box_layout: {rows: 9, cols: 9, box_count: 5}\n  custom_fields: []\n"
      "inventory:\n"
      "- id: 1\n  box: 1\n  position: 1\n  frozen_at: '2024-01-02'\n"
      "  thaw_events:\n  - {date: '2024-05-01', action: move, positions: [9], from_position: 9, to_position: 1}\n");
  Value r = tool_takeout(dataset(), request(vlist({takeout_entry(1, 1, 1)})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  const std::string text = read_file(dataset());
  // The whole file text is searched, so an old key would be found at whatever depth it was left.
  EXPECT_EQ(text.find("thaw_events"), std::string::npos) << text;
  EXPECT_EQ(text.find("frozen_at"), std::string::npos) << text;
  const Value rec = record_on_disk(on_disk(), 1);
  // The legacy event comes first and the new takeout is appended after it, which keeps the history
  // in order of time.
  ASSERT_EQ(rec.get("storage_events").size(), 2u);
  EXPECT_EQ(rec.get("storage_events").at(0).get("action"), Value("move"));
  EXPECT_EQ(rec.get("storage_events").at(1).get("action"), Value("takeout"));
}

// ---------------------------------------------------------------------------
// Entry checks and every other refusal: the code, the message, and nothing
// changed but one failed-audit event.

TEST_F(TakeoutMoveTest, BadRequestsAreRefusedAndChangeNothing) {
  // The tool_name column tells how far a request got. Refusals of a single entry, including an
  // unknown record or a wrong source slot, are logged under the _v2 names. An empty list, a bad
  // date or a failed plan is logged under the plain tool name.
  struct Case {
    std::string name;
    bool move;
    Value req;
    std::string code, message, tool_name;
  } cases[] = {
      {"not an object", false, request(vlist({5})), "validation_failed", "entries[0] must be an object",
       "tool_takeout_v2"},
      {"entries a mapping", false, request(takeout_entry(1, 1, 1)), "validation_failed", "entries must be a list",
       "tool_takeout_v2"},
      {"no record id", false, request(vlist({vmap({{"from", slot(1, 1)}})})), "validation_failed",
       "entries[0].record_id is required", "tool_takeout_v2"},
      {"blank record id", false, request(vlist({takeout_entry(" ", 1, 1)})), "validation_failed",
       "entries[0].record_id is required", "tool_takeout_v2"},
      {"bool record id", false, request(vlist({takeout_entry(true, 1, 1)})), "invalid_record_id",
       "entries[0].record_id must be an integer", "tool_takeout_v2"},
      {"fractional record id", false, request(vlist({takeout_entry(1.5, 1, 1)})), "invalid_record_id",
       "entries[0].record_id must be an integer", "tool_takeout_v2"},
      {"text record id", false, request(vlist({takeout_entry(1, 1, 1), takeout_entry("x", 1, 2)})),
       "invalid_record_id", "entries[1].record_id must be an integer", "tool_takeout_v2"},
      {"slot is a list", false, request(vlist({vmap({{"record_id", 1}, {"from", vlist({1, 1})}})})),
       "validation_failed", "entries[0].from must be an object with box/position", "tool_takeout_v2"},
      {"float position", false, request(vlist({takeout_entry(1, 1, 1.5)})), "validation_failed",
       "entries[0].from.position is invalid: 1.5", "tool_takeout_v2"},
      {"alphanumeric position in numeric layout", false, request(vlist({takeout_entry(1, 1, "A1")})),
       "validation_failed", "entries[0].from.position is invalid: A1", "tool_takeout_v2"},
      {"fractional box", false, request(vlist({takeout_entry(1, 1.5, 1)})), "validation_failed",
       "entries[0].from.box is invalid: 1.5", "tool_takeout_v2"},
      {"bool box", true, request(vlist({move_entry(1, 1, 1, true, 9)})), "validation_failed",
       "entries[0].to.box is invalid: True", "tool_move_v2"},
      {"box a list", false, request(vlist({takeout_entry(1, vlist({1}), 1)})), "validation_failed",
       "entries[0].from.box is invalid: [1]", "tool_takeout_v2"},
      {"no position", false, request(vlist({vmap({{"record_id", 1}, {"from", vmap({{"box", 1}})}})})),
       "validation_failed", "entries[0].from.position is required", "tool_takeout_v2"},
      {"unknown box", false, request(vlist({takeout_entry(1, 9, 1)})), "invalid_box",
       "entries[0].from.box 9 is out of range (1-5)", "tool_takeout_v2"},
      {"unknown target box", true, request(vlist({move_entry(1, 1, 1, 6, 1)})), "invalid_box",
       "entries[0].to.box 6 is out of range (1-5)", "tool_move_v2"},
      {"no target", true, request(vlist({takeout_entry(1, 1, 1)})), "validation_failed",
       "entries[0].to must be an object with box/position", "tool_move_v2"},
      {"unknown record", false, request(vlist({takeout_entry(99, 1, 1)})), "record_not_found",
       "Record ID 99 not found", "tool_takeout_v2"},
      {"wrong slot", false, request(vlist({takeout_entry(7, 1, 5)})), "from_mismatch",
       "Record ID 7 source mismatch: requested Box 1:5, current Box 1:6", "tool_takeout_v2"},
      {"already taken out", false, request(vlist({takeout_entry(5, 1, 5)})), "position_not_found",
       "Record ID 5 has no active position", "tool_takeout_v2"},
      {"no entries", false, request(vlist({})), "empty_entries", "No entries provided", "tool_takeout"},
      {"bad date", true, request(vlist({move_entry(1, 1, 1, 1, 9)}), "2025-02-30"), "invalid_date",
       "Invalid date format: 2025-02-30", "tool_move"},
      {"occupied target", true, request(vlist({move_entry(1, 1, 1, 1, 9), move_entry(2, 1, 2, 1, 3)})),
       "validation_failed", "Takeout/move parameter validation failed", "tool_move"},
      {"target out of range", true, request(vlist({move_entry(1, 1, 1, 1, 82)})), "validation_failed",
       "Takeout/move parameter validation failed", "tool_move"},
  };
  // No case may change the file, so all of them run against the same sample document without a
  // reset. In "occupied target" the first move alone would be fine, yet the second one, into
  // record 3's slot, refuses the whole request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const State before = state();
    Value r = c.move ? tool_move(dataset(), c.req, context()) : tool_takeout(dataset(), c.req, context());
    EXPECT_FALSE(r.get("ok").as_bool());
    EXPECT_EQ(r.get("error_code"), Value(c.code));
    EXPECT_EQ(r.get("message"), Value(c.message));
    const State after = state();
    EXPECT_EQ(after.yaml, before.yaml);
    EXPECT_EQ(after.backups, before.backups);
    // Exactly one failed event is added. The check is fatal because the lines below read the last
    // event and would otherwise look at an older one.
    ASSERT_EQ(after.audit_events, before.audit_events + 1);
    const Value e = audit().back();
    EXPECT_EQ(e.get("status"), Value("failed"));
    EXPECT_EQ(e.get("tool_name"), Value(c.tool_name));
    EXPECT_EQ(e.get("action"), Value(c.move ? "move" : "takeout"));
    EXPECT_EQ(e.get("error").get("error_code"), Value(c.code));
  }
}

TEST_F(TakeoutMoveTest, EntryFailuresCarryTheEntryIndexAndFieldPath) {
  // The response is ignored here, as the audit event is what is being tested. The second entry has
  // false as its id, and entry_index counts from zero, so the expected index is 1.
  tool_takeout(dataset(), request(vlist({takeout_entry(1, 1, 1), takeout_entry(false, 1, 2)})), context());
  Value details = audit().back().get("details");
  EXPECT_EQ(details.get("op"), Value("takeout"));
  EXPECT_EQ(details.get("entry_index"), Value(1));
  EXPECT_EQ(details.get("field_path"), Value("entries[1].record_id"));
  // The entries are logged just as they were sent, with the good first one included, because the
  // refusal came before they were reduced to short pairs.
  EXPECT_EQ(audit().back().get("tool_input"),
            vmap({{"entries", vlist({takeout_entry(1, 1, 1), takeout_entry(false, 1, 2)})},
                  {"date", "2025-03-14"},
                  {"dry_run", false}}));

  // Record 7 is at position 6 but the entry says 5, and the event has to carry both numbers.
  tool_takeout(dataset(), request(vlist({takeout_entry(7, 1, 5)})), context());
  details = audit().back().get("details");
  EXPECT_EQ(details.get("entry_index"), Value(0));
  EXPECT_EQ(details.get("from_position"), Value(5));
  EXPECT_EQ(details.get("current_position"), Value(6));
}

TEST_F(TakeoutMoveTest, EntryErrorsComeBeforeTheWriteGate) {
  ToolCallContext gui = context();
  // This source has no execute mode set, so writing is not open to it. The wrong slot is still
  // reported first as from_mismatch, and only the corrected entry reaches the gate.
  gui.source = "app_gui";
  Value r = tool_takeout(dataset(), request(vlist({takeout_entry(7, 1, 5)})), gui);
  EXPECT_EQ(r.get("error_code"), Value("from_mismatch"));
  r = tool_takeout(dataset(), request(vlist({takeout_entry(7, 1, 6)})), gui);
  EXPECT_EQ(r.get("error_code"), Value("write_requires_execute_mode"));
  EXPECT_EQ(record_on_disk(on_disk(), 7).get("position"), Value(6));
}

TEST_F(TakeoutMoveTest, DatasetsThatCannotBeUsedAreRefused) {
  struct Case {
    std::string name, content, code;
  } cases[] = {
      {"not yaml", "meta: [unclosed\n", "load_failed"},
      {"box fields", "meta:\n  box_fields: {}\n  box_layout: {rows: 9, cols: 9}\ninventory: []\n",
       "unsupported_box_fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dataset(), c.content.c_str());
    const State before = state();
    // The same move is sent to both datasets, so the different error codes come from the file
    // contents alone.
    Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, 1, 1, 2)})), context());
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << r.debug_string();
    EXPECT_EQ(state().yaml, before.yaml);
    EXPECT_EQ(state().backups, before.backups);
  }
  // The loop ended with the box_fields dataset in place, so the unparsable one is written again to
  // look at its load_error.
  put(dataset(), "meta: [unclosed\n");
  tool_takeout(dataset(), request(vlist({takeout_entry(1, 1, 1)})), context());
  EXPECT_TRUE(audit().back().get("details").get("load_error").is_string());
}

TEST_F(TakeoutMoveTest, ACandidateThatFailsValidationIsNotWritten) {
  Value doc = sample_document();
  // The bad date belongs to the dataset and not to the request, whose entry is correct. The
  // refusal shows that the changed document is checked as a whole before it is written.
  doc["inventory"].as_list()[0].set("stored_at", "not a date");
  put(dataset(), doc);
  const State before = state();
  Value r = tool_takeout(dataset(), request(vlist({takeout_entry(1, 1, 1)})), context());
  EXPECT_EQ(r.get("error_code"), Value("integrity_validation_failed")) << r.debug_string();
  EXPECT_TRUE(r.get("errors").size() > 0);
  EXPECT_EQ(state().yaml, before.yaml);
  EXPECT_EQ(state().backups, before.backups);
  EXPECT_EQ(audit().back().get("details").get("op"), Value("takeout"));
}

// ---------------------------------------------------------------------------
// Move

TEST_F(TakeoutMoveTest, MovesAreSimulatedInEntryOrder) {
  // A 1->9 then B 2->1 frees and reuses slot 1.
  Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, 1, 1, 9), move_entry(2, 1, 2, 1, 1)})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  // Record 1 leaves slot 1 for 9 in the first step, so slot 1 is empty when record 2 gets its
  // turn.
  Value doc = on_disk();
  EXPECT_EQ(record_on_disk(doc, 1).get("position"), Value(9));
  EXPECT_EQ(record_on_disk(doc, 2).get("position"), Value(1));

  // A 3->10 before B leaves 10: refused, with the entries that did pass.
  put(dataset(), sample_document());
  // Record 3 wants slot 2 while record 2 still holds it, since record 2 only leaves in the next
  // entry. Planning goes on after the error, so the response has one error and also the one
  // operation that passed.
  r = tool_move(dataset(), request(vlist({move_entry(3, 1, 3, 1, 2), move_entry(2, 1, 2, 1, 10)})), context());
  EXPECT_FALSE(r.get("ok").as_bool());
  EXPECT_EQ(r.get("errors"), vlist({"Row 1 ID 3: target box 1 position 2 is occupied by record #2"}));
  ASSERT_EQ(r.get("operations").size(), 1u);
  EXPECT_EQ(r.get("operations").at(0).get("record_id"), Value(2));
  EXPECT_EQ(r.get("operations").at(0).get("to_position"), Value("10"));
  EXPECT_EQ(audit().back().get("details").get("error_count"), Value(1));

  // Listing B first succeeds.
  r = tool_move(dataset(), request(vlist({move_entry(2, 1, 2, 1, 10), move_entry(3, 1, 3, 1, 2)})), context());
  // The refused request left the file as it was, so the same two moves run on the same records.
  // With record 2 leaving first, slot 2 is free when record 3 arrives.
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  doc = on_disk();
  EXPECT_EQ(record_on_disk(doc, 2).get("position"), Value(10));
  EXPECT_EQ(record_on_disk(doc, 3).get("position"), Value(2));
}

TEST_F(TakeoutMoveTest, ARecordMovedTwiceKeepsBothEvents) {
  // The second entry's source is where the first one put the record.
  Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, 1, 1, 20), move_entry(1, 1, 20, 1, 30)})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  // record_ids has one item per entry, so the id shows up twice, while affected_record_ids names
  // each record once.
  EXPECT_EQ(r.get("result"),
            vmap({{"count", 2}, {"record_ids", vlist({1, 1})}, {"affected_record_ids", vlist({1})}}));
  const Value rec = record_on_disk(on_disk(), 1);
  EXPECT_EQ(rec.get("position"), Value(30));
  // In each event positions holds the slot that was left, 1 and then 20. There are no box keys,
  // because both moves stay within box 1.
  EXPECT_EQ(rec.get("storage_events"),
            vlist({vmap({{"date", "2025-03-14"},
                         {"action", "move"},
                         {"positions", vlist({1})},
                         {"from_position", 1},
                         {"to_position", 20}}),
                   vmap({{"date", "2025-03-14"},
                         {"action", "move"},
                         {"positions", vlist({20})},
                         {"from_position", 20},
                         {"to_position", 30}})}));
  // Both entries go into a single write, hence one backup and one audit event for the two moves.
  EXPECT_EQ(backups().size(), 1u);
  ASSERT_EQ(audit().size(), 1u);
  const Value details = audit()[0].get("details");
  EXPECT_EQ(details.get("op"), Value("move"));
  EXPECT_EQ(details.get("count"), Value(2));
  EXPECT_EQ(details.get("affected_record_ids"), vlist({1}));
  // The second move starts from 20, the place the first entry gave the record, although the file
  // had it at 1 when the request began.
  EXPECT_EQ(details.get("moves").at(1),
            vmap({{"record_id", 1},
                  {"from_box", 1},
                  {"from_position", 20},
                  {"to_box", 1},
                  {"to_position", 30},
                  {"fields", vmap({{"note", "first"}})}}));
}

// Each entry's source is checked against where the earlier entries left the record.
TEST_F(TakeoutMoveTest, ChainedMovesOfOneRecord) {
  // events_added is compared with the full length of the history. That works because record 1
  // starts with no events, and a refused chain must leave it at 0.
  struct Case {
    std::string name;
    Value entries;
    std::string code;  // empty: the move goes through
    std::string message;
    Value final_box, final_position;
    std::size_t events_added;
  } cases[] = {
      {"on to another box and on within it",
       vlist({move_entry(1, 1, 1, 2, 1), move_entry(1, 2, 1, 2, 5)}), "", "", 2, 5, 2},
      {"there and back", vlist({move_entry(1, 1, 1, 1, 20), move_entry(1, 1, 20, 1, 1)}), "", "", 1, 1, 2},
      {"three steps", vlist({move_entry(1, 1, 1, 1, 20), move_entry(1, 1, 20, 1, 30), move_entry(1, 1, 30, 3, 30)}),
       "", "", 3, 30, 3},
      {"the second entry names the slot the record has left",
       vlist({move_entry(1, 1, 1, 1, 20), move_entry(1, 1, 1, 1, 30)}), "from_mismatch",
       "Record ID 1 source mismatch: requested Box 1:1, current Box 1:20", 1, 1, 0},
      {"the old box after a cross-box move", vlist({move_entry(1, 1, 1, 2, 1), move_entry(1, 1, 1, 1, 9)}),
       "from_mismatch", "Record ID 1 source mismatch: requested Box 1:1, current Box 2:1", 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dataset(), sample_document());
    // Taken after the reset, so the yaml text to compare with is the fresh sample. The audit log
    // is not reset and grows from case to case, which is why it is compared with before and not
    // with 1.
    const State before = state();
    Value r = tool_move(dataset(), request(c.entries), context());
    const Value rec = record_on_disk(on_disk(), 1);
    if (c.code.empty()) {
      ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
      EXPECT_EQ(r.get("result").get("record_ids").size(), c.entries.size());
      EXPECT_EQ(r.get("result").get("affected_record_ids"), vlist({1}));
      EXPECT_EQ(audit().size(), before.audit_events + 1);
    } else {
      EXPECT_EQ(r.get("error_code"), Value(c.code)) << r.debug_string();
      EXPECT_EQ(r.get("message"), Value(c.message));
      EXPECT_EQ(state().yaml, before.yaml);
      EXPECT_EQ(state().backups, before.backups);
      EXPECT_EQ(audit().size(), before.audit_events + 1);
      EXPECT_EQ(audit().back().get("status"), Value("failed"));
    }
    // These checks run for both outcomes. After a refusal the record must still be at box 1
    // position 1, so the first entry of a broken chain is not kept even though it was valid by
    // itself.
    EXPECT_EQ(rec.get("box"), c.final_box);
    EXPECT_EQ(rec.get("position"), c.final_position);
    EXPECT_EQ(rec.get("storage_events").size(), c.events_added);
  }
}

TEST_F(TakeoutMoveTest, CrossBoxMovesMayKeepThePositionNumber) {
  // Position 4 is both source and target, which is allowed because the box changes from 1 to 2.
  Value r = tool_move(dataset(), request(vlist({move_entry(4, 1, 4, 2, 4)})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("preview").get("operations").at(0).get("to_box"), Value(2));
  const Value rec = record_on_disk(on_disk(), 4);
  EXPECT_EQ(rec.get("box"), Value(2));
  EXPECT_EQ(rec.get("position"), Value(4));
  // A move between boxes adds from_box and to_box to its event; a move within one box leaves them
  // out.
  EXPECT_EQ(rec.get("storage_events").at(0), vmap({{"date", "2025-03-14"},
                                                   {"action", "move"},
                                                   {"positions", vlist({4})},
                                                   {"from_position", 4},
                                                   {"to_position", 4},
                                                   {"from_box", 1},
                                                   {"to_box", 2}}));
  EXPECT_EQ(audit().back().get("details").get("moves").at(0).get("to_box"), Value(2));

  // Box and position are both the same here, so the entry would move nothing and is refused.
  r = tool_move(dataset(), request(vlist({move_entry(3, 1, 3, 1, 3)})), context());
  EXPECT_EQ(r.get("errors"), vlist({"Row 1 ID 3: source and target positions must differ for move"}));
}

TEST_F(TakeoutMoveTest, MovePlanErrorsAreCollectedTogether) {
  Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, 1, 1, 9), move_entry(2, 1, 2, 1, 9),
                                                 move_entry(3, 1, 3, 1, 4), move_entry(4, 1, 4, 1, 82)})), context());
  // Row 1 passes and claims slot 9, so row 2 is told that 9 has been used in this request. Row 3
  // finds record 4 still in place, and row 4 asks for 82 where a 9 x 9 box ends at 81. One request
  // reports all three problems.
  EXPECT_EQ(r.get("errors"), vlist({"Row 2 ID 2: target position 9 has already been moved in this request",
                                    "Row 3 ID 3: target box 1 position 4 is occupied by record #4",
                                    "Row 4 ID 4: target position 82 must be within 1-81"}));
  EXPECT_EQ(r.get("operations").size(), 1u);
}

TEST_F(TakeoutMoveTest, ASlotAlreadyHeldTwiceBlocksEveryMove) {
  Value doc = sample_document();
  // Records 8 and 9 share box 2 position 1. The requested move touches box 1 only and is still
  // refused, since a conflict anywhere in the dataset stops it.
  doc["inventory"].push_back(record(8, 2, 1));
  doc["inventory"].push_back(record(9, 2, 1));
  put(dataset(), doc);
  Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, 1, 1, 9)})), context());
  EXPECT_EQ(r.get("errors"), vlist({"Box 2 position 1 is already conflicting; cannot execute move"}));
  EXPECT_EQ(record_on_disk(on_disk(), 1).get("position"), Value(1));
}

TEST_F(TakeoutMoveTest, AlphanumericPositionsAreShownAndStoredAsNumbers) {
  Value alpha = layout();
  alpha.set("indexing", "alphanumeric");
  put(dataset(), sample_document(alpha));
  Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, "A1", 1, "A5")})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  // The preview speaks in labels while the file keeps numbers: A5 in the request is stored as 5,
  // both on the record and in its event.
  const Value& op = r.get("preview").get("operations").at(0);
  EXPECT_EQ(op.get("position"), Value("A1"));
  EXPECT_EQ(op.get("to_position"), Value("A5"));
  EXPECT_EQ(op.get("new_position"), Value("A5"));
  const Value rec = record_on_disk(on_disk(), 1);
  EXPECT_EQ(rec.get("position"), Value(5));
  EXPECT_EQ(rec.get("storage_events").at(0).get("to_position"), Value(5));

  // Numbers, and letters or columns outside the grid, are not positions here.
  for (const Value& bad : {Value(2), Value("2"), Value("J1"), Value("A10"), Value("A0")}) {
    SCOPED_TRACE(bad.debug_string());
    const State before = state();
    r = tool_takeout(dataset(), request(vlist({takeout_entry(2, 1, bad)})), context());
    EXPECT_EQ(r.get("error_code"), Value("validation_failed"));
    EXPECT_EQ(r.get("message"), Value("entries[0].from.position is invalid: " + bad.text()));
    EXPECT_EQ(state().yaml, before.yaml);
    EXPECT_EQ(audit().size(), before.audit_events + 1);
  }
}

TEST_F(TakeoutMoveTest, RenderingAFailureNeverChangesTheCachedDocument) {
  Value alpha = layout();
  alpha.set("indexing", "alphanumeric");
  put(dataset(), sample_document(alpha));
  ValuePtr snapshot = store.load_yaml(dataset(), READONLY);
  // A full copy taken before the call serves as the yardstick, since the snapshot could itself be
  // altered if rendering wrote into the loaded document.
  const Value copy = *snapshot;
  // The first entry passes and the second runs into record 3 at A3. The failure response therefore
  // carries an operation with its record, whose position is shown as "A1".
  Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, "A1", 1, "A9"), move_entry(2, 1, "A2", 1, "A3")})), context());
  ASSERT_FALSE(r.get("ok").as_bool());
  EXPECT_EQ(r.get("operations").at(0).get("record").get("position"), Value("A1"));
  EXPECT_TRUE(snapshot->identical(copy));
  // Loading again must still give the number 1, which shows that the label went into the response
  // only.
  EXPECT_EQ(store.load_yaml(dataset(), READONLY)->get("inventory").at(0).get("position"), Value(1));
}

TEST_F(TakeoutMoveTest, FieldTextsSurviveTheWriteUnchanged) {
  Value doc = sample_document();
  // The text is full of characters that mean something in YAML: a colon, a line break followed by
  // a dash, a hash and both kinds of quotes, plus non-ASCII letters. It has to come back the same
  // after the move has rewritten the file.
  const std::string tricky = "a: b\n- c # not a comment\n'quoted' \"double\" 中文";
  doc["inventory"].as_list()[0].set("note", tricky);
  put(dataset(), doc);
  Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, 1, 3, 1)})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  const Value rec = record_on_disk(on_disk(), 1);
  EXPECT_EQ(rec.get("note"), Value(tricky));
  EXPECT_EQ(rec.get("box"), Value(3));
}

TEST_F(TakeoutMoveTest, ExecuteModeUsesTheRequestBackup) {
  fs::create_directories(backup_dir());
  const fs::path request_backup = backup_dir() / "request.bak";
  // The backup is made by hand before the call, in the role of one taken for a whole request.
  fs::copy_file(dataset(), request_backup);
  ToolCallContext ctx = context();
  ctx.source = "plan_executor.execute";
  ctx.execution_mode = "execute";
  ctx.request_backup_path = request_backup.string();
  Value r = tool_move(dataset(), request(vlist({move_entry(1, 1, 1, 1, 9)})), ctx);
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("backup_path"), Value(request_backup.string()));
  // The list holds just the file prepared above, so the move used it and made no backup of its
  // own.
  EXPECT_EQ(backups(), std::vector<std::string>{"request.bak"});

  // Without a request backup, execute mode is refused instead of making one on the spot. The entry
  // starts from position 9, where the first move left the record, so its source is right and the
  // missing backup is what stops it.
  ctx.request_backup_path.reset();
  r = tool_move(dataset(), request(vlist({move_entry(1, 1, 9, 1, 10)})), ctx);
  EXPECT_EQ(r.get("error_code"), Value("missing_backup_path"));
}

// ---------------------------------------------------------------------------
// The engine's own entry forms and action names

TEST_F(TakeoutMoveTest, EngineAcceptsEveryActionSpelling) {
  struct Case {
    Value action;
    std::string audit_action;
  } cases[] = {{"move", "move"}, {" MOVE ", "move"}, {"移动", "move"}, {"整理", "move"}, {"绉诲姩", "move"}};
  std::int64_t at = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.text());
    // The moves form a chain on record 1: 1:1->11, then 1:11->21, and so on to 1:41->51. Each
    // spelling must really have moved the record, or the next source would not match.
    const std::string text = "1:" + std::to_string(at) + "->" + std::to_string(at + 10);
    Value r = takeout_move_engine(dataset(), Value(text), "2025-03-14", c.action, context(), "tool_move");
    ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    EXPECT_EQ(audit().back().get("action"), Value(c.audit_action));
    at += 10;
  }
  for (Value action : {Value("取出"), Value("鍙栧嚭"), Value("TakeOut")}) {
    // Taking record 1 out clears its position, so the document is restored before the next
    // spelling tries it again.
    put(dataset(), sample_document());
    Value r = takeout_move_engine(dataset(), Value("1"), "2025-03-14", action, context(), "tool_takeout");
    ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    EXPECT_EQ(audit().back().get("action"), Value("takeout"));
  }
  const State before = state();
  // Although legacy files use the key thaw_events, "thaw" is no action name and is refused without
  // touching the file.
  Value r = takeout_move_engine(dataset(), Value("2"), "2025-03-14", "thaw", context(), "tool_takeout");
  EXPECT_EQ(r.get("error_code"), Value("invalid_action"));
  EXPECT_EQ(r.get("message"), Value("Action must be takeout/move"));
  EXPECT_EQ(state().yaml, before.yaml);
}

TEST_F(TakeoutMoveTest, EngineTakeoutPlanErrors) {
  // A null in errors marks text that cannot be parsed at all. In the other rows errors is the
  // exact list expected.
  struct Case {
    std::string name;
    Value entries;
    Value errors;
  } cases[] = {
      {"unparsable text", Value("1:x"), Value()},
      {"bad row", vlist({vlist({1}), vmap({{"position", 2}})}), vlist({"Row 2: Each item must include record_id/id"})},
      {"move entry", Value("1:1->2"), vlist({"Row 1: non-move entries must use id or id:position"})},
      {"unknown", Value("99"), vlist({"ID 99: record not found"})},
      {"out of range", Value("1:90"), vlist({"ID 1: position 90 must be within 1-81"})},
      {"mismatch", Value("1:2"), vlist({"ID 1: position 2 does not match current position 1"})},
      {"inactive", Value("5"), vlist({"ID 5: record has no active position; please use id:position"})},
      {"duplicate", Value("1,1:1"), vlist({"ID 1: duplicate position 1 in this batch"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const State before = state();
    // A bare id stands for the record's current position and "1:2" for id 1 at position 2. In
    // "1,1:1" both items therefore mean position 1 of record 1, which makes the second a
    // duplicate.
    Value r = takeout_move_engine(dataset(), c.entries, "2025-03-14", "takeout", context(), "tool_takeout");
    EXPECT_EQ(r.get("error_code"), Value("validation_failed"));
    EXPECT_EQ(r.get("message"), Value("Takeout/move parameter validation failed"));
    if (c.errors.is_null()) {
      ASSERT_EQ(r.get("errors").size(), 1u);
      // Searching backwards from index 0 can only match at the very start, so this is a prefix
      // test. The rest of the message is left open.
      EXPECT_EQ(r.get("errors").at(0).as_string().rfind("Invalid input format:", 0), 0u);
    } else {
      EXPECT_EQ(r.get("errors"), c.errors);
    }
    EXPECT_EQ(state().yaml, before.yaml);
    EXPECT_EQ(state().audit_events, before.audit_events + 1);
    EXPECT_EQ(audit().back().get("tool_name"), Value("tool_takeout"));
  }
}

TEST_F(TakeoutMoveTest, EngineMoveNeedsThreeValues) {
  Value r = takeout_move_engine(dataset(), Value("1:1"), "2025-03-14", "move", context(), "tool_move");
  EXPECT_EQ(r.get("errors"), vlist({"Row 1: move requires id:from->to format"}));
  // The form is id:from->to, with an optional box after another colon. "1:1->2:9" therefore asks
  // for position 2 in box 9, which is beyond the five boxes, and record 5 has no slot to move
  // from.
  r = takeout_move_engine(dataset(), Value("5:5->6,1:1->2:9"), "2025-03-14", "move", context(), "tool_move");
  EXPECT_EQ(r.get("errors"), vlist({"Row 1 ID 5: record has no active position",
                                    "Row 2 ID 1: target box 9 out of range (1-5)"}));
}

// ---------------------------------------------------------------------------
// History helpers

TEST(StorageEvents, AppendFoldsLegacyHistory) {
  Value r = vmap({{"id", 1}, {"thaw_events", vlist({vmap({{"action", "takeout"}})})}});
  // A single map is accepted as well as a list of events. The old history is carried over first,
  // so the takeout stays ahead of the new move.
  append_storage_events(r, vmap({{"action", "move"}}));
  EXPECT_FALSE(r.contains("thaw_events"));
  EXPECT_EQ(r.get("storage_events"), vlist({vmap({{"action", "takeout"}}), vmap({{"action", "move"}})}));

  Value both = vmap({{"storage_events", vlist({})}, {"thaw_events", vlist({vmap({{"action", "takeout"}})})}});
  append_storage_events(both, vlist({vmap({{"a", 1}}), vmap({{"a", 2}})}));
  // An existing storage_events wins even when it is empty. The two events are the new ones, and
  // the legacy takeout is dropped along with its key.
  EXPECT_EQ(both.get("storage_events").size(), 2u);
  EXPECT_FALSE(both.contains("thaw_events"));

  Value none = vmap({{"id", 2}});
  // Appending nothing to a record without history still creates the key, with an empty list.
  append_storage_events(none, vlist({}));
  EXPECT_EQ(none.get("storage_events"), vlist({}));

  // A target that is no map, or a history that is no list, is refused with an exception, so a
  // damaged history is not silently replaced.
  Value not_map = vlist({1});
  EXPECT_THROW(append_storage_events(not_map, Value::make_map()), WriteRefusedError);
  Value bad_history = vmap({{"storage_events", "gone"}});
  EXPECT_THROW(append_storage_events(bad_history, Value::make_map()), WriteRefusedError);
}

}  // namespace
}  // namespace tundrel
