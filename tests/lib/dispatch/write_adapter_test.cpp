// The write adapter on a real dataset: the mode it decides, the request
// backup it takes or checks, the registry lookup, the channel, and the
// request backup reported as the response's backup_path.
#include "lib/dispatch/write_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "lib/tool_api/write_gate.h"
#include "lib/tools/box_tools.h"
#include "lib/tools/entries_fixture.h"

namespace tundrel::test {
namespace {

// The fixture supplies the pieces the cases share: an invocation on the fixture's store, a small
// edit payload, and a filter over the audit log. Tests that prepare a write stop before any tool
// runs, while the later ones send a whole call through and read the result back from the dataset,
// the backup directory and the audit events.
class WriteAdapterTest : public EntriesTest {
 protected:
  // Only the source and the default-execute flag are set here. With the flag left false the
  // invocation carries no decision about the mode, so a test that needs one sets execution_mode or
  // dry_run on the returned object.
  WriteInvocation via(std::string source, bool default_execute = false) const {
    WriteInvocation inv(store);
    inv.source = std::move(source);
    inv.default_execute = default_execute;
    return inv;
  }
  // The payload edits record 1 and carries just the record id and the fields. Tests add keys such
  // as dry_run or auto_backup with set() when they want the payload itself to ask for something.
  Value edit_note(std::string note) const {
    return vmap({{"record_id", 1}, {"fields", vmap({{"note", std::move(note)}})}});
  }
  // Matching events keep the order of the audit log, so front() is the oldest one and back() the
  // newest. Tests rely on that to find the first backup and the event of the latest call.
  std::vector<Value> events_of(std::string_view action) const {
    std::vector<Value> out;
    for (const Value& e : audit())
      if (e.get("action") == Value(action)) out.push_back(e);
    return out;
  }
};

// --- Preparing a write ------------------------------------------------------------

TEST_F(WriteAdapterTest, ModeAndBackupFollowTheCall) {
  // A backup is expected only when the mode is execute and the call is not a dry run. The mode is
  // trimmed and keeps its letter case: " direct " becomes "direct", while "EXECUTE" stays as typed
  // and still counts as execute mode. A given mode beats both defaults, so a dry run with
  // "execute" keeps that mode but takes no backup.
  struct Case {
    const char* name;
    bool dry_run;
    const char* mode;
    bool default_execute;
    const char* expected_mode;
    bool backup_taken;
  } cases[] = {
      {"dry run", true, "", false, "preflight", false},
      {"dry run with default execute", true, "", true, "preflight", false},
      {"default execute", false, "", true, "execute", true},
      {"given mode wins", false, " direct ", true, "direct", false},
      {"given execute", false, "EXECUTE", false, "EXECUTE", true},
      {"dry run in execute mode", true, "execute", false, "execute", false},
      {"nothing decided", false, "", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run on one dataset and their backups pile up, so each case compares against counts
    // taken just before it. A backup has to add exactly one file and one audit event, and a case
    // without a backup has to add neither.
    const std::size_t backups_before = backups().size();
    const std::size_t events_before = audit().size();
    PreparedWrite p = prepare_write_tool_kwargs(store, dataset(), c.dry_run, c.mode, std::nullopt, "cli", c.default_execute);
    EXPECT_EQ(p.dry_run, c.dry_run);
    EXPECT_EQ(p.execution_mode, c.expected_mode);
    EXPECT_EQ(p.request_backup_path.has_value(), c.backup_taken);
    // The store's automatic backup is switched off exactly when a request backup exists. Otherwise
    // an execute write would copy the dataset twice, and a call without a request backup would
    // lose its only copy.
    EXPECT_EQ(p.auto_backup_off, c.backup_taken);
    EXPECT_EQ(backups().size(), backups_before + (c.backup_taken ? 1 : 0));
    EXPECT_EQ(audit().size(), events_before + (c.backup_taken ? 1 : 0));

    // apply_to must carry all four decisions into the tool context. Note the inverted flag:
    // auto_backup_off true has to arrive as auto_backup false.
    ToolCallContext ctx = context();
    p.apply_to(ctx);
    EXPECT_EQ(ctx.dry_run, c.dry_run);
    EXPECT_EQ(ctx.execution_mode, c.expected_mode);
    EXPECT_EQ(ctx.auto_backup, !c.backup_taken);
    EXPECT_EQ(ctx.request_backup_path, p.request_backup_path);
  }
}

// Execute mode comes from the last argument here, since the mode text is empty and no backup is
// given.
TEST_F(WriteAdapterTest, NewRequestBackupIsAuditedOnceWithTheCallersSource) {
  PreparedWrite p = prepare_write_tool_kwargs(store, dataset(), false, "", std::nullopt, "plan_executor.execute", true);
  ASSERT_TRUE(p.request_backup_path);
  // The path is handed on to the tool and reported to callers, so it has to be absolute and lie
  // directly in the backup directory. Comparing the file contents shows that it is a full copy of
  // the dataset.
  const fs::path backup(*p.request_backup_path);
  EXPECT_TRUE(backup.is_absolute());
  EXPECT_EQ(backup.parent_path(), backup_dir());
  EXPECT_EQ(read_file(backup), read_file(dataset()));
  auto events = events_of("backup");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("source"), Value("plan_executor.execute"));
  EXPECT_EQ(events[0].get("backup_path"), Value(*p.request_backup_path));
}

// A bare name is resolved against the backup directory, so "run.bak" comes back as a full path. No
// such file exists at this point, as the empty backup list shows, so preparing checks where the
// path lies and not whether the file is there.
TEST_F(WriteAdapterTest, GivenRequestBackupIsCheckedNotTaken) {
  PreparedWrite p = prepare_write_tool_kwargs(store, dataset(), false, "execute", std::string("run.bak"), "cli");
  EXPECT_EQ(p.request_backup_path, std::optional<std::string>((backup_dir() / "run.bak").string()));
  EXPECT_TRUE(p.auto_backup_off);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(audit().empty());

  try {
    // The relative path climbs out of the backup directory and must be refused with the scope
    // code. The refusal comes before anything is written, so the audit log is still empty
    // afterwards.
    prepare_write_tool_kwargs(store, dataset(), false, "execute", std::string("../../elsewhere.bak"), "cli");
    ADD_FAILURE() << "no error";
  } catch (const PathPolicyError& e) {
    EXPECT_EQ(e.code(), "path.backup_scope_denied");
  }
  EXPECT_TRUE(audit().empty());
}

TEST_F(WriteAdapterTest, BackupThatCannotBeMadeIsARequestBackupError) {
  // A file where the backups directory should be.
  write_file(backup_dir(), "not a directory");
  // The copy fails because its target directory cannot be used. Only the start of the message is
  // compared, because the rest is the reason for the failure and is not fixed by this test.
  try {
    prepare_write_tool_kwargs(store, dataset(), false, "execute", std::nullopt, "cli");
    ADD_FAILURE() << "no error";
  } catch (const RequestBackupError& e) {
    EXPECT_EQ(e.code(), "backup_create_failed");
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create request backup: ", 0), 0u) << e.what();
  }
  // Here the source is missing instead of the target. The failure is still a RequestBackupError
  // with the same prefix, followed by a fixed sentence, so a caller handles both kinds in one
  // place.
  try {
    prepare_write_tool_kwargs(store, dataset("absent"), false, "execute", std::nullopt, "cli");
    ADD_FAILURE() << "no error";
  } catch (const RequestBackupError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to create request backup: Failed to create request-level backup before execute write.");
  }
}

// --- Reporting the backup -------------------------------------------------------

TEST(AttachRequestBackup, OnlySuccessfulMappingsGetThePath) {
  // The path replaces a backup_path the tool reported itself, but only when ok is the boolean
  // true. The number 1 does not count as success, and a list comes back untouched. Without a path
  // the tool's own value stays.
  const std::optional<std::string> path = "/data/backups/run.bak";
  struct Case {
    const char* name;
    Value response;
    std::optional<std::string> path;
    Value expected;
  } cases[] = {
      {"success", vmap({{"ok", true}, {"backup_path", "/own.bak"}}), path,
       vmap({{"ok", true}, {"backup_path", "/data/backups/run.bak"}})},
      {"success without a path", vmap({{"ok", true}, {"backup_path", "/own.bak"}}), std::nullopt,
       vmap({{"ok", true}, {"backup_path", "/own.bak"}})},
      {"failure", vmap({{"ok", false}, {"error_code", "x"}}), path, vmap({{"ok", false}, {"error_code", "x"}})},
      {"ok not true", vmap({{"ok", 1}}), path, vmap({{"ok", 1}})},
      {"not a mapping", vlist({1}), path, vlist({1})},
  };
  for (const auto& c : cases) EXPECT_EQ(attach_request_backup(c.response, c.path), c.expected) << c.name;
}

// --- Positions --------------------------------------------------------------------

TEST(ToolPositions, InternalPositionsBecomeDisplayText) {
  // The layout is used in both indexings, so the same number can be compared: with nine columns,
  // position 10 is the first slot of the second row, which is "B1" in one and "10" in the other.
  const Value numeric = layout();
  Value alpha = layout();
  alpha.set("indexing", "alphanumeric");
  EXPECT_EQ(to_tool_position(10, alpha), "B1");
  EXPECT_EQ(to_tool_position("10", numeric), "10");
  EXPECT_EQ(to_tool_position(0, numeric), "0") << "the tool checks the range, not the adapter";
  // A list is converted element by element in its order, while a single value such as 7 becomes a
  // list of one.
  EXPECT_EQ(to_tool_positions(vlist({1, 10}), alpha), vlist({"A1", "B1"}));
  EXPECT_EQ(to_tool_positions(7, numeric), vlist({"7"}));
  EXPECT_EQ(to_tool_position(7.0, numeric), "7") << "a whole float is the number it holds";

  struct Case {
    const char* name;
    Value value;
    bool many;
    const char* message;
  } errors[] = {
      {"null", Value(), false, "position is required"},
      {"empty text", "  ", false, "position is required"},
      {"bool", true, false, "position is required"},
      {"text", "abc", false, "position is invalid: abc"},
      {"list", vlist({1}), false, "position is invalid: [1]"},
      // never cut down to slot 5: that would write a tube into a slot nobody named
      {"fraction", 5.9, false, "position is invalid: 5.9"},
      {"many: fraction element", vlist({1, 2.5}), true, "positions[1] is invalid: 2.5"},
      {"many: null", Value(), true, "positions is required"},
      {"many: empty text", "", true, "positions is required"},
      {"many: bool", false, true, "positions is invalid: False"},
      {"many: bad element", vlist({1, "x"}), true, "positions[1] is invalid: x"},
      {"many: null element", vlist({Value()}), true, "positions[0] is required"},
  };
  // Each faulty value must throw std::invalid_argument with the exact text. The element index in
  // messages such as "positions[1]" counts from zero, so it points to the second element of [1,
  // 2.5].
  for (const auto& c : errors) {
    try {
      if (c.many)
        to_tool_positions(c.value, numeric);
      else
        to_tool_position(c.value, numeric);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // The third argument replaces the field name in the message, so a move can say which of its two
  // positions is missing.
  try {
    to_tool_position(Value(), numeric, "to_position");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "to_position is required");
  }
}

// --- Running a write tool ----------------------------------------------------------

TEST_F(WriteAdapterTest, CallingFaultsAreThrownAndTouchNothing) {
  // The snapshot is taken once for the whole table. If any single case touched the dataset, took a
  // backup or wrote an audit event, the check after the loop would show it.
  const Snapshot before = snapshot();
  struct Case {
    const char* name;
    const char* tool;
    Value payload;
    std::string source;
    const char* message;  // prefix of the message
  } cases[] = {
      {"not registered", "teleport", Value(), "cli", "Unknown write tool: teleport"},
      {"a read tool", "search_records", Value(), "cli", "Tool is not write-capable: search_records"},
      {"a migration tool", "shell", Value(), "cli", "Tool is not write-capable: shell"},
      {"no channel", "edit_entry", edit_note("x"), "", "A write call needs the calling channel"},
      {"blank channel", "edit_entry", edit_note("x"), "  ", "A write call needs the calling channel"},
      {"channel in the payload", "edit_entry", vmap({{"record_id", 1}, {"source", "plan_executor.preflight"}}), "cli",
       "Write payload must not carry source"},
      {"mode in the payload", "edit_entry", vmap({{"record_id", 1}, {"execution_mode", "execute"}}), "cli",
       "Write payload must not carry execution_mode"},
      {"backup in the payload", "edit_entry", vmap({{"record_id", 1}, {"request_backup_path", "x.bak"}}), "cli",
       "Write payload must not carry request_backup_path"},
      {"payload not a mapping", "edit_entry", vlist({1}), "cli", "Write payload must be a mapping"},
  };
  for (const auto& c : cases) {
    try {
      // Default execute is on for every case, so a backup would be taken if the adapter prepared
      // the write before checking the tool name, the channel and the payload. These checks
      // therefore have to stay ahead of the preparation.
      invoke_write_tool(c.tool, dataset(), c.payload, via(c.source, true));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
    }
  }
  // The second argument is the number of audit events expected since the snapshot. These faults
  // are thrown to the caller and leave no event at all.
  expect_unchanged(before, 0);
}

// The full path of an execute write is followed here: one request backup is taken, the tool runs
// with its own backup switched off, and the response names the request backup.
TEST_F(WriteAdapterTest, ExecuteWriteReportsTheRequestBackupAndTakesNoSecond) {
  WriteInvocation inv = via("plan_executor.execute", /*default_execute=*/true);
  inv.actor_context = build_actor_context("sess-7", "trace-7");
  // The tool name has spaces around it and still finds its tool. The audit event further down
  // carries the plain name.
  Value r = invoke_write_tool(" edit_entry ", dataset(), edit_note("changed"), inv);
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();

  ASSERT_EQ(backups().size(), 1u) << "the file store must not take a second backup";
  const std::string backup = (backup_dir() / backups()[0]).string();
  EXPECT_EQ(r.get("backup_path"), Value(backup));
  EXPECT_EQ(stored_record(stored(), 1)->get("note"), Value("changed"));
  // The backup holds the document as it was before the write.
  EXPECT_NE(read_file(backup).find("first"), std::string::npos);

  // The backup and the edit are two separate events with the same source. The edit event also
  // takes the session and trace ids from the actor context, which lets the log be tied to one
  // caller.
  auto backup_events = events_of("backup");
  ASSERT_EQ(backup_events.size(), 1u);
  EXPECT_EQ(backup_events[0].get("source"), Value("plan_executor.execute"));
  auto edits = events_of("edit_entry");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].get("source"), Value("plan_executor.execute"));
  EXPECT_EQ(edits[0].get("session_id"), Value("sess-7"));
  EXPECT_EQ(edits[0].get("trace_id"), Value("trace-7"));
  EXPECT_EQ(edits[0].get("status"), Value("success"));
}

// By default the backup event carries the channel as its source, as the test above shows. Setting
// backup_event_source changes it for that event.
TEST_F(WriteAdapterTest, BackupEventSourceCanDifferFromTheChannel) {
  WriteInvocation inv = via("plan_executor.execute", true);
  inv.backup_event_source = "plan_run";
  ASSERT_EQ(invoke_write_tool("edit_entry", dataset(), edit_note("x"), inv).get("ok"), Value(true));
  auto events = events_of("backup");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("source"), Value("plan_run"));
}

// The call runs in execute mode, yet its response must not gain a backup_path. A path there would
// suggest that a write had gone through.
TEST_F(WriteAdapterTest, FailedToolKeepsItsOwnResponse) {
  Value r = invoke_write_tool("edit_entry", dataset(),
                              vmap({{"record_id", 999}, {"fields", vmap({{"note", "x"}})}}),
                              via("plan_executor.execute", true));
  EXPECT_EQ(r.get("ok"), Value(false));
  EXPECT_FALSE(r.contains("backup_path")) << r.debug_string();
}

TEST_F(WriteAdapterTest, GivenBackupIsReportedOnSuccess) {
  // This time the named file really exists and holds a copy of the dataset. The call must use it
  // as it is: the directory still has one file at the end and no backup event is written.
  fs::create_directories(backup_dir());
  write_file(backup_dir() / "run.bak", read_file(dataset()));
  WriteInvocation inv = via("plan_executor.execute");
  inv.execution_mode = "execute";
  inv.request_backup_path = "run.bak";
  Value r = invoke_write_tool("edit_entry", dataset(), edit_note("x"), inv);
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  EXPECT_EQ(r.get("backup_path"), Value((backup_dir() / "run.bak").string()));
  EXPECT_EQ(backups(), std::vector<std::string>{"run.bak"});
  EXPECT_TRUE(events_of("backup").empty());
}

// The same edit is sent through one channel in three ways. Without a mode it is refused, and as a
// dry run it passes, whether the invocation or the payload asks for it.
TEST_F(WriteAdapterTest, ChannelDecidesWhetherExecuteModeIsNeeded) {
  const Snapshot before = snapshot();
  // A GUI write without a mode is refused by the gate (and audited).
  Value refused = invoke_write_tool("edit_entry", dataset(), edit_note("x"), via("app_gui"));
  EXPECT_EQ(refused.get("error_code"), Value("write_requires_execute_mode"));
  expect_unchanged(before, 1);

  // The same as a dry run passes in preflight mode and writes nothing.
  WriteInvocation dry = via("app_gui");
  dry.dry_run = true;
  Value preview = invoke_write_tool("edit_entry", dataset(), edit_note("x"), dry);
  EXPECT_EQ(preview.get("ok"), Value(true)) << preview.debug_string();
  EXPECT_EQ(preview.get("dry_run"), Value(true));
  // The file text is compared with the state before the first call, so this also shows that the
  // refused write left nothing behind.
  EXPECT_EQ(read_file(dataset()), before.file);
  EXPECT_TRUE(backups().empty());

  // A dry run asked for in the payload is a dry run too.
  Value payload = edit_note("x");
  payload.set("dry_run", true);
  Value also = invoke_write_tool("edit_entry", dataset(), payload, via("app_gui"));
  EXPECT_EQ(also.get("dry_run"), Value(true)) << also.debug_string();
  EXPECT_EQ(read_file(dataset()), before.file);
}

// The cli channel passes without execute mode, so no request backup is made and the store's own
// automatic backup decides. With auto_backup false in the payload there is no file, and
// backup_path reads as null.
TEST_F(WriteAdapterTest, AutoBackupOfThePayloadReachesTheFileStore) {
  Value payload = edit_note("no backup");
  payload.set("auto_backup", false);
  Value r = invoke_write_tool("edit_entry", dataset(), payload, via("cli"));
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(r.get("backup_path"), Value());

  // The invocation's own setting overrides the payload's.
  WriteInvocation inv = via("cli");
  // Both settings are present and disagree, which is the only way to see the order of precedence.
  // The invocation says true, so one backup appears although the payload says false.
  inv.auto_backup = true;
  payload = edit_note("with backup");
  payload.set("auto_backup", false);
  r = invoke_write_tool("edit_entry", dataset(), payload, inv);
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_TRUE(r.get("backup_path").is_string());
}

TEST_F(WriteAdapterTest, BoxRenumberingAsksThePlanStoreOfTheInvocation) {
  put(dataset(), document());
  WriteInvocation inv = via("cli");
  // The probe is given the dataset path and returns how many plan items are staged. With two
  // staged items the renumbering is refused, because they could still refer to the old box
  // numbers.
  inv.staged_plan_items = [](const fs::path&) { return std::size_t{2}; };
  Value payload = vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "renumber_contiguous"}});
  Value refused = invoke_write_tool("manage_boxes", dataset(), payload, inv);
  EXPECT_EQ(refused.get("error_code"), Value("plan_items_staged")) << refused.debug_string();

  // The payload is unchanged and only the count drops to zero. The call succeeding now also shows
  // that the refused one had not already removed box 2.
  inv.staged_plan_items = [](const fs::path&) { return std::size_t{0}; };
  Value done = invoke_write_tool("manage_boxes", dataset(), payload, inv);
  EXPECT_EQ(done.get("ok"), Value(true)) << done.debug_string();
}

// The tool is called directly here, without the adapter, to check where it looks for the probe.
// The context's probe reports three items, so the removal is refused with the same code as through
// the adapter.
TEST_F(WriteAdapterTest, BoxToolReadsTheProbeOfItsContextWhenNoneIsGiven) {
  put(dataset(), document());
  ToolCallContext ctx = context();
  ctx.staged_plan_items = [](const fs::path&) { return std::size_t{3}; };
  Value r = tool_manage_boxes(dataset(), vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "renumber"}}),
                              ctx);
  EXPECT_EQ(r.get("error_code"), Value("plan_items_staged")) << r.debug_string();
  // An explicit probe wins over the context's.
  r = tool_manage_boxes(dataset(), vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "renumber"}}), ctx,
                        [](const fs::path&) { return std::size_t{0}; });
  EXPECT_EQ(r.get("ok"), Value(true)) << r.debug_string();
}

// The cases share one dataset and build on each other, so their order matters. The move brings
// record 1 from position 1 to 5, and the takeout then has to name position 5 as its origin.
TEST_F(WriteAdapterTest, OneCallPerWriteToolPassesItsOwnParameters) {
  const WriteInvocation inv = via("plan_executor.execute", true);
  struct Case {
    const char* name;
    std::function<Value()> run;
    const char* audit_action;
    // Only the listed keys are compared, so the event may hold more. An empty map means that the
    // case checks just the success, the single backup and the presence of its audit event.
    Value tool_input;  // keys the audit event's tool_input must hold
  } cases[] = {
      {"add", [&] { return write_calls::add_entry(dataset(), 2, vlist({1}), vmap({{"cell_line", "HeLa"}}), inv,
                                                  std::string("2025-03-02")); },
       "add_entry", vmap({{"box", 2}, {"frozen_at", "2025-03-02"}})},
      {"edit", [&] { return write_calls::edit_entry(dataset(), 1, vmap({{"note", "edited"}}), inv); }, "edit_entry",
       vmap({{"record_id", 1}})},
      {"move", [&] {
         return write_calls::move(dataset(),
                                  vlist({vmap({{"record_id", 1}, {"from", vmap({{"box", 1}, {"position", 1}})},
                                               {"to", vmap({{"box", 1}, {"position", 5}})}})}),
                                  "2025-03-03", inv);
       },
       "move", Value::make_map()},
      {"takeout", [&] {
         return write_calls::takeout(
             dataset(), vlist({vmap({{"record_id", 1}, {"from", vmap({{"box", 1}, {"position", 5}})}})}),
             "2025-03-04", inv);
       },
       "takeout", Value::make_map()},
      {"tag", [&] { return write_calls::set_box_tag(dataset(), 3, "Media", inv); }, "set_box_tag",
       vmap({{"box", 3}, {"tag", "Media"}})},
      {"indexing", [&] { return write_calls::set_box_layout_indexing(dataset(), "alphanumeric", inv); },
       "set_box_layout_indexing", vmap({{"indexing", "alphanumeric"}})},
      {"boxes", [&] { return write_calls::manage_boxes(dataset(), "add", inv, 2); }, "manage_boxes",
       Value::make_map()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t backups_before = backups().size();
    Value r = c.run();
    ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
    EXPECT_EQ(backups().size(), backups_before + 1) << "one request backup, no second one";
    // The newest event of the action is the one compared, since it belongs to the call just made.
    auto events = events_of(c.audit_action);
    ASSERT_FALSE(events.empty());
    for (const auto& e : c.tool_input.as_map())
      EXPECT_EQ(events.back().get("tool_input").get(e.key()), e.value) << e.key();
  }
  // The final document shows the effects adding up: the layout is alphanumeric, two added boxes
  // bring the count to 7, and record 1 still exists but has a null position after its takeout.
  Value doc = stored();
  EXPECT_EQ(doc.get("meta").get("box_layout").get("indexing"), Value("alphanumeric"));
  EXPECT_EQ(doc.get("meta").get("box_layout").get("box_count"), Value(7));
  EXPECT_EQ(stored_record(doc, 1)->get("position"), Value());

  // Roll back to the backup taken before the first call.
  const Value first = events_of("backup").front().get("backup_path");
  Value r = write_calls::rollback(dataset(), first, Value(), inv);
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  EXPECT_EQ(stored().get("inventory").size(), 2u);
}

// --- Preflight form and batches -----------------------------------------------------

TEST_F(WriteAdapterTest, PreflightFormRunsInExecuteModeWithoutARequestBackup) {
  // The preflight form decides execute mode by itself but takes no request backup. The gate
  // accepts that for the preflight channel, and the edit really is written, which the checks below
  // rely on.
  Value r = call_preflight_tool(store, "edit_entry", dataset(), edit_note("preflighted"));
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  EXPECT_TRUE(backups().empty()) << "no request backup and auto_backup off";
  EXPECT_EQ(r.get("backup_path"), Value());
  auto edits = events_of("edit_entry");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].get("source"), Value("plan_executor.preflight"));
  EXPECT_EQ(edits[0].get("tool_input").get("execution_mode"), Value("execute"));

  // Another channel in execute mode needs the request backup it does not get.
  Value refused = call_preflight_tool(store, "edit_entry", dataset(), edit_note("x"), Value(), "plan_executor.execute");
  EXPECT_EQ(refused.get("error_code"), Value("missing_backup_path"));

  // The payload may ask for a dry run.
  Value payload = edit_note("dry");
  // The stored note is still the one from the first call, so neither the refused write nor the dry
  // run changed the record.
  payload.set("dry_run", true);
  Value dry = call_preflight_tool(store, "edit_entry", dataset(), payload);
  EXPECT_EQ(dry.get("dry_run"), Value(true)) << dry.debug_string();
  EXPECT_EQ(stored_record(stored(), 1)->get("note"), Value("preflighted"));

  // An unsuitable tool name is a calling fault, so it throws and does not come back as an error
  // response.
  EXPECT_THROW(call_preflight_tool(store, "filter_records", dataset(), Value()), std::invalid_argument);
}

// Positions may be a list or text. The first entry fills two slots and the second one, so three
// records join the two already there and make five.
TEST_F(WriteAdapterTest, BatchAddTakesOneRequestBackupForTheWholeBatch) {
  Value entries = vlist({vmap({{"box", 2}, {"positions", vlist({1, 2})}, {"stored_at", "2025-03-01"},
                               {"fields", vmap({{"cell_line", "HeLa"}})}}),
                         vmap({{"box", 3}, {"positions", "5"}, {"stored_at", "2025-03-01"},
                               {"fields", vmap({{"cell_line", "HEK293"}})}})});
  Value r = batch_add_entries(dataset(), entries, via("plan_executor.execute", true));
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  // One file and one backup event cover both entries. The copy is therefore the state before the
  // batch as a whole, not the state between its entries.
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(r.get("backup_path"), Value((backup_dir() / backups()[0]).string()));
  EXPECT_EQ(stored().get("inventory").size(), 5u);
  EXPECT_EQ(events_of("backup").size(), 1u);
}

// The batch goes through the same gate as a single write: without a mode, the plan channel is
// refused, no backup is taken and no path is reported.
TEST_F(WriteAdapterTest, BatchEditWithoutExecuteModeIsRefusedForAPlanChannel) {
  const Snapshot before = snapshot();
  Value r = batch_edit_entries(dataset(), vlist({edit_note("x")}), via("plan_executor.execute"));
  EXPECT_EQ(r.get("ok"), Value(false));
  EXPECT_EQ(r.get("error_code"), Value("write_requires_execute_mode")) << r.debug_string();
  EXPECT_FALSE(r.contains("backup_path"));
  EXPECT_EQ(read_file(dataset()), before.file);
  EXPECT_TRUE(backups().empty());

  // The same kind of batch with default execute succeeds and leaves one backup. A blank channel
  // throws, just as it does for a single call.
  Value done = batch_edit_entries(dataset(), vlist({edit_note("batched")}), via("plan_executor.execute", true));
  ASSERT_EQ(done.get("ok"), Value(true)) << done.debug_string();
  EXPECT_EQ(stored_record(stored(), 1)->get("note"), Value("batched"));
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_THROW(batch_edit_entries(dataset(), vlist({edit_note("x")}), via("")), std::invalid_argument);
}

}  // namespace
}  // namespace tundrel::test
