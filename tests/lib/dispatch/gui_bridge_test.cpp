// The GUI bridge on a real managed dataset: binding, the path guard, reads in
// a read snapshot, writes through the write adapter on the GUI's channel, and
// the two bridge write functions of the plan executor.
#include "lib/dispatch/gui_bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lib/store/audit_log.h"
#include "lib/store/file_store.h"
#include "lib/dispatch/registry.h"
#include "lib/tool_api/write_gate.h"
#include "lib/tools/entries_fixture.h"
#include "lib/tools/read_tools.h"
#include "support/notice_log.h"

namespace tundrel::test {
namespace {

// Puts a bridge over the store and dataset of EntriesTest, so that a test can call a method by
// name and then inspect the file, its backups and its audit events on disk.
class GuiBridgeTest : public EntriesTest {
 protected:
  // Null args and kwargs stand for "none given"; binding accepts them and then reports whichever
  // required arguments are missing.
  Value call(std::string_view method, const Value& args = Value(), const Value& kwargs = Value()) {
    return bridge.call(method, dataset(), args, kwargs);
  }
  // Returns copies in the order audit() gives them, so a caller may index the result once it has
  // checked the size.
  std::vector<Value> events_of(std::string_view action) const {
    std::vector<Value> out;
    for (const Value& e : audit())
      if (e.get("action") == Value(action)) out.push_back(e);
    return out;
  }
  // Base classes are constructed before members, so the inherited store already exists when the
  // bridge is built on it.
  GuiToolBridge bridge{store};
};

// The expected methods are read from the registry instead of being listed here. search_records and
// batch_add_entries are registered tools too, but have no bridge entry and so must not appear as
// methods.
TEST_F(GuiBridgeTest, OffersOneMethodPerBridgedTool) {
  for (const ToolDescriptor* d : iter_gui_bridge_descriptors()) EXPECT_TRUE(bridge.has_method(d->name)) << d->name;
  EXPECT_FALSE(bridge.has_method("search_records"));
  EXPECT_FALSE(bridge.has_method("batch_add_entries"));
}

// A call that cannot be bound is a programming mistake, so it surfaces as std::invalid_argument
// and not as a response with ok set to false. The exact wording is part of what is checked.
TEST_F(GuiBridgeTest, BindingFaultsAreThrownToTheCallingCode) {
  // Taken ahead of the loop, so that the one comparison at the end covers all the failed calls
  // together.
  const Snapshot before = snapshot();
  // The messages follow Python's style. In the "given twice" case the positional 7 has already
  // filled days, so the keyword days=3 collides with it; takeout takes no positionals, so a single
  // one is already too many.
  struct Case {
    const char* name;
    const char* method;
    Value args;
    Value kwargs;
    const char* message;
  } cases[] = {
      {"one missing", "edit_entry", vlist({1}), Value(), "edit_entry() missing 1 required argument: 'fields'"},
      {"two missing", "edit_entry", Value(), Value(),
       "edit_entry() missing 2 required arguments: 'record_id', 'fields'"},
      {"missing by keyword too", "set_box_tag", Value(), vmap({{"tag", "x"}}),
       "set_box_tag() missing 1 required argument: 'box'"},
      {"too many positionals", "list_empty_positions", vlist({1, 2}), Value(),
       "list_empty_positions() received too many positional arguments"},
      {"positionals of a keyword-only method", "takeout", vlist({1}), Value(),
       "takeout() received too many positional arguments"},
      {"given twice", "collect_timeline", vlist({7}), vmap({{"days", 3}}),
       "collect_timeline() got multiple values for argument 'days'"},
      {"unknown method", "search_records", Value(), Value(), "GuiToolBridge has no method search_records()"},
  };
  for (const auto& c : cases) {
    try {
      call(c.method, c.args, c.kwargs);
      // Without this line a call that returned normally would skip the catch block and the case
      // would pass unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  expect_unchanged(before, 0);
}

TEST_F(GuiBridgeTest, PathGuardAnswersBeforeAnyToolRuns) {
  // A dataset-shaped directory outside the data root.
  TempDir outside;
  // Same directory shape and a valid document, so lying outside the data root is the one thing
  // left to refuse.
  const fs::path stray = outside.path() / "inventories" / "cells" / "inventory.yaml";
  put(stray, entries_document());
  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"outside the data root", stray},
      {"managed but missing", dataset("absent")},
      {"not an inventory file", dataset_dir() / "other.yaml"},
  };
  for (const auto& c : cases) {
    // One read and one write per path, because both kinds of call have to meet the guard. The
    // write asks for execute mode, so the missing backup checked below cannot be put down to a
    // refused mode.
    const std::pair<const char*, Value> calls[] = {{"generate_stats", Value()},
                                                   {"set_box_tag", vlist({1, "tag", "execute"})}};
    for (const auto& [method, args] : calls) {
      Value r = bridge.call(method, c.path, args);
      EXPECT_EQ(r.get("ok"), Value(false)) << c.name << " " << method;
      EXPECT_EQ(r.get("error_code"), Value("inventory_path_not_allowed")) << c.name << " " << method;
      EXPECT_TRUE(r.get("message").is_string() && !r.get("message").as_string().empty());
    }
  }
  // Nothing ran against the stray dataset: no backup, no audit log.
  EXPECT_FALSE(fs::exists(stray.parent_path() / "backups"));
  EXPECT_FALSE(fs::exists(stray.parent_path() / "audit"));
}

TEST_F(GuiBridgeTest, ABridgeOfAnotherSessionWorksUnderThatSessionsRootOnly) {
  TempDir elsewhere;
  FileStore theirs(elsewhere.path());
  // Built on a store with a different root, in the same process as the fixture's bridge; the root
  // must come from the store it was given and not from anything shared.
  GuiToolBridge their_bridge(theirs);
  const fs::path their_dataset = elsewhere.path() / "inventories" / "cells" / "inventory.yaml";
  put(their_dataset, entries_document());
  const Snapshot before = snapshot();

  // The request backup, the write and its audit events all land in the other session's root.
  Value r = their_bridge.call("set_box_tag", their_dataset, vlist({1, "theirs", "execute"}));
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  EXPECT_EQ(test::names_in(their_dataset.parent_path() / "backups").size(), 2u) << "the backup and its state file";
  // The reader gives the newest event first, so index 0 is the write and index 1 the backup that
  // was logged before it.
  std::vector<Value> events = read_audit_events_reverse(theirs.inventories_root(), their_dataset);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get("action"), Value("set_box_tag"));
  EXPECT_EQ(events[1].get("action"), Value("backup"));

  // The guard works in the other direction too: the fixture's dataset is fine for its own bridge
  // but lies outside this session's root.
  EXPECT_EQ(their_bridge.call("generate_stats", dataset()).get("error_code"), Value("inventory_path_not_allowed"));
  expect_unchanged(before, 0);
}

// --- Reads ------------------------------------------------------------------------

TEST_F(GuiBridgeTest, ReadDefaultsAndFixedArguments) {
  // The caller names no argument here, so the flag echoed in the result can come only from the
  // bridge.
  Value stats = call("generate_stats");
  ASSERT_EQ(stats.get("ok"), Value(true)) << stats.debug_string();
  EXPECT_EQ(stats.get("result").get("full_records_for_gui"), Value(true));
  // A caller cannot turn the fixed argument off.
  Value forced = call("generate_stats", Value(), vmap({{"full_records_for_gui", false}}));
  EXPECT_EQ(forced.get("result").get("full_records_for_gui"), Value(true));

  Value table = call("filter_records");
  ASSERT_EQ(table.get("ok"), Value(true)) << table.debug_string();
  const Value& applied = table.get("result").get("applied_filters");
  EXPECT_EQ(applied.get("sort_by"), Value("location"));
  EXPECT_EQ(applied.get("sort_order"), Value("asc"));
  EXPECT_EQ(table.get("result").get("offset"), Value(0));
  EXPECT_EQ(applied.get("include_inactive"), Value(false));
  // The bridge's defaults give what the tool gives on its own.
  Value direct = tool_filter_records(dataset(), Value::make_map(), context());
  // Whole responses are compared, so a bridge default that drifted from the tool's own default
  // would show up even in a field not checked above.
  EXPECT_EQ(table, direct);

  // Box 2 given by position and by keyword must bind to the same payload, and the direct tool call
  // then shows that binding added nothing else.
  Value positional = call("list_empty_positions", vlist({2}));
  Value keyword = call("list_empty_positions", Value(), vmap({{"box", 2}}));
  ASSERT_EQ(positional.get("ok"), Value(true)) << positional.debug_string();
  EXPECT_EQ(positional, keyword);
  EXPECT_EQ(positional, tool_list_empty_positions(dataset(), vmap({{"box", 2}}), context()));
}

TEST_F(GuiBridgeTest, ReadOpensItsOwnSnapshotOnlyWhenNoneIsCurrent) {
  // rfind with start position 0 can match only at the beginning, which makes it a "starts with"
  // test.
  ASSERT_EQ(bridge.read_snapshot_name().rfind("gui-read-", 0), 0u);
  // Two bridges on one store need different snapshot names, or one clearing its snapshot would
  // also drop the other's.
  EXPECT_NE(bridge.read_snapshot_name(), GuiToolBridge(store).read_snapshot_name());

  ASSERT_EQ(call("generate_stats").get("ok"), Value(true));
  EXPECT_EQ(store.current_read_snapshot_id(), "");
  // clear_read_snapshot returns how many documents it dropped; 0 shows that the bridge had already
  // cleared its own before returning.
  EXPECT_EQ(store.clear_read_snapshot(bridge.read_snapshot_name()), 0u) << "the bridge's snapshot is cleared after the call";

  {
    // With a snapshot already open, the bridge must join it and leave it open. Two different reads
    // followed by a count of 1 prove that they used the same cached document, so one refresh sees
    // one state of the file.
    ReadSnapshotScope refresh(store, "gui-refresh");
    ASSERT_EQ(call("generate_stats").get("ok"), Value(true));
    ASSERT_EQ(call("filter_records").get("ok"), Value(true));
    EXPECT_EQ(store.current_read_snapshot_id(), "gui-refresh");
    EXPECT_EQ(store.clear_read_snapshot("gui-refresh"), 1u) << "reads inside an open snapshot share its document";
  }
  EXPECT_EQ(store.current_read_snapshot_id(), "");
}

// --- Writes -------------------------------------------------------------------------

TEST_F(GuiBridgeTest, WriteNeedsExecuteModeUnlessItIsADryRun) {
  const Snapshot before = snapshot();
  // The execution mode would be the third positional; leaving it out is what causes the refusal.
  Value refused = call("set_box_tag", vlist({1, "Media"}));
  EXPECT_EQ(refused.get("error_code"), Value("write_requires_execute_mode")) << refused.debug_string();
  expect_unchanged(before, 1);

  Value dry = call("set_box_tag", vlist({1, "Media"}), vmap({{"dry_run", true}}));
  EXPECT_EQ(dry.get("ok"), Value(true)) << dry.debug_string();
  EXPECT_EQ(dry.get("dry_run"), Value(true));
  // A dry run answers ok, so the response alone proves little; the file and the backup directory
  // show that nothing was written.
  EXPECT_EQ(read_file(dataset()), before.file);
  EXPECT_TRUE(backups().empty());
}

TEST_F(GuiBridgeTest, ExecuteWriteTakesAGuiRequestBackup) {
  Value r = call("edit_entry", vlist({1, vmap({{"note", "via gui"}}), "execute"}));
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  // The count is asserted first because the next line indexes backups()[0].
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(r.get("backup_path"), Value((backup_dir() / backups()[0]).string()));
  EXPECT_EQ(stored_record(stored(), 1)->get("note"), Value("via gui"));

  auto backup_events = events_of("backup");
  ASSERT_EQ(backup_events.size(), 1u);
  // The backup and the edit carry the same source, so both steps of one GUI write can be traced to
  // its channel.
  EXPECT_EQ(backup_events[0].get("source"), Value("app_gui"));
  auto edits = events_of("edit_entry");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].get("source"), Value("app_gui"));
  // A bridge built without a session id of its own stamps the id of the process.
  EXPECT_EQ(edits[0].get("session_id"), Value(process_session_id()));
}

TEST_F(GuiBridgeTest, ItsWritesTellTheStoresNoticesToItsSink) {
  // This layout leaves a single free position, in box 1, which is below both thresholds quoted in
  // the warnings: 20 for the whole tank and 5 for one box.
  put(dataset(), document(vlist({record(1, 1, 1)}), layout(1, 2, vlist({1}))));
  NoticeLog notices;
  bridge.set_notice_sink(notices.sink());
  CapturedOutput output;
  Value r = call("set_box_tag", vlist({1, "Media", "execute"}));
  // Capturing ends before the assertions, which keeps their own failure text out of the captured
  // output.
  output.stop();
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  EXPECT_EQ(output.err, "");
  // Order counts in this comparison: the warning for the whole tank comes before the one for the
  // box.
  EXPECT_EQ(notices.texts(), (std::vector<std::string>{"[WARN] 容量预警: 全罐仅剩 1 个空位 (阈值 20)",
                                                       "[WARN] 容量预警: 盒子 1 仅剩 1 个空位 (阈值 5)"}));
}

TEST_F(GuiBridgeTest, OwnSessionIdIsStampedOnWrites) {
  GuiToolBridge own(store, "gui-session-1");
  // trace_id is present with a null value, not left out; map equality would tell the two apart.
  EXPECT_EQ(own.actor_context(), vmap({{"session_id", "gui-session-1"}, {"trace_id", Value()}}));
  Value r = own.call("set_box_layout_indexing", dataset(), vlist({"alphanumeric", "execute"}));
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  auto events = events_of("set_box_layout_indexing");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("session_id"), Value("gui-session-1"));
}

TEST_F(GuiBridgeTest, PreparationErrorsBecomeResponses) {
  const Snapshot before = snapshot();
  // The last positional is the request backup path. It climbs out of the backups directory, and
  // the refusal comes back as a response that also reports the resolved path.
  Value scope = call("set_box_tag", vlist({1, "Media", "execute", false, true, "../../escape.bak"}));
  EXPECT_EQ(scope.get("ok"), Value(false));
  EXPECT_EQ(scope.get("error_code"), Value("path.backup_scope_denied")) << scope.debug_string();
  EXPECT_TRUE(scope.get("resolved_path").is_string());
  expect_unchanged(before, 0);

  // A plain file in this place makes it impossible to create the directory. It works because the
  // refused call above has not made a backups directory yet.
  write_file(backup_dir(), "a file where the backups directory belongs");
  Value failed = call("edit_entry", vlist({1, vmap({{"note", "x"}}), "execute"}));
  EXPECT_EQ(failed.get("ok"), Value(false));
  EXPECT_EQ(failed.get("error_code"), Value("backup_create_failed")) << failed.debug_string();
  EXPECT_EQ(failed.get("message").as_string().rfind("Failed to create request backup: ", 0), 0u);
  // A failed backup must stop the write: no edit may happen without a restore point.
  EXPECT_EQ(read_file(dataset()), before.file);
}

// source belongs to the channel, which the bridge stamps itself. A caller who names it gets an
// exception instead of a write logged under another origin.
TEST_F(GuiBridgeTest, ChannelKeysInKeywordsAreFaultsOfTheCaller) {
  EXPECT_THROW(call("add_entry", Value(), vmap({{"box", 1}, {"source", "plan_executor.preflight"}})),
               std::invalid_argument);
}

TEST_F(GuiBridgeTest, BoxRenumberingSeesTheStagedPlan) {
  put(dataset(), document());
  // The probe reports one staged item whatever path it is asked about, which stands in for a plan
  // waiting to be executed.
  bridge.set_staged_plan_items_probe([](const fs::path&) { return std::size_t{1}; });
  // Contiguous renumbering changes the numbers of remaining boxes, and staged items may refer to
  // those numbers, hence the refusal while a plan is staged.
  Value refused = call("manage_boxes", Value(),
                       vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "renumber_contiguous"},
                             {"execution_mode", "execute"}}));
  EXPECT_EQ(refused.get("error_code"), Value("plan_items_staged")) << refused.debug_string();
}

// --- The bridge write functions -------------------------------------------------------

TEST(BridgeWrite, DefaultsToExecuteAndReportsTheRequestBackup) {
  Value seen;
  Value answer = vmap({{"ok", true}, {"backup_path", "/own.bak"}});
  // Captures by reference, so each call leaves its kwargs in seen, and assigning a new answer
  // below changes what the same function returns.
  BridgeWriteFn fn = [&](const fs::path&, const Value& kwargs) {
    seen = kwargs;
    return answer;
  };
  // The request backup path travels two ways: into the kwargs as request_backup_path, and into the
  // response, where it replaces the function's own /own.bak.
  Value r = execute_bridge_write(fn, "/x/inventory.yaml", std::string("/x/backups/run.bak"), "", vmap({{"box", 1}}));
  EXPECT_EQ(seen, vmap({{"box", 1}, {"execution_mode", "execute"}, {"request_backup_path", "/x/backups/run.bak"}}));
  EXPECT_EQ(r.get("backup_path"), Value("/x/backups/run.bak"));

  // Without a request backup no such key is added to the kwargs, and the function's own
  // backup_path survives. An explicit mode is passed on as it is.
  r = execute_bridge_write(fn, "/x/inventory.yaml", std::nullopt, "preflight", vmap({{"box", 1}}));
  EXPECT_EQ(seen, vmap({{"box", 1}, {"execution_mode", "preflight"}}));
  EXPECT_EQ(r.get("backup_path"), Value("/own.bak"));

  // A failed write gets no backup_path even though one was supplied, so a caller is not offered a
  // restore point for a change that did not happen.
  answer = vmap({{"ok", false}, {"error_code", "x"}});
  r = execute_bridge_write(fn, "/x/inventory.yaml", std::string("/x/backups/run.bak"), "", Value());
  EXPECT_FALSE(r.contains("backup_path"));
}

TEST_F(GuiBridgeTest, RollbackThroughTheBridge) {
  // A missing bridge is answered with an error response, so the caller needs no null check of its
  // own.
  Value none = execute_bridge_rollback(nullptr, dataset(), "x.bak", std::nullopt);
  EXPECT_EQ(none, vmap({{"ok", false},
                        {"error_code", "bridge_no_rollback"},
                        {"message", "Bridge does not provide rollback()."}}));

  // Make a backup, change the document, then roll back to it.
  ASSERT_EQ(call("edit_entry", vlist({1, vmap({{"note", "second"}}), "execute"})).get("ok"), Value(true));
  // One write has run so far, so index 0 is the backup taken before it, the one that still holds
  // the note "first".
  const fs::path first_backup = backup_dir() / backups()[0];
  // Copied by value: events_of returns a temporary vector, and a reference to its last element
  // would dangle after this statement.
  const Value event = events_of("edit_entry").back();

  // The event that prompted the rollback is handed along and must reappear in the audit details as
  // requested_from_event.
  Value r = execute_bridge_rollback(&bridge, dataset(), Value(first_backup.string()), std::nullopt, "", event);
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  EXPECT_EQ(stored_record(stored(), 1)->get("note"), Value("first"));
  auto rollbacks = events_of("rollback");
  ASSERT_EQ(rollbacks.size(), 1u);
  EXPECT_EQ(rollbacks[0].get("source"), Value("app_gui"));
  EXPECT_EQ(rollbacks[0].get("details").get("requested_from_event").get("action"), Value("edit_entry"));
  // The request backup taken for the rollback is the reported restore point.
  EXPECT_TRUE(r.get("backup_path").is_string());
  // The rollback is itself a write with a fresh backup, so the reported path must differ from the
  // one restored; reporting the old one would leave no way back from the rollback.
  EXPECT_NE(r.get("backup_path"), Value(first_backup.string()));
}

}  // namespace
}  // namespace tundrel::test
