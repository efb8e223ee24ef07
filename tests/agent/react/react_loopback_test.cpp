// Whole turns against the real streaming client and a scripted chat server on
// loopback: a search answered in two steps, the step limit, a stop, and a
// conversation folded into a summary that the next turn starts from.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/context/summary_state.h"
#include "agent/llm/providers.h"
#include "agent/react/react_agent.h"
#include "lib/base/helpers.h"
#include "lib/io/json_io.h"
#include "react_test_support.h"
#include "support/fake_llm_server.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::FakeReply;
using test::ScriptedRunner;

// Wraps one delta in the choices list of a chat completion chunk and returns it as JSON text,
// ready to be the data of a single server-sent event.
std::string delta(const Value& d) { return dump_json(vmap({{"choices", vlist({vmap({{"delta", d}})})}})); }

// Sends the thought, if there is one, as a separate event ahead of the text, so a reply with both
// reaches the agent as two chunks, thought first. The finish_reason event with an empty delta
// closes the message before the stream is marked done.
FakeReply answer_reply(const std::string& text, const std::string& thought = "") {
  FakeReply r = FakeReply::sse();
  if (!thought.empty()) r.data(delta(vmap({{"reasoning_content", thought}})));
  r.data(delta(vmap({{"content", text}})));
  r.data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  return std::move(r.done());
}

// Streams one tool call the way a chat server does: the first event carries the id, the name and
// empty arguments, and the later ones carry just index 0 and more argument text. The client has to
// join the pieces by index before the arguments parse.
FakeReply call_reply(const std::string& id, const std::string& name, const std::string& arguments) {
  FakeReply r = FakeReply::sse();
  r.data(delta(vmap({{"tool_calls", vlist({vmap({{"index", 0},
                                                 {"id", id},
                                                 {"type", "function"},
                                                 {"function", vmap({{"name", name}, {"arguments", ""}})}})})}})));
  // Arguments arrive in two pieces.
  const std::size_t half = arguments.size() / 2;
  // For {"query":"x"}, 13 characters, half is 6, so the pieces are {"quer and y":"x"}. Neither is
  // valid JSON alone, so a client that parsed too early would fail here.
  for (const std::string& piece : {arguments.substr(0, half), arguments.substr(half)})
    r.data(delta(vmap({{"tool_calls", vlist({vmap({{"index", 0}, {"function", vmap({{"arguments", piece}})}})})}})));
  r.data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  return std::move(r.done());
}

// Member order matters: server_ comes first because base_url_ is built from its address, and
// client_ comes after both. Destruction runs in reverse, so the client is gone before the server
// it talks to. GoogleTest builds a new fixture for each test, so the log, the stop flag and the
// queued replies start fresh.
class LoopbackTurn : public ::testing::Test {
 protected:
  // The address goes into the environment in the initializer list, so it is in place before the
  // body makes the client.
  LoopbackTurn() : base_url_("DEEPSEEK_BASE_URL", server_.base_url().c_str()) {
    LlmClientOptions o;
    o.api_key = "sk-loopback";
    // Longer than the 5 s limit in the silent-model test below, so a turn that ends within that
    // limit was ended by the stop and not by this timeout.
    o.idle_timeout = 10s;
    o.connect_timeout = 5s;
    client_ = make_llm_client("deepseek", o);
    runner_.inventory = "/lab/inventories/cells/inventory.yaml";
  }

  // Builds a new agent for each turn, so what one turn passes to the next must go through history
  // and summary. The default summary is a null Value, meaning there is none yet. Events of
  // repeated runs pile up in the same log_.
  Value run(const std::string& query, int max_steps = DEFAULT_MAX_STEPS, const Value& history = Value::make_list(),
            const Value& summary = Value()) {
    ReactAgentOptions options = quick_.options();
    ReactAgent agent(*client_, runner_, max_steps, "", options);
    return agent.run(query, history, log_.callback(), StopSignal(&stop_), summary);
  }

  // The messages of each request the server saw.
  std::vector<Value> request_messages() const {
    // Parses the bodies anew on each call and returns a snapshot. A test that sends another turn
    // has to call this again to see the new request.
    std::vector<Value> out;
    for (const auto& r : server_.requests()) out.push_back(parse_json(r.body).get("messages"));
    return out;
  }

  test::FakeLlmServer server_;
  test::ScopedEnv base_url_;
  std::unique_ptr<OpenAICompatibleClient> client_;
  ScriptedRunner runner_;
  EventLog log_;
  test::QuickOptions quick_;
  AgentStopFlag stop_;
};

TEST_F(LoopbackTurn, ASearchIsAnsweredAndRenderedAsTheEventStream) {
  // Replaces the default handler under the same key, so the number of tools stays at seven. The
  // query is echoed as the cell line of the record.
  runner_.handlers["search_records"] = [](const Value& args) {
    return vmap(
        {{"ok", true},
         {"result",
          vmap({{"records",
                 vlist({vmap({{"id", 235}, {"box", 3}, {"position", "B4"}, {"cell_line", args.get("query")}})})},
                {"display_count", 1},
                {"total_count", 1}})}});
  };
  // Replies are played in the order pushed: the first request gets the tool call, the second,
  // which carries the tool result, gets the answer.
  server_.push(call_reply("call_s1", "search_records", R"({"query":"K562"})"));
  server_.push(answer_reply("K562 is record 235 in box 3, B4.", "one match"));
  const Value result = run("where is K562?");

  // Step one is the search with its tool_start and tool_end. Step two gives two chunks, the
  // thought and then the answer, before the closing events.
  const std::vector<std::string> expected = {"run_start", "step_start", "tool_start", "tool_end", "step_start",
                                             "chunk",     "chunk",      "final",      "finish",   "stream_end"};
  EXPECT_EQ(log_.types(), expected);
  const Value tool_end = log_.of_type("tool_end")[0];
  EXPECT_EQ(tool_end.get("tool_call_id").as_string(), "call_s1");
  // Equality with the whole map shows that the two argument pieces were joined and parsed.
  EXPECT_EQ(tool_end.get("action_input"), vmap({{"query", "K562"}}));
  EXPECT_EQ(tool_end.get("observation").get("result").get("records").at(0).get("id").as_int(), 235);
  const auto chunks = log_.of_type("chunk");
  EXPECT_EQ(chunks[0].get("meta").get("channel").as_string(), "thought");
  EXPECT_EQ(chunks[1].get("data").as_string(), "K562 is record 235 in box 3, B4.");
  EXPECT_EQ(log_.of_type("final")[0].get("data").as_string(), "K562 is record 235 in box 3, B4.");
  EXPECT_TRUE(is_true(result.get("ok")));
  EXPECT_EQ(result.get("steps").as_int(), 2);

  const auto requests = request_messages();
  ASSERT_EQ(requests.size(), 2u);
  const Value& second = requests[1];
  // The second request must end with the assistant message that made the call, followed by the
  // tool message with the same id. A chat API needs this pairing to match a result to its call.
  const Value& tool = second.at(second.size() - 1);
  EXPECT_EQ(tool.get("role").as_string(), "tool");
  EXPECT_EQ(tool.get("tool_call_id").as_string(), "call_s1");
  // The tool content is JSON text inside the JSON body, so it takes a second parse.
  EXPECT_EQ(parse_json(tool.get("content").as_string()).get("result").get("total_count").as_int(), 1);
  EXPECT_EQ(second.at(second.size() - 2).get("tool_calls").at(0).get("function").get("name").as_string(),
            "search_records");
  EXPECT_EQ(parse_json(server_.requests()[0].body).get("tools").size(), runner_.tool_schemas().size());

  const Value messages = log_.last().get("data").get("messages");
  // The four are the question, the assistant's call, the tool result and the answer.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.at(3).get("content").as_string(), "K562 is record 235 in box 3, B4.");
}

// With a limit of 2, a refusal gives 2 requests and 1 ask. One permission grants 2 more steps, so
// the turn makes 4 requests and asks again, and the second ask is refused.
TEST_F(LoopbackTurn, ATurnThatRunsOutOfStepsAsksToGoOn) {
  struct Case {
    const char* name;
    bool go_on_first;
    std::size_t asks;
    std::size_t requests;
  };
  const Case cases[] = {{"declined", false, 1, 2}, {"allowed once", true, 2, 4}};
  for (const Case& c : cases) {
    // Each case has its own server, client and log, so the counts start at zero. The runner and
    // its answer slot are shared between the cases.
    test::FakeLlmServer server;
    test::ScopedEnv url("DEEPSEEK_BASE_URL", server.base_url().c_str());
    LlmClientOptions o;
    o.api_key = "sk-loopback";
    o.idle_timeout = 10s;
    auto client = make_llm_client("deepseek", o);
    server.push(call_reply("call_x", "search_records", R"({"query":"x"})"));  // played for every request
    EventLog log;
    std::size_t asked = 0;
    // The hook runs inside the agent's event callback, so the slot is already answered or
    // cancelled when the callback returns, and the test needs no second thread. The post-increment
    // makes the first ask compare as 0.
    log.on_event = [&](const Value& e) {
      if (e.get("type").as_string() != "max_steps_ask") return;
      if (asked++ == 0 && c.go_on_first)
        runner_.slot.set_answer(true);
      else
        runner_.slot.cancel_answer();
    };
    ReactAgent agent(*client, runner_, 2, "", quick_.options());
    const Value result = agent.run("keep searching", Value(), log.callback(), StopSignal(&stop_));
    EXPECT_EQ(log.of_type("max_steps_ask").size(), c.asks) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    EXPECT_EQ(log.last().get("data").get("status").as_string(), "max_steps") << c.name;
    EXPECT_EQ(result.get("steps").as_int(), static_cast<std::int64_t>(c.requests)) << c.name;
  }
}

// The stop arrives while the handler is running, and the handler still returns its result. The
// turn has to keep that result yet send no further request, so the second reply stays unused.
TEST_F(LoopbackTurn, AStopDuringAToolCallEndsTheTurnAsStopped) {
  runner_.handlers["search_records"] = [this](const Value&) {
    // The flag is what the loop reads through its StopSignal, while request_stop tells the client
    // itself.
    stop_.set();
    client_->request_stop();
    return vmap({{"ok", true}});
  };
  server_.push(call_reply("call_s1", "search_records", R"({"query":"K562"})"));
  server_.push(answer_reply("never asked"));
  const Value result = run("find K562");
  EXPECT_EQ(result.get("error_code").as_string(), "run_stopped");
  EXPECT_EQ(log_.last().get("data").get("status").as_string(), "stopped");
  EXPECT_EQ(server_.requests().size(), 1u);
  const Value messages = log_.last().get("data").get("messages");
  ASSERT_EQ(messages.size(), 3u) << "the finished call and its result are kept";
  EXPECT_EQ(messages.at(2).get("tool_call_id").as_string(), "call_s1");
}

TEST_F(LoopbackTurn, AStopWhileTheModelIsSilentEndsTheTurnPromptly) {
  // Sends one piece of text and then holds the connection open without data for 20 s, far beyond
  // the time the test allows.
  server_.push(FakeReply::sse().data(delta(vmap({{"content", "Let me"}}))).hang(20s));
  // The turn needs its own thread because run blocks. The future from std::async waits in its
  // destructor, so even when an assertion returns early the fixture outlives the turn.
  auto turn = std::async(std::launch::async, [&] { return run("slow"); });
  ASSERT_TRUE(server_.wait_for_requests(1));
  // The server having seen the request does not mean the client has read the first text. The short
  // sleep lets it do so, so that the stop meets a silent stream.
  std::this_thread::sleep_for(50ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop_.set();
  client_->request_stop();
  ASSERT_EQ(turn.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
  EXPECT_EQ(turn.get().get("error_code").as_string(), "run_stopped");
}

TEST_F(LoopbackTurn, AConversationOverTheBudgetIsFoldedOnceAndTheNextTurnStartsFromTheSummary) {
  client_->set_context_window_override(24000);  // 8000 tokens for a main request
  Value history = Value::make_list();
  // Makes 16 messages of a little over 3000 characters, 48,208 in all, which has to be more than
  // the main request's budget for the fold to happen.
  for (int i = 0; i < 8; ++i) {
    history.push_back(vmap({{"role", "user"},
                            {"content", "old question " + std::to_string(i) + std::string(3000, 'q')},
                            {"timestamp", 1000.0 + i}}));
    history.push_back(
        vmap({{"role", "assistant"}, {"content", "old answer " + std::to_string(i) + std::string(3000, 'a')}}));
  }
  // The fold asks the model before the main request goes out, so the summary must be queued ahead
  // of the answer.
  server_.push(answer_reply("## Current Objective\nAnswer about K562\n## Completed Work\n- old questions 0-5"));
  server_.push(answer_reply("Here is the answer."));
  const Value first = run("next question", DEFAULT_MAX_STEPS, history);

  ASSERT_EQ(log_.of_type("context_checkpoint").size(), 1u);
  const Value checkpoint = log_.of_type("context_checkpoint")[0].get("data");
  const Value summary = first.get("summary_state");
  ASSERT_TRUE(summary.is_map());
  EXPECT_EQ(checkpoint.get("checkpoint_id"), summary.get("checkpoint_id"));
  EXPECT_EQ(summary.get("provider").as_string(), "deepseek");
  // Just checked to be positive, since the exact number depends on how the budget is split. Later
  // checks are computed from it.
  const std::int64_t covered = summary.get("covered_message_count").as_int();
  EXPECT_GT(covered, 0);
  EXPECT_EQ(checkpoint.get("message").as_string(),
            "Context checkpoint created. Agent memory will continue from condensed summary.");

  auto requests = request_messages();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at(0).get("content").as_string(), SUMMARY_SYSTEM_PROMPT());
  EXPECT_EQ(parse_json(server_.requests()[0].body).get("tools").size(), 0u) << "the summary is asked without tools";
  EXPECT_EQ(requests[1].at(1).get("content").as_string(), RESUME_CONTEXT_PROMPT);

  // The folded messages have left the history the panel keeps.
  const Value kept = log_.last().get("data").get("messages");
  // The 16 old messages plus the new question and its answer, less those folded. If 12 were
  // folded, 6 would remain.
  EXPECT_EQ(static_cast<std::int64_t>(kept.size()), 16 + 1 + 1 - covered);
  EXPECT_EQ(log_.last().get("data").get("summary_state"), summary);

  server_.push(answer_reply("Second turn answer."));
  EventLog second_log;
  ReactAgent agent(*client_, runner_, DEFAULT_MAX_STEPS, "", quick_.options());
  // Uses the same client, so the small window still applies, and a separate log, so the absence of
  // a checkpoint concerns this turn alone. The server keeps counting, which makes this request the
  // third.
  const Value second = agent.run("and now?", kept, second_log.callback(), StopSignal(&stop_), summary);
  EXPECT_TRUE(second_log.of_type("context_checkpoint").empty()) << "folded once";
  requests = request_messages();
  ASSERT_EQ(requests.size(), 3u);
  const Value& next = requests[2];
  EXPECT_EQ(next.at(1).get("content").as_string(), RESUME_CONTEXT_PROMPT);
  EXPECT_EQ(next.at(2).get("content").as_string(), "Checkpoint summary (" +
                                                       std::string(summary.get("checkpoint_id").as_string()) + "):\n" +
                                                       std::string(summary.get("summary_text").as_string()));
  // Starts at 3 because the messages before it are the leading prompts and the summary. The oldest
  // question must not come back as a message of its own.
  for (std::size_t i = 3; i < next.size(); ++i)
    EXPECT_EQ(std::string(next.at(i).get("content").as_string()).find("old question 0"), std::string::npos);
  EXPECT_EQ(second.get("summary_state"), summary);
}

}  // namespace
}  // namespace tundrel
