// The chat client the agent talks to a language model through: a streamed
// reply turned into thought, answer, tool-call and error events, and a
// gathered, non-streaming form of the same reply.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/agent_run_interfaces.h"
#include "lib/base/errors.h"
#include "lib/base/value.h"

namespace tundrel {

// What a request checks for a stop: the run's flag, a std::stop_token, or both.
// A stop through the token also wakes a read blocked on a silent server; the
// run's flag is only polled, so whoever sets it also calls request_stop().
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(std::stop_token token) : token_(std::move(token)) {}
  StopSignal(const AgentStopFlag* flag) : flag_(flag) {}
  StopSignal(const AgentStopFlag* flag, std::stop_token token) : token_(std::move(token)), flag_(flag) {}

  bool requested() const noexcept { return token_.stop_requested() || (flag_ && flag_->is_set()); }
  const std::stop_token& token() const noexcept { return token_; }

 private:
  std::stop_token token_;
  const AgentStopFlag* flag_ = nullptr;
};

enum class StreamEventType { Thought, Answer, ToolCall, Error };

// One item of a streamed reply.
struct StreamEvent {
  StreamEventType type = StreamEventType::Answer;
  std::string text;        // Thought, Answer
  Value tool_call;         // ToolCall: {id, name, arguments (a map)}
  std::string error;       // Error: the message
  std::string error_code;  // Error: llm_api_error, llm_http_error, llm_transport_error, llm_stream_failed
  Value details;           // Error: a map; always holds provider and endpoint

  static StreamEvent thought(std::string text);
  static StreamEvent answer(std::string text);
  static StreamEvent call(Value tool_call);
  static StreamEvent failure(std::string code, std::string message, Value details);

  // "thought", "answer", "tool_call" or "error".
  const char* type_name() const noexcept;
  // The record form: {type, text} / {type, tool_call} / {type, error, error_code, details (when not empty)}.
  Value to_value() const;
};

// Receives each event on the thread that reads the reply, as it arrives.
using StreamEventSink = std::function<void(StreamEvent&&)>;

// How a streamed reply ended. A stop is its own outcome, never a partial success.
enum class StreamOutcome {
  Completed,  // the reply was read to its end
  Stopped,    // a stop was requested; the events passed on so far are all there is
  Failed,     // one error event was passed on and ended the reply
};

const char* stream_outcome_name(StreamOutcome outcome) noexcept;

// The gathered reply: {role "assistant", content, tool_calls, reasoning_content (when not empty)}.
struct ChatResult {
  Value response;
  bool stopped = false;  // gathering ended on a stop; response holds what came before it
};

// A failed chat request; code() is the error event's error_code, details() its details.
class LlmError : public TundrelError {
 public:
  LlmError(std::string code, const std::string& message, Value details = Value())
      : TundrelError(std::move(code), message, std::move(details)) {}
};

// A client that cannot be built as asked (no API key, an address it refuses).
class LlmConfigError : public TundrelError {
 public:
  explicit LlmConfigError(const std::string& message, std::string code = "llm_config_error")
      : TundrelError(std::move(code), message) {}
};

class LLMClient : public AgentStoppable {
 public:
  ~LLMClient() override = default;

  // The whole reply at once. An error ends it with LlmError; a stop ends it with
  // what was gathered and `stopped` set.
  virtual ChatResult chat(const Value& messages, const Value& tools, double temperature,
                          const StopSignal& stop = {}) = 0;

  // The reply as events. This base form, for clients that only answer whole:
  // nothing when a stop is already requested; otherwise chat's reasoning, its
  // content and its calls as events. Never throws.
  virtual StreamOutcome stream_chat(const Value& messages, const Value& tools, double temperature,
                                    const StopSignal& stop, const StreamEventSink& sink);

  // chat without tools: only the content text.
  virtual std::string complete(const Value& messages, double temperature = 0.0);

  // Asks the current request to end as soon as possible; callable from any thread.
  void request_stop() override {}

  // Who answers, for context budgets and checkpoint summaries: the provider
  // id ("deepseek"), else a provider name whose first word is the id; the model.
  virtual std::string llm_provider_id() const { return {}; }
  virtual std::string llm_provider_name() const { return {}; }
  virtual std::string llm_model() const { return {}; }

  // The context window the session sets and context checkpoints read; 0 when unset.
  int context_window_override() const noexcept { return context_window_; }
  void set_context_window_override(int tokens) noexcept { context_window_ = tokens; }

 private:
  int context_window_ = 0;
};

// Gathers a stream of events into a chat response. An error event throws
// LlmError with its text, or fallback_error when that is empty.
class ChatGatherer {
 public:
  explicit ChatGatherer(std::string fallback_error) : fallback_error_(std::move(fallback_error)) {}
  void add(StreamEvent&& event);
  Value response() const;

 private:
  std::string fallback_error_;
  std::string content_;
  std::string reasoning_;
  Value calls_ = Value::make_list();
};

}  // namespace tundrel
