// The loop against a scripted model and a scripted runner: the event stream,
// tool results fed back, parallel and ordered calls, retries, the step budget,
// questions and confirmations with their time-outs, and a stop at each stage.
#include "agent/react/react_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include "agent/context/summary_state.h"
#include "lib/base/helpers.h"
#include "lib/io/json_io.h"
#include "lib/store/file_store.h"
#include "react_test_support.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::ScriptedClient;
using test::ScriptedReply;
using test::ScriptedRunner;
using test::tool_call;

// One scripted run and what it leaves behind. A test queues model replies, sets tool handlers and
// perhaps an on_event hook, calls run, then reads the log, the requests the client received and
// the calls the runner recorded. The agent works on references to these members, so hooks can act
// on the stop flag or the answer slot while the run is going on.
struct Harness {
  ScriptedClient client;
  ScriptedRunner runner;
  EventLog log;
  test::QuickOptions quick;
  AgentStopFlag stop;
  int max_steps = DEFAULT_MAX_STEPS;
  // Far above the 5 seconds the stop tests allow, so a wait that ended by its time-out and not by
  // the stop would fail them.
  std::chrono::milliseconds reply_timeout = 20s;
  std::size_t threads = MAX_PARALLEL_TOOL_THREADS;

  // Blocks until the run is over. The summary defaults to null, which comes back as a null
  // summary_state in the result.
  Value run(const std::string& query = "hello", const Value& history = Value::make_list(),
            const Value& summary = Value()) {
    // Options are read here and not at construction, so a test may change threads, max_steps or
    // reply_timeout up to the call.
    ReactAgentOptions options = quick.options(reply_timeout);
    options.max_parallel_tool_threads = threads;
    ReactAgent agent(client, runner, max_steps, "", options);
    return agent.run(query, history, log.callback(), StopSignal(&stop), summary);
  }
};

// Lets a test compare the order of the other events without depending on how many chunks the text
// came in.
std::vector<std::string> strip_chunks(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const std::string& t : types)
    if (t != "chunk") out.push_back(t);
  return out;
}

// Takes the last event logged, so it is of use only after a run, when stream_end closes the log.
// The reference points to one static value that the next call overwrites; finish with one result
// before asking for another.
const Value& stream_end_data(EventLog& log) {
  static Value data;
  data = log.last().get("data");
  return data;
}

TEST(ReactAgent, APlainAnswerIsOneStep) {
  Harness h;
  h.runner.inventory = "/lab/inventories/cells/inventory.yaml";
  h.client.push(ScriptedReply::answer(" Hi there. ", "user greets"));
  const Value result = h.run("hello");

  // Two chunks, since the reply carries reasoning as well as an answer; the reasoning is sent
  // first, on the thought channel.
  EXPECT_EQ(h.log.types(),
            (std::vector<std::string>{"run_start", "step_start", "chunk", "chunk", "final", "finish", "stream_end"}));
  const auto events = h.log.events();
  const std::string trace(result.get("trace_id").as_string());
  // "trace-" is 6 characters and 32 follow, 38 in all; asserted before the prefix is cut out.
  ASSERT_EQ(trace.size(), 6u + 32u);
  EXPECT_EQ(trace.substr(0, 6), "trace-");
  // The run's trace id is on each event, and event repeats type, so a receiver may read either
  // name.
  for (const Value& e : events) {
    EXPECT_EQ(e.get("trace_id").as_string(), trace);
    EXPECT_EQ(e.get("event"), e.get("type"));
  }
  EXPECT_EQ(events[0].get("max_steps").as_int(), DEFAULT_MAX_STEPS);
  EXPECT_EQ(events[0].get("tool_count").as_int(), 7);
  // Both roots follow from the inventory path set above: /lab comes before /inventories, and
  // writes are confined to its migrate folder.
  EXPECT_EQ(events[0].get("fileops_roots"),
            vmap({{"read_root", "/lab"}, {"write_root", "/lab/migrate"}, {"write_scope", "migrate/"}}));
  EXPECT_EQ(events[1].get("step").as_int(), 1);
  EXPECT_EQ(events[2].get("meta").get("channel").as_string(), "thought");
  // The chunk passes the model's text on untouched, with its spaces; final, finish and the result
  // carry the trimmed text.
  EXPECT_EQ(events[3].get("data").as_string(), " Hi there. ");
  EXPECT_EQ(events[4].get("data").as_string(), "Hi there.");
  EXPECT_EQ(events[5].get("final").as_string(), "Hi there.");

  EXPECT_TRUE(is_true(result.get("ok")));
  EXPECT_EQ(result.get("steps").as_int(), 1);
  EXPECT_EQ(result.get("final").as_string(), "Hi there.");
  EXPECT_EQ(result.get("conversation_history_used").as_int(), 0);
  EXPECT_TRUE(result.get("summary_state").is_null());

  const Value& end = stream_end_data(h.log);
  EXPECT_EQ(end.get("status").as_string(), "complete");
  // The new user message and the answer. The system message went to the model but is not handed
  // back for storage.
  ASSERT_EQ(end.get("messages").size(), 2u);
  const std::string user(end.get("messages").at(0).get("content").as_string());
  // 19 characters of time, 1 line feed and 5 for "hello" make 25. The time itself is not compared
  // because it changes from run to run.
  EXPECT_EQ(user.size(), 19u + 1u + 5u) << "local time, a line feed, the query";
  EXPECT_EQ(user.substr(19), "\nhello");
  EXPECT_EQ(end.get("messages").at(1),
            vmap({{"role", "assistant"}, {"content", "Hi there."}, {"reasoning_content", "user greets"}}));
  EXPECT_EQ(end.get("internal_messages"), end.get("messages"));

  ASSERT_EQ(h.client.streams.size(), 1u);
  const Value& request = h.client.streams[0];
  EXPECT_EQ(request.at(0).get("role").as_string(), "system");
  EXPECT_NE(std::string(request.at(0).get("content").as_string()).find("- repo_root: /lab"), std::string::npos);
  EXPECT_EQ(h.client.stream_tools[0], h.runner.tool_schemas());
}

TEST(ReactAgent, ToolResultsGoBackToTheModel) {
  Harness h;
  // Echoing the query back shows that the parsed arguments reached the tool, and the non-ASCII
  // cell line tests how results are written.
  h.runner.handlers["search_records"] = [](const Value& args) {
    return vmap({{"ok", true},
                 {"result", vmap({{"records", vlist({vmap({{"id", 7}, {"cell_line", "冻存 K562"}})})},
                                  {"query", args.get("query")}})}});
  };
  // Two replies for two steps: the first asks for a tool, the second can answer because the result
  // is then in the conversation.
  h.client.push(ScriptedReply::calls({tool_call("c1", "search_records", vmap({{"query", "K562"}}))}));
  h.client.push(ScriptedReply::answer("Record 7 holds K562."));
  const Value result = h.run("where is K562?");

  EXPECT_EQ(strip_chunks(h.log.types()), (std::vector<std::string>{"run_start", "step_start", "tool_start", "tool_end",
                                                                   "step_start", "final", "finish", "stream_end"}));
  const Value start = h.log.of_type("tool_start")[0];
  EXPECT_EQ(start.get("step").as_int(), 1);
  EXPECT_EQ(start.get("action").as_string(), "search_records");
  EXPECT_EQ(start.get("action_input"), vmap({{"query", "K562"}}));
  EXPECT_EQ(start.get("status_text").as_string(), "Running search_records...");
  EXPECT_EQ(start.get("tool_call_id").as_string(), "c1");
  // The same arguments appear twice in the event, flat in action_input and nested under
  // data.input.args.
  EXPECT_EQ(start.get("data"), vmap({{"name", "search_records"},
                                     {"input", vmap({{"tool_call_id", "c1"}, {"args", vmap({{"query", "K562"}})}})}}));
  const Value end = h.log.of_type("tool_end")[0];
  // The expected text is made by calling the handler directly and writing its value as JSON. This
  // bypasses the runner, so it adds no recorded call.
  const std::string content = dump_json(h.runner.handlers["search_records"](vmap({{"query", "K562"}})));
  EXPECT_EQ(end.get("data").get("output"), vmap({{"tool_call_id", "c1"}, {"content", content}}));
  // The event offers the result in two forms: the text the model gets under data.output, and the
  // structured value under observation.
  EXPECT_EQ(end.get("observation").get("result").get("records").at(0).get("id").as_int(), 7);
  EXPECT_NE(content.find("冻存"), std::string::npos) << "non-ASCII written as it is";

  ASSERT_EQ(h.client.streams.size(), 2u);
  // The second request ends with the assistant's call followed by its result, hence the positions
  // counted from the end.
  const Value& second = h.client.streams[1];
  const Value& assistant = second.at(second.size() - 2);
  EXPECT_EQ(assistant.get("role").as_string(), "assistant");
  // The call is sent back in chat form, with its arguments as JSON text and not as a mapping.
  EXPECT_EQ(assistant.get("tool_calls"),
            vlist({vmap({{"id", "c1"},
                         {"type", "function"},
                         {"function", vmap({{"name", "search_records"}, {"arguments", R"({"query":"K562"})"}})}})}));
  EXPECT_TRUE(assistant.get("timestamp").is_float());
  const Value& tool = second.at(second.size() - 1);
  EXPECT_EQ(tool.get("role").as_string(), "tool");
  EXPECT_EQ(tool.get("tool_call_id").as_string(), "c1");
  EXPECT_EQ(tool.get("content").as_string(), content);

  EXPECT_EQ(result.get("steps").as_int(), 2);
  EXPECT_EQ(h.runner.recorded()[0].trace_id, result.get("trace_id").as_string());
  // User message, assistant call, tool result and final answer.
  EXPECT_EQ(stream_end_data(h.log).get("messages").size(), 4u);
}

TEST(ReactAgent, RefusedCallsBecomeResults) {
  Harness h;
  // One call that may run, a question that must be alone, and a tool name that does not exist. A
  // refusal does not fail the batch: c1 still runs, and the other two get error results.
  h.client.push(ScriptedReply::calls(
      {tool_call("c1", "search_records"), tool_call("c2", "question"), tool_call("c3", "drop_table")}));
  h.client.push(ScriptedReply::answer("done"));
  h.run();

  const auto ends = h.log.of_type("tool_end");
  // The question is announced with a tool_start like the others, so a receiver must not expect a
  // matching tool_end for each start.
  ASSERT_EQ(h.log.of_type("tool_start").size(), 3u);
  ASSERT_EQ(ends.size(), 2u) << "the refused question gets no tool_end";
  EXPECT_EQ(ends[0].get("tool_call_id").as_string(), "c1");
  EXPECT_EQ(ends[1].get("observation"), vmap({{"ok", false},
                                              {"error_code", "unknown_tool"},
                                              {"message", "Unknown tool: drop_table"},
                                              {"_hint", "Choose action from available tools."}}));
  // c1 is the single recorded call, which means that drop_table did not run either.
  ASSERT_EQ(h.runner.recorded().size(), 1u) << "the question never ran";

  // The last three messages answer c1, c2 and c3 in that order. Refused calls need a result too,
  // since a call without one would break the call and result pairing that the history rules keep.
  const Value& request = h.client.streams[1];
  const std::size_t n = request.size();
  EXPECT_EQ(request.at(n - 3).get("tool_call_id").as_string(), "c1");
  EXPECT_EQ(parse_json(request.at(n - 2).get("content").as_string()),
            vmap({{"ok", false},
                  {"error_code", "question_not_alone"},
                  {"message", "question tool must be called alone, not with other tools."},
                  {"_hint", "Call question separately, then use other tools after getting the answer."}}));
  EXPECT_EQ(request.at(n - 1).get("tool_call_id").as_string(), "c3");
}

TEST(ReactAgent, AResultJsonCannotHoldStillReachesTheModelAsAFailure) {
  Harness h;
  // JSON has no way to write NaN, so the tool succeeds but its result cannot be turned into text
  // for the model.
  h.runner.handlers["generate_stats"] = [](const Value&) {
    return vmap({{"ok", true}, {"ratio", std::numeric_limits<double>::quiet_NaN()}});
  };
  h.client.push(ScriptedReply::calls({tool_call("c1", "generate_stats")}));
  h.client.push(ScriptedReply::answer("ok"));
  const Value result = h.run();
  // The bad result costs one tool call, not the run: the model is told and goes on to answer.
  EXPECT_TRUE(is_true(result.get("ok")));
  const Value& request = h.client.streams[1];
  EXPECT_EQ(parse_json(request.at(request.size() - 1).get("content").as_string()).get("error_code").as_string(),
            "invalid_tool_result");
  EXPECT_EQ(h.log.of_type("tool_end")[0].get("observation").get("error_code").as_string(), "invalid_tool_result")
      << "every receiver can write the event as JSON";
}

TEST(ReactAgent, ReadCallsRunTogetherAndReportInTheModelsOrder) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  // Counts handlers that have started, so the second can tell whether the first is already in.
  int entered = 0;
  bool second_done = false;
  // The first call finishes only after the second has: both must be running at once.
  h.runner.handlers["search_records"] = [&](const Value&) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    // Waiting releases the lock, which lets the other handler in. If the calls ran one after
    // another, second_done would still be false after 10 seconds, and together would turn the
    // first result into ok false.
    const bool together = cv.wait_for(lock, 10s, [&] { return second_done; });
    return vmap({{"ok", together}, {"which", "first"}});
  };
  h.runner.handlers["generate_stats"] = [&](const Value&) {
    std::unique_lock lock(mu);
    ++entered;
    // The second handler may be started first; it then waits for the first, so the overlap does
    // not depend on which thread gets going sooner.
    cv.wait_for(lock, 10s, [&] { return entered >= 2; });
    second_done = true;
    cv.notify_all();
    return vmap({{"ok", true}, {"which", "second"}});
  };
  h.client.push(ScriptedReply::calls({tool_call("c1", "search_records"), tool_call("c2", "generate_stats")}));
  h.client.push(ScriptedReply::answer("ok"));
  h.run();

  const auto ends = h.log.of_type("tool_end");
  ASSERT_EQ(ends.size(), 2u);
  // The second call finished first by construction, yet its result comes second, both in the
  // events and in the messages to the model.
  EXPECT_EQ(ends[0].get("observation"), vmap({{"ok", true}, {"which", "first"}}));
  EXPECT_EQ(ends[1].get("observation").get("which").as_string(), "second");
  const Value& request = h.client.streams[1];
  EXPECT_EQ(request.at(request.size() - 2).get("tool_call_id").as_string(), "c1");
  EXPECT_EQ(request.at(request.size() - 1).get("tool_call_id").as_string(), "c2");
}

TEST(ReactAgent, ParallelReadsUseABoundedNumberOfThreads) {
  Harness h;
  h.threads = 3;
  std::atomic<int> running{0}, peak{0};
  h.runner.handlers["search_records"] = [&](const Value&) {
    const int now = ++running;
    int seen = peak.load();
    // Raises peak to now unless it is already as high. A failed exchange reloads seen with the
    // current value, so the loop ends once another thread has stored a count at least as large.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holds the handler long enough for others to overlap with it; without the pause, peak might
    // stay at 1.
    std::this_thread::sleep_for(20ms);
    --running;
    return vmap({{"ok", true}});
  };
  std::vector<Value> calls;
  // Twelve calls against a limit of 3, so calls have to wait for a free thread.
  for (int i = 0; i < 12; ++i) calls.push_back(tool_call("c" + std::to_string(i), "search_records"));
  h.client.push(ScriptedReply::calls(calls));
  h.client.push(ScriptedReply::answer("ok"));
  h.run();

  EXPECT_EQ(h.runner.recorded().size(), 12u);
  EXPECT_LE(peak.load(), 3);
  // The lower bound matters as well: running the calls one by one would meet the limit of 3 but
  // fail here.
  EXPECT_GE(peak.load(), 2);
  std::set<std::thread::id> threads;
  for (const auto& c : h.runner.recorded()) threads.insert(c.thread);
  // At most three different threads did the work, so threads are reused and not started afresh for
  // each call.
  EXPECT_LE(threads.size(), 3u);
}

TEST(ReactAgent, WritesAndWaitingToolsRunOneAfterAnotherOnTheLoopThread) {
  struct Case {
    const char* name;
    std::vector<const char*> tools;
  };
  // One write or box change anywhere in the batch takes the reads beside it out of parallel
  // running, as in the last case, where manage_boxes stands between two reads.
  const Case cases[] = {
      {"a write and a read", {"add_entry", "search_records"}},
      {"two box changes", {"manage_boxes", "manage_boxes"}},
      {"a box change and reads", {"search_records", "manage_boxes", "generate_stats"}},
  };
  for (const Case& c : cases) {
    Harness h;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (const char* tool : {"add_entry", "search_records", "manage_boxes", "generate_stats"}) {
      h.runner.handlers[tool] = [&](const Value&) {
        // A count above 1 means that another handler is inside at this moment. The flag is set and
        // never cleared, so one overlap is enough to fail the case.
        if (++running > 1) overlapped = true;
        std::this_thread::sleep_for(10ms);
        --running;
        return vmap({{"ok", true}});
      };
    }
    std::vector<Value> calls;
    for (std::size_t i = 0; i < c.tools.size(); ++i) calls.push_back(tool_call("c" + std::to_string(i), c.tools[i]));
    h.client.push(ScriptedReply::calls(calls));
    h.client.push(ScriptedReply::answer("ok"));
    // The agent's loop runs on the thread that calls run, so this id is the one the recorded calls
    // must show.
    const std::thread::id loop = std::this_thread::get_id();
    h.run();
    EXPECT_FALSE(overlapped) << c.name;
    const auto recorded = h.runner.recorded();
    ASSERT_EQ(recorded.size(), c.tools.size()) << c.name;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      EXPECT_EQ(recorded[i].name, c.tools[i]) << c.name;
      EXPECT_EQ(recorded[i].thread, loop) << c.name;
    }
  }
}

TEST(ReactAgent, AnEmptyReplyAsksForAFinalAnswerThenForAPlainOne) {
  struct Case {
    const char* name;
    // A mapping is the reply given; plain text makes the request fail with that message.
    Value plain;  // the reply without tools
    std::string final_text;
    bool plain_chunk;
  };
  const Case cases[] = {
      {"plain answer", vmap({{"role", "assistant"}, {"content", " From the plain request. "}}),
       "From the plain request.", true},
      {"plain final member", vmap({{"role", "assistant"}, {"content", ""}, {"final", "final member"}}), "final member",
       true},
      {"nothing at all", vmap({{"role", "assistant"}, {"content", ""}}),
       "I could not generate a complete answer. Please retry.", false},
      {"plain request fails", Value("provider down"), "I could not generate a complete answer. Please retry.", false},
  };
  for (const Case& c : cases) {
    Harness h;
    // Two empty streamed replies: the first brings a request for a concise answer, the second
    // leads to the request without tools.
    h.client.push(ScriptedReply::empty());
    h.client.push(ScriptedReply::empty());
    h.client.push_chat(c.plain);
    const Value result = h.run();
    ASSERT_EQ(h.client.streams.size(), 2u) << c.name;
    const Value& second = h.client.streams[1];
    const std::string ask(second.at(second.size() - 1).get("content").as_string());
    // Cutting 19 characters removes the time in front, which leaves the line feed and the fixed
    // sentence.
    EXPECT_EQ(ask.substr(19), "\nPlease provide a concise final answer to the user now.") << c.name;
    ASSERT_EQ(h.client.chat_requests.size(), 1u) << c.name;
    EXPECT_EQ(h.client.chat_requests[0], second) << c.name << ": the same messages";
    EXPECT_EQ(h.client.chat_tools[0], Value::make_list()) << c.name << ": without tools";
    EXPECT_EQ(result.get("final").as_string(), c.final_text) << c.name;
    // Even the fixed apology counts as a successful run, also when the plain request failed. A
    // caller cannot tell it from a real answer by ok alone.
    EXPECT_TRUE(is_true(result.get("ok"))) << c.name;
    // The plain request belongs to step 2 and is not counted as a step of its own.
    EXPECT_EQ(result.get("steps").as_int(), 2) << c.name;
    // Text from the plain request is sent as one chunk; the fixed apology appears in the final
    // text but is not streamed.
    EXPECT_EQ(h.log.of_type("chunk").size(), c.plain_chunk ? 1u : 0u) << c.name;
    const Value messages = stream_end_data(h.log).get("messages");
    // The apology is not stored as an assistant message either, so the conversation then ends with
    // the request for a final answer, which has the user role.
    EXPECT_EQ(messages.at(messages.size() - 1).get("role").as_string(), c.plain_chunk ? "assistant" : "user") << c.name;
  }
}

TEST(ReactAgent, RetryableFailuresGetOneSecondAttemptAfterAPause) {
  struct Case {
    const char* name;
    ScriptedReply first;
    bool second_fails;
    int retries;
    const char* status;
  };
  // The error code is the same for these failures, so the status in the details decides: 408, 429
  // and 503 are tried again, 401 is not.
  auto http = [](int status) { return ScriptedReply::failure("llm_http_error", vmap({{"http_status", status}})); };
  const Case cases[] = {
      {"503 then success", http(503), false, 1, "complete"},
      {"429 then success", http(429), false, 1, "complete"},
      {"408 then success", http(408), false, 1, "complete"},
      {"transport then success", ScriptedReply::failure("llm_transport_error"), false, 1, "complete"},
      {"stream failure twice", ScriptedReply::failure("llm_stream_failed"), true, 1, "error"},
      {"401 is not retried", http(401), false, 0, "error"},
      {"api error is not retried", ScriptedReply::failure("llm_api_error"), false, 0, "error"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.client.push(c.first);
    // Always queued, so a wrong retry after 401 or an API error would find a good answer and show
    // up as a complete run.
    h.client.push(c.second_fails ? ScriptedReply::failure("llm_stream_failed", vmap({{"endpoint", "e"}}))
                                 : ScriptedReply::answer("fine"));
    const Value result = h.run();
    const auto retries = h.log.of_type("stream_retry");
    ASSERT_EQ(static_cast<int>(retries.size()), c.retries) << c.name;
    // One recorded pause for one retry event, and none where the failure is final.
    EXPECT_EQ(h.quick.pauses.size(), static_cast<std::size_t>(c.retries)) << c.name;
    if (c.retries) {
      EXPECT_EQ(h.quick.pauses[0], 1000ms) << c.name;
      // The retry event names the failure that caused it, that is, the first attempt's code.
      EXPECT_EQ(retries[0].get("data").get("error_code"), c.first.events[0].error_code) << c.name;
    }
    EXPECT_EQ(stream_end_data(h.log).get("status").as_string(), c.status) << c.name;
    if (std::string(c.status) == "error") {
      const auto errors = h.log.of_type("error");
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_EQ(errors[0].get("action").as_string(), "llm_response");
      EXPECT_EQ(errors[0].get("action_input"), Value::make_map());
      EXPECT_FALSE(is_true(result.get("ok"))) << c.name;
      // The final text is the same for these failures; the cause is found in error_code and
      // details.
      EXPECT_EQ(result.get("final").as_string(), "Agent failed: LLM stream error.") << c.name;
      EXPECT_EQ(result.get("error_code"), errors[0].get("observation").get("error_code")) << c.name;
      // When both attempts fail, the second is the one reported. Its details hold an endpoint the
      // first did not have, and the event and the result must agree on them.
      EXPECT_EQ(result.get("details"), errors[0].get("observation").get("details")) << c.name;
      EXPECT_TRUE(h.log.of_type("final").empty()) << c.name << ": no final after a model failure";
      EXPECT_EQ(h.log.types().back(), "stream_end");
    }
  }
}

TEST(ReactAgent, TheBudgetIsSpentAndTheUserDecidesWhetherToGoOn) {
  struct Case {
    const char* name;
    std::vector<bool> answers;  // to each max_steps_ask: continue?
    int asked;
    int final_budget;
  };
  // A yes adds the original 3 steps again: one yes gives 3 + 3 = 6, two give 9. The question
  // returns whenever the new budget is used up, so the last answer in the list has to be a no.
  const Case cases[] = {
      {"declined", {false}, 1, 3},
      {"continued once, then declined", {true, false}, 2, 6},
      {"continued twice", {true, true, false}, 3, 9},
  };
  for (const Case& c : cases) {
    Harness h;
    h.max_steps = 3;
    h.runner.handlers["search_records"] = [](const Value&) { return vmap({{"ok", true}}); };
    // More replies than the largest budget of 9, so the budget and not an empty script ends the
    // run.
    for (int i = 0; i < 30; ++i) {
      ScriptedReply r = ScriptedReply::calls({tool_call("c" + std::to_string(i), "search_records")});
      // Only the reply of step 2 has text. The later ones are empty, and the final must still show
      // "partial finding", so empty text does not replace what was kept.
      r.events.insert(r.events.begin(), StreamEvent::answer(i == 1 ? "partial finding" : ""));
      h.client.push(r);
    }
    std::size_t asked = 0;
    h.log.on_event = [&](const Value& e) {
      if (e.get("type").as_string() != "max_steps_ask") return;
      const bool go_on = asked < c.answers.size() && c.answers[asked];
      ++asked;
      // The answer is given while the event is being delivered. A slot that is not armed drops
      // answers, so the loop has to arm it before it sends max_steps_ask.
      if (go_on)
        h.runner.slot.set_answer(true);
      else
        h.runner.slot.cancel_answer();
    };
    const Value result = h.run();
    const auto asks = h.log.of_type("max_steps_ask");
    ASSERT_EQ(static_cast<int>(asks.size()), c.asked) << c.name;
    // The asks come at 3, 6 and 9 steps, the total so far and not the steps since the last ask.
    for (int i = 0; i < c.asked; ++i) EXPECT_EQ(asks[i].get("steps").as_int(), 3 * (i + 1)) << c.name;
    EXPECT_EQ(h.client.streams.size(), static_cast<std::size_t>(c.final_budget)) << c.name;
    EXPECT_EQ(h.log.of_type("max_steps")[0].get("steps").as_int(), c.final_budget) << c.name;
    const Value final_event = h.log.of_type("final")[0];
    EXPECT_EQ(final_event.get("step").as_int(), c.final_budget) << c.name;
    EXPECT_EQ(final_event.get("data").as_string(), "partial finding") << c.name;
    EXPECT_EQ(stream_end_data(h.log).get("status").as_string(), "max_steps") << c.name;
    EXPECT_FALSE(is_true(result.get("ok"))) << c.name;
    // A spent budget gives ok false but no error_code, which tells it apart from a failure or a
    // stop.
    EXPECT_FALSE(result.contains("error_code")) << c.name;
    EXPECT_EQ(result.get("steps").as_int(), c.final_budget) << c.name;
  }
}

TEST(ReactAgent, WithoutAnAnswerSlotTheBudgetEndsTheRun) {
  Harness h;
  h.max_steps = 2;
  // With no slot there is nobody to ask, so the loop must not send a question it could not get an
  // answer to.
  h.runner.with_slot = false;
  for (int i = 0; i < 5; ++i)
    h.client.push(ScriptedReply::calls({tool_call("c" + std::to_string(i), "search_records")}));
  const Value result = h.run();
  EXPECT_TRUE(h.log.of_type("max_steps_ask").empty());
  // The calls came without any text, so no partial answer exists and the fixed sentence is used.
  EXPECT_EQ(h.log.of_type("final")[0].get("data").as_string(), "Max steps reached without final answer.");
  EXPECT_EQ(result.get("steps").as_int(), 2);
}

// The runner half of the question tool, asking with these options.
void question_handler(Harness& h, std::vector<const char*> options) {
  // The options are captured by value because the handler runs later, after this function and its
  // parameter are gone.
  h.runner.handlers["question"] = [options](const Value&) {
    Value list = Value::make_list();
    for (const char* o : options) list.push_back(o);
    // The tool only says that it waits for the user; the loop then sends the question event and
    // waits for the answer. The spaces around the text are there to be trimmed.
    return vmap({{"ok", true},
                 {"waiting_for_user", true},
                 {"question_id", "q-1"},
                 {"question", " Which box? "},
                 {"options", list}});
  };
}

// A reply that asks that question, then a plain answer.
void script_question(Harness& h, std::vector<const char*> options) {
  question_handler(h, std::move(options));
  // The call id ask1 is also the key under which the slot expects the answer, so the tests answer
  // with that id.
  h.client.push(ScriptedReply::calls({tool_call("ask1", "question")}));
  h.client.push(ScriptedReply::answer("thanks"));
}

// Reads the first tool_end, which is right for scripts with one tool call. The box confirmation
// tests use it as well.
Value question_result(Harness& h) { return h.log.of_type("tool_end")[0].get("observation"); }

TEST(ReactAgent, QuestionAnswersAreCheckedAgainstTheOptions) {
  struct Case {
    const char* name;
    Value answer;
    Value expected;
  };
  // The index counts in the cleaned list, so the free-text option is 2 although it stood at 3
  // before the empty one was removed. The text member counts only when that option is selected,
  // and from a list the first entry that is not empty is taken.
  const Case cases[] = {
      {"an option", Value(" Box 2 "),
       vmap({{"ok", true},
             {"answer", "Box 2"},
             {"source", "option"},
             {"selected_option", "Box 2"},
             {"other_text", ""},
             {"index", 1},
             {"message", "User answered: Box 2"}})},
      {"free text", vmap({{"selected", "其他：请输入"}, {"text", " box 9 please "}}),
       vmap({{"ok", true},
             {"answer", "box 9 please"},
             {"source", "other_text"},
             {"selected_option", "其他：请输入"},
             {"other_text", "box 9 please"},
             {"index", 2},
             {"message", "User answered: box 9 please"}})},
      {"a mapping naming an option", vmap({{"selected", "Box 1"}, {"text", "ignored"}}),
       vmap({{"ok", true},
             {"answer", "Box 1"},
             {"source", "option"},
             {"selected_option", "Box 1"},
             {"other_text", ""},
             {"index", 0},
             {"message", "User answered: Box 1"}})},
      {"a list", vlist({"", "Box 1"}),
       vmap({{"ok", true},
             {"answer", "Box 1"},
             {"source", "option"},
             {"selected_option", "Box 1"},
             {"other_text", ""},
             {"index", 0},
             {"message", "User answered: Box 1"}})},
      {"not an option", Value("Box 7"),
       vmap({{"ok", false},
             {"error_code", "invalid_question_answer"},
             {"message", "User answer is not one of provided options."},
             {"details", vmap({{"answer", "Box 7"}})}})},
      {"empty", Value("  "),
       vmap({{"ok", false}, {"error_code", "invalid_question_answer"}, {"message", "User answer is empty."}})},
      {"empty free text", vmap({{"selected", "其他：请输入"}, {"text", ""}}),
       vmap({{"ok", false}, {"error_code", "invalid_question_answer"}, {"message", "User answer is empty."}})},
  };
  for (const Case& c : cases) {
    Harness h;
    // The spaces and the empty option are there on purpose: the event must show three clean
    // options, and answers are matched against those.
    script_question(h, {"Box 1", " Box 2 ", "", "其他：请输入"});
    h.log.on_event = [&](const Value& e) {
      if (e.get("type").as_string() == "question") h.runner.slot.set_answer_for("ask1", c.answer);
    };
    h.run();
    const auto questions = h.log.of_type("question");
    ASSERT_EQ(questions.size(), 1u) << c.name;
    EXPECT_EQ(questions[0].get("question").as_string(), "Which box?");
    EXPECT_EQ(questions[0].get("options"), vlist({"Box 1", "Box 2", "其他：请输入"}));
    EXPECT_EQ(questions[0].get("question_id").as_string(), "q-1");
    EXPECT_EQ(questions[0].get("tool_call_id").as_string(), "ask1");
    // A wrong or empty answer ends the question with an error result and does not ask again; the
    // model decides what comes next.
    EXPECT_EQ(question_result(h), c.expected) << c.name;
  }
}

TEST(ReactAgent, UnansweredWaitsTimeOutAndCancelledOnesSayNo) {
  struct Case {
    const char* name;
    const char* tool;
    bool cancel;
    Value expected;
  };
  // A time-out and a cancel have different codes, and so do questions and box changes, which lets
  // the model tell silence from a no.
  const Case cases[] = {
      {"question times out", "question", false,
       vmap({{"ok", false}, {"error_code", "question_timeout"}, {"message", "No user answer within the time limit."}})},
      {"question cancelled", "question", true,
       vmap({{"ok", false}, {"error_code", "question_cancelled"}, {"message", "User cancelled the question."}})},
      {"box change times out", "manage_boxes", false,
       vmap({{"ok", false},
             {"error_code", "user_timeout"},
             {"message", "No user confirmation within the time limit."}})},
      {"box change cancelled", "manage_boxes", true,
       vmap({{"ok", false}, {"error_code", "user_cancelled"}, {"message", "User cancelled the box adjustment."}})},
  };
  for (const Case& c : cases) {
    Harness h;
    // Short, because in the time-out cases nobody answers and the test sits through the whole
    // wait.
    h.reply_timeout = 60ms;
    question_handler(h, {"A", "B", "其他：请输入"});
    h.runner.handlers["manage_boxes"] = [](const Value&) {
      return vmap({{"ok", true}, {"waiting_for_user_confirmation", true}, {"request", vmap({{"add", 1}})}});
    };
    h.client.push(ScriptedReply::calls({tool_call("w1", c.tool)}));
    h.client.push(ScriptedReply::answer("ok"));
    h.log.on_event = [&](const Value& e) {
      const std::string type(e.get("type").as_string());
      // Where cancel is false nothing touches the slot, so the wait can end by the time limit
      // alone.
      if (c.cancel && (type == "question" || type == "manage_boxes_confirm")) h.runner.slot.cancel_answer();
    };
    h.run();
    EXPECT_EQ(question_result(h), c.expected) << c.name;
    // A late answer belongs to nothing.
    EXPECT_FALSE(h.runner.slot.set_answer_for("w1", Value("late"))) << c.name;
  }
}

TEST(ReactAgent, BoxConfirmationsTakeTheResultTheGuiProduced) {
  struct Case {
    const char* name;
    Value answer;
    Value expected;
  };
  // The answer to a confirmation is the finished outcome of the box operation. A mapping becomes
  // the tool result unchanged; a bare "yes" is refused, since it does not say what happened.
  const Case cases[] = {
      {"the box operation's result", vmap({{"ok", true}, {"result", vmap({{"box_count", 6}})}}),
       vmap({{"ok", true}, {"result", vmap({{"box_count", 6}})}})},
      {"anything else", Value("yes"),
       vmap({{"ok", false},
             {"error_code", "invalid_confirmation_result"},
             {"message", "Invalid confirmation result payload."}})},
  };
  for (const Case& c : cases) {
    Harness h;
    h.runner.handlers["manage_boxes"] = [](const Value&) {
      return vmap({{"ok", true}, {"waiting_for_user_confirmation", true}, {"request", vmap({{"add", 1}})}});
    };
    h.client.push(ScriptedReply::calls({tool_call("mb1", "manage_boxes", vmap({{"action", "add"}}))}));
    h.client.push(ScriptedReply::answer("ok"));
    h.log.on_event = [&](const Value& e) {
      // This form names no call and goes to whatever the slot is armed for.
      if (e.get("type").as_string() == "manage_boxes_confirm") h.runner.slot.set_answer(c.answer);
    };
    h.run();
    const auto confirms = h.log.of_type("manage_boxes_confirm");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0].get("tool_call_id").as_string(), "mb1");
    // The request from the tool is passed on in the event, so the receiver knows which change to
    // confirm.
    EXPECT_EQ(confirms[0].get("request"), vmap({{"add", 1}}));
    EXPECT_EQ(question_result(h), c.expected) << c.name;
  }
}

TEST(ReactAgent, AnAnswerForAnotherCallIsNeverTaken) {
  Harness h;
  h.reply_timeout = 5s;
  script_question(h, {"A", "B", "其他：请输入"});
  h.log.on_event = [&](const Value& e) {
    if (e.get("type").as_string() != "question") return;
    // A refused answer must leave the wait open; otherwise the right one on the next line would
    // come too late.
    EXPECT_FALSE(h.runner.slot.set_answer_for("some-other-call", Value("A")));
    EXPECT_TRUE(h.runner.slot.set_answer_for("ask1", Value("B")));
  };
  h.run();
  EXPECT_EQ(question_result(h).get("answer").as_string(), "B");
}

TEST(AnswerSlot, ArmedForOneKeyAtATime) {
  AnswerSlot slot;
  // Dropping it matters: an answer kept from before would be taken as the reply to the next
  // question.
  slot.set_answer(Value("before anything waits"));
  EXPECT_FALSE(slot.flag_set()) << "nothing armed: dropped";
  slot.arm("q1");
  EXPECT_FALSE(slot.set_answer_for("q2", Value("x")));
  // The refused answer for q2 must not have set the flag, so this wait runs out.
  EXPECT_FALSE(slot.wait_for(1ms));
  EXPECT_TRUE(slot.set_answer_for("q1", Value("y")));
  EXPECT_TRUE(slot.wait_for(1ms));
  EXPECT_EQ(slot.pending_answer(), Value("y"));
  // Arming again clears the old answer and its flag, so "y" cannot be read as the answer to q2.
  slot.arm("q2");
  EXPECT_FALSE(slot.flag_set());
  EXPECT_TRUE(slot.pending_answer().is_null());
  // A cancel ends the wait just as an answer does, so the code that waited has to check cancelled
  // before it reads the answer.
  slot.cancel_answer();
  EXPECT_TRUE(slot.wait_for(1ms));
  EXPECT_TRUE(slot.cancelled());
  // After a reset even the key that was armed last is refused, which is how an answer after a
  // time-out finds nothing.
  slot.reset();
  EXPECT_FALSE(slot.set_answer_for("q2", Value("late")));
}

// Where a stop comes, and what has already happened then.
TEST(ReactAgent, AStopAtEachStageEndsTheRunAsStopped) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    // The step the run had reached, including one that was only about to begin: a budget of 1
    // stopped at the question for more gives 2.
    int steps;
    std::size_t messages;  // kept in stream_end
  };
  // The message counts show what is kept. A stop during the first of two tool calls leaves 4: the
  // user message, the assistant turn and a result for both calls. A stop while the model streams
  // leaves 1, as the unfinished reply is not stored.
  const Case cases[] = {
      {"before the run", [](Harness& h) { h.stop.set(); }, 0, 1},
      {"while the model streams",
       [](Harness& h) {
         ScriptedReply r = ScriptedReply::answer("never seen");
         // The stop comes from within the model request, so the loop has to notice it after the
         // step has begun.
         r.before = [&h] { h.stop.set(); };
         h.client.push(r);
       },
       1, 1},
      {"during a tool call",
       [](Harness& h) {
         // c2 still gets a result after the stop, or the stored conversation would hold a call
         // without its answer.
         h.runner.handlers["search_records"] = [&h](const Value&) {
           h.stop.set();
           return vmap({{"ok", true}});
         };
         h.client.push(ScriptedReply::calls({tool_call("c1", "search_records"), tool_call("c2", "generate_stats")}));
       },
       1, 4},
      {"while a question waits",
       [](Harness& h) {
         script_question(h, {"A", "B", "其他：请输入"});
         h.log.on_event = [&h](const Value& e) {
           if (e.get("type").as_string() == "question") h.stop.set();
         };
       },
       1, 3},
      {"during the retry pause",
       [](Harness& h) {
         h.client.push(ScriptedReply::failure("llm_transport_error"));
         h.quick.pauses.clear();
         h.client.push(ScriptedReply::answer("never"));
         h.log.on_event = [&h](const Value& e) {
           // Set as the retry is announced, so the second reply must stay unused.
           if (e.get("type").as_string() == "stream_retry") h.stop.set();
         };
       },
       1, 1},
      {"while asking for more steps",
       [](Harness& h) {
         h.max_steps = 1;
         h.client.push(ScriptedReply::calls({tool_call("c1", "search_records")}));
         h.log.on_event = [&h](const Value& e) {
           if (e.get("type").as_string() == "max_steps_ask") {
             // The flag has to be set before the cancel. A cancel alone is a plain no and would
             // end the run with status max_steps, not stopped.
             h.stop.set();
             h.runner.slot.cancel_answer();
           }
         };
       },
       2, 3},
      {"by the flag alone while asking for more steps",
       [](Harness& h) {
         h.max_steps = 1;
         h.client.push(ScriptedReply::calls({tool_call("c1", "search_records")}));
         h.log.on_event = [&h](const Value& e) {
           // Nothing wakes the slot here, so the wait itself must watch the stop flag and not only
           // the answer.
           if (e.get("type").as_string() == "max_steps_ask") h.stop.set();
         };
       },
       2, 3},
      {"by the flag alone while a box change waits",
       [](Harness& h) {
         h.runner.handlers["manage_boxes"] = [](const Value&) {
           return vmap({{"ok", true}, {"waiting_for_user_confirmation", true}});
         };
         h.client.push(ScriptedReply::calls({tool_call("m1", "manage_boxes")}));
         h.log.on_event = [&h](const Value& e) {
           if (e.get("type").as_string() == "manage_boxes_confirm") h.stop.set();
         };
       },
       1, 3},
  };
  for (const Case& c : cases) {
    Harness h;
    c.arrange(h);
    const auto started = std::chrono::steady_clock::now();
    const Value result = h.run();
    // The reply time-out of the harness is 20 seconds, so ending within 5 proves that the stop
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    EXPECT_EQ(result.get("error_code").as_string(), "run_stopped") << c.name;
    EXPECT_EQ(result.get("final").as_string(), "Run stopped by user.") << c.name;
    EXPECT_EQ(result.get("steps").as_int(), c.steps) << c.name;
    EXPECT_TRUE(result.contains("summary_state")) << c.name;
    const auto types = h.log.types();
    ASSERT_GE(types.size(), 2u) << c.name;
    // A stopped run still sends a final with its text and closes with stream_end, but leaves out
    // finish.
    EXPECT_EQ(types[types.size() - 2], "final") << c.name;
    EXPECT_EQ(types.back(), "stream_end") << c.name;
    EXPECT_TRUE(h.log.of_type("finish").empty()) << c.name;
    const Value& end = stream_end_data(h.log);
    EXPECT_EQ(end.get("status").as_string(), "stopped") << c.name;
    EXPECT_EQ(end.get("messages").size(), c.messages) << c.name;
  }
}

TEST(ReactAgent, AStopDuringAToolCallLeavesTheOtherCallsUnrun) {
  Harness h;
  // add_entry is a write, so the batch runs in order and the search has not started when the stop
  // is set.
  h.runner.handlers["add_entry"] = [&h](const Value&) {
    h.stop.set();
    return vmap({{"ok", true}});
  };
  h.client.push(ScriptedReply::calls({tool_call("c1", "add_entry"), tool_call("c2", "search_records")}));
  h.run();
  ASSERT_EQ(h.runner.recorded().size(), 1u);
  // The call that never ran still reports a tool_end, with the stop as its result.
  EXPECT_EQ(h.log.of_type("tool_end")[1].get("observation"),
            vmap({{"ok", false}, {"error_code", "run_stopped"}, {"message", "Run stopped by user."}}));
}

TEST(ReactAgent, HistoryAndSummaryComeInAndTheSummaryGoesOut) {
  Harness h;
  // Normalized beforehand, so the summary can be compared as a whole with the one that comes out.
  const Value summary = normalize_summary_state(vmap({{"summary_text", "## Current Objective\nfind K562"}}), &h.client);
  // The first entry is a result without its call and is dropped, so 3 of these 4 messages count as
  // used.
  const Value history = vlist({
      vmap({{"role", "tool"}, {"content", "{}"}, {"tool_call_id", "orphan"}}),
      vmap({{"role", "user"}, {"content", "earlier"}, {"timestamp", 10.0}}),
      vmap({{"role", "assistant"}, {"content", "Pick one:\n1. Keep\n2) Replace"}}),
      vmap({{"role", "user"}, {"content", "later"}, {"timestamp", 20.0}}),
  });
  h.client.push(ScriptedReply::answer("replaced"));
  const Value result = h.run("2", history, summary);

  EXPECT_EQ(result.get("conversation_history_used").as_int(), 3);
  EXPECT_EQ(result.get("summary_state"), summary);
  const Value& request = h.client.streams[0];
  // After the system message come the resume prompt, the checkpoint summary and then the trimmed
  // history, with the new query last.
  EXPECT_EQ(request.at(1).get("content").as_string(), RESUME_CONTEXT_PROMPT);
  EXPECT_EQ(request.at(2).get("content").as_string().substr(0, 20), "Checkpoint summary (");
  EXPECT_EQ(request.at(3).get("content").as_string(), "earlier");
  const std::string query(request.at(request.size() - 1).get("content").as_string());
  // 20 characters are skipped, 19 of time and the line feed. The rest shows that "2" was resolved
  // against the options in the history before it was sent.
  EXPECT_EQ(query.substr(20),
            "I choose option 2: Replace. Proceed directly and do not repeat the same options unless a required "
            "value is missing.");
  const Value& end = stream_end_data(h.log);
  // 20.0 belongs to "later", the last user message of the incoming history, not to the query this
  // run adds. The earliest is 10.0, from "earlier".
  EXPECT_EQ(end.get("last_user_ts"), Value(20.0));
  EXPECT_EQ(end.get("earliest_retryable_ts"), Value(10.0));
  EXPECT_EQ(end.get("summary_state"), summary);
}

TEST(ReactAgent, AFailingEventReceiverNeverEndsTheRun) {
  Harness h;
  h.client.push(ScriptedReply::answer("fine"));
  // Built by hand because Harness::run passes the log as the receiver, and this test needs one
  // that throws on each event.
  ReactAgent agent(h.client, h.runner, 5, "", h.quick.options());
  // The history is null here and not an empty list, and the run accepts it.
  const Value result = agent.run("q", Value(), [](const Value&) { throw std::runtime_error("receiver broke"); });
  EXPECT_TRUE(is_true(result.get("ok")));
  EXPECT_EQ(result.get("final").as_string(), "fine");
}

// The tools of one run read one parsed copy of the dataset, until the file changes.
TEST(ReactAgent, TheRunsReadSnapshotLastsUntilTheDatasetIsWritten) {
  test::TempDir dir;
  const std::filesystem::path path = dir / "inventories/lab/inventory.yaml";
  std::filesystem::create_directories(path.parent_path());
  auto write_version = [&](int version) {
    const std::filesystem::path tmp = dir / "next.yaml";
    test::write_file(tmp, "meta:\n  version: " + std::to_string(version) + "\ninventory: []\n");
    std::filesystem::rename(tmp, path);  // a new file, as any writer leaves it
  };
  // The file must exist before the first tool call loads it.
  write_version(1);
  FileStore store(dir.path());

  Harness h;
  // The agent reaches the store through the runner. The store is declared before the harness, so
  // it is destroyed after it.
  h.runner.store = &store;
  h.runner.inventory = path;
  std::vector<std::string> sources;
  std::vector<std::int64_t> versions;
  h.runner.handlers["search_records"] = [&](const Value& args) {
    const LoadedDocument loaded = store.load_yaml_with_base(path, true);
    sources.push_back(loaded.source);
    versions.push_back(loaded.document().get("meta").get("version").as_int());
    // The write comes after this call's own load, so the second call still records version 1 and
    // the third is the first that can see 2.
    if (is_true(args.get("then_write"))) write_version(2);
    return vmap({{"ok", true}});
  };
  // One call in each of three steps, so the loads follow one another in a fixed order; only the
  // second call writes.
  for (int i = 0; i < 3; ++i)
    h.client.push(
        ScriptedReply::calls({tool_call("c" + std::to_string(i), "search_records", vmap({{"then_write", i == 1}}))}));
  h.client.push(ScriptedReply::answer("done"));
  const Value result = h.run();

  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 1, 2})) << "a change by another writer is seen at once";
  // The second load comes from the snapshot that the first left behind, since the file had not
  // changed between them.
  EXPECT_EQ(sources[1], "read_snapshot_cache");
  // Snapshots are kept under the trace id of the run. Clearing that id now removes 0 of them, so
  // the run had already done it.
  EXPECT_EQ(store.clear_read_snapshot(std::string(result.get("trace_id").as_string())), 0u)
      << "the snapshot is gone after the run";
}

}  // namespace
}  // namespace tundrel
