// Context checkpoints: before every model call the loop asks whether the
// request still fits the provider's budget; when it does not, the oldest
// messages are folded into a Markdown summary written by the same model and
// the conversation goes on from that summary plus the newest messages.
//
// A fold always cuts between tool groups: the kept messages never begin with
// a tool result whose assistant message was folded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/context/context_budget.h"
#include "agent/context/sized_conversation.h"
#include "agent/llm/llm_client.h"
#include "lib/base/value.h"

namespace tundrel {

// Sleeps for the pause unless the stop comes first (tests pass one that only records).
using PauseFn = std::function<void(std::chrono::milliseconds, const StopSignal&)>;
// Where a warning line goes (default: standard error).
using WarningFn = std::function<void(const std::string&)>;

void pause_unless_stopped(std::chrono::milliseconds pause, const StopSignal& stop);
void warn_on_stderr(const std::string& line);

inline constexpr int MAX_CHECKPOINT_PASSES = 6;
inline constexpr int SUMMARY_ATTEMPTS = 3;

struct CheckpointOptions {
  PauseFn pause;      // empty: pause_unless_stopped
  WarningFn warning;  // empty: warn_on_stderr
};

// Sizes the requests of one run and folds its conversation. The system text
// and the tool schemas are fixed for the run, so their sizes are measured once.
class ContextCheckpointer {
 public:
  ContextCheckpointer(LLMClient& client, std::string system_text, const Value& tool_schemas,
                      CheckpointOptions options = {});

  const ContextBudget& budget() const noexcept { return budget_; }

  // Estimated tokens of [system, resume messages, conversation] plus the tool schemas.
  std::int64_t main_request_tokens(const SizedConversation& conversation, const Value& summary_state);
  bool needs_checkpoint(const SizedConversation& conversation, const Value& summary_state);

  // Folds the conversation (in place) until the request fits, at most six
  // times; replaces summary_state by the newest summary. Gives the last
  // checkpoint record made ({checkpoint_id, covered_message_count,
  // tail_message_count, summary_text}), or null. A failed or stopped summary puts the
  // fold back, warns, and keeps the previous state.
  Value checkpoint(SizedConversation& conversation, Value& summary_state, const StopSignal& stop = {});

  // The summary request over the first n messages of fold.
  Value summary_request(const SizedConversation& fold, std::size_t n, const Value& summary_state) const;
  // Its estimate, from the cached sizes.
  std::int64_t summary_request_tokens(const SizedConversation& fold, std::size_t n, const Value& summary_state) const;

 private:
  struct ResumeSizes {
    std::string key;
    std::size_t list_bytes = 0;  // bytes of the resume messages' JSON list
    std::size_t item_bytes = 0;  // the same without brackets
    std::size_t count = 0;
  };
  const ResumeSizes& resume_sizes(const Value& summary_state);
  // Throws TundrelError when no summary could be had.
  std::string ask_for_summary(const Value& request, const StopSignal& stop);

  LLMClient& client_;
  std::string system_text_;
  ContextBudget budget_;
  std::size_t system_bytes_ = 0;         // {"role":"system","content":...}
  std::int64_t system_list_tokens_ = 0;  // [system] as a one-element list
  std::int64_t tool_tokens_ = 0;
  CheckpointOptions options_;
  ResumeSizes resume_;
};

// The same on plain lists.
struct CheckpointOutcome {
  Value conversation;
  Value summary_state;
  Value record;  // the last checkpoint made, or null
};
CheckpointOutcome checkpoint_context(const std::string& system_text, const Value& conversation,
                                     const Value& tool_schemas, const Value& summary_state, LLMClient& client,
                                     const StopSignal& stop = {}, CheckpointOptions options = {});

}  // namespace tundrel
