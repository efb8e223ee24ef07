// The application session without a window: its configuration, data root and
// start-up dataset, dataset switches on its bus, the dispatcher of its
// surface and the use cases built on them. A window session and a command
// line session run the same code; only the channel they stamp differs.
#include "app_gui/application/app_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "lib/plan/plan_items.h"
#include "lib/store/audit_log.h"
#include "lib/store/file_store.h"
#include "support/notice_log.h"
#include "support/test_support.h"

namespace tundrel {
// gtest finds this overload by argument-dependent lookup, which does not look into the unnamed
// namespace below. With it a failed comparison prints the value's debug string.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Three boxes and a single record in box 1: the edit tests change record 1, and box 2 is empty, so
// a request to remove it is not held up by records.
const char* const kCells = R"(meta:
  version: '1.0'
  box_layout: {rows: 9, cols: 9, box_count: 3, box_numbers: [1, 2, 3]}
inventory:
  - {id: 1, box: 1, position: 1, stored_at: 2024-01-02, note: first}
)";

// A config root and a data root of their own, as after the data-root bootstrap.
class AppSessionTest : public ::testing::Test {
 protected:
  // The environment members are already constructed here, so the configuration is written below
  // the temporary root. It names no yaml_path, which leaves a new session to choose its dataset
  // itself.
  void SetUp() override {
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    save_gui_config(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
  }
  // Clears the override made in SetUp, which would otherwise go on naming a directory that belongs
  // to this fixture.
  void TearDown() override { set_install_dir_for_testing({}); }
  // A dataset whose file is `age_hours` old, so the listing order is known.
  fs::path dataset(const std::string& name, int age_hours = 1, const char* text = kCells) {
    fs::path p = data_root / "inventories" / name / "inventory.yaml";
    write_file(p, text);
    // This has to follow the write, since writing the file sets its modification time to now and
    // would make the last dataset written the newest.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
    return p;
  }
  // A session as main builds it: the configuration loaded once and handed in.
  std::unique_ptr<AppSession> window_session() {
    // The data root is opened first because the start-up dataset is looked for beneath it. The
    // results of both steps are not checked here, so that a test can examine a start that failed.
    auto s = std::make_unique<AppSession>(load_gui_config(), ToolChannel::app_gui);
    s->open_configured_data_root();
    s->open_startup_dataset();
    return s;
  }
  // Reads the file again from disk, so a check against it proves that a choice was saved and not
  // merely held in the session.
  Value saved_config() const { return load_yaml_file(default_config_file()); }
  std::vector<Value> events_of(const fs::path& yaml, std::string_view action) const {
    // The audit reader wants the folder above the dataset's own: for
    // inventories/alpha/inventory.yaml that is inventories. The events come back newest first.
    std::vector<Value> out;
    for (const Value& e : read_audit_events_reverse(yaml.parent_path().parent_path(), yaml))
      if (e.get("action") == Value(action)) out.push_back(e);
    return out;
  }

  // The order of these members matters: config_env takes its value from root, so root must be
  // constructed before it.
  TempDir root;
  TempDir install;
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  ScopedEnv throttle{"VO2_BACKUP_THROTTLE_SECONDS", nullptr};
  fs::path data_root;
};

TEST_F(AppSessionTest, StartsOnTheConfiguredRootAndTheNewestDatasetAndSavesTheChoice) {
  fs::path alpha = dataset("alpha", 3);
  // Beta is one hour old and alpha three, so beta is the newest although alpha comes first by
  // name.
  fs::path beta = dataset("beta", 1);
  auto s = window_session();
  EXPECT_EQ(s->data_root(), data_root);
  EXPECT_EQ(s->store().inventories_root(), data_root / "inventories") << "the session's store works under it";
  EXPECT_EQ(s->current_yaml_path(), beta);
  EXPECT_TRUE(s->startup_error().empty());
  // The choice is checked in the session's own configuration and in the file, as the two are
  // separate copies.
  EXPECT_EQ(s->gui_config().get("yaml_path"), Value(beta.string()));
  EXPECT_EQ(saved_config().get("yaml_path"), Value(beta.string()));

  // The configured dataset wins over the newest.
  save_gui_config(vmap({{"data_root", data_root.string()}, {"yaml_path", alpha.string()}}));
  // Alpha is the older dataset, so its age cannot explain this result; only the saved yaml_path
  // can.
  EXPECT_EQ(window_session()->current_yaml_path(), alpha);
}

TEST_F(AppSessionTest, TheConfigurationIsTheOneHandedInAndSavedWhole) {
  dataset("cells");
  // What the file says now is not what the session was given: it must not read the file again.
  Value handed = load_gui_config();
  // From here the two differ: the handed map has the dark theme and a language, the file a light
  // theme and no language at all.
  handed.set("theme", "dark");
  save_gui_config(vmap({{"data_root", data_root.string()}, {"theme", "light"}}));
  AppSession s(handed, ToolChannel::app_gui);
  s.open_configured_data_root();
  ASSERT_TRUE(s.open_startup_dataset());
  EXPECT_EQ(saved_config().get("theme"), Value("dark"));
  // The save above had dropped the language from the file. Finding it again shows that the whole
  // handed map was written, not just a yaml_path merged into what the file held.
  EXPECT_EQ(saved_config().get("language"), Value("en"));
}

TEST_F(AppSessionTest, SwitchingThroughTheControllerPublishesDatasetSwitchedOnce) {
  fs::path alpha = dataset("alpha", 3);
  fs::path beta = dataset("beta", 1);
  auto s = window_session();
  // Subscribing after the start keeps whatever the start-up did out of the count.
  std::vector<DatasetSwitched> seen;
  s->event_bus().subscribe<DatasetSwitched>([&](const DatasetSwitched& e) { seen.push_back(e); });

  EXPECT_EQ(s->session_controller().switch_to(alpha, "api_switch"), alpha);
  // Fatal, because the checks below index the first event and that would be undefined on an empty
  // list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].old_path, beta.string());
  EXPECT_EQ(seen[0].new_path, alpha.string());
  EXPECT_EQ(seen[0].reason, "api_switch");
  EXPECT_EQ(s->current_yaml_path(), alpha);
  EXPECT_EQ(saved_config().get("yaml_path"), Value(alpha.string()));

  // The active dataset again: nothing happens.
  s->session_controller().switch_to(alpha);
  EXPECT_EQ(seen.size(), 1u);

  // A dataset that has gone: the error reaches the caller, nothing changes.
  fs::remove_all(beta.parent_path());
  // The switch has to fail before it publishes or saves anything, so the event count, the
  // session's path and the file are each checked afterwards.
  EXPECT_ANY_THROW(s->session_controller().switch_to(beta));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(s->current_yaml_path(), alpha);
  EXPECT_EQ(saved_config().get("yaml_path"), Value(alpha.string()));
}

TEST_F(AppSessionTest, AFailedStartIsReportedAndAnotherRootOpensItsDefaultDataset) {
  // A plain file stands where the data root should be. No directory can be made in its place or
  // below it, so the set-up fails whatever the permissions are.
  write_file(root.path() / "not-a-directory", "x");
  save_gui_config(vmap({{"data_root", (root.path() / "not-a-directory").string()}}));
  // Taken after the bad root was saved, so the later comparisons cover the whole text of the file
  // and not just single keys.
  const std::string config_before = read_file(default_config_file());
  auto s = window_session();
  EXPECT_FALSE(s->startup_error().empty());
  EXPECT_TRUE(s->current_yaml_path().empty());
  EXPECT_EQ(read_file(default_config_file()), config_before) << "the configured root is not replaced";

  std::vector<std::string> switched;
  // Each switch becomes one string of reason, old path and new path, so a single comparison checks
  // all three and the number of events.
  s->event_bus().subscribe<DatasetSwitched>(
      [&](const DatasetSwitched& e) { switched.push_back(e.reason + ":" + e.old_path + ">" + e.new_path); });
  // A root that cannot be set up changes nothing.
  EXPECT_ANY_THROW(s->open_other_data_root(root.path() / "not-a-directory" / "below"));
  // The error must come before the switch is announced or the root saved; otherwise listeners and
  // the configuration would follow a root that never opened.
  EXPECT_TRUE(switched.empty());
  EXPECT_EQ(read_file(default_config_file()), config_before);

  // This folder does not exist yet, so opening it covers both setting up the root and creating its
  // default dataset.
  fs::path fresh = root.path() / "fresh-root";
  s->open_other_data_root(fresh);
  fs::path expected = fresh / "inventories" / "inventory" / "inventory.yaml";
  // Opening a working root also clears the error left by the failed start.
  EXPECT_TRUE(s->startup_error().empty());
  EXPECT_EQ(s->current_yaml_path(), expected);
  EXPECT_EQ(s->store().session_data_root(), fresh);
  // Nothing stands between the colon and the arrow because the failed start left no dataset, so
  // the old path is empty.
  EXPECT_EQ(switched, std::vector<std::string>{"data_root_change:>" + expected.string()});
  // The root and the dataset have to be saved together; a new root beside an old yaml_path would
  // not match at the next start.
  EXPECT_EQ(saved_config().get("data_root"), Value(fresh.string()));
  EXPECT_EQ(saved_config().get("yaml_path"), Value(expected.string()));
}

TEST_F(AppSessionTest, AConfigurationThatCannotBeSavedIsAWarningNotAFailure) {
  dataset("cells");
  // Loaded while the config root still works, since the environment is redirected a few lines
  // below.
  Value config = load_gui_config();
  // The config root is a file now: every save fails.
  TempDir other;
  write_file(other.path() / "file", "x");
  ScopedEnv broken{"TUNDREL_CONFIG_ROOT", (other.path() / "file").c_str()};
  AppSession s(config, ToolChannel::app_gui);
  std::vector<std::string> warnings;
  // The listener is set before the start because the failing save happens during it; set later, it
  // would miss the warning.
  s.set_warning_listener([&](const std::string& m) { warnings.push_back(m); });
  s.open_configured_data_root();
  EXPECT_TRUE(s.open_startup_dataset());
  EXPECT_EQ(s.current_yaml_path(), data_root / "inventories" / "cells" / "inventory.yaml");
  // One failed save gives one warning, and the dataset is open all the same.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(warnings[0].empty());
}

// One implementation for both surfaces: the same call through a window
// session and a command-line session writes the same document and the same
// audit trail, told apart only by the channel.
TEST_F(AppSessionTest, TheCommandLineAndTheWindowShareOneImplementation) {
  // The two copies have the same text and differ only in age, so any difference in the results
  // must come from the surface.
  fs::path gui_copy = dataset("gui-copy", 2);
  fs::path cli_copy = dataset("cli-copy", 1);
  // With no yaml_path configured the window starts on cli-copy, the newer one. The calls below
  // therefore name their dataset instead of relying on the current one.
  auto gui = window_session();
  AppSession cli(Value(), ToolChannel::cli);
  // This session has an empty configuration that names no root, so the root is given to it
  // directly.
  cli.adopt_data_root(data_root);
  EXPECT_EQ(cli.configured_or_newest_dataset(), cli_copy);

  EXPECT_EQ(gui->channel(), ToolChannel::app_gui);
  EXPECT_EQ(cli.channel(), ToolChannel::cli);
  // Addresses are compared: the window has one object in both roles, whereas the command line has
  // a dispatcher of its own beside a bridge that still stamps app_gui.
  EXPECT_EQ(&gui->dispatcher(), &gui->gui_bridge()) << "the window's dispatcher is its bridge";
  EXPECT_EQ(cli.gui_bridge().channel(), ToolChannel::app_gui) << "plans run as the operations panel runs them";

  const Value edit = vmap({{"record_id", 1}, {"fields", vmap({{"note", "changed"}})}, {"execution_mode", "execute"}});
  Value by_gui = gui->dispatcher().call_tool("edit_entry", gui_copy, edit);
  Value by_cli = cli.dispatcher().call_tool("edit_entry", cli_copy, edit);
  ASSERT_EQ(by_gui.get("ok"), Value(true)) << by_gui.debug_string();
  ASSERT_EQ(by_cli.get("ok"), Value(true)) << by_cli.debug_string();
  // Only the inventories are compared, after both calls are known to have succeeded; two failed
  // edits would leave equal files too.
  EXPECT_EQ(load_yaml_file(gui_copy).get("inventory"), load_yaml_file(cli_copy).get("inventory"));

  auto gui_edits = events_of(gui_copy, "edit_entry");
  auto cli_edits = events_of(cli_copy, "edit_entry");
  // Exactly one event for each edit: a second would mean that a layer had logged the same call
  // again.
  ASSERT_EQ(gui_edits.size(), 1u);
  ASSERT_EQ(cli_edits.size(), 1u);
  EXPECT_EQ(gui_edits[0].get("source"), Value("app_gui"));
  EXPECT_EQ(cli_edits[0].get("source"), Value("cli"));
  for (const char* key : {"status", "tool_name", "session_id"})
    EXPECT_EQ(gui_edits[0].get(key), cli_edits[0].get(key)) << key;
  // Each restore point lies in its own dataset's backups; the rest of the request is the same.
  Value gui_input = gui_edits[0].get("tool_input");
  Value cli_input = cli_edits[0].get("tool_input");
  // Only the folder is compared, so the check does not depend on how the backup file is named.
  EXPECT_EQ(fs::path(gui_input.get("request_backup_path").text()).parent_path(), gui_copy.parent_path() / "backups");
  EXPECT_EQ(fs::path(cli_input.get("request_backup_path").text()).parent_path(), cli_copy.parent_path() / "backups");
  // The paths were checked above and must differ between datasets, so they are removed before the
  // rest is compared as a whole.
  gui_input.erase("request_backup_path");
  cli_input.erase("request_backup_path");
  EXPECT_EQ(gui_input, cli_input);
  // The restore point made for the edit has an audit event of its own, and it must carry the same
  // channel as the edit. at(0) throws if there is none, which fails the test.
  EXPECT_EQ(events_of(gui_copy, "backup").at(0).get("source"), Value("app_gui"));
  EXPECT_EQ(events_of(cli_copy, "backup").at(0).get("source"), Value("cli"));
}

TEST_F(AppSessionTest, TheCommandLinesDatasetIsTheConfiguredOneElseTheNewest) {
  AppSession none(Value(), ToolChannel::cli);
  none.adopt_data_root(data_root);
  // With no dataset the answer is an empty path, not an exception, so a caller has to test for it.
  EXPECT_EQ(none.configured_or_newest_dataset(), fs::path()) << "no dataset yet";

  fs::path newest = dataset("newest", 1);
  AppSession cli(Value(), ToolChannel::cli);
  cli.adopt_data_root(data_root);
  EXPECT_EQ(cli.configured_or_newest_dataset(), newest);

  // A configured dataset that has gone is kept, to be refused, not replaced.
  fs::path gone = data_root / "inventories" / "gone" / "inventory.yaml";
  AppSession configured(vmap({{"yaml_path", gone.string()}}), ToolChannel::cli);
  configured.adopt_data_root(data_root);
  EXPECT_EQ(configured.configured_or_newest_dataset(), gone);
  // Choosing the path does not check it. The refusal comes from the dispatcher, as an ordinary
  // response with an error code.
  EXPECT_EQ(configured.dispatcher().call_tool("generate_stats", gone).get("error_code"),
            Value("inventory_path_not_allowed"));
}

TEST_F(AppSessionTest, BoxChangesGoThroughTheSessionAndRespectItsPlan) {
  dataset("cells");
  // Nothing below executes the removal, so both channels meet the same three boxes. Each pass
  // builds its own session, so the plan item staged in the first is not in the second.
  for (ToolChannel channel : {ToolChannel::app_gui, ToolChannel::cli}) {
    SCOPED_TRACE(std::string(channel_source(channel)));
    AppSession s(load_gui_config(), channel);
    s.open_configured_data_root();
    ASSERT_TRUE(s.open_startup_dataset());
    const BoxLayoutMutationUseCase& boxes = s.box_layout_use_case();
    Value remove = boxes.prepare_request(vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "renumber"}}));
    ASSERT_TRUE(remove.get("ok").as_bool()) << remove.debug_string();
    // The first preflight passes with an empty plan, which ties the later refusal to the staged
    // item alone.
    EXPECT_TRUE(boxes.preflight(remove).get("ok").as_bool());
    // The staged edit concerns record 1 in box 1, not the box to be removed, and it still blocks
    // the change.
    s.plan_store().add(vlist({build_edit_plan_item(1, vmap({{"note", "x"}}), 1, 1)}));
    EXPECT_EQ(boxes.preflight(remove).get("error_code"), Value("plan_items_staged"));
  }
}

TEST_F(AppSessionTest, ModeAndOperationReportsArePublishedOnTheSessionsBus) {
  dataset("cells");
  auto s = window_session();
  // Both kinds of event go into one list, so the final comparison also checks their order across
  // the two types.
  std::vector<std::string> seen;
  s->event_bus().subscribe<MigrationModeChanged>(
      [&](const MigrationModeChanged& e) { seen.push_back(std::string("mode ") + (e.enabled ? "on" : "off")); });
  s->event_bus().subscribe<OperationExecuted>(
      [&](const OperationExecuted& e) { seen.push_back("op " + e.operation + " " + e.reason); });
  s->migration_mode_use_case().set_mode(true, "ai_panel");
  s->plan_execution_use_case().report_operation_completed(true, "plan_execute", "operations_panel");
  EXPECT_EQ(seen, (std::vector<std::string>{"mode on", "op plan_execute operations_panel"}));
}

// The session owns where the core's notices go: its own dispatcher's calls
// and the plans it runs through the window's bridge report to the one sink.
TEST_F(AppSessionTest, TheCoresNoticesGoToTheSessionsSink) {
  // One box of two positions with one record in it leaves a single free place, few enough for both
  // the total and the box notice.
  const char* nearly_full = "meta:\n  box_layout: {rows: 1, cols: 2, box_count: 1, box_numbers: [1]}\n"
                            "inventory:\n- {id: 1, box: 1, position: 1, stored_at: 2024-01-02}\n";
  fs::path small = dataset("small", 1, nearly_full);
  AppSession cli(Value(), ToolChannel::cli);
  cli.adopt_data_root(data_root);
  test::NoticeLog log;
  cli.set_notice_sink(log.sink());
  const std::vector<std::string> capacity = {"store.capacity_total_low", "store.capacity_box_low"};

  Value direct = cli.dispatcher().call_tool("set_box_tag", small,
                                            vmap({{"box", 1}, {"tag", "Media"}, {"execution_mode", "execute"}}));
  ASSERT_EQ(direct.get("ok"), Value(true)) << direct.debug_string();
  // A tag leaves the occupancy as it was, so these notices follow from the state after a write and
  // not from an added record.
  EXPECT_EQ(log.codes(), capacity);

  // The bridge's call takes its arguments by position: box, tag, mode. It is the same operation as
  // the mapping above, reached the other way.
  Value planned = cli.gui_bridge().call("set_box_tag", small, vlist({1, "Cells", "execute"}));
  ASSERT_EQ(planned.get("ok"), Value(true)) << planned.debug_string();
  // The log is not cleared between the calls, so it now holds the first pair followed by the
  // second.
  EXPECT_EQ(log.codes(), (std::vector<std::string>{capacity[0], capacity[1], capacity[0], capacity[1]}));

  // The next write would raise the same two notices, so a count that stays at four shows that the
  // sink is really detached.
  cli.set_notice_sink(nullptr);
  cli.dispatcher().call_tool("set_box_tag", small, vmap({{"box", 1}, {"tag", ""}, {"execution_mode", "execute"}}));
  EXPECT_EQ(log.codes().size(), 4u) << "a sink taken away hears nothing more";
}

// The window and its dialogs, answering every question with Yes.
class YesHost : public ManageBoxesHost {
 public:
  explicit YesHost(fs::path yaml) : yaml_(std::move(yaml)) {}
  fs::path current_yaml_path() override { return yaml_; }
  // The only answer this host ever gives, returned at once so that the flow can run to its end
  // within the test.
  std::optional<BoxDialogButton> ask_question(const BoxQuestion&) override { return BoxDialogButton::Yes; }
  // Drops the callback without calling it and returns no handle: a question asked this way gets no
  // answer from this host.
  std::shared_ptr<BoxDialogHandle> show_nonblocking_question(const BoxQuestion&, AnswerCallback) override {
    return nullptr;
  }
  void show_status(const std::string&, int) override {}
  void apply_meta_update() override {}
  void refresh_overview() override {}
  // Keeps the outcome of each finished operation, so a test can check both how many there were and
  // whether they succeeded.
  void on_operation_completed(bool ok) override { completed.push_back(ok); }
  void emit_external_operation_event(const Value&) override {}
  // No request comes from the dialog, so the operation under test can only be the one passed to
  // handle_request.
  std::optional<Value> show_manage_boxes_dialog(const Value&) override { return std::nullopt; }
  void show_info(const std::string&, const std::string&) override {}
  void show_warning(const std::string&, const std::string&) override {}
  std::vector<bool> completed;

 private:
  fs::path yaml_;
};

TEST_F(AppSessionTest, TheManageBoxesFlowRunsOnTheSessionsBridge) {
  set_language("en");
  dataset("cells");
  auto s = window_session();
  EXPECT_EQ(s->manage_boxes_flow(), nullptr) << "no flow before its host";
  // The host copies the path, so it goes on naming the start-up dataset whatever the session does
  // later.
  YesHost host(s->current_yaml_path());
  s->set_manage_boxes_host(&host);
  ASSERT_NE(s->manage_boxes_flow(), nullptr);
  Value r = s->manage_boxes_flow()->handle_request(vmap({{"operation", "add"}, {"count", 1}}));
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  // One entry that is true: the flow told the host exactly once, and of a success.
  EXPECT_EQ(host.completed, std::vector<bool>{true});
  auto events = events_of(s->current_yaml_path(), "manage_boxes");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("source"), Value("app_gui"));
  // The host is a local made after the session and so is destroyed before it. Taking it away here
  // keeps the session from holding a pointer to a host that has gone.
  s->set_manage_boxes_host(nullptr);
  EXPECT_EQ(s->manage_boxes_flow(), nullptr);
}


// While migration mode is on the window writes nothing: the guard refuses the
// action, and a write that reaches the bridge anyway is refused there too,
// leaving the file as it was. Dry runs still answer; leaving the mode unlocks.
TEST_F(AppSessionTest, MigrationModeLocksEveryWriteOfTheWindow) {
  fs::path cells = dataset("cells");
  auto s = window_session();
  std::vector<std::string> refused;
  // The action arrives as a view and is stored as a string, since the text behind the view need
  // not outlive the call.
  s->write_guard().set_refused_handler([&](std::string_view action) { refused.emplace_back(action); });
  const Value tag = vmap({{"box", 1}, {"tag", "Media"}, {"execution_mode", "execute"}});

  // Allowed while the mode is off, and not reported: the refused list checked below holds only the
  // later attempt.
  EXPECT_TRUE(s->write_guard().allow("box_tag"));
  s->migration_mode_use_case().set_mode(true, "ai_panel");
  EXPECT_TRUE(s->write_guard().locked());
  EXPECT_FALSE(s->write_guard().allow("box_tag"));
  EXPECT_EQ(refused, std::vector<std::string>{"box_tag"});

  const std::string before = read_file(cells);
  // Goes straight to the bridge without asking the guard, to show that the bridge refuses by
  // itself. The execute mode makes it a real write.
  Value response = s->gui_bridge().call_tool("set_box_tag", cells, tag);
  EXPECT_EQ(response.get("ok"), Value(false));
  EXPECT_EQ(response.get("error_code"), Value("migration_mode_active"));
  EXPECT_EQ(read_file(cells), before) << "a refused write leaves the file untouched";
  // The refused call must leave no event of its own in the audit trail either.
  EXPECT_TRUE(events_of(cells, "set_box_tag").empty());

  // The copy keeps execution_mode at execute, so the dry_run flag alone is what lets the call
  // through.
  Value dry = tag;
  dry.set("dry_run", true);
  EXPECT_EQ(s->gui_bridge().call_tool("set_box_tag", cells, dry).get("ok"), Value(true)) << "a dry run writes nothing";

  s->migration_mode_use_case().set_mode(false, "ai_panel");
  EXPECT_TRUE(s->write_guard().allow("box_tag"));
  // The very request refused above now succeeds, so it was the mode that stopped it and nothing in
  // the request.
  EXPECT_EQ(s->gui_bridge().call_tool("set_box_tag", cells, tag).get("ok"), Value(true));
  EXPECT_NE(read_file(cells), before);
}

}  // namespace
}  // namespace tundrel
