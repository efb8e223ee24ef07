/*
 * Runs single and batch edits against the dataset that the EntriesTest constructor writes, then
 * compares the response with what reached the disk: the file read again through stored(), the
 * backups and the audit log. Calls that must write nothing are bracketed by snapshot() and
 * expect_unchanged(), whose second argument is the number of audit events the call may add. That
 * number is 1 for a refused single edit and 0 for a dry run or a batch refused by validation.
 * Batch entries share one candidate document, so an accepted entry is visible to those after it,
 * while a refused one must not be.
 */
#include <gtest/gtest.h>

#include "lib/tools/entries_fixture.h"

namespace tundrel {
namespace {

using test::EntriesTest;
using test::entries_document;

// Both arguments are Values, so a case can pass a bool, a real, a text or a list where an integer
// or a map belongs. The result serves as the whole request of a single edit and as one element of
// a batch's entries list.
Value edit_request(Value record_id, Value fields) {
  return vmap({{"record_id", std::move(record_id)}, {"fields", std::move(fields)}});
}

using EditEntryTest = EntriesTest;

// The request uses the legacy key and a padded note, so one edit covers alias mapping and trimming
// together.
TEST_F(EditEntryTest, LegacyDateNameIsStoredUnderTheCanonicalOneAndShownUnderBoth) {
  Value r = tool_edit_entry(dataset(), edit_request(1, vmap({{"frozen_at", "2024-05-06"}, {"note", " n "}})), context());
  // A fatal check, because the lines below read keys that only a successful response holds. The
  // streamed response tells why the edit was refused.
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_FALSE(r.contains("dry_run"));
  EXPECT_TRUE(r.get("backup_path").is_string());
  const Value& result = r.get("result");
  EXPECT_EQ(result.get("record_id"), Value(1));
  // The fixture stores only stored_at, so the equal frozen_at in "before" is added for the
  // response and does not come from the file.
  EXPECT_EQ(result.get("before").get("stored_at"), Value("2024-01-02"));
  EXPECT_EQ(result.get("before").get("frozen_at"), Value("2024-01-02"));
  EXPECT_EQ(result.get("after").get("stored_at"), Value("2024-05-06"));
  EXPECT_EQ(result.get("after").get("frozen_at"), Value("2024-05-06"));
  EXPECT_EQ(result.get("after").get("note"), Value("n"));

  const Value doc = stored();
  const Value* rec = stored_record(doc, 1);
  EXPECT_EQ(rec->get("stored_at"), Value("2024-05-06"));
  // The file must hold the date under one name only. With both names stored, a later change to one
  // of them would make the two disagree, which blocks edits, as
  // StructuralAliasConflictInTheFileBlocksTheEdit shows.
  EXPECT_FALSE(rec->contains("frozen_at"));
  EXPECT_EQ(rec->get("note"), Value("n"));

  auto events = audit();
  // An absolute count, which works because writing the fixture's dataset leaves no audit event.
  ASSERT_EQ(events.size(), 1u);
  const Value& d = events[0].get("details");
  EXPECT_EQ(d.get("op"), Value("edit_entry"));
  EXPECT_EQ(d.get("box"), Value(1));
  EXPECT_EQ(d.get("position"), Value(1));
  // The change is logged with the trimmed text that was stored, "first" to "n", not with the " n "
  // of the request.
  EXPECT_EQ(d.get("field_changes").get("note"), vmap({{"before", "first"}, {"after", "n"}}));
  // cell_line was not part of the request: the details carry fields of the record that the edit
  // left alone.
  EXPECT_EQ(d.get("fields").get("cell_line"), Value("HeLa"));
  // Unlike the details, tool_input keeps the request as it was sent, with the legacy key and the
  // untrimmed note. The whole map is compared, so the two null entries have to be present as keys.
  EXPECT_EQ(events[0].get("tool_input"), vmap({{"record_id", 1},
                                               {"fields", vmap({{"frozen_at", "2024-05-06"}, {"note", " n "}})},
                                               {"dry_run", false},
                                               {"execution_mode", Value()},
                                               {"request_backup_path", Value()}}));
}

// A file that holds the legacy name: its stale copy must not survive the
// edit, nor turn it into an alias conflict.
TEST_F(EditEntryTest, FileWithTheLegacyDateNameTakesTheNewDate) {
  // Two states of the file times two keys in the request give the four cases. All must end with
  // the new date under stored_at and no frozen_at.
  struct Case {
    const char* name;
    bool keep_canonical;  // the record holds both names, with one value
    const char* edited_key;
  } cases[] = {
      {"legacy only, canonical edit", false, "stored_at"},
      {"legacy only, legacy edit", false, "frozen_at"},
      {"both names, canonical edit", true, "stored_at"},
      {"both names, legacy edit", true, "frozen_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = entries_document();
    Value& rec = doc["inventory"].as_list()[0];
    // With both names kept, the values have to be equal (2024-01-02 twice); differing ones would
    // be a structural conflict and the edit would be refused before the point of this test. With
    // the legacy name alone, 2023-01-01 is the record's only date.
    if (c.keep_canonical) {
      rec.set("frozen_at", rec.get("stored_at"));
    } else {
      rec.erase("stored_at");
      rec.set("frozen_at", "2023-01-01");
    }
    // Rewrites the dataset from a fresh document on each pass, so no case builds on the result of
    // the one before.
    put(dataset(), doc);
    Value r = tool_edit_entry(dataset(), edit_request(1, vmap({{c.edited_key, "2024-07-08"}})), context());
    ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    EXPECT_EQ(r.get("result").get("after").get("stored_at"), Value("2024-07-08"));
    // The document needs a name of its own: stored_record() returns a pointer into it, which would
    // dangle if it pointed into a temporary.
    const Value after = stored();
    const Value* written = stored_record(after, 1);
    EXPECT_EQ(written->get("stored_at"), Value("2024-07-08"));
    EXPECT_FALSE(written->contains("frozen_at"));
  }
}

TEST_F(EditEntryTest, DryRunGivesThePreviewAndWritesNothing) {
  auto before = snapshot();
  ToolCallContext ctx = context();
  // context() gives a context for a real run, so the flag is set on a copy, outside the request.
  ctx.dry_run = true;
  Value r = tool_edit_entry(dataset(), edit_request(1, vmap({{"cell_line", "HEK293"}})), ctx);
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("dry_run"), Value(true));
  // The preview holds just the edited field, and the absence of "result" tells the caller that
  // nothing was carried out.
  EXPECT_EQ(r.get("preview").get("after"), vmap({{"cell_line", "HEK293"}}));
  EXPECT_FALSE(r.contains("result"));
  // Zero new events: a dry run stays out of the audit log as well as out of the file and the
  // backups.
  expect_unchanged(before, 0);
}

TEST_F(EditEntryTest, RefusedEditsChangeNothingButTheFailedAudit) {
  // Code and message are both compared in full, so rewording a refusal means changing its case
  // here.
  struct Case {
    const char* name;
    Value request;
    std::string code;
    std::string message;
  };
  // Some near misses matter here. An empty map gives no_fields, while a text or a list gives
  // invalid_tool_input. The record ids true and 1.0 are not taken as 1. The date 2024-02-30 has
  // the right shape but names no day. A required field set to " " counts as emptied. Keys that
  // cannot be edited are gathered into one message, "box, position", rather than reported one at a
  // time.
  std::vector<Case> cases = {
      {"no fields", edit_request(1, vmap({})), "no_fields", "At least one field must be provided"},
      {"alias conflict", edit_request(1, vmap({{"stored_at", "2024-01-01"}, {"frozen_at", "2024-01-02"}})),
       "invalid_field_alias_conflict", "fields.stored_at conflicts with fields.frozen_at"},
      {"bad date", edit_request(1, vmap({{"stored_at", "2024-02-30"}})), "invalid_date",
       "Invalid date format: 2024-02-30"},
      {"unknown record", edit_request(99, vmap({{"note", "x"}})), "record_not_found", "Record ID=99 not found"},
      {"bool record id", edit_request(true, vmap({{"note", "x"}})), "invalid_tool_input",
       "record_id must be an integer"},
      {"real record id", edit_request(1.0, vmap({{"note", "x"}})), "invalid_tool_input",
       "record_id must be an integer"},
      {"no record id", vmap({{"fields", vmap({{"note", "x"}})}}), "invalid_tool_input", "record_id must be an integer"},
      {"fields a text", edit_request(1, "note=x"), "invalid_tool_input", "fields must be a non-empty object"},
      {"fields a list", edit_request(1, vlist({"note"})), "invalid_tool_input", "fields must be a non-empty object"},
      {"box", edit_request(1, vmap({{"box", 2}, {"position", 3}})), "forbidden_fields",
       "These fields are not editable: box, position"},
      {"undeclared", edit_request(1, vmap({{"colour", "red"}})), "forbidden_fields",
       "These fields are not editable: colour"},
      {"required emptied", edit_request(1, vmap({{"cell_line", " "}})), "invalid_field_options",
       "'cell_line' is required and cannot be empty"},
      {"not an option", edit_request(1, vmap({{"cell_line", "CHO"}})), "invalid_field_options",
       "'cell_line' must come from predefined options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case because each refusal adds an event: the third case starts with 2
    // events in the log and must end with 3.
    auto before = snapshot();
    Value r = tool_edit_entry(dataset(), c.request, context());
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << r.debug_string();
    EXPECT_EQ(r.get("message"), Value(c.message));
    expect_unchanged(before, 1);
    // The failed event keeps the fields as sent, even when they are a text or a list, so the log
    // shows what was really asked for.
    EXPECT_EQ(audit().back().get("tool_input").get("fields"), c.request.get("fields"));
  }
}

TEST_F(EditEntryTest, StructuralAliasConflictInTheFileBlocksTheEdit) {
  Value doc = entries_document();
  // The file now holds stored_at 2024-01-02 beside frozen_at 2020-01-01. The request touches only
  // the note, yet it is refused, since nothing says which date is the right one. The code differs
  // from invalid_field_alias_conflict, which is for a conflict inside the request.
  doc["inventory"].as_list()[0].set("frozen_at", "2020-01-01");
  put(dataset(), doc);
  auto before = snapshot();
  Value r = tool_edit_entry(dataset(), edit_request(1, vmap({{"note", "x"}})), context());
  EXPECT_EQ(r.get("error_code"), Value("integrity_validation_failed"));
  EXPECT_EQ(r.get("message"), Value("Edit blocked: structural alias conflict"));
  EXPECT_EQ(r.get("errors").size(), 1u);
  expect_unchanged(before, 1);
}

// --- Batch edit ---------------------------------------------------------------

using BatchEditTest = EntriesTest;

// Entries 0 and 2 edit the same record, so this also checks that their changes add up instead of
// the later one replacing the earlier.
TEST_F(BatchEditTest, ThreeEntriesOneWriteThreeEvents) {
  Value r = tool_batch_edit_entries(
      dataset(), vmap({{"entries", vlist({edit_request(1, vmap({{"note", "a"}})), edit_request(2, vmap({{"note", "b"}})),
                                          edit_request(1, vmap({{"cell_line", "HEK293"}}))})}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("count"), Value(3));
  EXPECT_TRUE(r.get("backup_path").is_string());
  // "before" is limited to the field the entry changes, so the note that entry 0 altered on the
  // same record does not appear.
  EXPECT_EQ(r.get("entry_results").at(2).get("before"), vmap({{"cell_line", "HeLa"}}));
  // One backup for three entries: the batch is written once, after the entries have been applied.
  EXPECT_EQ(backups().size(), 1u);
  Value doc = stored();
  EXPECT_EQ(stored_record(doc, 1)->get("note"), Value("a"));
  EXPECT_EQ(stored_record(doc, 1)->get("cell_line"), Value("HEK293"));
  EXPECT_EQ(stored_record(doc, 2)->get("note"), Value("b"));

  auto events = audit();
  ASSERT_EQ(events.size(), 3u);
  // Successful entries are logged one by one under the single edit's name. The batch tool's own
  // name appears in the log when the call fails as a whole, as in GateAndLoadFailuresAreAudited.
  for (const Value& e : events) EXPECT_EQ(e.get("tool_name"), Value("tool_edit_entry"));
  EXPECT_EQ(events[0].get("details").get("field_changes"), vmap({{"note", vmap({{"before", "first"}, {"after", "a"}})}}));
  EXPECT_EQ(events[1].get("details").get("record_id"), Value(2));
  // The logged input is the bare entry, without the dry_run, execution_mode and
  // request_backup_path keys that a single edit's event carries.
  EXPECT_EQ(events[2].get("tool_input"), vmap({{"record_id", 1}, {"fields", vmap({{"cell_line", "HEK293"}})}}));
}

// An entry refused by the document validation leaves no trace for later entries.
TEST_F(BatchEditTest, RefusedEntryIsUndoneBeforeTheNextIsJudged) {
  auto before = snapshot();
  // Only entry 1 is valid. The others fail on a date caught by the document validation, a
  // non-object, a text id and a bool id; judging goes on after a refusal, so all five get a
  // result.
  Value r = tool_batch_edit_entries(
      dataset(), vmap({{"entries", vlist({edit_request(1, vmap({{"stored_at", "not a date"}})),
                                          edit_request(1, vmap({{"note", "fine"}})), "junk",
                                          vmap({{"record_id", "x"}, {"fields", vmap({{"note", "y"}})}}),
                                          edit_request(true, vmap({{"note", "z"}}))})}}), context());
  EXPECT_EQ(r.get("error_code"), Value("batch_validation_failed"));
  const Value& results = r.get("entry_results");
  EXPECT_EQ(results.at(0).get("error_code"), Value("integrity_validation_failed"));
  EXPECT_TRUE(results.at(0).get("errors").is_list());
  // Entry 1 edits the record that entry 0 tried to spoil. Had the bad date stayed in the
  // candidate, the document validation would refuse this entry too. Its ok is a verdict only: the
  // batch as a whole is refused and nothing is written.
  EXPECT_EQ(results.at(1).get("ok"), Value(true)) << results.at(1).debug_string();
  EXPECT_EQ(results.at(1).get("before").get("note"), Value("first"));
  EXPECT_EQ(results.at(2).get("message"), Value("entry must be an object"));
  EXPECT_EQ(results.at(3).get("message"), Value("record_id must be an integer"));
  EXPECT_EQ(results.at(4).get("message"), Value("record_id must be an integer"));
  // blocked_items lists the refused entries alone, here 0, 2, 3 and 4, so its positions are not
  // entry indexes.
  EXPECT_EQ(r.get("blocked_items").size(), 4u);
  EXPECT_EQ(r.get("blocked_items").at(0).get("record_id"), Value(1));
  // Only the opening of the message is matched; it gives the number of refused entries and then
  // the reasons, starting with entry 0.
  EXPECT_NE(r.get("message").as_string().find("Batch edit blocked: 4 entries failed validation (entry[0]: "),
            std::string::npos);
  // A batch refused by validation adds no audit event, whereas a refused single edit adds one.
  expect_unchanged(before, 0);
}

TEST_F(BatchEditTest, LaterEntriesSeeEarlierOnes) {
  Value r = tool_batch_edit_entries(
      dataset(), vmap({{"entries", vlist({edit_request(1, vmap({{"note", "a"}})), edit_request(1, vmap({{"note", "b"}}))})}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  // The "before" of entry 1 is the "a" left by entry 0, not the "first" in the file.
  EXPECT_EQ(r.get("entry_results").at(1).get("before"), vmap({{"note", "a"}}));
  EXPECT_EQ(stored_record(stored(), 1)->get("note"), Value("b"));
}

// Fifty records, ids 1-50, each in a slot of its own; `repeated` gives record
// 31 the id 30 as well.
Value fifty_records(bool repeated) {
  // Only the inventory is replaced. The fixture's meta stays, so "HeLa" is still a valid option
  // for the required cell_line.
  Value doc = entries_document();
  Value records = Value::make_list();
  // Twenty records go to a box: id 20 is at box 1 position 20, id 21 at box 2 position 1, id 50 at
  // box 3 position 10. With `repeated`, only the id of the 31st record changes; its slot (box 2
  // position 11) and its note still come from 31, so the repeated id is the document's sole fault.
  for (std::int64_t id = 1; id <= 50; ++id)
    records.push_back(vmap({{"id", repeated && id == 31 ? 30 : id}, {"box", 1 + (id - 1) / 20},
                            {"position", 1 + (id - 1) % 20}, {"stored_at", "2024-01-02"}, {"cell_line", "HeLa"},
                            {"note", "n" + std::to_string(id)}}));
  doc.set("inventory", std::move(records));
  return doc;
}

// Each entry of a batch is judged on the candidate as the entries before it
// left it: a refusal must read exactly as the refusal a single edit of the
// same record gets, a refused entry must be gone before the next is judged.
TEST_F(BatchEditTest, EachRefusalReadsAsTheRefusalOfASingleEdit) {
  // With distinct ids only the two spoilt dates are refused. With the repeated id the file itself
  // breaks a rule, so all fifty entries are refused, whatever they edit.
  for (bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "an id held twice" : "ids all distinct");
    put(dataset(), fifty_records(repeated));
    Value entries = Value::make_list();
    for (std::int64_t id = 1; id <= 50; ++id) entries.push_back(edit_request(id, vmap({{"note", "b" + std::to_string(id)}})));
    // Index i normally edits record i + 1. Indexes 7 and 9 are turned to record 12, which index 11
    // edits as well, so a refused date comes before two valid edits of the same record.
    entries.as_list()[7] = edit_request(12, vmap({{"stored_at", "2999-01-01"}}));  // in the future
    entries.as_list()[9] = edit_request(12, vmap({{"note", "kept"}}));
    entries.as_list()[20] = edit_request(21, vmap({{"stored_at", "2100-01-01"}}));

    auto before = snapshot();
    Value r = tool_batch_edit_entries(dataset(), vmap({{"entries", entries}}), context());
    EXPECT_EQ(r.get("error_code"), Value("batch_validation_failed"));
    expect_unchanged(before, 0);
    const Value& results = r.get("entry_results");
    ASSERT_EQ(results.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
      const Value& entry = entries.at(i);
      // A dry run judges the entry alone against the untouched file and leaves that file as it was
      // for the next comparison.
      ToolCallContext single = context();
      single.dry_run = true;
      Value alone = tool_edit_entry(dataset(), entry, single);
      const Value& got = results.at(i);
      if (repeated || i == 7 || i == 20) {
        EXPECT_EQ(got.get("ok"), Value(false)) << i;
        EXPECT_EQ(got.get("error_code"), alone.get("error_code")) << i;
        EXPECT_EQ(got.get("message"), alone.get("message")) << i;
        // EXPECT_TRUE on identical() would print only true or false, so the list is streamed by
        // hand.
        EXPECT_TRUE(got.get("errors").identical(alone.get("errors"))) << i << ": " << got.get("errors").debug_string();
        EXPECT_TRUE(got.get("errors_detail").identical(alone.get("errors_detail"))) << i;
      } else {
        // For accepted entries only the verdicts are compared. Their contents may rightly differ:
        // entry 11 finds the note "kept" in the batch, but "n12" on its own.
        EXPECT_EQ(got.get("ok"), Value(true)) << i << ": " << got.debug_string();
        EXPECT_TRUE(alone.get("ok").as_bool()) << i;
      }
    }
    if (repeated) {
      // Entry 0 edits record 1 and is still refused over records 30 and 31, because the whole
      // document is checked. The "#" numbers are places in the file, so "#31" is the record that
      // now has id 30.
      EXPECT_NE(results.at(0).get("message").as_string().find("Duplicate ID 30: Record #30 and Record #31"),
                std::string::npos);
    } else {
      // Entry 9 saw record 12 without entry 7's refused date.
      EXPECT_EQ(results.at(9).get("before"), vmap({{"note", "n12"}}));
      EXPECT_NE(results.at(7).get("message").as_string().find("is in the future"), std::string::npos);
    }
  }
}

TEST_F(BatchEditTest, GateAndLoadFailuresAreAudited) {
  auto before = snapshot();
  ToolCallContext ctx = context();
  // This source together with the "execute" mode makes the gate demand a backup path. The request
  // gives none, so the call is refused before any entry is judged.
  ctx.source = "plan_executor.execute";
  ctx.execution_mode = "execute";
  Value r = tool_batch_edit_entries(dataset(), vmap({{"entries", vlist({edit_request(1, vmap({{"note", "a"}}))})}}), ctx);
  EXPECT_EQ(r.get("error_code"), Value("missing_backup_path"));
  expect_unchanged(before, 1);
  EXPECT_EQ(audit().back().get("tool_name"), Value("tool_batch_edit_entries"));

  // An unclosed YAML mapping, so loading fails. The snapshot is taken again because both the file
  // and the audit count have changed.
  put(dataset(), "inventory: {\n");
  before = snapshot();
  r = tool_batch_edit_entries(dataset(), vmap({{"entries", vlist({edit_request(1, vmap({{"note", "a"}}))})}}), context());
  EXPECT_EQ(r.get("error_code"), Value("load_failed"));
  expect_unchanged(before, 1);

  // An empty batch is answered with count 0 even though the file still cannot be parsed. `before`
  // is the snapshot from ahead of the load failure, so the one event allowed below is that
  // failure's, and the empty batch adds none.
  r = tool_batch_edit_entries(dataset(), vmap({{"entries", vlist({})}}), context());
  EXPECT_EQ(r.get("count"), Value(0));
  expect_unchanged(before, 1);
}

}  // namespace
}  // namespace tundrel
