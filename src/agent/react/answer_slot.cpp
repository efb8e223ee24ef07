/*
 * Passes one answer at a time from the thread that gives it to the thread that waits, through
 * fields guarded by one mutex. The waiter arms the slot, waits for the flag, reads the outcome and
 * then resets.
 */
#include "agent/react/answer_slot.h"

namespace tundrel {

void AnswerSlot::set_answer(const Value& answer) {
  {
    std::lock_guard lock(mutex_);
    if (!armed_) return;
    answer_ = answer;
    cancelled_ = false;
    flag_ = true;
  }
  changed_.notify_all();
}

bool AnswerSlot::set_answer_for(std::string_view key, const Value& answer) {
  {
    std::lock_guard lock(mutex_);
    // Checked and stored under one lock, so the key cannot change in between.
    if (!armed_ || key != key_) return false;
    answer_ = answer;
    cancelled_ = false;
    flag_ = true;
  }
  changed_.notify_all();
  return true;
}

// Unlike an answer, a cancel is accepted even when nothing is armed; the next arm clears it.
void AnswerSlot::cancel_answer() {
  {
    std::lock_guard lock(mutex_);
    answer_ = Value();
    cancelled_ = true;
    flag_ = true;
  }
  changed_.notify_all();
}

void AnswerSlot::arm(std::string key) {
  std::lock_guard lock(mutex_);
  armed_ = true;
  key_ = std::move(key);
  flag_ = false;
  cancelled_ = false;
  answer_ = Value();
}

void AnswerSlot::reset() {
  std::lock_guard lock(mutex_);
  armed_ = false;
  key_.clear();
  flag_ = false;
  cancelled_ = false;
  answer_ = Value();
}

bool AnswerSlot::wait_for(std::chrono::milliseconds slice) {
  std::unique_lock lock(mutex_);
  // The flag is tested before sleeping, so an answer given earlier is not missed.
  return changed_.wait_for(lock, slice, [this] { return flag_; });
}

bool AnswerSlot::flag_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool AnswerSlot::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

Value AnswerSlot::pending_answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

std::string AnswerSlot::armed_key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

}  // namespace tundrel
