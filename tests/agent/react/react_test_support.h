// A scripted model client and a scripted tool runner for the loop's tests:
// the client plays one queued reply per request and records every request;
// the runner answers each tool by a handler and records each call and thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/llm/llm_client.h"
#include "agent/react/answer_slot.h"
#include "agent/react/react_agent.h"
#include "agent/react/react_tool_runner.h"
#include "lib/base/value.h"

namespace tundrel::test {

// One scripted streamed reply: its events, then how it ends.
struct ScriptedReply {
  // Handed to the sink in this order, with a stop check before each one.
  std::vector<StreamEvent> events;
  StreamOutcome outcome = StreamOutcome::Completed;
  // Runs before the events (to set a stop, wait for a signal...).
  std::function<void()> before;

  static ScriptedReply answer(const std::string& text, const std::string& thought = "") {
    ScriptedReply r;
    if (!thought.empty()) r.events.push_back(StreamEvent::thought(thought));
    r.events.push_back(StreamEvent::answer(text));
    return r;
  }
  // Completes normally without a single event, which is how a test plays a model that says
  // nothing.
  static ScriptedReply empty() { return ScriptedReply{}; }
  // Puts one event per call into a single reply, so several calls can be asked for in the same
  // step. The list is taken by value and its items are moved out.
  static ScriptedReply calls(std::vector<Value> calls) {
    ScriptedReply r;
    for (Value& c : calls) r.events.push_back(StreamEvent::call(std::move(c)));
    return r;
  }
  // A failure shows up twice, as an event with the code and details and as the Failed outcome. The
  // message is built from the code: llm_api_error gives "failed: llm_api_error".
  static ScriptedReply failure(const std::string& code, Value details = Value::make_map()) {
    ScriptedReply r;
    r.events.push_back(StreamEvent::failure(code, "failed: " + code, std::move(details)));
    r.outcome = StreamOutcome::Failed;
    return r;
  }
};

// The flat form of a call, with arguments already a map. On the wire, name and arguments sit
// inside a function object and the arguments are text.
inline Value tool_call(const std::string& id, const std::string& name, Value args = Value::make_map()) {
  return vmap({{"id", id}, {"name", name}, {"arguments", std::move(args)}});
}

// Streamed and plain requests have separate queues, so scripting one does not shift the other. The
// mutex covers the queues and the recording of requests, but the recorded lists are public and
// read without it, so read them once the run is over.
class ScriptedClient : public LLMClient {
 public:
  std::string provider = "deepseek";
  std::string model = "deepseek-chat";

  void push(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // Replies of chat(): a response, or an error thrown when it is a string.
  void push_chat(Value response) {
    std::lock_guard lock(mu_);
    chats_.push_back(std::move(response));
  }
  // Played for chat() when nothing is queued.
  Value default_chat = vmap({{"role", "assistant"}, {"content", ""}});
  bool chat_stops = false;  // chat() ends as stopped

  // Records the request and takes its reply under the lock, then plays it with the lock released.
  // An empty queue gives a fixed text answer, so a loop that asks more often than scripted still
  // gets a reply.
  StreamOutcome stream_chat(const Value& messages, const Value& tools, double, const StopSignal& stop,
                            const StreamEventSink& sink) override {
    ScriptedReply reply;
    {
      std::lock_guard lock(mu_);
      streams.push_back(messages);
      stream_tools.push_back(tools);
      if (replies_.empty()) {
        reply = ScriptedReply::answer("(no more script)");
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    // Runs without the lock, so the hook may push further replies or block while another thread
    // uses the client. The mutex is not recursive, and calling push under it would deadlock.
    if (reply.before) reply.before();
    // Checked after the hook, so a stop set there ends the reply before its first event.
    if (stop.requested()) return StreamOutcome::Stopped;
    for (StreamEvent& e : reply.events) {
      // A stop raised by the sink takes effect at the next event: set during the first of three,
      // it leaves the other two unsent. After the last event there is no check, and the scripted
      // outcome is returned.
      if (stop.requested()) return StreamOutcome::Stopped;
      sink(StreamEvent(e));
    }
    return reply.outcome;
  }

  // Takes no notice of the stop signal; chat_stops decides whether the result is marked as
  // stopped. default_chat is copied, not moved, so it can serve repeated requests.
  ChatResult chat(const Value& messages, const Value& tools, double, const StopSignal&) override {
    Value response;
    {
      std::lock_guard lock(mu_);
      chat_requests.push_back(messages);
      chat_tools.push_back(tools);
      if (chats_.empty()) {
        response = default_chat;
      } else {
        response = std::move(chats_.front());
        chats_.pop_front();
      }
    }
    // Thrown after the request was recorded, so a failed chat still counts in chat_requests.
    if (response.is_string()) throw LlmError("llm_api_error", std::string(response.as_string()));
    ChatResult r;
    r.response = response;
    r.stopped = chat_stops;
    return r;
  }

  std::string llm_provider_id() const override { return provider; }
  std::string llm_model() const override { return model; }

  // Entry i here and entry i of stream_tools belong to the same request, as both are added under
  // one lock.
  std::vector<Value> streams;       // messages of each stream_chat
  std::vector<Value> stream_tools;  // tools of each stream_chat
  std::vector<Value> chat_requests;
  std::vector<Value> chat_tools;

 private:
  std::mutex mu_;
  std::deque<ScriptedReply> replies_;
  std::deque<Value> chats_;
};

struct RecordedCall {
  std::string name;
  Value arguments;
  std::string trace_id;
  // Lets a test tell whether calls ran on the same thread or on different ones.
  std::thread::id thread;
};

class ScriptedRunner : public ReactToolRunner {
 public:
  using Handler = std::function<Value(const Value& args)>;

  // Gives each tool a successful, empty result, so a test needs to replace just the handlers it
  // cares about.
  ScriptedRunner() {
    for (const char* name :
         {"search_records", "filter_records", "generate_stats", "add_entry", "takeout", "manage_boxes", "question"})
      handlers[name] = [](const Value&) { return vmap({{"ok", true}, {"result", vmap({{"count", 0}})}}); };
  }

  // The keys are also the tool list: adding or erasing one changes both list_tools and
  // tool_schemas. A std::map is sorted, so both come out by name, add_entry first. Set it up
  // before the run, because it is read without the lock.
  std::map<std::string, Handler> handlers;
  bool with_slot = true;
  bool plan_store = true;
  std::filesystem::path inventory;
  // Not owned; the test keeps the store alive for as long as the runner may hand it out.
  FileStore* store = nullptr;
  AnswerSlot slot;

  std::vector<std::string> list_tools() const override {
    std::vector<std::string> names;
    for (const auto& [name, h] : handlers) names.push_back(name);
    return names;
  }
  Value tool_schemas() const override {
    Value out = Value::make_list();
    for (const auto& [name, h] : handlers)
      out.push_back(vmap(
          {{"type", "function"},
           {"function",
            vmap({{"name", name}, {"description", "tool " + name}, {"parameters", vmap({{"type", "object"}})}})}}));
    return out;
  }
  // Records the call before the handler runs, so a call whose handler throws is still listed.
  Value run(const std::string& name, const Value& arguments, const std::string& trace_id) override {
    {
      std::lock_guard lock(mu_);
      calls.push_back({name, arguments, trace_id, std::this_thread::get_id()});
    }
    // Runs outside the lock, so calls on several threads can overlap and a handler may itself use
    // recorded(). A name without a handler throws std::out_of_range.
    return handlers.at(name)(arguments);
  }
  AnswerSlot* answer_slot() override { return with_slot ? &slot : nullptr; }
  bool has_plan_store() const override { return plan_store; }
  std::filesystem::path inventory_path() const override { return inventory; }
  FileStore* file_store() override { return store; }

  std::vector<RecordedCall> recorded() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::vector<RecordedCall> calls;
};

// The events of one run, kept in order; a hook may answer as they come.
class EventLog {
 public:
  std::function<void(const Value&)> on_event;

  // The returned callback holds a pointer to this log, so the log must outlive the run.
  AgentEventCallback callback() {
    return [this](const Value& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(e);
      }
      // Called after the event is stored and the lock is released, so the hook may read the log,
      // and the current event is already its last.
      if (on_event) on_event(e);
    };
  }
  std::vector<Value> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const Value& e : events()) out.emplace_back(e.get("type").as_string());
    return out;
  }
  // Gives an empty list when there is no such event, so check the size before indexing if the
  // event may be absent.
  std::vector<Value> of_type(const std::string& type) {
    std::vector<Value> out;
    for (const Value& e : events())
      if (e.get("type").as_string() == type) out.push_back(e);
    return out;
  }
  // Needs at least one event. It returns by value because events() is a temporary copy that ends
  // with this statement.
  Value last() { return events().back(); }

 private:
  std::mutex mu_;
  std::vector<Value> events_;
};

// Options with pauses that only record, and short waits.
struct QuickOptions {
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> warnings;
  // The hooks point back to this object, so it must live longer than the agent that uses the
  // options. The lists are filled without a lock.
  ReactAgentOptions options(std::chrono::milliseconds reply_timeout = std::chrono::seconds(20)) {
    ReactAgentOptions o;
    // Returns at once and keeps the length asked for, so a test can check the waits without
    // spending the time.
    o.pause = [this](std::chrono::milliseconds ms, const StopSignal&) { pauses.push_back(ms); };
    o.warning = [this](const std::string& line) { warnings.push_back(line); };
    o.user_reply_timeout = reply_timeout;
    o.answer_poll_slice = std::chrono::milliseconds(20);
    return o;
  }
};

}  // namespace tundrel::test
