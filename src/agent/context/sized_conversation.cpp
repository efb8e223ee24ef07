/*
 * Measures each message once, when it is appended, and answers size questions from the stored
 * numbers. messages_ and sizes_ run in parallel; push_back extends the running sums, and every
 * other change recomputes them from sizes_, so moving messages between conversations needs no new
 * serialising.
 */
#include "agent/context/sized_conversation.h"

#include <utility>

#include "agent/context/context_budget.h"
#include "lib/io/json_io.h"

namespace tundrel {

SizedConversation::Sizes SizedConversation::measure(const Value& message) {
  std::string json = dump_json(message);
  Sizes s;
  s.json = json.size();
  // The dump wraps the JSON in quotes, which are taken off here. {"a":"b"} has 9 bytes, and 13
  // once its four quotes are escaped.
  s.escaped = dump_json(Value(json)).size() - 2;
  return s;
}

SizedConversation::SizedConversation(const Value& messages) {
  if (!messages.is_list()) return;
  messages_.reserve(messages.size());
  sizes_.reserve(messages.size());
  for (const Value& m : messages.as_list()) push_back(m);
}

void SizedConversation::push_back(Value message) {
  const Sizes s = measure(message);
  // The leading 0 makes this vector one longer than the messages, so entry n is the sum of the
  // first n.
  if (escaped_prefix_.empty()) escaped_prefix_.push_back(0);
  escaped_prefix_.push_back(escaped_prefix_.back() + s.escaped);
  messages_.push_back(std::move(message));
  sizes_.push_back(s);
  total_json_ += s.json;
}

void SizedConversation::rebuild_prefix() {
  escaped_prefix_.assign(1, 0);
  escaped_prefix_.reserve(sizes_.size() + 1);
  total_json_ = 0;
  for (const Sizes& s : sizes_) {
    escaped_prefix_.push_back(escaped_prefix_.back() + s.escaped);
    total_json_ += s.json;
  }
}

SizedConversation SizedConversation::take_front(std::size_t n) {
  if (n > messages_.size()) n = messages_.size();
  SizedConversation front;
  front.messages_.assign(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.begin() + n));
  front.sizes_.assign(sizes_.begin(), sizes_.begin() + n);
  messages_.erase(messages_.begin(), messages_.begin() + n);
  sizes_.erase(sizes_.begin(), sizes_.begin() + n);
  front.rebuild_prefix();
  rebuild_prefix();
  return front;
}

void SizedConversation::prepend(SizedConversation front) {
  messages_.insert(messages_.begin(), std::make_move_iterator(front.messages_.begin()),
                   std::make_move_iterator(front.messages_.end()));
  sizes_.insert(sizes_.begin(), front.sizes_.begin(), front.sizes_.end());
  rebuild_prefix();
}

void SizedConversation::truncate(std::size_t n) {
  if (n >= messages_.size()) return;
  messages_.resize(n);
  sizes_.resize(n);
  rebuild_prefix();
}

std::int64_t SizedConversation::tokens(std::size_t i) const { return tokens_for_bytes(sizes_.at(i).json); }

std::size_t SizedConversation::escaped_list_bytes(std::size_t n) const {
  if (n > messages_.size()) n = messages_.size();
  if (n == 0) return 2;
  const std::size_t sum = escaped_prefix_.empty() ? 0 : escaped_prefix_[n];
  // Brackets and commas need no escaping, so they count one byte each. Three messages of 10
  // escaped bytes give 2 + 30 + 2 = 34.
  return 2 + sum + (n - 1);
}

}  // namespace tundrel
