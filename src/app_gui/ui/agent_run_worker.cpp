/*
 * Runs one agent query and turns its callbacks into Qt signals. run() blocks its thread inside the
 * query; events arrive through the hooks and on_event, which drops them once a stop is set and
 * otherwise sorts them into questions and progress. The hooks also hand over the answer slot and
 * the client, which other threads then use to answer, cancel or stop. Those two references are
 * shared under mutex_, while the stop flag is read without it.
 */
#include "app_gui/ui/agent_run_worker.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tundrel {

namespace {

// Events the panel answers; every other event only reports progress.
bool is_question_event(const Value& event) {
  const Value& type = event.get("type");
  if (!type.is_string()) return false;
  const std::string_view t = type.as_string();
  return t == "question" || t == "max_steps_ask" || t == "manage_boxes_confirm";
}

}  // namespace

AgentRunWorker::AgentRunWorker(RunAgentQueryFn run_query, AgentQueryRequest request, QObject* parent)
    : QObject(parent), run_query_(std::move(run_query)), request_(std::move(request)) {}

AgentRunWorker::~AgentRunWorker() = default;

void AgentRunWorker::run() {
  AgentRunHooks hooks;
  // The hooks hold this and the address of stop_, so the worker must outlive the query.
  hooks.on_event = [this](const Value& event) { on_event(event); };
  hooks.stop = &stop_;
  hooks.on_tool_runner = [this](std::shared_ptr<AgentAnswerSlot> runner) {
    std::lock_guard lock(mutex_);
    tool_runner_ = std::move(runner);
  };
  hooks.on_llm_client = [this](std::shared_ptr<AgentStoppable> client) {
    std::lock_guard lock(mutex_);
    llm_client_ = std::move(client);
  };

  Value result;
  try {
    if (!run_query_) throw std::runtime_error("agent session is unavailable");
    result = run_query_(request_, hooks);
    // Any other reply becomes an error map, so finished carries a map on this path as on the
    // failure paths.
    if (!result.is_map()) result = vmap({{"ok", false}, {"message", "Unexpected response"}});
  } catch (const std::exception& e) {
    result = vmap({{"ok", false}, {"error_code", "agent_runtime_failed"}, {"message", e.what()}, {"result", Value()}});
  } catch (...) {
    result = vmap(
        {{"ok", false}, {"error_code", "agent_runtime_failed"}, {"message", "unknown error"}, {"result", Value()}});
  }
  emit finished(result);
}

void AgentRunWorker::on_event(const Value& event) {
  // A stopped run's last words (its final answer, the stream end) must not
  // reach the panel.
  if (stop_.is_set() || !event.is_map()) return;
  if (is_question_event(event))
    emit question_asked(event);
  else
    emit progress(event);
}

// Returns a copy taken under the lock: the slot stays alive during the caller's call, which runs
// unlocked.
std::shared_ptr<AgentAnswerSlot> AgentRunWorker::answer_slot() const {
  std::lock_guard lock(mutex_);
  return tool_runner_;
}

void AgentRunWorker::set_answer(const Value& answer) {
  if (auto slot = answer_slot()) slot->set_answer(answer);
}

void AgentRunWorker::cancel_answer() {
  if (auto slot = answer_slot()) slot->cancel_answer();
}

// The flag comes first, so a run woken by the cancelled question already finds it set.
void AgentRunWorker::request_stop() {
  stop_.set();
  std::shared_ptr<AgentStoppable> client;
  {
    std::lock_guard lock(mutex_);
    client = llm_client_;
  }
  if (client) {
    try {
      client->request_stop();
    } catch (...) {
      // The stop flag is set: the run ends at its next check either way.
    }
  }
  cancel_answer();
}

}  // namespace tundrel
