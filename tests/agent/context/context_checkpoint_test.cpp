// Context checkpoints against a scripted model: when a fold happens, where it
// cuts, what the summary request holds, and every way a summary can fail.
#include "agent/context/context_checkpoint.h"

#include <gtest/gtest.h>

#include "../react/react_test_support.h"
#include "agent/context/summary_state.h"
#include "lib/io/json_io.h"

namespace tundrel {
namespace {

using test::ScriptedClient;

// Requests are compared with these maps by equality, so an extra key here would break the checks
// on the prompt and resume messages.
Value msg(const char* role, const std::string& content) { return vmap({{"role", role}, {"content", content}}); }

// A reply must be a message map to count as a summary; the retry test scripts bare texts to make a
// call fail.
Value summary_reply(const std::string& text) { return vmap({{"role", "assistant"}, {"content", text}}); }

// Runs one checkpoint against a scripted client and keeps what the code did besides its result:
// the requests stay in the client, the pauses and warnings in the two lists. The client reports
// deepseek unless told otherwise, so a window of 20000 gives a main limit of 20000 - 16000 = 4000
// tokens and a summary limit of 20000 - 11000 = 9000.
struct Folding {
  ScriptedClient client;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> warnings;
  Value tools = Value::make_list();

  // A window of 0 leaves the provider's own window in force.
  explicit Folding(std::int64_t window) { client.set_context_window_override(window); }

  // The pause callback records the wait instead of sleeping, so retry tests run at once. Both
  // callbacks hold `this`, so the options must not outlive the Folding.
  CheckpointOptions options() {
    CheckpointOptions o;
    o.pause = [this](std::chrono::milliseconds ms, const StopSignal&) { pauses.push_back(ms); };
    o.warning = [this](const std::string& line) { warnings.push_back(line); };
    return o;
  }
  CheckpointOutcome fold(const Value& conversation, const Value& state = Value(), const StopSignal& stop = {}) {
    return checkpoint_context("You are the assistant.", conversation, tools, state, client, stop, options());
  }
};

bool is_tool(const Value& m) { return m.get("role").as_string() == "tool"; }

// Groups of one assistant message with calls and its results, between user turns.
Value grouped_conversation(int groups, std::size_t result_bytes) {
  // Each group is five messages: a user turn, an assistant message with three calls, and three
  // results carrying the ids of those calls. Eight groups therefore make 40 messages. The results
  // grow by 97 bytes within a group, so a cut chosen by size does not fall on equal steps.
  Value out = Value::make_list();
  for (int g = 0; g < groups; ++g) {
    out.push_back(msg("user", "question " + std::to_string(g)));
    Value calls = Value::make_list();
    for (int c = 0; c < 3; ++c)
      calls.push_back(vmap({{"id", "c" + std::to_string(g) + "_" + std::to_string(c)},
                            {"type", "function"},
                            {"function", vmap({{"name", "search_records"}, {"arguments", "{}"}})}}));
    out.push_back(vmap({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}));
    for (int c = 0; c < 3; ++c)
      out.push_back(vmap({{"role", "tool"},
                          {"content", std::string(result_bytes + 97 * c, 'r')},
                          {"tool_call_id", "c" + std::to_string(g) + "_" + std::to_string(c)}}));
  }
  return out;
}

TEST(ContextCheckpoint, AConversationWithinBudgetIsReturnedUnchanged) {
  Folding f(0);
  const Value conv = vlist({msg("user", "hello"), msg("assistant", "hi")});
  const CheckpointOutcome out = f.fold(conv);
  EXPECT_TRUE(out.conversation.identical(conv));
  EXPECT_TRUE(out.record.is_null());
  EXPECT_TRUE(out.summary_state.is_null());
  EXPECT_TRUE(f.client.chat_requests.empty());
}

// 40000 bytes are over 13000 tokens against a main limit of 4000, but the newest message has to be
// kept and nothing stands before it. The conversation comes back over budget, and no summary is
// requested.
TEST(ContextCheckpoint, OneLongMessageCannotBeFolded) {
  Folding f(20000);
  const Value conv = vlist({msg("user", std::string(40000, 'x'))});
  const CheckpointOutcome out = f.fold(conv);
  EXPECT_TRUE(out.conversation.identical(conv));
  EXPECT_TRUE(out.record.is_null());
  EXPECT_TRUE(f.client.chat_requests.empty());
}

TEST(ContextCheckpoint, AnEmptyFoldWithAnExistingSummaryChangesNothing) {
  Folding f(20000);
  // Normalised first, so that the state already has its id and creation time and can be compared
  // whole with what the fold returns.
  const Value state = normalize_summary_state(vmap({{"summary_text", "## Current Objective\nold"}}), &f.client);
  // The newest message alone is over the budget, and there is nothing before it.
  const Value conv = vlist({msg("user", std::string(40000, 'x'))});
  const CheckpointOutcome out = f.fold(conv, state);
  EXPECT_TRUE(out.conversation.identical(conv));
  EXPECT_EQ(out.summary_state, state);
  EXPECT_TRUE(out.record.is_null());
  EXPECT_TRUE(f.client.chat_requests.empty());
}

// A tool result separated from the assistant message that made the call is an orphan, so a cut may
// not fall inside a group. This has to hold for the kept part and also for the end of each pass
// when a fold takes several requests.
TEST(ContextCheckpoint, AFoldCutsOnlyBetweenToolGroups) {
  // Results of different sizes put the size-only cut at every place of a group in turn.
  for (std::size_t result_bytes = 1000; result_bytes <= 5000; result_bytes += 250) {
    // Even the smallest results overflow: 1000 + 1097 + 1194 bytes in each of 8 groups is 26328
    // bytes, over 8700 tokens against the limit of 4000.
    Folding f(20000);
    // The default reply answers however many passes a size needs.
    f.client.default_chat = summary_reply("## Current Objective\nsummary");
    const Value conv = grouped_conversation(8, result_bytes);
    const CheckpointOutcome out = f.fold(conv);
    ASSERT_TRUE(out.record.is_map()) << result_bytes;
    ASSERT_GT(out.conversation.size(), 0u);
    EXPECT_FALSE(is_tool(out.conversation.at(0))) << "kept part begins with an orphan result at " << result_bytes;
    // Every fold that was sent ends at a group boundary too.
    std::size_t folded = 0;
    // `folded` adds up the messages sent so far, so after each request it is the index in `conv`
    // of the first message that this pass left out.
    for (const Value& request : f.client.chat_requests) {
      const std::string content(request.at(request.size() - 1).get("content").as_string());
      // The last message of a request is a label line followed by the folded messages as JSON;
      // skipping past the first newline leaves the JSON.
      const Value fold = parse_json(content.substr(content.find('\n') + 1));
      folded += fold.size();
      // Stops the test before `conv.at(folded)` could run past the end, and requires that at least
      // one message is kept.
      ASSERT_LT(folded, conv.size());
      EXPECT_FALSE(is_tool(conv.at(folded))) << "a fold ended inside a group at " << result_bytes;
    }
    // Folded and kept messages together make up the conversation, so none is lost or counted
    // twice.
    EXPECT_EQ(folded + out.conversation.size(), conv.size());
    EXPECT_EQ(out.record.get("covered_message_count").as_int(), static_cast<std::int64_t>(folded));
  }
}

// The last group holds a result of 30000 bytes, about 10000 tokens, which is over the main limit
// of 4000 by itself. Keeping the group whole takes precedence over the limit: the two long
// messages before it are folded, and the call stays with its result.
TEST(ContextCheckpoint, TheNewestGroupStaysWholeWhenItIsAllThatCouldBeKept) {
  Folding f(20000);
  f.client.default_chat = summary_reply("s");
  Value conv = vlist({msg("user", std::string(20000, 'a')), msg("assistant", std::string(20000, 'b'))});
  conv.push_back(vmap(
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls",
        vlist(
            {vmap({{"id", "c1"}, {"type", "function"}, {"function", vmap({{"name", "x"}, {"arguments", "{}"}})}})})}}));
  conv.push_back(vmap({{"role", "tool"}, {"content", std::string(30000, 'r')}, {"tool_call_id", "c1"}}));
  const CheckpointOutcome out = f.fold(conv);
  ASSERT_EQ(out.conversation.size(), 2u);
  EXPECT_EQ(out.conversation.at(0).get("role").as_string(), "assistant");
  EXPECT_TRUE(is_tool(out.conversation.at(1)));
}

TEST(ContextCheckpoint, SummaryRequestHoldsThePromptThePreviousSummaryAndTheFold) {
  Folding f(20000);
  // The blanks around the text check that a summary is trimmed before it is stored.
  f.client.default_chat = summary_reply("  ## Current Objective\nnew  ");
  // The earlier count of 4 shows that coverage adds up across checkpoints rather than starting
  // again.
  const Value previous =
      normalize_summary_state(vmap({{"summary_text", "PREVIOUS"}, {"covered_message_count", 4}}), &f.client);
  Value conv = Value::make_list();
  for (int i = 0; i < 6; ++i) {
    Value m = msg(i % 2 ? "assistant" : "user", std::string(3000, static_cast<char>('a' + i)));
    // The first three messages get 100.5, 101.5 and 102.5. The fourth folded message has no
    // timestamp, so the covered time must come from the one before it.
    if (i < 3) m.set("timestamp", 100.5 + i);
    conv.push_back(m);
  }
  // Six messages of 3000 bytes are over 6000 tokens, above the limit of 4000, so a fold is due.
  const CheckpointOutcome out = f.fold(conv, previous);

  ASSERT_EQ(f.client.chat_requests.size(), 1u);
  const Value& request = f.client.chat_requests[0];
  ASSERT_EQ(request.size(), 3u);
  // The order matters: instructions first, then the summary to refine, then the new content.
  EXPECT_EQ(request.at(0), msg("system", SUMMARY_SYSTEM_PROMPT()));
  EXPECT_EQ(request.at(1), msg("user", "Existing checkpoint summary to preserve and refine:\nPREVIOUS"));
  const std::string content(request.at(2).get("content").as_string());
  ASSERT_EQ(content.rfind("Conversation content to checkpoint:\n", 0), 0u);
  const Value fold = parse_json(content.substr(content.find('\n') + 1));
  EXPECT_EQ(f.client.chat_tools[0], Value::make_list()) << "a summary is asked without tools";

  // Two newest messages fit beside the summary allowance; the four before them are folded.
  const std::int64_t n = 4;
  ASSERT_EQ(fold.size(), 4u);
  // Messages must survive the trip through JSON unchanged, timestamps included.
  for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(fold.at(i), conv.at(i));
  const Value& state = out.summary_state;
  EXPECT_EQ(state.get("summary_text").as_string(), "## Current Objective\nnew");
  // 4 messages covered before plus 4 folded now gives 8.
  EXPECT_EQ(state.get("covered_message_count").as_int(), 4 + n);
  EXPECT_EQ(state.get("provider").as_string(), "deepseek");
  EXPECT_EQ(state.get("version").as_int(), 1);
  // Each new summary gets its own id, even when it refines an earlier one.
  EXPECT_NE(state.get("checkpoint_id"), previous.get("checkpoint_id"));
  EXPECT_EQ(state.get("checkpoint_id").as_string().size(), std::string("checkpoint-").size() + 12);
  EXPECT_EQ(state.get("covered_until_ts"), Value(102.5)) << "the newest folded message with a timestamp";
  // The record repeats the id, count and text of the state and adds the number of messages kept,
  // here 2.
  EXPECT_EQ(out.record, vmap({{"checkpoint_id", state.get("checkpoint_id")},
                              {"covered_message_count", 4 + n},
                              {"tail_message_count", static_cast<std::int64_t>(out.conversation.size())},
                              {"summary_text", state.get("summary_text")}}));
}

// A blank reply is not treated as a failed call: the fold still goes through, with the fallback
// text standing in for the summary.
TEST(ContextCheckpoint, ABlankSummaryBecomesTheFallbackText) {
  Folding f(20000);
  f.client.default_chat = summary_reply("  \n ");
  // Each message is about 10000 tokens, more than the summary limit of 9000, yet the first one is
  // still folded rather than blocking the checkpoint.
  const Value conv = vlist({msg("user", std::string(30000, 'a')), msg("user", std::string(30000, 'b'))});
  EXPECT_EQ(f.fold(conv).summary_state.get("summary_text").as_string(), FALLBACK_SUMMARY_TEXT());
}

TEST(ContextCheckpoint, AtMostSixPassesEachRefiningThePreviousSummary) {
  // The smallest budget: every summary request can take one message only.
  Folding f(1);
  // Eight replies are queued for six expected passes, so the fold ends because of the cap and not
  // because the script ran out.
  for (int i = 1; i <= 8; ++i) f.client.push_chat(summary_reply("summary " + std::to_string(i)));
  Value conv = Value::make_list();
  // Each message is at least 200 tokens against a floor of 256, so no two fit together.
  for (int i = 0; i < 9; ++i) conv.push_back(msg("user", std::string(600, static_cast<char>('a' + i))));
  const CheckpointOutcome out = f.fold(conv);

  ASSERT_EQ(f.client.chat_requests.size(), 6u);
  // Starts at 1 because the first pass has no earlier summary to send. Pass 1 must carry "summary
  // 1", the reply to pass 0, and so on.
  for (std::size_t pass = 1; pass < 6; ++pass)
    EXPECT_EQ(f.client.chat_requests[pass].at(1).get("content").as_string(),
              "Existing checkpoint summary to preserve and refine:\nsummary " + std::to_string(pass));
  EXPECT_EQ(out.summary_state.get("summary_text").as_string(), "summary 6");
  EXPECT_EQ(out.record.get("covered_message_count").as_int(), 6);
  // 9 - 6 = 3 messages stay. They are still over 256 tokens, so reaching the cap returns a
  // conversation above the budget instead of failing.
  EXPECT_EQ(out.record.get("tail_message_count").as_int(), 3);
  EXPECT_EQ(out.conversation.size(), 3u);
  EXPECT_EQ(out.conversation.at(0), conv.at(6));
}

// A summary gets three attempts, with 1000 ms before the second and 2000 ms before the third.
// Nothing is waited after the last failure, which is why three failures and two failures list the
// same pauses.
TEST(ContextCheckpoint, FailedSummariesAreRetriedWithGrowingPausesThenSkipped) {
  struct Case {
    const char* name;
    std::vector<Value> replies;
    bool folded;
    std::vector<std::chrono::milliseconds> pauses;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"three failures",
       {Value("boom 1"), Value("boom 2"), Value("boom 3")},
       false,
       {milliseconds(1000), milliseconds(2000)}},
      {"two failures, then a summary",
       {Value("boom 1"), Value("boom 2"), summary_reply("ok")},
       true,
       {milliseconds(1000), milliseconds(2000)}},
      {"one failure, then a summary", {Value("boom 1"), summary_reply("ok")}, true, {milliseconds(1000)}},
  };
  for (const Case& c : cases) {
    Folding f(20000);
    // Replies are used in order, one for each attempt.
    for (const Value& r : c.replies) f.client.push_chat(r);
    const Value conv = vlist({msg("user", std::string(30000, 'a')), msg("user", std::string(30000, 'b'))});
    const CheckpointOutcome out = f.fold(conv);
    EXPECT_EQ(f.pauses, c.pauses) << c.name;
    EXPECT_EQ(out.record.is_map(), c.folded) << c.name;
    // Giving up must leave the caller with exactly what it passed in, so a failed summary costs no
    // messages.
    if (!c.folded) {
      EXPECT_TRUE(out.conversation.identical(conv)) << c.name;
      EXPECT_TRUE(out.summary_state.is_null()) << c.name;
      // One warning covers the whole series of attempts and quotes the last error, not the first.
      ASSERT_EQ(f.warnings.size(), 1u) << c.name;
      EXPECT_EQ(f.warnings[0],
                "warning: context checkpoint skipped after summary failures: Summary model call failed after "
                "retries: boom 3");
    } else {
      // Failures that a retry made good are not reported.
      EXPECT_TRUE(f.warnings.empty()) << c.name;
    }
  }
}

// Text received before a stop may be cut short, and storing it would replace real messages with
// half a summary. Both a stop set before the call and one during it must therefore keep the
// conversation and the earlier summary.
TEST(ContextCheckpoint, AStopIsAFailedSummaryNeverASummary) {
  struct Case {
    const char* name;
    bool stop_before;
    bool chat_stops;
  };
  const Case cases[] = {{"stop requested before", true, false}, {"stopped in the middle", false, true}};
  for (const Case& c : cases) {
    Folding f(20000);
    // The cut-off text looks like a usable summary, so the stop itself has to be what rejects it.
    f.client.default_chat = summary_reply("## Current Objective\nhalf a summ");
    f.client.chat_stops = c.chat_stops;
    AgentStopFlag flag;
    if (c.stop_before) flag.set();
    const Value previous = normalize_summary_state(vmap({{"summary_text", "KEEP"}}), &f.client);
    const Value conv = vlist({msg("user", std::string(30000, 'a')), msg("user", std::string(30000, 'b'))});
    const CheckpointOutcome out = f.fold(conv, previous, StopSignal(&flag));
    EXPECT_TRUE(out.conversation.identical(conv)) << c.name;
    EXPECT_EQ(out.summary_state, previous) << c.name;
    EXPECT_TRUE(out.record.is_null()) << c.name;
    // A stop beforehand sends no request, and one in the middle leaves the single request already
    // made; treating it as an ordinary failure would go on to further attempts.
    EXPECT_EQ(f.client.chat_requests.size(), c.stop_before ? 0u : 1u) << c.name << ": a stop is not retried";
    ASSERT_EQ(f.warnings.size(), 1u) << c.name;
    EXPECT_NE(f.warnings[0].find("Summary call aborted: stop requested."), std::string::npos) << c.name;
  }
}

// The checkpointer's estimates must match a count over the complete request exactly. Rounding
// makes this easy to break: two pieces of 4 bytes give 2 + 2 = 4 tokens when rounded apart, but 8
// bytes together give 3.
TEST(ContextCheckpoint, CachedEstimatesEqualTheEstimateOfTheWholeRequest) {
  ScriptedClient client;
  const Value tools = vlist({vmap({{"type", "function"}, {"function", vmap({{"name", "search_records"}})}})});
  ContextCheckpointer checkpointer(client, "System \"rules\"\n冻存", tools);
  // Both without and with a summary, since the resume messages add to the size; the quotes,
  // newline and tab in the text change length when written as JSON.
  const Value states[] = {Value(), normalize_summary_state(vmap({{"summary_text", "已有 \"summary\"\n\t"}}), &client)};
  // The empty list and single message cover the separators, and the last conversation covers
  // characters whose JSON form may be longer than their bytes, nested JSON text and a fractional
  // number.
  const Value conversations[] = {
      Value::make_list(),
      vlist({msg("user", "plain")}),
      vlist({msg("user", "引号 \" 反斜杠 \\ 换行 \n 控制 \x01 制表 \t"), msg("assistant", "/ slash \u2028 sep"),
             vmap({{"role", "tool"},
                   {"content", R"({"ok":true,"result":{"items":[]}})"},
                   {"tool_call_id", "c1"},
                   {"timestamp", 1.25}})}),
  };
  for (const Value& state : states) {
    for (const Value& conv : conversations) {
      SizedConversation sized(conv);
      // The request is rebuilt here in sending order: system prompt, resume messages,
      // conversation.
      Value whole = Value::make_list();
      whole.push_back(msg("system", "System \"rules\"\n冻存"));
      const Value resume = build_resume_messages(state);
      for (const Value& m : resume.as_list()) whole.push_back(m);
      for (const Value& m : conv.as_list()) whole.push_back(m);
      // The tools are estimated and rounded up separately from the messages, so the two results
      // are added instead of being measured as one text.
      EXPECT_EQ(checkpointer.main_request_tokens(sized, state),
                estimate_token_count(whole) + estimate_token_count(tools))
          << conv.debug_string();
      // Covers each possible fold length, from nothing (n = 0) to the whole conversation, hence
      // `<=`.
      for (std::size_t n = 0; n <= sized.size(); ++n)
        EXPECT_EQ(checkpointer.summary_request_tokens(sized, n, state),
                  estimate_token_count(checkpointer.summary_request(sized, n, state)))
            << n << " of " << conv.debug_string();
    }
  }
}

TEST(SummaryState, NormalisingFillsWhatIsMissingAndRefusesBlankSummaries) {
  ScriptedClient client;
  client.provider = "minimax";
  client.model = "MiniMax-M2";
  // A value that is not a map, a blank text and a text that is not a string all give null, which
  // the rest of the code reads as having no summary.
  EXPECT_TRUE(normalize_summary_state(Value("text")).is_null());
  EXPECT_TRUE(normalize_summary_state(vmap({{"summary_text", "  "}})).is_null());
  EXPECT_TRUE(normalize_summary_state(vmap({{"summary_text", 5}})).is_null());

  // The given timestamp is kept, while the version, provider, model, count and creation time are
  // filled in, the provider and model coming from the client.
  const Value state = normalize_summary_state(vmap({{"summary_text", "s"}, {"covered_until_ts", 3.5}}), &client);
  EXPECT_EQ(state.get("version").as_int(), 1);
  EXPECT_EQ(state.get("provider").as_string(), "minimax");
  EXPECT_EQ(state.get("model").as_string(), "MiniMax-M2");
  EXPECT_EQ(state.get("covered_message_count").as_int(), 0);
  EXPECT_EQ(state.get("covered_until_ts"), Value(3.5));
  EXPECT_EQ(state.get("created_at").as_string().size(), 19u);
  // The id and creation time must be kept when present; making new ones would give a stored
  // summary another identity each time it is loaded.
  EXPECT_EQ(normalize_summary_state(state, &client), state) << "normalising twice changes nothing";

  const Value resume = build_resume_messages(state);
  // A summary resumes as two system messages: the fixed prompt, then the text under its checkpoint
  // id.
  ASSERT_EQ(resume.size(), 2u);
  EXPECT_EQ(resume.at(0), msg("system", RESUME_CONTEXT_PROMPT));
  EXPECT_EQ(resume.at(1),
            msg("system", "Checkpoint summary (" + std::string(state.get("checkpoint_id").as_string()) + "):\ns"));
  // Null gives an empty list, so a request can append the result without checking for a summary
  // first.
  EXPECT_EQ(build_resume_messages(Value()).size(), 0u);
}

}  // namespace
}  // namespace tundrel
