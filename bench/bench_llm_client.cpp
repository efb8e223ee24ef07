// The model client's figures: how fast a stop ends a silent read, how soon the
// first event follows the first byte, and how fast a long streamed reply is
// read, against nlohmann::json::parse of the same chunks' payloads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/llm/providers.h"
#include "support/fake_llm_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tundrel::test::FakeReply;

// Pieces are cut by byte count alone, so an edge can fall inside a JSON token or inside a
// three-byte character such as 冻.
constexpr std::size_t kPiece = 20;
// 5 << 20 is 5,242,880 bytes, the least length of the generated events before the tool call is
// added.
constexpr std::size_t kReplyBytes = 5u << 20;

// The client finds the server through its base-address variable.
struct Server {
  // Constructed before the constructor body runs, which needs its base_url().
  tundrel::test::FakeLlmServer server;
  // The last argument makes setenv replace a value already in the environment, so the client does
  // not go to a real service.
  Server() { ::setenv("DEEPSEEK_BASE_URL", server.base_url().c_str(), 1); }
  ~Server() { ::unsetenv("DEEPSEEK_BASE_URL"); }
};

// A client meant for the fake server has to be made while a Server is alive. The read_reply
// benchmarks need none, since their input comes from memory.
std::unique_ptr<tundrel::OpenAICompatibleClient> make_client() {
  tundrel::LlmClientOptions o;
  o.api_key = "sk-bench";
  // Far above the 3 s the server stays silent, so the idle timeout cannot end the read before the
  // stop does.
  o.idle_timeout = 30s;
  return tundrel::make_llm_client("deepseek", o);
}

tundrel::Value user_message() {
  tundrel::Value m = tundrel::Value::make_list();
  m.push_back(tundrel::vmap({{"role", "user"}, {"content", "hi"}}));
  return m;
}

// From the stop to the end of stream_chat, while the server is silent after one event.
void run_stop_latency(benchmark::State& state, bool through_run_flag) {
  Server s;
  s.server.push(FakeReply::sse().data(R"({"choices":[{"delta":{"content":"a"}}]})").hang(3s));
  auto client = make_client();
  const tundrel::Value messages = user_message();
  for (auto _ : state) {
    std::stop_source flag;
    // Set by the first event, which proves the stream is open. A second set_value would throw,
    // hence the signalled flag.
    std::promise<void> first;
    bool signalled = false;
    // The async policy is needed: a deferred call would not start until reader.get(), and the wait
    // for the first event would never end.
    auto reader = std::async(std::launch::async, [&] {
      return client->stream_chat(messages, tundrel::Value(), 0.0, flag.get_token(), [&](tundrel::StreamEvent&&) {
        if (!signalled) {
          signalled = true;
          first.set_value();
        }
      });
    });
    first.get_future().wait();
    std::this_thread::sleep_for(20ms);  // the read is now blocked on a silent socket
    const auto t0 = Clock::now();
    // Two routes to the same end: the stop token handed to stream_chat, or a call on the client
    // from another thread while the token stays untouched.
    if (through_run_flag) flag.request_stop();
    else client->request_stop();
    tundrel::StreamOutcome outcome = reader.get();
    const auto t1 = Clock::now();
    // A stream that ended for another reason would give a time unrelated to the stop, so the run
    // is reported as an error.
    if (outcome != tundrel::StreamOutcome::Stopped) state.SkipWithError("the stream did not end as stopped");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_StopLatency_RequestStop(benchmark::State& state) { run_stop_latency(state, false); }
void BM_StopLatency_RunFlag(benchmark::State& state) { run_stop_latency(state, true); }
// The count is fixed because the manual time covers only the stop. Left to itself, the library
// would pick it from those short times, while each iteration also sleeps 20 ms.
BENCHMARK(BM_StopLatency_RequestStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_StopLatency_RunFlag)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// From the first line read to the first event passed on, over loopback.
void BM_FirstEventAfterFirstByte(benchmark::State& state) {
  Server s;
  s.server.push(FakeReply::sse()
                    .data(R"({"id":"c1","object":"chat.completion.chunk","model":"deepseek-flash",)"
                          R"("choices":[{"index":0,"delta":{"content":"你好"},"finish_reason":null}]})")
                    .done());
  auto client = make_client();
  const tundrel::Value messages = user_message();
  double from_send = 0;
  for (auto _ : state) {
    client->stream_chat(messages, tundrel::Value(), 0.0, {}, [](tundrel::StreamEvent&&) {});
    tundrel::LatencyMarks m = client->last_latency();
    // A negative mark means that moment was not reached, and the difference below would be
    // meaningless.
    if (m.answer < 0 || m.first_byte < 0) state.SkipWithError("no answer event");
    // With a first byte at 2.0 ms and the answer at 2.1 ms, the iteration counts as 0.1 ms, so
    // connecting and waiting for the server stay out of it.
    state.SetIterationTime(m.answer - m.first_byte);
    from_send += m.answer;
  }
  // Mean in milliseconds: 200 iterations adding up to 0.4 s give 0.4 * 1000 / 200 = 2 ms.
  state.counters["first_event_after_send_ms"] =
      benchmark::Counter(from_send * 1000.0 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FirstEventAfterFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// A 5 MB streamed reply: reasoning, then answer text, then one tool call, in the
// shape providers send, with a comment line now and then.
struct LongReply {
  std::string bytes;
  // Views into bytes, so bytes must not change once they are cut, and a copy of this struct would
  // still point into the original.
  std::vector<std::string_view> pieces;
  std::vector<std::string> payloads;

  LongReply() {
    int n = 0;
    while (bytes.size() < kReplyBytes) {
      const char* member = n % 3 == 0 ? "reasoning_content" : "content";
      // For n = 82 the member is content and the text names box 82 % 81 + 1 = 2 and position A1.
      std::string payload = std::string(R"({"id":"chatcmpl-7f3a","object":"chat.completion.chunk","created":1700000000,)") +
                            R"("model":"deepseek-flash","choices":[{"index":0,"delta":{")" + member +
                            R"(":"盒 )" + std::to_string(n % 81 + 1) + R"( position A)" + std::to_string(n % 9) +
                            R"( holds HeLa 冻存"},"finish_reason":null}]})";
      bytes += "data: " + payload + "\n\n";
      // Moved only after bytes has taken its copy.
      payloads.push_back(std::move(payload));
      if (n % 500 == 0) bytes += ": keep-alive\n\n";
      ++n;
    }
    std::string call =
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"search_records","arguments":"{\"box\": 3}"}}]},"finish_reason":"tool_calls"}]})";
    // [DONE] is not JSON, so it goes into the stream but not into payloads, where json::parse
    // would throw on it.
    bytes += "data: " + call + "\n\ndata: [DONE]\n\n";
    payloads.push_back(call);
    // Cut last, because appending to bytes could reallocate it and leave the views dangling. The
    // final piece may be shorter than 20 bytes, as substr stops at the end.
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) pieces.push_back(std::string_view(bytes).substr(at, kPiece));
  }
};

// Built once, on the first call, and kept to the end of the program, so every benchmark reads the
// same bytes and the views stay valid.
const LongReply& long_reply() {
  static const LongReply reply;
  return reply;
}

double read_with_client(tundrel::OpenAICompatibleClient& client, std::size_t& events) {
  const auto t0 = Clock::now();
  client.read_reply(long_reply().pieces, [&](tundrel::StreamEvent&&) { ++events; });
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double parse_with_nlohmann(std::size_t& members) {
  const auto t0 = Clock::now();
  // Summing the top-level member counts, 5 for an ordinary chunk, gives the parse a result that is
  // used.
  for (const std::string& p : long_reply().payloads) members += nlohmann::json::parse(p).size();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ReadReply5MB_In20ByteChunks(benchmark::State& state) {
  auto client = make_client();
  std::size_t events = 0;
  for (auto _ : state) state.SetIterationTime(read_with_client(*client, events));
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * long_reply().bytes.size()));
}
BENCHMARK(BM_ReadReply5MB_In20ByteChunks)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NlohmannParseOfThePayloads(benchmark::State& state) {
  std::size_t members = 0;
  for (auto _ : state) state.SetIterationTime(parse_with_nlohmann(members));
  benchmark::DoNotOptimize(members);
  // Counts the framed stream rather than the payloads alone, so the rate has the same base as the
  // client's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * long_reply().bytes.size()));
}
BENCHMARK(BM_NlohmannParseOfThePayloads)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both in turn, so the ratio is read off one run of the machine.
void BM_ReadReplyRatioToNlohmann(benchmark::State& state) {
  auto client = make_client();
  std::size_t events = 0, members = 0;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double a = read_with_client(*client, events);
    const double b = parse_with_nlohmann(members);
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  benchmark::DoNotOptimize(events + members);
  // Ratio of the summed times, not a mean of ratios: 0.3 s against 0.2 s gives 1.5, and above 1
  // the client is the slower one.
  state.counters["ratio"] = benchmark::Counter(ours / theirs);
}
BENCHMARK(BM_ReadReplyRatioToNlohmann)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
