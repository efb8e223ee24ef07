// One agent turn end to end: the loop with the real runner over a real
// dataset and plan store, the model played from a script. The turn searches,
// asks the user, takes out two tubes and moves one; the dataset is untouched
// and the plan holds the three staged items.
#include <gtest/gtest.h>

#include <thread>

#include "agent/react/react_agent.h"
#include "agent/react/react_test_support.h"
#include "agent/runner/agent_tool_runner.h"
#include "agent/runner/runner_fixture.h"
#include "lib/io/json_io.h"

namespace tundrel {
namespace {

using test::ScriptedClient;
using test::ScriptedReply;
using test::tool_call;

// Runs one whole agent turn: ScriptedClient hands out prepared model replies, ReactAgent passes
// their tool calls to the real runner, and events come back through a callback. The question makes
// the turn wait, so the callback starts a second thread that fills the runner's answer slot.
// Afterwards the test reads the outcome from the events, the plan and the dataset file.
class ReactTurnTest : public test::RunnerTest {};

TEST_F(ReactTurnTest, ATurnStagesItsWritesAndAnswers) {
  auto runner = make_runner();
  ScriptedClient client;
  // The replies are used in the order they are pushed, one for each model step.
  client.push(ScriptedReply::calls({tool_call("c1", "search_records", vmap({{"query", "two"}}))}));
  client.push(ScriptedReply::calls({tool_call(
      "c2", "question", vmap({{"question", "Take out both?"}, {"options", vlist({"yes", "no"})}}))}));
  // One reply with two calls. The takeout has two entries and the move one, which makes three plan
  // items.
  client.push(ScriptedReply::calls({tool_call("c3", "takeout",
                                              vmap({{"entries", vlist({vmap({{"record_id", 1}, {"from_box", 1}, {"from_position", 1}}),
                                                                       vmap({{"record_id", 2}, {"from_box", 1}, {"from_position", 2}})})},
                                                    {"date", "2025-03-10"}})),
                                    tool_call("c4", "move", test::move_args(3, 2, 5, 9))}));
  client.push(ScriptedReply::answer("Staged two takeouts and one move."));

  std::vector<Value> events;
  std::thread answerer;
  auto on_event = [&](const Value& e) {
    events.push_back(e);
    if (e.get("type").is_string() && e.get("type").as_string() == "question") {
      // Looks for the call id at the top of the event, then under data, and falls back to the
      // scripted "c2".
      const Value* id = e.find("tool_call_id");
      if (!id || !id->is_string()) id = e.at_path("data.tool_call_id");
      const std::string key = id && id->is_string() ? std::string(id->as_string()) : "c2";
      // Answering from another thread lets the callback return. key is copied because it is a
      // local of the callback; runner outlives the thread, which is joined below. The script asks
      // once, and a second thread must not be assigned over one still joinable.
      answerer = std::thread([&runner, key] { runner->answer_slot()->set_answer_for(key, Value("yes")); });
    }
  };
  test::QuickOptions quick;
  ReactAgent agent(client, *runner, DEFAULT_MAX_STEPS, "", quick.options());
  const Value result = agent.run("take out record two and one, move three", Value::make_list(), on_event);
  // A std::thread destroyed while joinable ends the program, so this comes before the assertions
  // that can leave the test early. Without a question event there is nothing to join.
  if (answerer.joinable()) answerer.join();

  ASSERT_TRUE(truthy(result.get("ok"))) << result.debug_string();
  EXPECT_EQ(result.get("final").as_string(), "Staged two takeouts and one move.");
  EXPECT_EQ(client.stream_tools[0], runner->tool_schemas());

  std::map<std::string, Value> ends;
  // Files each observation under its call id, so the checks do not depend on the order in which c3
  // and c4 finish.
  for (const Value& e : events)
    if (e.get("type").is_string() && e.get("type").as_string() == "tool_end")
      ends[std::string(e.get("tool_call_id").is_string() ? e.get("tool_call_id").as_string() : "")] = e.get("observation");
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_TRUE(truthy(ends["c1"].get("ok"))) << ends["c1"].debug_string();
  EXPECT_TRUE(truthy(ends["c3"].get("staged"))) << ends["c3"].debug_string();
  EXPECT_TRUE(truthy(ends["c4"].get("staged"))) << ends["c4"].debug_string();
  EXPECT_NE(ends["c2"].debug_string().find("yes"), std::string::npos) << ends["c2"].debug_string();

  const Value items = plan->list_items();
  ASSERT_EQ(items.size(), 3u);
  // The clock has not moved yet, so no put-off preflight has run and each item is still pending.
  for (const Value& item : items.as_list()) {
    EXPECT_EQ(item.get("source").as_string(), "ai");
    EXPECT_EQ(PlanStore::validation_status(item), "pending");
  }
  EXPECT_EQ(test::read_file(dataset()), before) << "the agent never writes";
  // Now the preflight runs and finds the items valid, including the move of record 3 from position
  // 5 to 9 in box 2.
  timer->advance(STAGE_PREFLIGHT_DEBOUNCE);
  const Value checked = plan->list_items();
  for (const Value& item : checked.as_list()) EXPECT_EQ(PlanStore::validation_status(item), "valid") << item.debug_string();
}

}  // namespace
}  // namespace tundrel
