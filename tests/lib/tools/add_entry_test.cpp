/*
 * Exercises the single and batch add-entry tools end to end: a request built by a helper goes to
 * the tool with a dataset path and a context, and the response, the stored YAML, the backups and
 * the audit events are then compared. Refusals follow a fixed order: take a snapshot, call the
 * tool, then pass the snapshot and the expected number of new audit events to expect_unchanged.
 * New ids start at 3 throughout because the fixture document already holds records 1 and 2.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/tools/entries_fixture.h"

namespace tundrel {
namespace {

using test::EntriesTest;
using test::entries_document;

// The defaults form a request the tool accepts, so a test spells out just the part it is about.
// The date travels under frozen_at here, which means the ordinary add tests also cover the
// translation to stored_at in the file.
Value add_request(Value positions, Value fields = vmap({{"cell_line", "HeLa"}}), Value box = 1,
                  Value date = "2025-03-01") {
  return vmap({{"box", std::move(box)}, {"positions", std::move(positions)}, {"frozen_at", std::move(date)},
               {"fields", std::move(fields)}});
}

using AddEntryTest = EntriesTest;

TEST_F(AddEntryTest, RangeCreatesConsecutiveRecordsWrittenUnderTheCanonicalDateName) {
  // The text "3-5" stands for positions 3, 4 and 5, giving one record per position with ids 3, 4
  // and 5. The note is sent as " x " so that the trimming of free text can be seen both in the
  // file and in the audit.
  Value r = tool_add_entry(dataset(), add_request("3-5", vmap({{"cell_line", "HeLa"}, {"note", " x "}})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("result").get("new_ids"), vlist({3, 4, 5}));
  EXPECT_EQ(r.get("result").get("new_id"), Value(3));
  // Response positions are display strings, even with numeric indexing, while the stored record
  // holds the integer 4. Callers that compare the two must convert first.
  EXPECT_EQ(r.get("preview").get("positions"), vlist({"3", "4", "5"}));
  EXPECT_EQ(r.get("result").get("created").at(0).get("position"), Value("3"));
  EXPECT_EQ(r.get("dry_run"), Value(false));
  ASSERT_TRUE(r.get("backup_path").is_string());
  EXPECT_TRUE(fs::exists(r.get("backup_path").as_string()));

  Value doc = stored();
  // Two records from the fixture plus three new ones make 5. This is an ASSERT because the lookup
  // of record 4 below would be pointless on a wrong inventory.
  ASSERT_EQ(doc.get("inventory").size(), 5u);
  const Value* rec = stored_record(doc, 4);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->get("position"), Value(4));
  EXPECT_EQ(rec->get("stored_at"), Value("2025-03-01"));
  EXPECT_FALSE(rec->contains("frozen_at"));
  EXPECT_EQ(rec->get("note"), Value("x"));

  auto events = audit();
  ASSERT_EQ(events.size(), 1u);
  const Value& e = events[0];
  EXPECT_EQ(e.get("status"), Value("success"));
  EXPECT_EQ(e.get("tool_name"), Value("tool_add_entry"));
  EXPECT_EQ(e.get("details").get("op"), Value("add_entry"));
  EXPECT_EQ(e.get("details").get("record_ids"), vlist({3, 4, 5}));
  // The audit records positions as integers after expansion, so the range text "3-5" appears
  // neither in the details nor in tool_input. The date keeps the frozen_at name in the details
  // although the record itself uses stored_at.
  EXPECT_EQ(e.get("details").get("positions"), vlist({3, 4, 5}));
  EXPECT_EQ(e.get("details").get("frozen_at"), Value("2025-03-01"));
  EXPECT_EQ(e.get("details").get("fields"), vmap({{"cell_line", "HeLa"}, {"note", "x"}}));
  EXPECT_EQ(e.get("tool_input").get("positions"), vlist({3, 4, 5}));
  // The flag is left out for a real write. A failed dry run does carry it, as
  // DryRunFailureIsAudited checks, so its presence tells the two kinds of event apart.
  EXPECT_FALSE(e.get("tool_input").contains("dry_run"));
}

TEST_F(AddEntryTest, AlphanumericIndexing) {
  put(dataset(), entries_document("alphanumeric"));
  // With letters in use, "1-3" gets its own message about ranges instead of the general position
  // error, so the text is checked as well as the code.
  Value r = tool_add_entry(dataset(), add_request("1-3"), context());
  EXPECT_EQ(r.get("error_code"), Value("invalid_position"));
  EXPECT_NE(r.get("message").as_string().find("Ranges are not supported in alphanumeric mode"), std::string::npos);

  // Plain numbers are refused in this mode, both as an integer in a list and as text. "J1" would
  // need a tenth row and "A10" a tenth column, one past the nine by nine grid.
  for (const Value& numeric : {Value(vlist({5})), Value("5"), Value(vlist({"J1"})), Value("A10")}) {
    SCOPED_TRACE(numeric.debug_string());
    // The snapshot is retaken on each pass because the previous refusal has added an audit event.
    // The count of 1 given to expect_unchanged is relative to this snapshot.
    auto before = snapshot();
    r = tool_add_entry(dataset(), add_request(numeric), context());
    EXPECT_EQ(r.get("error_code"), Value("invalid_position"));
    expect_unchanged(before, 1);
  }

  r = tool_add_entry(dataset(), add_request(vlist({"B1", "A3"})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("preview").get("positions"), vlist({"B1", "A3"}));
  // Letters select the row and digits the column, nine slots to a row: B1 is 1 * 9 + 1 = 10 and A3
  // is 0 * 9 + 3 = 3. Ids follow the order of the request and not the slot order, so B1 gets id 3
  // and A3 gets id 4.
  EXPECT_EQ(stored_record(stored(), 3)->get("position"), Value(10));
  EXPECT_EQ(stored_record(stored(), 4)->get("position"), Value(3));
}

TEST_F(AddEntryTest, OptionValueIsTrimmedToTheOptionItself) {
  // The padded " HeLa " must match the predefined option and then be stored without its spaces.
  // Keeping the raw text would leave a value in the file that is not among the options.
  Value r = tool_add_entry(dataset(), add_request(vlist({7}), vmap({{"cell_line", " HeLa "}})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(stored_record(stored(), 3)->get("cell_line"), Value("HeLa"));
  EXPECT_EQ(r.get("preview").get("fields").get("cell_line"), Value("HeLa"));
}

TEST_F(AddEntryTest, SlotOfATakenOutRecordIsFree) {
  // Record 2 used to sit in slot 2 but has been taken out, so the slot can be filled again. The
  // old record still keeps its id, which is why the new one gets 3 and does not reuse 2.
  Value r = tool_add_entry(dataset(), add_request(vlist({2})), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("result").get("new_ids"), vlist({3}));
}

TEST_F(AddEntryTest, StoredAtWinsOverFrozenAt) {
  // The helper has already put 2025-03-01 under frozen_at, so adding stored_at makes a request
  // with two conflicting dates. The stored_at value must be the one that reaches the file.
  Value req = add_request(vlist({5}));
  req.set("stored_at", "2025-02-02");
  Value r = tool_add_entry(dataset(), req, context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(stored_record(stored(), 3)->get("stored_at"), Value("2025-02-02"));
}

TEST_F(AddEntryTest, DryRunReportsTheIdsAndWritesNothing) {
  auto before = snapshot();
  ToolCallContext ctx = context();
  ctx.dry_run = true;
  Value r = tool_add_entry(dataset(), add_request(vlist({5, 6})), ctx);
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("dry_run"), Value(true));
  EXPECT_FALSE(r.contains("backup_path"));
  // A dry run reports its ids under preview, and they are not reserved. The real call further down
  // gets the same 3 and 4, which shows that the preview left no trace in the store.
  EXPECT_EQ(r.get("preview").get("new_ids"), vlist({3, 4}));
  expect_unchanged(before, 0);

  r = tool_add_entry(dataset(), add_request(vlist({5, 6})), context());
  EXPECT_EQ(r.get("result").get("new_ids"), vlist({3, 4}));
}

TEST_F(AddEntryTest, ResponseNeverChangesTheCachedDocument) {
  ValuePtr cached = store.load_yaml(dataset(), READONLY);
  // This is a separate copy of the value, not another pointer to it. Comparing the cached object
  // with itself could not reveal a change made in place.
  Value copy = *cached;
  ToolCallContext ctx = context();
  ctx.dry_run = true;
  ASSERT_TRUE(tool_add_entry(dataset(), add_request(vlist({5})), ctx).get("ok").as_bool());
  EXPECT_TRUE(cached->identical(copy));
  // The second load checks what the next reader gets from the store, in case the cached entry was
  // replaced while the object held above stayed intact.
  EXPECT_TRUE(store.load_yaml(dataset(), READONLY)->identical(copy));
}

TEST_F(AddEntryTest, AliasWarningsAndTheirEnd) {
  // The request uses the older field name, yet the value must land under cell_line. During the
  // transition the call succeeds and adds a list of warnings to the response.
  Value legacy_fields = vmap({{"parent_cell_line", "HEK293"}});
  Value r = tool_add_entry(dataset(), add_request(vlist({5}), legacy_fields), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  ASSERT_TRUE(r.get("warnings").is_list());
  EXPECT_EQ(stored_record(stored(), 3)->get("cell_line"), Value("HEK293"));

  // Moving the test clock past the end of the transition turns the same field name into an error.
  // The second request targets slot 6 because slot 5 is now filled, so a position conflict cannot
  // hide the alias error.
  clock->set(platform::local_time_point(2026, 6, 1, 8, 0, 0));
  auto before = snapshot();
  r = tool_add_entry(dataset(), add_request(vlist({6}), legacy_fields), context());
  EXPECT_EQ(r.get("error_code"), Value("deprecated_field_alias_removed"));
  expect_unchanged(before, 1);
}

TEST_F(AddEntryTest, UnexpectedKeywordsAreRefusedWithoutThrowing) {
  Value req = add_request(vlist({5}));
  // The extra keys are added as colour, then bogus, but the expected message lists them
  // alphabetically. The wording therefore does not depend on the order of the keys in the request.
  req.set("colour", "red");
  req.set("bogus", 1);
  auto before = snapshot();
  Value r;
  ASSERT_NO_THROW(r = tool_add_entry(dataset(), req, context()));
  EXPECT_EQ(r.get("ok"), Value(false));
  EXPECT_EQ(r.get("error_code"), Value("invalid_tool_input"));
  EXPECT_EQ(r.get("message"), Value("Unexpected keyword arguments: bogus, colour"));
  // A request of the wrong shape leaves no audit event at all, unlike the refusals of well-formed
  // requests below, which add one.
  expect_unchanged(before, 0);
  Value edit;
  ASSERT_NO_THROW(edit = tool_edit_entry(dataset(), vmap({{"record_id", 1}, {"fields", Value::make_map()}, {"x", 1}}), context()));
  EXPECT_EQ(edit.get("error_code"), Value("invalid_tool_input"));
  EXPECT_EQ(tool_batch_add_entries(dataset(), Value("not a map"), context()).get("error_code"), Value("invalid_tool_input"));
}

TEST_F(AddEntryTest, RefusedRequestsChangeNothingButTheFailedAudit) {
  // The last two members have defaults, so a row names a source or an execution mode just when the
  // case is about them.
  struct Case {
    const char* name;
    Value request;
    std::string code;
    std::string message;
    std::string source = "tool_api";
    std::string mode = "";
  };
  const Value ok_fields = vmap({{"cell_line", "HeLa"}});
  // Rows differ from an accepted request in the one respect they test. Booleans and floats are
  // refused even where they would equal a valid number: true and 1.0 are not box 1. The repeated
  // position passes the conflict check, since slot 5 is free in the file, and is stopped by the
  // integrity validation before writing.
  std::vector<Case> cases = {
      {"bad date", add_request(vlist({5}), ok_fields, 1, "2025-13-01"), "invalid_date",
       "Invalid date format: 2025-13-01"},
      {"no positions", add_request(vlist({})), "empty_positions", "At least one position is required"},
      {"blank positions", add_request(""), "empty_positions", "At least one position is required"},
      {"bool position", add_request(vlist({true})), "invalid_position", "position is invalid: True"},
      {"float position", add_request(vlist({1.5})), "invalid_position", "position is invalid: 1.5"},
      {"letter position in numeric indexing", add_request(vlist({"A1"})), "invalid_position",
       "position is invalid: A1"},
      {"letter text in numeric indexing", add_request("A1,A2"), "invalid_position",
       "Invalid position format: Position must be numeric like 1: A1"},
      {"position a mapping", add_request(vmap({{"position", 5}})), "invalid_position", "position is invalid: "},
      {"position 0", add_request(vlist({0})), "invalid_position", "Position must be between 1-81"},
      {"position 82", add_request(vlist({82})), "invalid_position", "Position must be between 1-81"},
      {"unknown box", add_request(vlist({5}), ok_fields, 9), "invalid_box", "Box must be within 1-5"},
      {"bool box", add_request(vlist({5}), ok_fields, true), "invalid_box", "Box must be within 1-5"},
      {"float box", add_request(vlist({5}), ok_fields, 1.0), "invalid_box", "Box must be within 1-5"},
      {"occupied", add_request(vlist({1, 5})), "position_conflict", "Position conflict"},
      {"unknown field", add_request(vlist({5}), vmap({{"cell_line", "HeLa"}, {"zz", "1"}, {"aa", "2"}})),
       "forbidden_fields", "These fields are not allowed for add_entry: aa, zz"},
      {"structural field", add_request(vlist({5}), vmap({{"cell_line", "HeLa"}, {"id", 9}})), "forbidden_fields",
       "These fields are not allowed for add_entry: id"},
      {"missing required", add_request(vlist({5}), vmap({{"cell_line", "  "}})), "missing_required_fields",
       "Missing required fields: cell_line"},
      {"not an option", add_request(vlist({5}), vmap({{"cell_line", "CHO"}})), "invalid_field_options",
       "'cell_line' must come from predefined options"},
      {"fields a list", add_request(vlist({5}), vlist({"cell_line"})), "invalid_tool_input",
       "fields must be an object"},
      {"repeated position", add_request(vlist({5, 5})), "integrity_validation_failed",
       "Write blocked: integrity validation failed"},
      {"mode auto", add_request(vlist({5})), "invalid_execution_mode", "execution_mode must be direct/preflight/execute",
       "tool_api", "auto"},
      {"gui outside plan", add_request(vlist({5})), "write_requires_execute_mode",
       "Writes are only allowed during plan execution (save to Plan first, then click Execute).", "app_gui"},
      {"execute without backup", add_request(vlist({5})), "missing_backup_path",
       "Execute-mode write requires request_backup_path.", "plan_executor.execute", "execute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    ToolCallContext ctx = context();
    ctx.source = c.source;
    ctx.execution_mode = c.mode;
    Value r = tool_add_entry(dataset(), c.request, ctx);
    EXPECT_EQ(r.get("ok"), Value(false));
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << r.debug_string();
    // The expected text is compared as a prefix, so a row may leave out a tail such as the printed
    // mapping. The error code is compared in full.
    EXPECT_EQ(r.get("message").as_string().substr(0, c.message.size()), c.message);
    expect_unchanged(before, 1);
    const Value last = audit().back();
    EXPECT_EQ(last.get("status"), Value("failed"));
    EXPECT_EQ(last.get("error").get("error_code"), Value(c.code));
    // A failed event keeps the positions as the caller sent them, because they may not be
    // convertible. After a successful write the event holds the expanded integers instead.
    EXPECT_EQ(last.get("tool_input").get("positions"), c.request.get("positions"));
    // The conflicts key belongs to position_conflict alone, so its absence is checked for the
    // other codes too.
    EXPECT_EQ(r.contains("conflicts"), c.code == "position_conflict");
  }
}

TEST_F(AddEntryTest, ConflictNamesTheOccupantInDisplayForm) {
  // The occupant is stored under an integer position, but the conflict has to show "A1", the form
  // the user sees with this indexing.
  put(dataset(), entries_document("alphanumeric"));
  Value r = tool_add_entry(dataset(), add_request(vlist({"A1"})), context());
  ASSERT_EQ(r.get("error_code"), Value("position_conflict"));
  ASSERT_EQ(r.get("conflicts").size(), 1u);
  EXPECT_EQ(r.get("conflicts").at(0).get("id"), Value(1));
  EXPECT_EQ(r.get("conflicts").at(0).get("position"), Value("A1"));
}

TEST_F(AddEntryTest, DryRunFailureIsAudited) {
  ToolCallContext ctx = context();
  ctx.dry_run = true;
  auto before = snapshot();
  // Position 99 lies outside 1-81. A successful dry run leaves no audit event, while a refused one
  // adds an event marked with dry_run.
  Value r = tool_add_entry(dataset(), add_request(vlist({99})), ctx);
  EXPECT_EQ(r.get("error_code"), Value("invalid_position"));
  expect_unchanged(before, 1);
  EXPECT_EQ(audit().back().get("tool_input").get("dry_run"), Value(true));
}

TEST_F(AddEntryTest, DatasetThatFailsToLoad) {
  // The bracket is left open so that the YAML parser itself fails. The refusal must still be
  // audited although there is no document to work from.
  put(dataset(), "meta: [unclosed\n");
  auto before = snapshot();
  Value r = tool_add_entry(dataset(), add_request(vlist({5})), context());
  EXPECT_EQ(r.get("error_code"), Value("load_failed"));
  // rfind with a start of 0 tests for a prefix. The rest of the message comes from the parser and
  // is left unchecked.
  EXPECT_EQ(r.get("message").as_string().rfind("Failed to load YAML file: ", 0), 0u);
  expect_unchanged(before, 1);
}

// --- Batch add ----------------------------------------------------------------

using BatchAddTest = EntriesTest;

// Builds one item of a batch. It sends stored_at where add_request sends frozen_at, so the two
// helpers cover both names of the date.
Value entry(Value positions, Value box = 1, Value fields = vmap({{"cell_line", "HeLa"}})) {
  return vmap({{"box", std::move(box)}, {"positions", std::move(positions)}, {"stored_at", "2025-03-01"},
               {"fields", std::move(fields)}});
}

TEST_F(BatchAddTest, OneWriteOneBackupAndOneEventPerEntry) {
  // Numbering runs on across entries: positions 5 and 6 take ids 3 and 4, and the second entry
  // takes id 5. The count of 3 is the number of records, not of entries.
  Value r = tool_batch_add_entries(dataset(), vmap({{"entries", vlist({entry(vlist({5, 6})), entry("7", 2)})}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("count"), Value(3));
  EXPECT_EQ(r.get("entry_results").at(1).get("new_ids"), vlist({5}));
  EXPECT_EQ(r.get("entry_results").at(1).get("created").at(0).get("position"), Value("7"));
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(stored().get("inventory").size(), 5u);

  auto events = audit();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get("tool_name"), Value("tool_add_entry"));
  EXPECT_EQ(events[0].get("details").get("record_ids"), vlist({3, 4}));
  EXPECT_EQ(events[1].get("details").get("record_ids"), vlist({5}));
  EXPECT_EQ(events[1].get("details").get("box"), Value(2));
  // The batch makes a single backup, so the event of the second entry has no path of its own.
  EXPECT_TRUE(events[1].get("backup_path").is_null());
}

TEST_F(BatchAddTest, EntryClaimingTheSlotOfAnEarlierEntryBlocksTheBatch) {
  auto before = snapshot();
  // Slot 5 is free in the file, so either entry alone would pass. The second fails because the
  // first has already claimed the slot within the batch, and then nothing is written for the first
  // either.
  Value r = tool_batch_add_entries(dataset(), vmap({{"entries", vlist({entry(vlist({5})), entry(vlist({5}))})}}), context());
  EXPECT_EQ(r.get("error_code"), Value("batch_validation_failed"));
  EXPECT_EQ(r.get("message"),
            Value("Batch add blocked: 1 entries failed validation (entry[1]: Position conflict)"));
  EXPECT_EQ(r.get("entry_results").at(0).get("ok"), Value(true));
  EXPECT_EQ(r.get("entry_results").at(1).get("error_code"), Value("position_conflict"));
  // Just the failing entry is listed. Its record_id is null because no record exists yet, and the
  // position is in display form.
  EXPECT_EQ(r.get("blocked_items"), vlist({vmap({{"record_id", Value()},
                                                 {"box", 1},
                                                 {"position", "5"},
                                                 {"error_code", "position_conflict"},
                                                 {"message", "Position conflict"}})}));
  expect_unchanged(before, 1);
  const Value last = audit().back();
  EXPECT_EQ(last.get("tool_name"), Value("tool_batch_add_entries"));
  EXPECT_EQ(last.get("tool_input"), entry(vlist({5})));
}

TEST_F(BatchAddTest, RefusedBatches) {
  struct Case {
    const char* name;
    Value entries;
    std::string code;
    std::size_t audited;
    std::string source = "tool_api";
    bool dry_run = false;
  };
  // The audited numbers differ by the stage that refuses. Two bad entries give two events, whereas
  // the bad date passes the checks per entry and is stopped by the final validation with none. The
  // last row expects the keyword error, not the execute-mode one that the app_gui source leads to
  // elsewhere.
  std::vector<Case> cases = {
      {"bad date reaches the final validation", vlist({entry(vlist({5})), vmap({{"box", 1}, {"positions", "6"},
                                                                              {"stored_at", "someday"},
                                                                              {"fields", vmap({{"cell_line", "HeLa"}})}})}),
       "integrity_validation_failed", 0},
      {"entry not a mapping", vlist({entry(vlist({5})), vlist({1, 2})}), "batch_validation_failed", 1},
      {"two bad entries", vlist({entry(vlist({5}), 8), entry(vlist({1}))}), "batch_validation_failed", 2},
      {"entries not a list", vmap({{"box", 1}}), "invalid_tool_input", 1},
      {"a dry run is no keyword of a batch tool", vlist({entry(vlist({5}))}), "invalid_tool_input", 0, "app_gui",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = snapshot();
    ToolCallContext ctx = context();
    ctx.source = c.source;
    ctx.dry_run = c.dry_run;
    Value r = tool_batch_add_entries(dataset(), vmap({{"entries", c.entries}}), ctx);
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << r.debug_string();
    expect_unchanged(before, c.audited);
  }
}

TEST_F(BatchAddTest, EmptyBatchTouchesNothing) {
  auto before = snapshot();
  Value r = tool_batch_add_entries(dataset(), vmap({{"entries", vlist({})}}), context());
  // The whole response is compared, so an extra key such as a backup path would fail the test.
  EXPECT_EQ(r, vmap({{"ok", true}, {"entry_results", vlist({})}, {"count", 0}}));
  expect_unchanged(before, 0);
  // Not even an empty audit file may appear, which the count of 0 above would not show.
  EXPECT_FALSE(fs::exists(store.get_instance_audit_path(dataset())));
}

}  // namespace
}  // namespace tundrel
