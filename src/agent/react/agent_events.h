// The agent event stream: everything one run does, as mappings handed to the
// event callback in the order below. The AI panel and `tundrel-cli ask` both
// render it, so its shape is a contract.
//
// Every event has `type` and `event` (both the event name) and `trace_id`
// ("trace-" + 32 hex digits, the same for the whole run).
//
//   run_start             once, first: max_steps (budget), tool_count (number of tool schemas),
//                         fileops_roots {read_root: data root or "", write_root: migrate root or "",
//                         write_scope: "migrate/"}
//   step_start            each step: step
//   context_checkpoint    a checkpoint was made in this step: step, data {checkpoint_id,
//                         covered_message_count, tail_message_count, message}
//   chunk                 each streamed piece, and the plain answer of last resort: step, data (the text),
//                         meta {channel: "answer" | "thought"}
//   stream_retry          before the second attempt at a model call: step, data {error_code, message}
//   error                 the model failed: step, action "llm_response", action_input {},
//                         observation {ok false, error_code, message, details (when present)}, data (message)
//   tool_start            before each call: step, data {name, input {tool_call_id, args}}, action (name),
//                         action_input (arguments), status_text, tool_call_id
//   tool_end              after each call: step, data {name, output {tool_call_id, content (output text)}},
//                         action, action_input, tool_call_id, observation (the result mapping)
//   question              the question tool waits: question_id, question, options, tool_call_id
//   manage_boxes_confirm  a box change waits for confirmation: tool_call_id, request
//   max_steps_ask         the budget is spent; continue?: steps (current budget)
//   max_steps             the user declined to continue: steps
//   final                 once before stream_end, except after a model failure: step (the budget when
//                         the run ends on it), data (final text)
//   finish                normal completion only: step, final
//   stream_end            once, always last: data {status "complete" | "error" | "stopped" | "max_steps",
//                         messages, internal_messages (a copy), last_user_ts, earliest_retryable_ts,
//                         summary_state}
//
// Answers the loop expects in the answer slot (keyed by the event's
// tool_call_id where it has one): for `question` the chosen option as a
// string, or {selected: the free-text option, text: what was typed}; for
// `manage_boxes_confirm` the result mapping of the box operation the GUI
// carried out; for `max_steps_ask` any value means continue. Cancelling the
// slot means no.
//
// The callback is called synchronously on the thread that made the event (the
// loop thread; questions and confirmations always come from it too); one that
// throws is ignored.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

using AgentEventCallback = std::function<void(const Value& event)>;

// Builds and delivers the events of one run, one at a time.
class AgentEventEmitter {
 public:
  AgentEventEmitter(AgentEventCallback callback, std::string trace_id)
      : callback_(std::move(callback)), trace_id_(std::move(trace_id)) {}

  // {type, event, trace_id} followed by the fields.
  Value make(const std::string& type, Value fields = Value()) const;
  void emit(const std::string& type, Value fields = Value());

 private:
  AgentEventCallback callback_;
  std::string trace_id_;
  std::mutex mutex_;
};

}  // namespace tundrel
