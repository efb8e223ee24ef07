// The tool dispatcher on a real managed dataset: which tools each channel
// offers, how one parameter map is bound for the channel, the audit source
// each channel stamps, and the registry facts a direct call follows.
#include "lib/dispatch/tool_dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/dispatch/registry.h"
#include "lib/store/file_store.h"
#include "lib/tool_api/write_gate.h"
#include "lib/tools/entries_fixture.h"
#include "lib/tools/read_tools.h"

namespace tundrel::test {
namespace {

// Adds an audit filter to the entries fixture, so a test can count one kind of event without
// depending on what else the same call recorded.
class ToolDispatcherTest : public EntriesTest {
 protected:
  // Matching events keep the order in which audit() returns them; the agent test depends on that
  // when it takes back() as its latest edit. An action that never happened gives an empty vector,
  // so callers check the size before indexing.
  std::vector<Value> events_of(std::string_view action, const std::string& name = "cells") const {
    std::vector<Value> out;
    for (const Value& e : audit(name))
      if (e.get("action") == Value(action)) out.push_back(e);
    return out;
  }
};

TEST(ToolChannels, EachChannelOffersItsOwnTools) {
  FileStore store;  // offering asks the registry only
  EXPECT_EQ(channel_source(ToolChannel::app_gui), "app_gui");
  EXPECT_EQ(channel_source(ToolChannel::cli), "cli");
  // The source string is not always the enumerator's name: the agent stamps a dotted one, and
  // audit rows are compared with exactly this text.
  EXPECT_EQ(channel_source(ToolChannel::agent), "agent.react");
  EXPECT_EQ(channel_source(ToolChannel::local_api), "local_api");

  // The same tool appears under several channels on purpose: search_records is refused to the
  // window but offered to the other three, while set_box_tag is offered to the window and the
  // command line but not to the agent.
  struct Case {
    ToolChannel channel;
    const char* tool;
    bool offered;
  } cases[] = {
      {ToolChannel::app_gui, "generate_stats", true},
      {ToolChannel::app_gui, "set_box_tag", true},
      {ToolChannel::app_gui, "search_records", false},  // no bridge method
      {ToolChannel::app_gui, "batch_add_entries", false},
      {ToolChannel::cli, "search_records", true},
      {ToolChannel::cli, "batch_add_entries", true},
      {ToolChannel::cli, "set_box_tag", true},
      {ToolChannel::cli, "shell", false},        // the migration workspace
      {ToolChannel::cli, "staged_plan", false},  // no Tool API function
      {ToolChannel::cli, "question", false},
      {ToolChannel::agent, "search_records", true},
      {ToolChannel::agent, "add_entry", true},
      {ToolChannel::agent, "manage_boxes", true},
      {ToolChannel::agent, "set_box_tag", false},  // not the agent's
      {ToolChannel::agent, "export_inventory_csv", false},
      {ToolChannel::local_api, "search_records", true},
      {ToolChannel::local_api, "filter_records", true},
      {ToolChannel::local_api, "generate_stats", true},
      {ToolChannel::local_api, "add_entry", false},  // it never writes
      {ToolChannel::local_api, "manage_boxes", false},
      {ToolChannel::local_api, "fs_read", false},
  };
  for (const auto& c : cases) {
    // The channel is fixed when a dispatcher is constructed, so each row needs its own.
    ToolDispatcher dispatcher(store, c.channel);
    EXPECT_EQ(dispatcher.offers(c.tool), c.offered) << channel_source(c.channel) << " " << c.tool;
  }
  // An unknown name is simply not offered here; passing one to call_tool throws instead, as the
  // binding test shows.
  EXPECT_FALSE(ToolDispatcher(store, ToolChannel::cli).offers("no_such_tool"));
}

TEST_F(ToolDispatcherTest, EveryWritingChannelStampsItsSourceOnTheWriteAndItsBackup) {
  struct Case {
    ToolChannel channel;
    const char* dataset;
    const char* source;
  } cases[] = {
      {ToolChannel::app_gui, "gui", "app_gui"},
      {ToolChannel::cli, "cli", "cli"},
      {ToolChannel::agent, "agent", "agent.react"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Each channel gets a dataset of its own, so the exact counts of one edit and one backup below
    // cannot include events from an earlier turn of the loop.
    put(dataset(c.dataset), entries_document());
    ToolDispatcher dispatcher(store, c.channel);
    // The execute mode is spelled out because the window refuses a write without it; the agent
    // would execute anyway. Sending it everywhere lets one call serve all three channels.
    Value r = dispatcher.call_tool(
        "edit_entry", dataset(c.dataset),
        vmap({{"record_id", 1}, {"fields", vmap({{"note", c.source}})}, {"execution_mode", "execute"}}));
    ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
    auto edits = events_of("edit_entry", c.dataset);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].get("source"), Value(c.source));
    // No session id was given to these dispatchers, so the process-wide one is recorded. The agent
    // test below covers the case where one is given.
    EXPECT_EQ(edits[0].get("session_id"), Value(process_session_id()));
    // The backup is audited as an event separate from the edit, so its source has to be checked
    // separately too.
    auto backup_events = events_of("backup", c.dataset);
    ASSERT_EQ(backup_events.size(), 1u);
    EXPECT_EQ(backup_events[0].get("source"), Value(c.source));
    EXPECT_EQ(r.get("backup_path"), Value((backup_dir(c.dataset) / backups(c.dataset).at(0)).string()));
  }

  // The local API only reads.
  ToolDispatcher api(store, ToolChannel::local_api);
  EXPECT_EQ(api.call_tool("generate_stats", dataset()).get("ok"), Value(true));
  const Snapshot before = snapshot();
  // A tool outside the channel's offer is an exception, not an answer with ok set to false, even
  // though the parameters themselves would suit the tool.
  EXPECT_THROW(api.call_tool("edit_entry", dataset(), vmap({{"record_id", 1}, {"fields", vmap({{"note", "x"}})}})),
               std::invalid_argument);
  expect_unchanged(before, 0);
}

TEST_F(ToolDispatcherTest, TheAgentsWritesExecuteUnlessAskedForADryRun) {
  // The third argument is the session id, which must come back on the audit event checked below.
  ToolDispatcher agent(store, ToolChannel::agent, "agent-session");
  const Snapshot before = snapshot();
  // The dry run goes first, while there are still no backups. It answers ok, yet leaves the file's
  // bytes alone and makes no backup, so the single backup counted later must belong to the second
  // call.
  Value dry = agent.call_tool("edit_entry", dataset(),
                              vmap({{"record_id", 1}, {"fields", vmap({{"note", "dry"}})}, {"dry_run", true}}));
  ASSERT_EQ(dry.get("ok"), Value(true)) << dry.debug_string();
  EXPECT_EQ(read_file(dataset()), before.file);
  EXPECT_TRUE(backups().empty());

  // Neither dry_run nor execution_mode is passed, so it is the agent channel's own default that
  // makes this write execute.
  Value wet = agent.call_tool("edit_entry", dataset(), vmap({{"record_id", 1}, {"fields", vmap({{"note", "wet"}})}}));
  ASSERT_EQ(wet.get("ok"), Value(true)) << wet.debug_string();
  EXPECT_EQ(stored_record(stored(), 1)->get("note"), Value("wet"));
  EXPECT_EQ(backups().size(), 1u) << "executed with a request backup of its own";
  EXPECT_EQ(events_of("edit_entry").back().get("session_id"), Value("agent-session"));

  // The window's writes are never executed by default.
  Value refused = ToolDispatcher(store, ToolChannel::app_gui)
                      .call_tool("edit_entry", dataset(), vmap({{"record_id", 1}, {"fields", vmap({{"note", "x"}})}}));
  // The same kind of parameters that the agent executed come back from the window as an error
  // response; nothing is thrown for a missing mode.
  EXPECT_EQ(refused.get("error_code"), Value("write_requires_execute_mode")) << refused.debug_string();
}

TEST_F(ToolDispatcherTest, BindingFaultsAreThrownBeforeAnythingRuns) {
  const Snapshot before = snapshot();
  // Null parameters bind like an empty map: edit_entry with Value() reports both record_id and
  // fields as missing, whereas a list is rejected as not being a mapping. The wording also follows
  // the count, "argument" for one missing name and "arguments" for two.
  struct Case {
    ToolChannel channel;
    const char* tool;
    Value params;
    const char* message;
  } cases[] = {
      {ToolChannel::cli, "shell", Value(), "The cli channel offers no tool shell"},
      {ToolChannel::cli, "no_such_tool", Value(), "The cli channel offers no tool no_such_tool"},
      {ToolChannel::local_api, "add_entry", Value(), "The local_api channel offers no tool add_entry"},
      {ToolChannel::app_gui, "search_records", Value(), "The app_gui channel offers no tool search_records"},
      {ToolChannel::cli, "generate_stats", vlist({1}), "generate_stats() parameters must be a mapping"},
      {ToolChannel::app_gui, "edit_entry", vmap({{"record_id", 1}}),
       "edit_entry() missing 1 required argument: 'fields'"},
      {ToolChannel::app_gui, "edit_entry", Value(),
       "edit_entry() missing 2 required arguments: 'record_id', 'fields'"},
      {ToolChannel::app_gui, "set_box_tag", vmap({{"tag", "x"}}), "set_box_tag() missing 1 required argument: 'box'"},
  };
  for (const auto& c : cases) {
    // A try block is used because the exact message matters as well as the type. ADD_FAILURE
    // catches the case where the call returns normally, which would otherwise pass unnoticed.
    try {
      ToolDispatcher(store, c.channel).call_tool(c.tool, dataset(), c.params);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // One comparison after the loop covers every row, since none of the calls may have touched the
  // dataset.
  expect_unchanged(before, 0);

  // Required bridge parameters are the window's: elsewhere the tool answers for itself.
  Value answered = ToolDispatcher(store, ToolChannel::cli).call_tool("edit_entry", dataset(), vmap({{"record_id", 1}}));
  // The window throws for these same parameters, with fields missing; here the call gets through
  // binding and the failure arrives as a response.
  EXPECT_EQ(answered.get("ok"), Value(false)) << answered.debug_string();
  EXPECT_EQ(read_file(dataset()), before.file);
}

TEST_F(ToolDispatcherTest, TheWindowsDefaultsAndFixedArgumentsStayOnItsChannel) {
  ToolDispatcher gui(store, ToolChannel::app_gui);
  ToolDispatcher cli(store, ToolChannel::cli);
  EXPECT_EQ(gui.call_tool("generate_stats", dataset()).get("result").get("full_records_for_gui"), Value(true));
  Value plain = cli.call_tool("generate_stats", dataset());
  ASSERT_EQ(plain.get("ok"), Value(true)) << plain.debug_string();
  EXPECT_EQ(plain.get("result").get("full_records_for_gui"), Value(false));
  // Comparing the whole answer with a direct call of the tool on an empty map shows that this
  // channel adds no arguments of its own.
  EXPECT_EQ(plain, tool_generate_stats(dataset(), Value::make_map(), context()));
  // A caller cannot turn the window's fixed argument off.
  Value forced = gui.call_tool("generate_stats", dataset(), vmap({{"full_records_for_gui", false}}));
  EXPECT_EQ(forced.get("result").get("full_records_for_gui"), Value(true));
}

TEST_F(ToolDispatcherTest, PreparedCallsAreGuardedAndCarryTheWriteControlsApart) {
  ToolDispatcher cli(store, ToolChannel::cli);
  TempDir outside;
  // The path has the usual inventories layout and the file really exists, so the refusal can only
  // come from where it lies.
  const fs::path stray = outside.path() / "inventories" / "cells" / "inventory.yaml";
  put(stray, entries_document());
  PreparedCall refused = cli.prepare("edit_entry", stray, vmap({{"record_id", 1}, {"fields", vmap({{"note", "x"}})}}));
  ASSERT_TRUE(refused.refusal.has_value());
  EXPECT_EQ(refused.refusal->get("error_code"), Value("inventory_path_not_allowed"));
  // Running a refused call hands back the refusal already stored in it, so a caller may pass any
  // prepared call to run() without testing it first.
  EXPECT_EQ(cli.run(refused), *refused.refusal);
  EXPECT_FALSE(fs::exists(stray.parent_path() / "backups"));
  EXPECT_FALSE(fs::exists(stray.parent_path() / "audit"));

  // Only prepare() is called, so nothing is written. The three write controls move out of the
  // parameters into fields of their own, leaving record_id and fields for the tool, and an empty
  // backup path becomes no path at all.
  PreparedCall write = cli.prepare("edit_entry", dataset(),
                                   vmap({{"record_id", 1},
                                         {"fields", vmap({{"note", "x"}})},
                                         {"dry_run", true},
                                         {"execution_mode", "execute"},
                                         {"request_backup_path", ""}}));
  EXPECT_FALSE(write.refusal.has_value());
  EXPECT_TRUE(write.dry_run);
  EXPECT_EQ(write.execution_mode, "execute");
  EXPECT_EQ(write.request_backup_path, std::nullopt);
  EXPECT_EQ(write.params, vmap({{"record_id", 1}, {"fields", vmap({{"note", "x"}})}}));
  EXPECT_EQ(write.yaml_path, dataset());

  // A read has no write controls: its parameters go to the tool as they are.
  PreparedCall read = cli.prepare("generate_stats", dataset(), vmap({{"dry_run", true}}));
  EXPECT_EQ(read.params, vmap({{"dry_run", true}}));
  // The same key that set the field for edit_entry stays an ordinary parameter here and leaves the
  // field false.
  EXPECT_FALSE(read.dry_run);
}

TEST_F(ToolDispatcherTest, ContractSelectorsAreAdaptedOnEveryChannelThatOffersTheTool) {
  for (ToolChannel channel : {ToolChannel::cli, ToolChannel::agent, ToolChannel::local_api}) {
    SCOPED_TRACE(std::string(channel_source(channel)));
    ToolDispatcher dispatcher(store, channel);
    // With basis "count" the value is a number of records, so 1 must yield exactly one.
    Value one = dispatcher.call_tool("recent_stored", dataset(), vmap({{"basis", "count"}, {"value", 1}}));
    ASSERT_EQ(one.get("ok"), Value(true)) << one.debug_string();
    EXPECT_EQ(one.get("result").get("records").size(), 1u);
    // The bad basis is caught while preparing, before any tool runs. The whole refusal is
    // compared, so an extra or renamed key would fail the test.
    PreparedCall bad = dispatcher.prepare("recent_frozen", dataset(), vmap({{"basis", "weeks"}, {"value", 1}}));
    ASSERT_TRUE(bad.refusal.has_value());
    EXPECT_EQ(*bad.refusal, vmap({{"ok", false},
                                  {"error_code", "invalid_tool_input"},
                                  {"message", "basis must be one of: days, count"}}));
  }
}

TEST_F(ToolDispatcherTest, RequestBackupFailuresAreResponsesOnEveryWritingChannel) {
  const std::string before = read_file(dataset());
  // A plain file occupying the directory's path makes every backup attempt fail, whichever channel
  // asks.
  write_file(backup_dir(), "a file where the backups directory belongs");
  for (ToolChannel channel : {ToolChannel::app_gui, ToolChannel::cli, ToolChannel::agent}) {
    SCOPED_TRACE(std::string(channel_source(channel)));
    Value r = ToolDispatcher(store, channel).call_tool(
        "edit_entry", dataset(),
        vmap({{"record_id", 1}, {"fields", vmap({{"note", "x"}})}, {"execution_mode", "execute"}}));
    EXPECT_EQ(r.get("error_code"), Value("backup_create_failed")) << r.debug_string();
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(r.get("message").as_string().rfind("Failed to create request backup: ", 0), 0u);
  }
  // An edit whose backup failed must not reach the file, so after three attempts the bytes are
  // still the original ones.
  EXPECT_EQ(read_file(dataset()), before);
}

TEST_F(ToolDispatcherTest, ReadsOpenASnapshotNamedAfterTheChannel) {
  ToolDispatcher gui(store, ToolChannel::app_gui);
  ToolDispatcher cli(store, ToolChannel::cli);
  // The window's snapshot prefix is "gui", not its audit source "app_gui".
  EXPECT_EQ(gui.read_snapshot_name().rfind("gui-read-", 0), 0u);
  EXPECT_EQ(cli.read_snapshot_name().rfind("cli-read-", 0), 0u);
  // Two dispatchers on the same channel must not share a snapshot name.
  EXPECT_NE(cli.read_snapshot_name(), ToolDispatcher(store, ToolChannel::cli).read_snapshot_name());
  ASSERT_EQ(cli.call_tool("search_records", dataset()).get("ok"), Value(true));
  EXPECT_EQ(store.current_read_snapshot_id(), "");
  EXPECT_EQ(store.clear_read_snapshot(cli.read_snapshot_name()), 0u) << "cleared after the call";
}

TEST_F(ToolDispatcherTest, BoxRenumberingSeesTheStagedPlanOnEveryChannel) {
  put(dataset(), document());
  for (ToolChannel channel : {ToolChannel::app_gui, ToolChannel::cli, ToolChannel::agent}) {
    SCOPED_TRACE(std::string(channel_source(channel)));
    ToolDispatcher dispatcher(store, channel);
    // The probe stands in for a real staged plan: it ignores the path and reports two items, which
    // is enough to block the renumbering.
    dispatcher.set_staged_plan_items_probe([](const fs::path&) { return std::size_t{2}; });
    // Execute mode is passed so that the window does not refuse for the missing mode instead. As
    // each call is refused, the channels can share one dataset.
    Value refused = dispatcher.call_tool("manage_boxes", dataset(),
                                         vmap({{"operation", "remove"},
                                               {"box", 2},
                                               {"renumber_mode", "renumber_contiguous"},
                                               {"execution_mode", "execute"}}));
    EXPECT_EQ(refused.get("error_code"), Value("plan_items_staged")) << refused.debug_string();
  }
}

}  // namespace
}  // namespace tundrel::test
