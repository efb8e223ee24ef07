// What one agent turn is given and what it hands back while it runs, without
// any toolkit: the caller (the window's worker thread) builds the request, the
// run reports events through a callback, and gives the caller the two objects
// another thread must reach while the run blocks: the tool runner's answer
// slot (to answer a question) and the model client (to stop its reply).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

class PlanStore;

// The answer slot of a run's tool runner. Both are called from the GUI
// thread while the run waits on the agent thread.
class AgentAnswerSlot {
 public:
  virtual ~AgentAnswerSlot() = default;
  virtual void set_answer(const Value& answer) = 0;
  // The answer to one waiting request (the `tool_call_id` of its event);
  // false when the run is not waiting for that one. Slots without keys take
  // any answer.
  virtual bool set_answer_for(std::string_view key, const Value& answer) {
    (void)key;
    set_answer(answer);
    return true;
  }
  virtual void cancel_answer() = 0;
};

// The model client of a run: ends the reply being read as soon as it can.
// Called from any thread.
class AgentStoppable {
 public:
  virtual ~AgentStoppable() = default;
  virtual void request_stop() = 0;
};

// Set once by any thread; the run polls it.
class AgentStopFlag {
 public:
  void set() noexcept { set_.store(true, std::memory_order_release); }
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

// One user turn.
struct AgentQueryRequest {
  std::filesystem::path yaml_path;
  std::string query;
  std::optional<std::string> model;  // none: the provider's choice
  // As the caller holds it; the run converts and range-checks it.
  Value max_steps = Value(std::int64_t{120});
  Value history = Value::make_list();  // chat messages of earlier turns
  Value summary_state;                 // the context checkpoint state, or null
  bool thinking_enabled = true;
  std::string custom_prompt;
  PlanStore* plan_store = nullptr;      // where write tools stage; must outlive the run
  std::optional<std::string> provider;  // none: the configured default
};

// What the run gets besides the request. The callbacks may be called on any
// of the run's threads.
struct AgentRunHooks {
  std::function<void(const Value& event)> on_event;
  const AgentStopFlag* stop = nullptr;
  std::function<void(std::shared_ptr<AgentAnswerSlot>)> on_tool_runner;
  std::function<void(std::shared_ptr<AgentStoppable>)> on_llm_client;
};

// Runs one turn to its end and gives its result mapping.
using RunAgentQueryFn = std::function<Value(const AgentQueryRequest&, const AgentRunHooks&)>;

}  // namespace tundrel
