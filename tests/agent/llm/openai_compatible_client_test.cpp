// The streaming client against a scripted server on loopback: replies become
// the right events, every failure its one error, a stop ends a silent read at
// once, and the key never shows up anywhere but the Authorization header.
#include "agent/llm/openai_compatible_client.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/llm/providers.h"
#include "lib/io/json_io.h"
#include "support/fake_llm_server.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::ScopedEnv;

// Runs a client from make_llm_client against a server on this machine that plays back scripted
// replies. A test pushes a FakeReply, makes a client, sends a request through stream or chat, and
// compares the events, the outcome or the recorded request. The fixture sets the base URL
// variables before a client is made, which is what leads the client to the server. Some tests run
// the request on a second thread and stop it from the first, so client and flags must outlive that
// thread. The final test needs no server and covers the base class's own stream form.
constexpr const char* kKey = "sk-SECRET-7f3a9c";

// What one request gave: its events in arrival order, in the form of to_value, and how it ended.
struct StreamRun {
  std::vector<Value> events;
  StreamOutcome outcome = StreamOutcome::Completed;
  std::string all_text() const {
    std::string out;
    for (const Value& e : events) out += dump_json(e) + "\n";
    return out;
  }
};

// Sends one request and returns when it has ended. on_event sees an event before it is recorded,
// so an event whose handler asks for a stop is still counted in the result.
StreamRun stream(OpenAICompatibleClient& client, const Value& messages, const StopSignal& stop = {},
           std::function<void(const StreamEvent&)> on_event = {}) {
  StreamRun run;
  run.outcome = client.stream_chat(messages, Value(), 0.0, stop, [&](StreamEvent&& e) {
    if (on_event) on_event(e);
    run.events.push_back(e.to_value());
  });
  return run;
}

Value user_says(const char* text) {
  Value m = Value::make_list();
  m.push_back(vmap({{"role", "user"}, {"content", text}}));
  return m;
}

// Holds the server, the variables that point each provider at it, and the gathered log lines. The
// clients' log callback refers to this object, so a client must not be used after the test that
// made it ends.
class LoopbackClient : public ::testing::Test {
 protected:
  // Each provider gets a base URL of its own shape, and the client adds /chat/completions to it:
  // zhipu ends up at /api/paas/v4/chat/completions, deepseek at /chat/completions.
  LoopbackClient()
      : deepseek_url_("DEEPSEEK_BASE_URL", server_.base_url().c_str()),
        zhipu_url_("ZHIPU_BASE_URL", (server_.base_url() + "/api/paas/v4").c_str()),
        minimax_url_("MINIMAX_BASE_URL", (server_.base_url() + "/v1").c_str()) {}

  // A client of the provider pointed at the server; a failing read ends within seconds.
  std::unique_ptr<OpenAICompatibleClient> client(const char* provider = "deepseek",
                                                 std::chrono::milliseconds idle = 5s) {
    LlmClientOptions o;
    o.api_key = kKey;
    o.idle_timeout = idle;
    o.connect_timeout = 5s;
    // Both limits are 65536 bytes, the number the error messages are expected to name. A reply of
    // about 70 KiB is enough to pass them.
    o.max_line_bytes = 64 * 1024;
    o.max_plain_bytes = 64 * 1024;
    o.latency_log = [this](const std::string& logger, const std::string& line) {
      // A request may run on a std::async thread, so the list is guarded against use from two
      // threads.
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(logger + " " + line);
    };
    return make_llm_client(provider, o);
  }

  std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  // Must stay ahead of the three variables below: members are initialised in the order of
  // declaration, and their initialisers call base_url() on it.
  test::FakeLlmServer server_;
  ScopedEnv deepseek_url_, zhipu_url_, minimax_url_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// A reply with thinking, answer text and two tool calls, every part split over chunks.
std::string two_call_reply(const char* finish_reason) {
  std::string r;
  auto data = [&](const std::string& payload) { r += "data: " + payload + "\n\n"; };
  data(R"({"choices":[{"delta":{"reasoning_content":"Look at "}}]})");
  data(R"({"choices":[{"delta":{"reasoning_content":"box 3."}}]})");
  data(R"({"choices":[{"delta":{"content":"Searching "}}]})");
  data(R"({"choices":[{"delta":{"content":"冻存管."}}]})");
  // The split falls inside the word box, so neither half of the arguments is JSON alone: {"bo and
  // x": 3} join to {"box": 3}.
  data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"search_","arguments":"{\"bo"}}]}}]})");
  data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"records","arguments":"x\": 3}"}}]}}]})");
  data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"get_box","arguments":""}}]}}]})");
  data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"box\": 4}"}}]}}]})");
  // The caller picks the finish reason: tool_calls completes the calls here, while length leaves
  // them pending until the stream ends. The expected events are the same.
  data(std::string(R"({"choices":[{"delta":{},"finish_reason":")") + finish_reason + R"("}]})");
  r += "data: [DONE]\n\n";
  return r;
}

// Text arrives as one event per chunk and is not merged, while the four call fragments give just
// two events, each with its arguments parsed.
const char* kTwoCallEvents = R"([
  {"type": "thought", "text": "Look at "}, {"type": "thought", "text": "box 3."},
  {"type": "answer", "text": "Searching "}, {"type": "answer", "text": "冻存管."},
  {"type": "tool_call", "tool_call": {"id": "call_a", "name": "search_records", "arguments": {"box": 3}}},
  {"type": "tool_call", "tool_call": {"id": "call_b", "name": "get_box", "arguments": {"box": 4}}}])";

// For minimax, reasoning_details wins over reasoning_content in the same chunk, and entries that
// are not maps or have empty text give nothing. The call m1 is finished by the stop reason, so its
// event comes before the later answer text. In the chunk that has both message and text, only
// message is read. Sending one byte at a time cuts through the three-byte characters, so bytes
// have to be gathered before they are decoded.
TEST_F(LoopbackClient, RepliesBecomeTheirEvents) {
  struct Case {
    const char* name;
    const char* provider;
    FakeReply reply;
    const char* events;
  } cases[] = {
      {"deepseek, cut into 7-byte chunks", "deepseek", FakeReply::sse().trickle(two_call_reply("tool_calls"), 7, 1ms),
       kTwoCallEvents},
      {"zhipu reads alike", "zhipu", FakeReply::sse().bytes(two_call_reply("tool_calls")), kTwoCallEvents},
      {"calls finish at the end when no finish reason comes", "deepseek",
       FakeReply::sse().bytes(two_call_reply("length")), kTwoCallEvents},
      {"minimax: reasoning details and calls finished on stop", "minimax",
       FakeReply::sse()
           .data(R"({"choices":[{"delta":{"reasoning_details":[{"text":"one"},"skip",{"text":""},{"text":"two"}],)"
                 R"("reasoning_content":"unused"}}]})")
           .data(R"({"choices":[{"delta":{"reasoning_content":"fallback"}}]})")
           .data(R"({"choices":[{"delta":{"content":"ok","tool_calls":[{"index":0,"id":"m1","function":{"name":"f","arguments":"{}"}}]}}]})")
           .data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")
           .data(R"({"choices":[{"delta":{"content":"after"}}]})")
           .done(),
       R"([{"type": "thought", "text": "one"}, {"type": "thought", "text": "two"},
           {"type": "thought", "text": "fallback"}, {"type": "answer", "text": "ok"},
           {"type": "tool_call", "tool_call": {"id": "m1", "name": "f", "arguments": {}}},
           {"type": "answer", "text": "after"}])"},
      {"comment lines between events are ignored", "deepseek",
       FakeReply::sse()
           .line(": keep-alive")
           .data(R"({"choices":[{"delta":{"content":"a"}}]})")
           .line(": ping")
           .line("event: message")
           .data(R"({"choices":[{"delta":{"content":"b"}}]})")
           .done(),
       R"([{"type": "answer", "text": "a"}, {"type": "answer", "text": "b"}])"},
      {"a plain JSON reply reads like the streamed one", "deepseek",
       FakeReply::with_status(200, R"({"choices": [{"message": {"reasoning_content": "think",
             "content": "answer", "tool_calls": [{"id": "c9", "function": {"name": "get_box", "arguments": "{\"box\": 3}"}}]},
             "finish_reason": "tool_calls"}]})"),
       R"([{"type": "thought", "text": "think"}, {"type": "answer", "text": "answer"},
           {"type": "tool_call", "tool_call": {"id": "c9", "name": "get_box", "arguments": {"box": 3}}}])"},
      {"a plain reply that is not JSON gives nothing", "deepseek", FakeReply::with_status(200, "<html>hello</html>"),
       "[]"},
      {"data that is not JSON, empty choices and other members are skipped", "deepseek",
       FakeReply::sse()
           .data("not json")
           .data(R"({"choices":[]})")
           .data(R"({"id":"x","usage":{"total_tokens":5}})")
           .data(R"({"choices":["junk"]})")
           .data(R"({"choices":[{"message":{"content":"m"},"text":"t"}]})")
           .data(R"({"choices":[{"text":"t"}]})")
           .data(R"({"choices":[{"output_text":[{"text":"o"}]}]})")
           .done(),
       R"([{"type": "answer", "text": "m"}, {"type": "answer", "text": "t"}, {"type": "answer", "text": "o"}])"},
      {"a character cut between reads arrives whole", "deepseek",
       FakeReply::sse().trickle("data: {\"choices\":[{\"delta\":{\"content\":\"液氮罐\"}}]}\n\n", 1, 1ms).done(),
       R"([{"type": "answer", "text": "液氮罐"}])"},
      {"the last line may lack its line feed, and pending calls still finish", "deepseek",
       FakeReply::sse().bytes(
           "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"z\",\"function\":{\"name\":\"f\"}}]}}]}"),
       R"([{"type": "tool_call", "tool_call": {"id": "z", "name": "f", "arguments": {}}}])"},
      {"nothing after [DONE] is read", "deepseek",
       FakeReply::sse().data(R"({"choices":[{"delta":{"content":"a"}}]})").done().data(
           R"({"choices":[{"delta":{"content":"late"}}]})"),
       R"([{"type": "answer", "text": "a"}])"},
  };
  for (Case& c : cases) {
    server_.push(c.reply);
    auto cl = client(c.provider);
    StreamRun run = stream(*cl, user_says("hi"));
    EXPECT_EQ(run.outcome, StreamOutcome::Completed) << c.name;
    EXPECT_EQ(Value(List(run.events.begin(), run.events.end())), parse_json(c.events))
        << c.name << "\n" << run.all_text();
  }
}

TEST_F(LoopbackClient, AReplyInMemoryReadsLikeAStreamedOne) {
  const std::string reply = two_call_reply("tool_calls");
  auto cl = client();
  // At 1 byte each multi-byte character is cut, at 20 the lines break at odd places, and 4096
  // takes the whole reply in one piece. One client reads all three, so a reply must leave nothing
  // behind for the next.
  for (std::size_t piece : {1u, 20u, 4096u}) {
    std::vector<std::string_view> pieces;
    // The pieces are views into reply, not copies, and substr shortens the last one to what is
    // left.
    for (std::size_t at = 0; at < reply.size(); at += piece) pieces.push_back(std::string_view(reply).substr(at, piece));
    Value events = Value::make_list();
    EXPECT_EQ(cl->read_reply(pieces, [&](StreamEvent&& e) { events.push_back(e.to_value()); }),
              StreamOutcome::Completed);
    EXPECT_EQ(events, parse_json(kTwoCallEvents)) << piece;
  }
}

TEST_F(LoopbackClient, RequestCarriesHeadersAndTheMessagesUnchanged) {
  // The fraction in timestamp, the empty content and the JSON text held inside strings would each
  // show a change if the client tidied the messages before sending.
  const Value messages = parse_json(R"([
      {"role": "system", "content": "你是冻存库助手", "timestamp": 1700000000.25},
      {"role": "assistant", "content": "", "reasoning_content": "r",
       "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]},
      {"role": "tool", "tool_call_id": "c1", "content": "{\"ok\": true}"}])");
  const Value tools = parse_json(R"([{"type": "function", "function": {"name": "f", "parameters": {}}}])");
  struct Case {
    const char* provider;
    const char* path;
    const char* accept;
  } cases[] = {{"deepseek", "/chat/completions", "text/event-stream"},
               {"zhipu", "/api/paas/v4/chat/completions", "application/json"},
               {"minimax", "/v1/chat/completions", "application/json"}};
  // One scripted reply serves all three requests of the loop.
  server_.push(FakeReply::sse().done());
  std::size_t seen = 0;
  for (const Case& c : cases) {
    auto cl = client(c.provider);
    StreamOutcome outcome = cl->stream_chat(messages, tools, 0.0, {}, [](StreamEvent&&) {});
    EXPECT_EQ(outcome, StreamOutcome::Completed) << c.provider;
    auto requests = server_.requests();
    // The record grows by exactly one per call, so the last entry is this provider's request and
    // nothing was sent twice.
    ASSERT_EQ(requests.size(), ++seen);
    const test::RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), c.accept);
    EXPECT_EQ(r.header("User-Agent"), "Tundrel/1.2.3");
    // Non-ASCII text is sent as it is, not escaped.
    EXPECT_NE(r.body.find("你是冻存库助手"), std::string::npos);
    Value body = parse_json(r.body);
    EXPECT_TRUE(body.identical(cl->request_payload(messages, tools, 0.0))) << c.provider;
    EXPECT_TRUE(body["messages"].identical(messages)) << c.provider;
  }
}

// Details hold these besides the provider and the endpoint.
struct FailureCase {
  const char* name;
  FakeReply reply;
  // The silent cases use 300 ms so that they end soon, and their messages must name that limit.
  std::chrono::milliseconds idle;
  const char* code;
  std::string message_pattern;  // the whole message, as a regular expression
  std::size_t events_before;    // events that come before the error
};

// The error statuses here give llm_http_error, with the body trimmed and cut to 600 characters:
// 2000 become 600 and three dots. A cut connection, silence and passed limits give
// llm_stream_failed, and an error member inside the stream gives llm_api_error. In that last case
// call c is still pending when the error comes, and it must not appear: the events are two answers
// and the error.
TEST_F(LoopbackClient, EachFailureGivesItsOneError) {
  const std::string long_body(2000, 'x');
  FailureCase cases[] = {
      {"401 with a long body", FakeReply::with_status(401, long_body), 5s, "llm_http_error",
       R"(DeepSeek request failed \(HTTP 401: x{600}\.\.\.\))", 0},
      {"500 without a body", FakeReply::with_status(500, ""), 5s, "llm_http_error",
       R"(DeepSeek request failed \(HTTP 500\))", 0},
      {"429 with a short body", FakeReply::with_status(429, "  slow down \n"), 5s, "llm_http_error",
       R"(DeepSeek request failed \(HTTP 429: slow down\))", 0},
      {"connection cut mid-reply", FakeReply::sse().data(R"({"choices":[{"delta":{"content":"a"}}]})").cut(), 5s,
       "llm_stream_failed", R"(DeepSeek stream failed: .+)", 1},
      {"silent server", FakeReply::silent(), 300ms, "llm_stream_failed", R"(DeepSeek stream failed: .*300 ms.*)", 0},
      {"silence mid-reply", FakeReply::sse().data(R"({"choices":[{"delta":{"content":"a"}}]})").hang(), 300ms,
       "llm_stream_failed", R"(DeepSeek stream failed: .*300 ms.*)", 1},
      {"error chunk after two answers",
       FakeReply::sse()
           .data(R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})")
           .data(R"({"choices":[{"delta":{"content":"b"}}]})")
           .data(R"({"error":{"message":"quota exceeded","code":"402"}})")
           .data(R"({"choices":[{"delta":{"content":"never"}}]})"),
       5s, "llm_api_error", "DeepSeek API error: quota exceeded", 2},
      {"a line without end past the limit", FakeReply::sse().bytes("data: " + std::string(70 * 1024, 'a')).hang(), 5s,
       "llm_stream_failed", "DeepSeek stream failed: .*65536 bytes.*", 0},
      {"plain lines past the limit", FakeReply::with_status(200, std::string(), "text/plain")
                                         .bytes([] {
                                           // No single line is near the limit here, but together
                                           // they come to 70 * 1025 = 71750 bytes, so it is the
                                           // running total that must stop the read.
                                           std::string lines;
                                           for (int i = 0; i < 70; ++i) lines += std::string(1024, 'p') + "\n";
                                           return lines;
                                         }())
                                         .hang(),
       5s, "llm_stream_failed", "DeepSeek stream failed: .*65536 bytes outside server-sent events.*", 0},
  };
  for (FailureCase& c : cases) {
    server_.push(c.reply);
    auto cl = client("deepseek", c.idle);
    StreamRun run = stream(*cl, user_says("hi"));
    EXPECT_EQ(run.outcome, StreamOutcome::Failed) << c.name;
    // Exactly one error, after the events that came through. It is an ASSERT because back() needs
    // at least one element.
    ASSERT_EQ(run.events.size(), c.events_before + 1) << c.name << "\n" << run.all_text();
    for (std::size_t i = 0; i < c.events_before; ++i) EXPECT_EQ(run.events[i]["type"], Value("answer")) << c.name;
    const Value& e = run.events.back();
    EXPECT_EQ(e["type"], Value("error")) << c.name;
    EXPECT_EQ(e["error_code"], Value(c.code)) << c.name;
    const std::string message(e["error"].as_string());
    // regex_match has to cover the whole message, and a dot does not match a line break, so a
    // message that spills onto a second line fails.
    EXPECT_TRUE(std::regex_match(message, std::regex(c.message_pattern))) << c.name << ": " << message.substr(0, 300);
    EXPECT_EQ(e["details"]["provider"], Value("DeepSeek")) << c.name;
    EXPECT_EQ(e["details"]["endpoint"], Value(server_.base_url() + "/chat/completions")) << c.name;
  }
}

// Uses one client for a row of failures, so this also shows that a failed request does not hinder
// the next.
TEST_F(LoopbackClient, FailureDetailsPerKind) {
  server_.push(FakeReply::with_status(401, std::string(2000, 'y')));
  auto cl = client();
  Value http = stream(*cl, user_says("hi")).events.at(0)["details"];
  EXPECT_EQ(http["http_status"], Value(401));
  EXPECT_EQ(http["response_body"], Value(std::string(600, 'y') + "..."));
  EXPECT_TRUE(http["exception_type"].is_string() && http["exception"].is_string());

  // The cut counts characters, so a character is never split; bad bytes are replaced.
  std::string wide;
  for (int i = 0; i < 700; ++i) wide += "冻";
  // The stray byte FF is not valid UTF-8 and becomes the replacement character, EF BF BD in bytes.
  // It counts as one of the 600 characters, so 599 of the 700 that follow are kept.
  server_.push(FakeReply::with_status(400, "\xff" + wide));
  Value cut = stream(*cl, user_says("hi")).events.at(0)["details"];
  std::string want_body = "\xEF\xBF\xBD";
  for (int i = 0; i < 599; ++i) want_body += "冻";
  EXPECT_EQ(cut["response_body"], Value(want_body + "..."));

  server_.push(FakeReply::sse()
                   .data(R"({"choices":[{"delta":{"content":"a"}}]})")
                   .data(R"({"error":{"code":7,"type":"overloaded"}})"));
  Value api = stream(*cl, user_says("hi")).events.at(1);
  // An error map without a message is written out whole as JSON, while a plain string, as in the
  // last case, is used as it is.
  EXPECT_EQ(api["error"], Value(R"(DeepSeek API error: {"code":7,"type":"overloaded"})"));
  EXPECT_EQ(api["details"]["api_error"], parse_json(R"({"code":7,"type":"overloaded"})"));

  server_.push(FakeReply::sse().data(R"({"error":"plain text error"})"));
  EXPECT_EQ(stream(*cl, user_says("hi")).events.at(0)["error"], Value("DeepSeek API error: plain text error"));
}

TEST_F(LoopbackClient, RefusedConnectionIsATransportError) {
  std::string dead_url;
  {
    // The server lives only inside this block, so its address is well formed but nobody listens
    // there any more.
    test::FakeLlmServer gone;
    dead_url = gone.base_url();
  }
  // Set before client() is called, so that the client takes this address and not the fixture's.
  ScopedEnv url("DEEPSEEK_BASE_URL", dead_url.c_str());
  auto cl = client();
  StreamRun run = stream(*cl, user_says("hi"));
  EXPECT_EQ(run.outcome, StreamOutcome::Failed);
  ASSERT_EQ(run.events.size(), 1u);
  const Value& e = run.events[0];
  // A connection that is never made has its own code. A server that accepts and then says nothing
  // gives llm_stream_failed instead, as the silent case above shows.
  EXPECT_EQ(e["error_code"], Value("llm_transport_error"));
  EXPECT_EQ(std::string(e["error"].as_string()).rfind("DeepSeek request failed: ", 0), 0u) << e["error"].as_string();
  EXPECT_FALSE(e["details"]["reason"].as_string().empty());
  EXPECT_EQ(e["details"]["endpoint"], Value(dead_url + "/chat/completions"));
}

// Stops from another thread while the server says nothing. The idle limit is
// long: a stop that did not wake the read would end in a time-out error instead.
TEST_F(LoopbackClient, StopFromAnotherThreadEndsASilentRead) {
  // RunFlag: a std::stop_token; Worker: the run's AgentStopFlag set, then request_stop().
  enum class How { RequestStop, RunFlag, Worker };
  struct Case {
    const char* name;
    FakeReply reply;
    // True waits for the first event, so the stop meets a read in mid-reply; false waits just
    // until the server has the request.
    bool after_first_event;
    How how;
  } cases[] = {
      {"request_stop while the head is awaited", FakeReply::silent(), false, How::RequestStop},
      {"run flag while the head is awaited", FakeReply::silent(), false, How::RunFlag},
      {"request_stop mid-reply", FakeReply::sse().data(R"({"choices":[{"delta":{"content":"a"}}]})").hang(), true,
       How::RequestStop},
      {"run flag mid-reply", FakeReply::sse().data(R"({"choices":[{"delta":{"content":"a"}}]})").hang(), true,
       How::RunFlag},
      {"worker stop mid-reply", FakeReply::sse().data(R"({"choices":[{"delta":{"content":"a"}}]})").hang(), true,
       How::Worker},
  };
  for (Case& c : cases) {
    server_.push(c.reply);
    // The server's record runs on through all cases, so the wait is for one more request than
    // there was.
    const std::size_t before = server_.requests().size();
    auto cl = client("deepseek", 60s);
    // Made anew for each case, because a stop_source that has been stopped stays stopped.
    std::stop_source run_flag;
    AgentStopFlag worker_flag;
    std::promise<void> first_event;
    // set_value throws when called a second time, so later events must not reach it.
    bool signalled = false;
    // The lambda holds references to locals of this loop round, so the thread must end before they
    // do. reader.get() sees to that, and on an early return the future of std::async waits in its
    // destructor.
    auto reader = std::async(std::launch::async, [&] {
      return stream(*cl, user_says("hi"), StopSignal(&worker_flag, run_flag.get_token()), [&](const StreamEvent&) {
        if (!signalled) {
          signalled = true;
          first_event.set_value();
        }
      });
    });
    if (c.after_first_event) first_event.get_future().wait();
    else ASSERT_TRUE(server_.wait_for_requests(before + 1)) << c.name;
    std::this_thread::sleep_for(50ms);  // let the read block
    if (c.how == How::RunFlag) {
      run_flag.request_stop();
    } else {
      // The flag is set first, so a reader woken by request_stop already finds it.
      if (c.how == How::Worker) worker_flag.set();
      cl->request_stop();
    }
    StreamRun run = reader.get();
    EXPECT_EQ(run.outcome, StreamOutcome::Stopped) << c.name;
    // A stop is not a failure: no error event may follow what was already delivered.
    EXPECT_EQ(run.events.size(), c.after_first_event ? 1u : 0u) << c.name << "\n" << run.all_text();
  }
}

TEST_F(LoopbackClient, StopSeenBeforeTheNextEvent) {
  server_.push(FakeReply::sse()
                   .data(R"({"choices":[{"delta":{"content":"a"}}]})")
                   .data(R"({"choices":[{"delta":{"content":"b"}}]})")
                   .done());
  auto cl = client();
  std::stop_source flag;
  // The stop is asked for while a is being handled. Its event is recorded, but b must not be
  // delivered even though it belongs to the same reply.
  StreamRun run = stream(*cl, user_says("hi"), flag.get_token(), [&](const StreamEvent&) { flag.request_stop(); });
  EXPECT_EQ(run.outcome, StreamOutcome::Stopped);
  EXPECT_EQ(run.events.size(), 1u);

  // A flag already set sends nothing at all.
  const std::size_t before = server_.requests().size();
  // The same source is used again: once stopped it stays so, and the new request starts with a
  // stop already pending.
  EXPECT_EQ(stream(*cl, user_says("hi"), flag.get_token()).outcome, StreamOutcome::Stopped);
  EXPECT_EQ(server_.requests().size(), before);

  // request_stop between requests is forgotten by the next one; the run's flag is not.
  cl->request_stop();
  EXPECT_EQ(stream(*cl, user_says("hi")).outcome, StreamOutcome::Completed);
  AgentStopFlag run_flag;
  run_flag.set();
  cl->request_stop();
  EXPECT_EQ(stream(*cl, user_says("hi"), &run_flag).outcome, StreamOutcome::Stopped);
}

// chat joins the pieces that stream hands over one by one: the two answers become one content and
// the two thoughts one reasoning_content, with the finished calls in a list.
TEST_F(LoopbackClient, ChatGathersTheReply) {
  server_.push(FakeReply::sse().bytes(two_call_reply("tool_calls")));
  auto cl = client();
  ChatResult r = cl->chat(user_says("hi"), Value(), 0.0);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.response, parse_json(R"({"role": "assistant", "content": "Searching 冻存管.",
      "reasoning_content": "Look at box 3.",
      "tool_calls": [{"id": "call_a", "name": "search_records", "arguments": {"box": 3}},
                     {"id": "call_b", "name": "get_box", "arguments": {"box": 4}}]})"));

  // Content is trimmed at both ends. Without any thinking the reasoning_content member is left
  // out, while tool_calls stays as an empty list.
  server_.push(FakeReply::sse().data(R"({"choices":[{"delta":{"content":"  only text \n"}}]})").done());
  r = cl->chat(user_says("hi"), Value(), 0.0);
  EXPECT_EQ(r.response, parse_json(R"({"role": "assistant", "content": "only text", "tool_calls": []})"));
  EXPECT_EQ(cl->complete(user_says("hi")), "only text");
}

// Where a stream hands over an error event, chat throws, and the exception carries the text, the
// code and the details.
TEST_F(LoopbackClient, ChatFailsWithTheErrorText) {
  server_.push(FakeReply::with_status(401, "bad key"));
  auto cl = client();
  try {
    cl->chat(user_says("hi"), Value(), 0.0);
    ADD_FAILURE() << "no error";
  } catch (const LlmError& e) {
    EXPECT_STREQ(e.what(), "DeepSeek request failed (HTTP 401: bad key)");
    EXPECT_EQ(e.code(), "llm_http_error");
    EXPECT_EQ(e.details()["http_status"], Value(401));
  }
}

TEST_F(LoopbackClient, StoppedChatSaysSoAndKeepsWhatCame) {
  server_.push(FakeReply::sse().data(R"({"choices":[{"delta":{"content":"partial"}}]})").hang());
  // With 60 s of allowed silence, a stop that fails to wake the read would leave get() waiting and
  // then end in an error.
  auto cl = client("deepseek", 60s);
  std::stop_source flag;
  auto chat = std::async(std::launch::async, [&] { return cl->chat(user_says("hi"), Value(), 0.0, flag.get_token()); });
  ASSERT_TRUE(server_.wait_for_requests(1));
  // The server having the request does not mean the first chunk was read, so this gives partial
  // time to arrive before the stop.
  std::this_thread::sleep_for(100ms);
  flag.request_stop();
  ChatResult r = chat.get();
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.response["content"], Value("partial"));
}

TEST_F(LoopbackClient, LatencyLinesOncePerKind) {
  server_.push(FakeReply::sse().bytes(two_call_reply("tool_calls")));
  auto cl = client();
  stream(*cl, user_says("hi"));
  std::vector<std::string> lines = log_lines();
  // The reply has two thoughts, two answers and two calls, yet each kind is logged for its first
  // arrival only: three kinds and the first byte make four lines.
  ASSERT_EQ(lines.size(), 4u);
  const char* kinds[] = {"first_byte", "thought", "answer", "tool_call"};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string("tundrel\\.llm\\.latency DeepSeek deepseek-flash: ") +
                                                      kinds[i] + " after [0-9]+\\.[0-9]{2}s")))
        << lines[i];
  LatencyMarks m = cl->last_latency();
  EXPECT_GE(m.thought, m.first_byte);
  EXPECT_GE(m.answer, m.thought);
  EXPECT_GE(m.tool_call, m.answer);
}

// The server repeats the Authorization header it received into everything it sends back.
TEST_F(LoopbackClient, KeyAppearsInNoOutput) {
  const std::string echoed = std::string("Bearer ") + kKey;
  // The key is put in an HTTP body, in an error message, in a member's value and in a member's
  // name. The last two replies fail without an echo.
  FakeReply replies[] = {
      FakeReply::with_status(401, "invalid key: " + echoed),
      FakeReply::sse().data(R"({"error":{"message":"key )" + echoed + R"( revoked","key":")" + kKey + R"("}})"),
      FakeReply::sse().data(R"({"error":{"code":1,")" + std::string(kKey) + R"(":true}})"),
      FakeReply::sse().data(R"({"choices":[{"delta":{"content":"a"}}]})").cut(),
      FakeReply::silent(),
  };
  std::string everything;
  for (FakeReply& reply : replies) {
    server_.push(reply);
    auto cl = client("deepseek", reply.silent_head ? 300ms : 5s);
    everything += stream(*cl, user_says("hi")).all_text();
    server_.push(reply);
    try {
      cl->chat(user_says("hi"), Value(), 0.0);
    } catch (const std::exception& e) {
      everything += e.what();
    }
  }
  for (const std::string& line : log_lines()) everything += line;
  EXPECT_NE(everything.find("***"), std::string::npos);  // the echoes were there, and masked
  EXPECT_EQ(everything.find(kKey), std::string::npos) << everything;
  // Masking must not touch the request itself: the server still gets the full header each time.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("Authorization"), echoed);
}

// A client that only answers whole: the base stream form replays its response.
class WholeReplyClient : public LLMClient {
 public:
  explicit WholeReplyClient(Value response) : response_(std::move(response)) {}
  ChatResult chat(const Value&, const Value&, double, const StopSignal&) override {
    ++calls;
    return ChatResult{response_, false};
  }
  // Counts chat calls, so that the last check can show that a stopped stream makes none.
  int calls = 0;

 private:
  Value response_;
};

// The replay order is fixed: thinking, then answer, then one event per call. Empty or missing
// parts give no event, and a response that is not a map gives a single error and a Failed outcome.
TEST(WholeReplyStream, ResponseReplayedAsEvents) {
  struct Case {
    const char* name;
    const char* response;
    StreamOutcome outcome;
    const char* events;
  } cases[] = {
      {"all parts", R"({"reasoning_content": "r", "content": "c", "tool_calls": [{"id": "1"}, {"id": "2"}]})",
       StreamOutcome::Completed,
       R"([{"type": "thought", "text": "r"}, {"type": "answer", "text": "c"},
           {"type": "tool_call", "tool_call": {"id": "1"}}, {"type": "tool_call", "tool_call": {"id": "2"}}])"},
      {"empty parts are left out", R"({"reasoning_content": "", "content": "c"})", StreamOutcome::Completed,
       R"([{"type": "answer", "text": "c"}])"},
      {"not a mapping", R"(["c"])", StreamOutcome::Failed,
       R"([{"type": "error", "error": "Invalid model response payload", "error_code": "llm_stream_failed"}])"},
  };
  for (const Case& c : cases) {
    WholeReplyClient client(parse_json(c.response));
    Value events = Value::make_list();
    StreamOutcome outcome =
        client.stream_chat(Value(), Value(), 0.0, {}, [&](StreamEvent&& e) { events.push_back(e.to_value()); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(events, parse_json(c.events)) << c.name;
  }
  // With the stop already set, neither chat nor the event handler may be reached.
  std::stop_source stopped;
  stopped.request_stop();
  WholeReplyClient client(parse_json(R"({"content": "c"})"));
  int events = 0;
  EXPECT_EQ(client.stream_chat(Value(), Value(), 0.0, stopped.get_token(), [&](StreamEvent&&) { ++events; }),
            StreamOutcome::Stopped);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(client.calls, 0);
}

}  // namespace
}  // namespace tundrel
