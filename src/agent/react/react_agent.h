// One user turn of the assistant as a reason-act loop: the system message,
// the conversation and the tool schemas go to the model; the tool calls it
// asks for run through the tool runner and their results go back; until the
// model answers in plain text, the step budget is spent (and the user does not
// allow more), the model fails or the user stops. Everything the loop does is
// reported as the agent event stream (agent_events.h).
//
// The loop never writes the inventory: write tools only stage plan items.
// It blocks its thread while the user answers a question, confirms a box
// change or decides whether to go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "agent/context/context_checkpoint.h"
#include "agent/llm/llm_client.h"
#include "agent/react/agent_events.h"
#include "agent/react/react_tool_runner.h"
#include "lib/base/value.h"

namespace tundrel {

inline constexpr int DEFAULT_MAX_STEPS = 120;
// 0: the history is passed on whole; a positive value compresses older messages.
inline constexpr std::size_t AGENT_HISTORY_MAX_TURNS = 0;
inline constexpr std::chrono::milliseconds USER_REPLY_TIMEOUT{300'000};
inline constexpr std::chrono::milliseconds LLM_RETRY_PAUSE{1000};
inline constexpr std::chrono::milliseconds ANSWER_POLL_SLICE{200};
// Read calls of one reply run at the same time on at most this many threads (the loop's own included).
inline constexpr std::size_t MAX_PARALLEL_TOOL_THREADS = 4;

struct ReactAgentOptions {
  std::string skill_catalog;  // the built-in skills' catalog text, "" when there are none
  std::size_t history_max_turns = AGENT_HISTORY_MAX_TURNS;
  std::chrono::milliseconds retry_pause = LLM_RETRY_PAUSE;
  std::chrono::milliseconds user_reply_timeout = USER_REPLY_TIMEOUT;
  std::chrono::milliseconds answer_poll_slice = ANSWER_POLL_SLICE;
  std::size_t max_parallel_tool_threads = MAX_PARALLEL_TOOL_THREADS;
  PauseFn pause;      // the retry and summary pauses; empty: pause_unless_stopped
  WarningFn warning;  // empty: standard error
};

// The result of a run: ok (true only for a normal completion), trace_id,
// steps, final, conversation_history_used, summary_state; on failure
// error_code, and message and details for model failures.
class ReactAgent {
 public:
  ReactAgent(LLMClient& client, ReactToolRunner& runner, int max_steps = DEFAULT_MAX_STEPS,
             std::string custom_prompt = {}, ReactAgentOptions options = {});

  // history: chat messages of earlier turns (the previous stream_end's
  // messages, perhaps followed by one user message of operation results).
  Value run(const std::string& query, const Value& history, AgentEventCallback on_event, const StopSignal& stop = {},
            const Value& summary_state = Value());

  // The system message of a run (built at its start).
  std::string system_message() const;

 private:
  LLMClient& client_;
  ReactToolRunner& runner_;
  int max_steps_;
  std::string custom_prompt_;
  ReactAgentOptions options_;
};

// Whether a failed model call is worth a second attempt.
bool is_retryable_llm_error(const std::string& error_code, const Value& details);

}  // namespace tundrel
