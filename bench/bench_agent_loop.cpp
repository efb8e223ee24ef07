// The agent loop's own costs: the size estimate and fold decision on a long
// conversation (cold, and for one more step at several lengths, against
// estimating the whole request again), and the loop's overhead per step
// against an instant in-process model and an instant tool.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/context/context_budget.h"
#include "agent/context/context_checkpoint.h"
#include "agent/context/sized_conversation.h"
#include "agent/llm/llm_client.h"
#include "agent/react/answer_slot.h"
#include "agent/react/react_agent.h"
#include "agent/react/react_tool_runner.h"

namespace {

using tundrel::Value;
using tundrel::vlist;
using tundrel::vmap;

// About 2.5 KB per message: 2,000 messages are 5 MB.
Value message(std::size_t i) {
  const std::string body(2400, static_cast<char>('a' + i % 26));
  if (i % 3 == 2)
    return vmap({{"role", "tool"},
                 {"content", "{\"ok\":true,\"note\":\"冻存 " + body + "\"}"},
                 {"tool_call_id", "call_" + std::to_string(i)},
                 {"timestamp", 1700000000.5 + i}});
  return vmap({{"role", i % 3 == 0 ? "user" : "assistant"}, {"content", body}});
}

Value conversation(std::size_t n) {
  Value list = Value::make_list();
  for (std::size_t i = 0; i < n; ++i) list.push_back(message(i));
  return list;
}

class InstantClient : public tundrel::LLMClient {
 public:
  int tool_steps = 0;  // replies with a call before the answer
  int seen = 0;
  tundrel::ChatResult chat(const Value&, const Value&, double, const tundrel::StopSignal&) override {
    return {vmap({{"role", "assistant"}, {"content", "summary"}}), false};
  }
  tundrel::StreamOutcome stream_chat(const Value&, const Value&, double, const tundrel::StopSignal&,
                                     const tundrel::StreamEventSink& sink) override {
    if (seen++ < tool_steps) {
      sink(tundrel::StreamEvent::call(vmap({{"id", "call_" + std::to_string(seen)},
                                            {"name", "search_records"},
                                            {"arguments", vmap({{"query", "K562"}})}})));
    } else {
      sink(tundrel::StreamEvent::answer("done"));
    }
    return tundrel::StreamOutcome::Completed;
  }
  std::string llm_provider_id() const override { return "deepseek"; }
};

class InstantRunner : public tundrel::ReactToolRunner {
 public:
  std::vector<std::string> list_tools() const override { return {"search_records"}; }
  Value tool_schemas() const override {
    return vlist({vmap({{"type", "function"}, {"function", vmap({{"name", "search_records"}})}})});
  }
  Value run(const std::string&, const Value&, const std::string&) override {
    return vmap({{"ok", true}, {"result", vmap({{"records", vlist({vmap({{"id", 1}, {"box", 1}})})}})}});
  }
  tundrel::AnswerSlot* answer_slot() override { return &slot; }
  tundrel::AnswerSlot slot;
};

// Measuring a 2,000-message, 5 MB conversation from nothing and deciding whether to fold.
void BM_FoldDecisionCold(benchmark::State& state) {
  const Value conv = conversation(2000);
  InstantClient client;
  tundrel::ContextCheckpointer checkpointer(client, "system", Value::make_list());
  for (auto _ : state) {
    tundrel::SizedConversation sized(conv);
    benchmark::DoNotOptimize(checkpointer.needs_checkpoint(sized, Value()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tundrel::compact_json_bytes(conv)));
}
BENCHMARK(BM_FoldDecisionCold)->Unit(benchmark::kMillisecond);

// One more step on a conversation of n messages: the new message's estimate and the decision.
void BM_OneMoreStep(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  tundrel::SizedConversation sized(conversation(n));
  InstantClient client;
  tundrel::ContextCheckpointer checkpointer(client, "system", Value::make_list());
  const Value next = message(n);
  for (auto _ : state) {
    sized.push_back(next);
    benchmark::DoNotOptimize(checkpointer.needs_checkpoint(sized, Value()));
    state.PauseTiming();
    sized.truncate(n);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OneMoreStep)->Arg(200)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// The reference: estimating the whole request again at every step.
void BM_WholeEstimate(benchmark::State& state) {
  const Value conv = conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tundrel::estimate_token_count(conv));
}
BENCHMARK(BM_WholeEstimate)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// A whole run of `steps` tool steps and a final answer over a history that fits
// the budget; the time per step is the loop's own (the difference between 20
// and 40 steps is the cost of a step without the run's fixed costs).
void BM_LoopStepOverhead(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  const Value history = conversation(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    InstantClient client;
    client.tool_steps = steps;
    InstantRunner runner;
    tundrel::ReactAgent agent(client, runner);
    std::size_t events = 0;
    const Value result = agent.run("find K562", history, [&](const Value&) { ++events; });
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(events);
  }
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * (steps + 1),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoopStepOverhead)
    ->Args({20, 0})
    ->Args({40, 0})
    ->Args({20, 60})
    ->Args({40, 60})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
