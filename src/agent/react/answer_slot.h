// Where the user's answer to a waiting tool call arrives: a question, a box
// change confirmation or the question whether to allow more steps. The GUI
// thread answers or cancels; the agent thread waits.
//
// The slot is armed for one request at a time, keyed by the tool call it
// waits for. An answer for another key, or one that arrives when nothing is
// armed (a late answer after a time-out), is dropped: two answers can never be
// crossed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/agent_run_interfaces.h"
#include "lib/base/value.h"

namespace tundrel {

class AnswerSlot : public AgentAnswerSlot {
 public:
  // The answer for whatever is armed now.
  void set_answer(const Value& answer) override;
  // The answer for one key; false (and dropped) when that key is not armed.
  bool set_answer_for(std::string_view key, const Value& answer) override;
  // Marks the slot cancelled and wakes the waiter.
  void cancel_answer() override;

  // Cleared (no flag, no answer, not cancelled) and armed for key.
  void arm(std::string key);
  // Cleared and armed for nothing.
  void reset();

  // Waits up to `slice` for the flag; true when it is set.
  bool wait_for(std::chrono::milliseconds slice);

  bool flag_set() const;
  bool cancelled() const;
  Value pending_answer() const;
  std::string armed_key() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::string key_;
  bool flag_ = false;
  bool cancelled_ = false;
  Value answer_;
};

}  // namespace tundrel
