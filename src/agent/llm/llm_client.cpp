/*
 * Converts between a streamed reply, made of StreamEvents, and a gathered one, held in a response
 * map. ChatGatherer joins events into the map, while the base stream_chat goes the other way: it
 * waits for chat and replays the result through the sink. A client whose chat is built on
 * stream_chat must override stream_chat, or the two would call each other without end. Errors
 * cross over too: an error event becomes an LlmError in the gatherer, and an exception from chat
 * becomes an error event.
 */
#include "agent/llm/llm_client.h"

#include <exception>

#include "lib/base/text_utils.h"

namespace tundrel {

StreamEvent StreamEvent::thought(std::string text) {
  StreamEvent e;
  e.type = StreamEventType::Thought;
  e.text = std::move(text);
  return e;
}

StreamEvent StreamEvent::answer(std::string text) {
  StreamEvent e;
  e.type = StreamEventType::Answer;
  e.text = std::move(text);
  return e;
}

StreamEvent StreamEvent::call(Value tool_call) {
  StreamEvent e;
  e.type = StreamEventType::ToolCall;
  e.tool_call = std::move(tool_call);
  return e;
}

StreamEvent StreamEvent::failure(std::string code, std::string message, Value details) {
  StreamEvent e;
  e.type = StreamEventType::Error;
  e.error_code = std::move(code);
  e.error = std::move(message);
  // Anything but a map is replaced by an empty one, so a failure event's details can be read as a
  // map.
  e.details = details.is_map() ? std::move(details) : Value::make_map();
  return e;
}

const char* StreamEvent::type_name() const noexcept {
  switch (type) {
    case StreamEventType::Thought: return "thought";
    case StreamEventType::Answer: return "answer";
    case StreamEventType::ToolCall: return "tool_call";
    case StreamEventType::Error: return "error";
  }
  // Reached only by a value outside the enum; it counts as an error.
  return "error";
}

Value StreamEvent::to_value() const {
  Value v = Value::make_map();
  v.set("type", type_name());
  switch (type) {
    case StreamEventType::Thought:
    case StreamEventType::Answer: v.set("text", text); break;
    case StreamEventType::ToolCall: v.set("tool_call", tool_call); break;
    case StreamEventType::Error:
      v.set("error", error);
      v.set("error_code", error_code);
      if (details.is_map() && details.size() > 0) v.set("details", details);
      break;
  }
  return v;
}

const char* stream_outcome_name(StreamOutcome outcome) noexcept {
  switch (outcome) {
    case StreamOutcome::Completed: return "completed";
    case StreamOutcome::Stopped: return "stopped";
    case StreamOutcome::Failed: return "failed";
  }
  return "failed";
}

void ChatGatherer::add(StreamEvent&& event) {
  switch (event.type) {
    case StreamEventType::Thought: reasoning_ += event.text; break;
    case StreamEventType::Answer: content_ += event.text; break;
    case StreamEventType::ToolCall: calls_.push_back(std::move(event.tool_call)); break;
    case StreamEventType::Error:
      // Throwing leaves what was gathered so far in the members. An empty code or message gets a
      // fallback, so the exception carries a usable code.
      throw LlmError(event.error_code.empty() ? "llm_stream_failed" : event.error_code,
                     event.error.empty() ? fallback_error_ : event.error, std::move(event.details));
  }
}

// Trims the joined text, not the pieces, so blanks at the seams survive: "Hello" and " world" give
// "Hello world". tool_calls is present even when empty, while blank reasoning is left out. It
// changes nothing, so it can also be called for a partial reply after a stop.
Value ChatGatherer::response() const {
  Value r = Value::make_map();
  r.set("role", "assistant");
  r.set("content", std::string(trim_text(content_)));
  r.set("tool_calls", calls_);
  std::string_view reasoning = trim_text(reasoning_);
  if (!reasoning.empty()) r.set("reasoning_content", std::string(reasoning));
  return r;
}

StreamOutcome LLMClient::stream_chat(const Value& messages, const Value& tools, double temperature,
                                     const StopSignal& stop, const StreamEventSink& sink) {
  if (stop.requested()) return StreamOutcome::Stopped;
  ChatResult result;
  try {
    result = chat(messages, tools, temperature, stop);
  } catch (const LlmError& e) {
    sink(StreamEvent::failure(e.code(), e.what(), e.details()));
    return StreamOutcome::Failed;
  } catch (const std::exception& e) {
    sink(StreamEvent::failure("llm_stream_failed", e.what(), Value::make_map()));
    return StreamOutcome::Failed;
  }
  // Checked before anything is passed on: a reply that was cut short, or that came in whole just
  // as a stop was requested, is dropped without an event.
  if (result.stopped || stop.requested()) return StreamOutcome::Stopped;
  const Value& r = result.response;
  if (!r.is_map()) {
    sink(StreamEvent::failure("llm_stream_failed", "Invalid model response payload", Value::make_map()));
    return StreamOutcome::Failed;
  }
  // Reasoning goes out first, then the content, then the calls in list order. Empty or non-text
  // members produce no event, so a Completed reply may have none at all.
  const Value& reasoning = r.get("reasoning_content");
  if (reasoning.is_string() && !reasoning.as_string().empty())
    sink(StreamEvent::thought(std::string(reasoning.as_string())));
  const Value& content = r.get("content");
  if (content.is_string() && !content.as_string().empty()) sink(StreamEvent::answer(std::string(content.as_string())));
  const Value& calls = r.get("tool_calls");
  if (calls.is_list())
    for (const Value& call : calls.as_list()) sink(StreamEvent::call(call));
  return StreamOutcome::Completed;
}

// Passes null for the tools and no stop signal. An LlmError from chat goes through to the caller;
// an empty string means only that the reply had no text content.
std::string LLMClient::complete(const Value& messages, double temperature) {
  ChatResult result = chat(messages, Value(), temperature);
  const Value& content = result.response.get("content");
  return content.is_string() ? std::string(content.as_string()) : std::string();
}

}  // namespace tundrel
