// The runner over a real dataset and a real plan store: what the model gets
// back for unknown tools, bad arguments, questions and write calls, and that
// a write call never touches the dataset.
#include "agent/runner/agent_tool_runner.h"

#include <gtest/gtest.h>

#include "agent/runner/runner_fixture.h"
#include "lib/dispatch/registry.h"

namespace tundrel {
namespace {

using test::move_args;
using test::takeout_args;

// Drives AgentToolRunner mostly through run(tool, args, trace id) and checks the map that comes
// back: ok, error_code, message and _hint. A test makes its runner over the fixture's dataset
// file, plan store and hand-moved timer, so a staged write can be read back from plan while the
// file is compared with the text saved in before. Tests that put a new document in the dataset
// also clear the plan source cache before they make the runner. text() turns a value that is no
// string into its debug text, so a wrong type shows up as a failed comparison.
std::string text(const Value& v) { return v.is_string() ? std::string(v.as_string()) : v.debug_string(); }

// Adds nothing to RunnerTest; it gives these tests a suite name of their own.
class AgentToolRunnerTest : public test::RunnerTest {};

TEST_F(AgentToolRunnerTest, ToolsAndSchemasComeFromTheRegistry) {
  auto runner = make_runner();
  std::vector<std::string> names;
  for (const ToolDescriptor* d : iter_tool_descriptors()) names.push_back(d->name);
  // Vectors compare element by element, so the order of the registry counts as well as the names.
  // The loop below relies on that order too.
  EXPECT_EQ(runner->list_tools(), names);
  const Value schemas = runner->tool_schemas();
  // Stops the test on a mismatch, because the loop indexes schemas by the positions in names.
  ASSERT_EQ(schemas.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Value& fn = schemas.at(i).get("function");
    EXPECT_EQ(text(schemas.at(i).get("type")), "function");
    EXPECT_EQ(text(fn.get("name")), names[i]);
    EXPECT_FALSE(fn.get("parameters").get("properties").contains("dry_run")) << names[i] << ": dry_run is hidden";
  }
  // Numeric layout: a position is an integer from 1.
  const Value takeout = runner->input_schema("takeout");
  // The path goes through the array schema: entries, then the schema of one item, then that item's
  // properties. The alphanumeric test further down expects a text for a position instead.
  EXPECT_EQ(takeout.at_path("properties.entries.items.properties.from_position")->get("type").as_string(), "integer");
}

TEST_F(AgentToolRunnerTest, AnUnknownToolListsTheToolsInItsHint) {
  auto runner = make_runner();
  Value r = runner->run("drop_table", vmap({}), "trace-1");
  EXPECT_FALSE(truthy(r.get("ok")));
  EXPECT_EQ(text(r.get("error_code")), "unknown_tool");
  EXPECT_EQ(text(r.get("message")), "Unknown tool: drop_table");
  EXPECT_EQ(r.get("available_tools").size(), runner->list_tools().size());
  // rfind with start 0 can match only at index 0, so this is a prefix test: 0 when the hint begins
  // with the text, npos otherwise. The rest of the list stays free to grow.
  EXPECT_EQ(text(r.get("_hint")).rfind("Use one of available tools: list_empty_positions, search_records", 0), 0u);
}

// Bad arguments: the first schema error, the invalid-input hint with the
// tool's own parameters, nothing run.
TEST_F(AgentToolRunnerTest, BadArgumentsGetTheSchemaMessageAndAHint) {
  struct Case {
    const char* tool;
    Value args;
    const char* message;
  };
  // Values are not bent to fit: "Exact" fails just as "regex" does because the allowed words are
  // matched by exact case, true does not pass as the integer 1, and a backup_path of two spaces
  // counts as empty. An error inside a list names the element from zero, as in entries[0].
  const std::vector<Case> cases = {
      {"search_records", vmap({{"query", "x"}, {"mode", "regex"}}), "mode must be one of: fuzzy, exact, keywords"},
      {"search_records", vmap({{"query", "x"}, {"mode", "Exact"}}), "mode must be one of: fuzzy, exact, keywords"},
      {"takeout", vmap({{"entries", vlist({vmap({{"record_id", true}, {"from_box", 1}, {"from_position", 1}})})},
                        {"date", "2025-03-10"}}),
       "entries[0].record_id must be an integer"},
      {"takeout", vmap({{"date", "2025-03-10"}}), "Missing required field: entries"},
      {"recent_stored", vmap({{"basis", "weeks"}, {"value", 2}}), "basis must be one of: days, count"},
      {"rollback", vmap({{"backup_path", "  "}}), "backup_path must be a non-empty string"},
      {"staged_plan", vmap({{"action", "purge"}}), "action must be one of: list, remove, clear"},
  };
  auto runner = make_runner();
  for (const Case& c : cases) {
    Value r = runner->run(c.tool, c.args, "trace-1");
    EXPECT_EQ(text(r.get("error_code")), "invalid_tool_input") << c.tool << " " << c.args.debug_string();
    EXPECT_EQ(text(r.get("message")), c.message) << c.tool;
    EXPECT_FALSE(text(r.get("_hint")).empty()) << c.tool;
  }
  // Pins the whole hint for one tool: required names first, with "(none)" standing in when there
  // are none, then the optional names.
  Value r = runner->run("search_records", vmap({{"query", "x"}, {"mode", "regex"}}), "t");
  EXPECT_EQ(text(r.get("_hint")),
            "Input does not match `search_records` schema. Fix field names/types first, then retry. Required: (none). "
            "Optional: query, mode, max_results, case_sensitive, box, position, record_id, status, sort_by, "
            "sort_order.");
  // takeout, one of the tools tried above, stages an item when its arguments are good, so an empty
  // plan shows that the check comes before staging.
  EXPECT_EQ(plan->count(), 0u);
}

TEST_F(AgentToolRunnerTest, AReadToolAnswersFromTheDataset) {
  auto runner = make_runner();
  Value r = runner->run("get_raw_entries", vmap({{"ids", vlist({2})}}), "trace-1");
  ASSERT_TRUE(truthy(r.get("ok"))) << r.debug_string();
  // The fixture gives record 2 the text "two", so finding it shows that the row was read from the
  // dataset file.
  EXPECT_NE(r.debug_string().find("two"), std::string::npos);
  EXPECT_FALSE(r.contains("_hint"));
}

TEST_F(AgentToolRunnerTest, GenerateStatsRefusesTheGuiOnlyArgumentEvenWhenFalse) {
  auto runner = make_runner();
  // The value sent is false, so a check that looked only for a true value would let this call
  // through. Having the key there is enough to be refused.
  Value r = runner->run("generate_stats", vmap({{"full_records_for_gui", false}}), "t");
  EXPECT_EQ(text(r.get("error_code")), "invalid_tool_input") << r.debug_string();
}

// A write call becomes a plan item with source "ai"; the dataset stays as it was, byte for byte.
TEST_F(AgentToolRunnerTest, AWriteCallIsStagedNeverExecuted) {
  auto runner = make_runner();
  // Record 1 does sit in box 1, position 1. The trace id is not empty, so the preflight is put off
  // to the timer, which this test never advances; that is why the status below stays pending.
  Value r = runner->run("takeout", takeout_args(1, 1, 1), "trace-7");
  ASSERT_TRUE(truthy(r.get("ok"))) << r.debug_string();
  EXPECT_TRUE(truthy(r.get("staged")));
  EXPECT_EQ(text(r.get("validation_status")), "pending");
  // Compares the whole map, so a key added to result has to be added here too.
  EXPECT_EQ(r.get("result"), vmap({{"staged_count", 1}, {"already_staged_count", 0}, {"pending_validation", true}}));
  EXPECT_EQ(text(r.get("message")).rfind("Staged 1 operation(s) for human approval in Plan tab: ", 0), 0u);
  ASSERT_EQ(plan->count(), 1u);
  const Value item = plan->list_items().at(0);
  EXPECT_EQ(text(item.get("source")), "ai");
  EXPECT_EQ(text(item.get("action")), "takeout");
  EXPECT_EQ(PlanStore::validation_status(item), "pending");
  // before was read from the file when the fixture was built, so this catches even a rewrite that
  // keeps the same data but changes the formatting.
  EXPECT_EQ(test::read_file(dataset()), before);

  // The same call again adds nothing.
  Value again = runner->run("takeout", takeout_args(1, 1, 1), "trace-7");
  // A repeat is no error: ok stays true while staged turns false, and the item counts under
  // already_staged_count instead of being added.
  EXPECT_TRUE(truthy(again.get("ok")));
  EXPECT_FALSE(truthy(again.get("staged")));
  EXPECT_EQ(text(again.get("validation_status")), "unchanged");
  EXPECT_EQ(again.get("result").get("already_staged_count").as_int(), 1);
  EXPECT_EQ(text(again.get("message")).rfind("These operations are already staged in Plan tab: ", 0), 0u);
  EXPECT_EQ(plan->count(), 1u);
  EXPECT_EQ(test::read_file(dataset()), before);
}

TEST_F(AgentToolRunnerTest, WithoutAPlanStoreAWriteIsRefused) {
  // false leaves options.plan_store unset. With nowhere to stage, the runner has to refuse the
  // write and must not fall back to carrying it out, which the file comparison at the end
  // confirms.
  auto runner = make_runner(false);
  Value r = runner->run("takeout", takeout_args(1, 1, 1), "trace-1");
  EXPECT_EQ(text(r.get("error_code")), "write_requires_execute_mode");
  EXPECT_EQ(text(r.get("_hint")),
            "Write tools are execute-gated. Stage operations first, then let a human run Execute in GUI Plan tab.");
  EXPECT_EQ(test::read_file(dataset()), before);
}

// Without a trace id staging preflights at once; a move onto an occupied slot is blocked whole.
TEST_F(AgentToolRunnerTest, ARefusedStagingAddsNothingAndSaysWhy) {
  auto runner = make_runner();
  // Record 2 goes from box 1, position 2 to position 1, which record 1 holds. The empty trace id
  // makes the preflight run inside this call, so no timer has to be advanced to see the conflict.
  Value r = runner->run("move", move_args(2, 1, 2, 1), "");
  ASSERT_FALSE(truthy(r.get("ok"))) << r.debug_string();
  EXPECT_EQ(text(r.get("error_code")), "plan_preflight_failed");
  EXPECT_FALSE(truthy(r.get("staged")));
  EXPECT_EQ(r.get("result").get("staged_count").as_int(), 0);
  // One entry was sent and one blocked, so staged_count is 0 and the message speaks of all
  // operations.
  EXPECT_EQ(r.get("result").get("blocked_count").as_int(), 1);
  EXPECT_EQ(text(r.get("message")).rfind("All operations rejected by validation: ", 0), 0u);
  EXPECT_FALSE(text(r.get("_hint")).empty());
  EXPECT_EQ(plan->count(), 0u);
  EXPECT_EQ(test::read_file(dataset()), before);
}

// Legacy names in the arguments are cleaned before the check: the contract
// knows only the canonical ones.
TEST_F(AgentToolRunnerTest, LegacyNamesAreCleanedBeforeTheCheck) {
  auto runner = make_runner();
  // frozen_at stands where other tests send stored_at. Without the cleaning step the schema check
  // would meet a name it does not know.
  Value add = runner->run("add_entry",
                          vmap({{"box", 3}, {"positions", vlist({7})}, {"frozen_at", "2025-01-05"},
                                {"fields", vmap({{"note", "new"}})}}),
                          "t");
  ASSERT_TRUE(truthy(add.get("ok"))) << add.debug_string();
  ASSERT_EQ(plan->count(), 1u);
  // Finding the date among the staged items shows that the value was carried over to the new name
  // and not dropped with the old one.
  EXPECT_NE(plan->list_items().debug_string().find("2025-01-05"), std::string::npos);

  // The old name is recognised despite the spaces and capitals around it. That differs from mode,
  // where "Exact" is refused for its capital letter.
  Value search = runner->run("search_records", vmap({{"query", "one"}, {"sort_by", " Frozen_At "}}), "t");
  EXPECT_TRUE(truthy(search.get("ok"))) << search.debug_string();
  EXPECT_EQ(test::read_file(dataset()), before);
}

// An edit of a record that is not there is staged at box 0, position 1; the
// preflight then marks it.
TEST_F(AgentToolRunnerTest, AnEditOfAMissingRecordIsStagedAtTheFallbackSlot) {
  auto runner = make_runner();
  // The fixture has records 1 to 3 only. The arguments name no slot, so the runner has to look it
  // up from the record and finds nothing for 99.
  Value r = runner->run("edit_entry", vmap({{"record_id", 99}, {"fields", vmap({{"note", "x"}})}}), "t");
  ASSERT_TRUE(truthy(r.get("ok"))) << r.debug_string();
  const Value items = plan->list_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.at(0).get("box").as_int(), 0);
  EXPECT_EQ(items.at(0).get("position").as_int(), 1);
  // Moves the clock by the full debounce, so the preflight that was put off runs on this thread
  // before advance returns. The next line can read the result without waiting.
  timer->advance(STAGE_PREFLIGHT_DEBOUNCE);
  EXPECT_EQ(PlanStore::validation_status(plan->list_items().at(0)), "invalid");

  // Record 3 exists in box 2, position 5, so the lookup succeeds and the second item carries that
  // slot instead of the fallback.
  Value known = runner->run("edit_entry", vmap({{"record_id", 3}, {"fields", vmap({{"note", "y"}})}}), "t");
  ASSERT_TRUE(truthy(known.get("ok"))) << known.debug_string();
  const Value after = plan->list_items();
  EXPECT_EQ(after.at(1).get("box").as_int(), 2);
  EXPECT_EQ(after.at(1).get("position").as_int(), 5);
  EXPECT_EQ(test::read_file(dataset()), before);
}

TEST_F(AgentToolRunnerTest, ARollbackToAMissingFileIsRefused) {
  auto runner = make_runner();
  // The path is a non-empty string and so passes the schema check; the error code shows that the
  // refusal comes from looking for the file.
  Value r = runner->run("rollback", vmap({{"backup_path", "/nonexistent/backup.yaml"}}), "t");
  EXPECT_EQ(text(r.get("error_code")), "path_not_found") << r.debug_string();
  EXPECT_EQ(plan->count(), 0u);
}

TEST_F(AgentToolRunnerTest, ARollbackToAFileOutsideTheTimelineIsRefused) {
  auto runner = make_runner();
  const auto stray = dataset_dir() / "backups" / "stray.yaml";
  // The file exists and holds a copy of the dataset, so neither a missing file nor odd content can
  // explain the refusal. What is left is that no backup event in the timeline names it.
  test::write_file(stray, before);
  Value r = runner->run("rollback", vmap({{"backup_path", stray.string()}}), "t");
  EXPECT_EQ(text(r.get("error_code")), "backup_not_in_timeline") << r.debug_string();
  EXPECT_EQ(text(r.get("_hint")),
            "Selected backup_path is not in timeline backup events. Re-select from `list_audit_timeline` action=backup rows.");
  EXPECT_EQ(plan->count(), 0u);
}

TEST_F(AgentToolRunnerTest, StagedPlanListsRemovesAndClears) {
  auto runner = make_runner();
  // Three different records are taken out, so no call is folded into an earlier one and the plan
  // holds three items, in call order.
  ASSERT_TRUE(truthy(runner->run("takeout", takeout_args(1, 1, 1), "t").get("ok")));
  ASSERT_TRUE(truthy(runner->run("takeout", takeout_args(2, 1, 2), "t").get("ok")));
  ASSERT_TRUE(truthy(runner->run("takeout", takeout_args(3, 2, 5), "t").get("ok")));

  Value list = runner->run("staged_plan", vmap({{"action", "list"}}), "t");
  ASSERT_EQ(list.get("result").get("count").as_int(), 3);
  // The third call took record 3 from position 5. A listed item gives its positions as a list,
  // even for a single one.
  EXPECT_EQ(list.get("result").get("items").at(2).get("positions"), vlist({5}));
  EXPECT_EQ(text(list.get("result").get("items").at(0).get("source")), "ai");

  // With three items the valid indexes are 0 to 2, so 5 is refused and the message quotes that
  // range. Nothing is removed, as the counts further down show.
  Value bad = runner->run("staged_plan", vmap({{"action", "remove"}, {"index", 5}}), "t");
  EXPECT_EQ(text(bad.get("error_code")), "invalid_index");
  EXPECT_EQ(text(bad.get("message")), "Index 5 out of range (0..2).");
  EXPECT_FALSE(text(bad.get("_hint")).empty());

  // Indexes start at 0, so 1 is the takeout of record 2. Two of the three items remain.
  Value removed = runner->run("staged_plan", vmap({{"action", "remove"}, {"index", 1}}), "t");
  EXPECT_TRUE(truthy(removed.get("ok")));
  EXPECT_EQ(text(removed.get("message")).rfind("Removed item at index 1: ", 0), 0u);
  EXPECT_EQ(plan->count(), 2u);

  // The message counts what was there at the time: three staged, one removed, so 2.
  Value cleared = runner->run("staged_plan", vmap({{"action", "clear"}}), "t");
  EXPECT_EQ(text(cleared.get("message")), "Cleared 2 staged item(s).");
  EXPECT_EQ(plan->count(), 0u);
}

TEST_F(AgentToolRunnerTest, QuestionsAreCheckedAndGetTheFreeTextChoice) {
  auto runner = make_runner();
  struct Case {
    Value args;
    const char* message;
  };
  // Covers both a wrong shape and wrong contents. Six options break the upper limit of 5, a faulty
  // option is named by its index from zero, and a blank text counts as empty. The last case sends
  // the free text choice itself, which is reserved because the runner adds it on its own.
  const std::vector<Case> refused = {
      {vmap({{"question", "  "}, {"options", vlist({"A", "B"})}}), "question must be a non-empty string."},
      {vmap({{"question", "Q?"}, {"options", "A"}}), "options must be an array of non-empty strings."},
      {vmap({{"question", "Q?"}, {"options", vlist({"A", "B", "C", "D", "E", "F"})}}), "options must contain 2 to 5 items."},
      {vmap({{"question", "Q?"}, {"options", vlist({"A", 2})}}), "options[1] must be a string."},
      {vmap({{"question", "Q?"}, {"options", vlist({"A", " "})}}), "options[1] must be a non-empty string."},
      {vmap({{"question", "Q?"}, {"options", vlist({"A", "B", "其他：请输入"})}}),
       "options must not contain reserved option `其他：请输入`."},
  };
  for (const Case& c : refused) {
    Value r = runner->run("question", c.args, "t");
    EXPECT_EQ(text(r.get("error_code")), "invalid_tool_input");
    EXPECT_EQ(text(r.get("message")), c.message);
    EXPECT_FALSE(r.contains("_hint")) << "the question tool gets no hint";
  }
  // Arms the slot with a leftover key first. Without it, the empty key checked at the end would
  // prove nothing about the reset.
  runner->answer_slot()->arm("old");
  // The question and the first option carry outer spaces, which must be gone from the answer. The
  // free text choice is appended, so two options come back as three.
  Value r = runner->run("question", vmap({{"question", " Which box? "}, {"options", vlist({" 1 ", "2"})}}), "t");
  ASSERT_TRUE(truthy(r.get("ok")));
  EXPECT_TRUE(truthy(r.get("waiting_for_user")));
  EXPECT_EQ(text(r.get("question")), "Which box?");
  EXPECT_EQ(r.get("options"), vlist({"1", "2", "其他：请输入"}));
  EXPECT_EQ(text(r.get("question_id")).size(), 36u);
  EXPECT_EQ(runner->answer_slot()->armed_key(), "") << "a new question resets the slot";
}

TEST_F(AgentToolRunnerTest, StatusTexts) {
  auto runner = make_runner();
  const std::string long_query(100, 'q');
  struct Case {
    const char* tool;
    Value args;
    std::string expected;
  };
  // The first case shows that runs of spaces collapse and outer ones go; without a query the colon
  // part is left out altogether. A path of "." is worded as the repository, and
  // list_audit_timeline gets the general "Running" text. The 100 letters for shell are cut to 77
  // plus three dots, 80 characters in all.
  const std::vector<Case> cases = {
      {"search_records", vmap({{"query", "  HeLa   cells "}}), "Search inventory: HeLa cells"},
      {"search_records", vmap({}), "Search inventory"},
      {"fs_list", vmap({{"path", "."}}), "List files in repository"},
      {"fs_copy", vmap({{"dst", "migrate/a"}}), "Copy file to migrate/a"},
      {"add_entry", vmap({{"box", 3}}), "Stage add entries in box 3"},
      {"list_audit_timeline", vmap({}), "Running list_audit_timeline..."},
      {"shell", vmap({{"description", std::string(100, 'x')}}), std::string(77, 'x') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(runner->format_tool_status(c.tool, c.args), c.expected) << c.tool;
}

TEST_F(AgentToolRunnerTest, HintsMergeWithoutDuplicates) {
  auto runner = make_runner();
  const std::string generated = "Choose free slots via `list_empty_positions` or `recommend_positions`, then retry.";
  // The answer already carries the very hint that the runner would produce for this tool and error
  // code, so it must appear once, not twice.
  Value r = runner->with_hint("move", vmap({{"ok", false}, {"error_code", "position_conflict"}, {"_hint", generated}}));
  EXPECT_EQ(text(r.get("_hint")), generated);
  // A different hint is trimmed and kept in front, with the generated one after it on a new line.
  Value two = runner->with_hint("move", vmap({{"ok", false}, {"error_code", "position_conflict"}, {"_hint", " X "}}));
  EXPECT_EQ(text(two.get("_hint")), "X\n" + generated);
  // For this tool and error code no hint is generated and the given one is blank, so the key is
  // removed instead of being left as an empty text.
  Value none = runner->with_hint("validate", vmap({{"ok", false}, {"error_code", "load_failed"}, {"_hint", "  "}}));
  EXPECT_FALSE(none.contains("_hint"));
  // An answer that is no map has no place for a hint, so it is replaced by an error map.
  Value not_map = runner->with_hint("move", Value(3));
  EXPECT_EQ(text(not_map.get("error_code")), "invalid_tool_response");
}

TEST_F(AgentToolRunnerTest, HooksCanBlockOrPatchACall) {
  auto runner = make_runner();
  // Runs before the tool and decides by the number of ids. An outcome left as constructed lets the
  // call go on unchanged.
  runner->hooks().add_before("get_raw_entries", [](const ToolHookContext&, const Value& args) {
    BeforeHookOutcome o;
    if (args.get("ids").size() > 1) {
      o.blocked = true;
      o.message = "one at a time";
    }
    return o;
  });
  // The returned map is a patch: its keys are laid over the tool's answer, so ok is still there
  // next to the added _hint.
  runner->hooks().add_after("get_raw_entries", [](const ToolHookContext&, const Value&, const Value&) {
    return vmap({{"_hint", "after"}});
  });
  // Two ids trip the before hook, and its message becomes the message of the error. The call below
  // has one id, so it reaches the tool and then the after hook.
  Value blocked = runner->run("get_raw_entries", vmap({{"ids", vlist({1, 2})}}), "t");
  EXPECT_EQ(text(blocked.get("error_code")), "tool_hook_blocked");
  EXPECT_EQ(text(blocked.get("message")), "one at a time");
  Value ok = runner->run("get_raw_entries", vmap({{"ids", vlist({1})}}), "t");
  EXPECT_TRUE(truthy(ok.get("ok")));
  EXPECT_EQ(text(ok.get("_hint")), "after");
}

TEST_F(AgentToolRunnerTest, AnUnreadableInventoryStopsEveryTool) {
  auto runner = make_runner();
  // The runner is made while the file is still readable, so the failure belongs to run and not to
  // the constructor. The open bracket is never closed, which makes the text invalid YAML.
  test::write_file(dataset(), "meta: [unclosed\n");
  Value r = runner->run("get_raw_entries", vmap({{"ids", vlist({1})}}), "t");
  EXPECT_EQ(text(r.get("error_code")), "inventory_load_failed");
  EXPECT_EQ(text(r.get("message")).rfind("Failed to load inventory file: ", 0), 0u);
}

// With letter-and-number positions the schema asks for texts, and the texts
// are staged as the stored positions.
TEST_F(AgentToolRunnerTest, AnAlphanumericLayoutTakesPositionTexts) {
  Value lay = test::layout();
  lay.set("indexing", "alphanumeric");
  put(dataset(), test::document(vlist({test::record(1, 1, 1, "one")}), lay));
  // The fixture set up a numeric dataset under this same store. Clearing the cache after the put
  // keeps an earlier document from being used in place of the new one.
  clear_plan_source_document_cache(store);
  auto runner = make_runner();
  // The integers that the numeric layout takes are refused here, and the error names the first
  // one, positions[0].
  Value numbers = runner->run("add_entry", vmap({{"box", 1}, {"positions", vlist({1, 2})}, {"stored_at", "2025-01-05"}}), "t");
  EXPECT_EQ(text(numbers.get("error_code")), "invalid_tool_input");
  EXPECT_EQ(text(numbers.get("message")), "positions[0] must be a string");
  EXPECT_EQ(text(numbers.get("_hint")).rfind("`add_entry` uses one shared `fields` object", 0), 0u);

  Value texts = runner->run("add_entry", vmap({{"box", 1}, {"positions", vlist({"A2", "B1"})}, {"stored_at", "2025-01-05"}}), "t");
  ASSERT_TRUE(truthy(texts.get("ok"))) << texts.debug_string();
  const Value items = plan->list_items();
  // Texts become the stored numbers. A2 is 2 and B1 is 10, so row A covers 1 to 9 and row B starts
  // right after it.
  EXPECT_EQ(items.at(0).get("payload").get("positions"), vlist({2, 10})) << items.debug_string();

  Value bad = runner->run("takeout", vmap({{"entries", vlist({vmap({{"record_id", 1}, {"from_box", 1}, {"from_position", "??"}})})},
                                           {"date", "2025-03-10"}}), "t");
  EXPECT_EQ(text(bad.get("message")), "entries[0].from_position is invalid: ??") << bad.debug_string();
}

// The fields of add_entry and edit_entry follow the dataset's own field definitions.
TEST_F(AgentToolRunnerTest, FieldsAreCheckedAgainstTheDatasetsDefinitions) {
  Value doc = test::document(vlist({test::record(1, 1, 1, "one")}));
  // One field is required and limited to two options, the other is an optional integer. The cases
  // below play on that difference.
  doc["meta"].set("custom_fields",
                  vlist({vmap({{"key", "cell_line"}, {"label", "Cell line"}, {"type", "str"},
                               {"options", vlist({"K562", "HeLa"})}, {"required", true}}),
                         vmap({{"key", "passage"}, {"label", "Passage"}, {"type", "int"}})}));
  put(dataset(), doc);
  clear_plan_source_document_cache(store);
  auto runner = make_runner();
  // Builds arguments for a free slot, as the only record sits in position 1. A null argument
  // leaves the fields key out altogether, which is not the same as sending an empty map.
  auto add = [](Value fields) {
    Value a = vmap({{"box", 1}, {"positions", vlist({5})}, {"stored_at", "2025-01-05"}});
    if (!fields.is_null()) a.set("fields", std::move(fields));
    return a;
  };
  struct Case {
    const char* tool;
    Value args;
    const char* message;
  };
  // Since cell_line is required, fields as a whole becomes required as well, while the
  // alphanumeric test adds entries without it. The text "3" is not converted to a number.
  // edit_entry asks only for at least one field: the last case lacks cell_line, yet the complaint
  // is about the type of passage.
  const std::vector<Case> cases = {
      {"add_entry", add(Value()), "Missing required field: fields"},
      {"add_entry", add(vmap({{"passage", 3}})), "Missing required field: cell_line"},
      {"add_entry", add(vmap({{"cell_line", "Jurkat"}})), "fields.cell_line must be one of: K562, HeLa"},
      {"add_entry", add(vmap({{"cell_line", "K562"}, {"passage", "3"}})), "fields.passage must be an integer"},
      {"add_entry", add(vmap({{"cell_line", "K562"}, {"colour", "red"}})), "Unexpected field(s): colour"},
      {"edit_entry", vmap({{"record_id", 1}, {"fields", vmap({})}}), "fields must contain at least 1 field(s)"},
      {"edit_entry", vmap({{"record_id", 1}, {"fields", vmap({{"passage", true}})}}), "fields.passage must be an integer"},
  };
  for (const Case& c : cases) {
    Value r = runner->run(c.tool, c.args, "t");
    EXPECT_EQ(text(r.get("message")), c.message) << c.tool << " " << c.args.debug_string();
  }
  EXPECT_EQ(plan->count(), 0u);
  // Uses the same runner and slot as the refused calls, now with an allowed option and a real
  // integer, so the refusals came from the fields alone.
  Value ok = runner->run("add_entry", add(vmap({{"cell_line", "K562"}, {"passage", 3}})), "t");
  EXPECT_TRUE(truthy(ok.get("ok"))) << ok.debug_string();
}

// A dataset without field definitions still takes the legacy cell_line when
// staging, though the model's schema does not show it.
TEST_F(AgentToolRunnerTest, ALegacyKeyAloneStillPassesTheCheck) {
  Value doc = test::document(vlist({test::record(1, 1, 1, "one")}));
  // Takes away any definitions that the document came with, so cell_line is known to the runner
  // only as a legacy key.
  doc["meta"].erase("custom_fields");
  put(dataset(), doc);
  clear_plan_source_document_cache(store);
  auto runner = make_runner();
  EXPECT_FALSE(runner->input_schema("edit_entry").at_path("properties.fields.properties")->contains("cell_line"));
  Value r = runner->run("edit_entry", vmap({{"record_id", 1}, {"fields", vmap({{"cell_line", "K562"}})}}), "t");
  // Rules out just the schema refusal, since the point here is that the check lets the key pass.
  EXPECT_NE(text(r.get("error_code")), "invalid_tool_input") << r.debug_string();
  // The leniency is for the legacy key only; another undefined key is still refused.
  Value other = runner->run("edit_entry", vmap({{"record_id", 1}, {"fields", vmap({{"colour", "red"}})}}), "t");
  EXPECT_EQ(text(other.get("message")), "Unexpected field(s): colour");
}

TEST_F(AgentToolRunnerTest, ARunnerNeedsAManagedDataset) {
  AgentToolRunnerOptions options;
  // The path lies under the test's root but is not a dataset managed by the store. The constructor
  // throws, so no runner exists that could be called with it.
  EXPECT_THROW(AgentToolRunner(store, root.path() / "elsewhere.yaml", options), std::invalid_argument);
}

}  // namespace
}  // namespace tundrel
