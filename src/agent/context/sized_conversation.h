// A conversation (chat messages in order) that remembers the size of each
// message's compact JSON, so that the size of a request can be known before
// every model call at the cost of the newest message only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

class SizedConversation {
 public:
  SizedConversation() = default;
  // The elements of a list (anything else: empty).
  explicit SizedConversation(const Value& messages);

  std::size_t size() const noexcept { return messages_.size(); }
  bool empty() const noexcept { return messages_.empty(); }
  const Value& at(std::size_t i) const { return messages_.at(i); }
  const Value& back() const { return messages_.back(); }
  const List& messages() const noexcept { return messages_; }
  Value to_value() const { return Value(messages_); }

  void push_back(Value message);
  // Drops the first n messages and gives them back.
  SizedConversation take_front(std::size_t n);
  // Puts messages back in front (a fold that could not be summarised).
  void prepend(SizedConversation front);
  void truncate(std::size_t n);

  // Bytes of message i's compact JSON, and of that JSON written as a JSON text ("..." without its quotes).
  std::size_t json_bytes(std::size_t i) const { return sizes_.at(i).json; }
  std::size_t escaped_bytes(std::size_t i) const { return sizes_.at(i).escaped; }
  std::int64_t tokens(std::size_t i) const;
  // Sum over all messages, without separators.
  std::size_t total_json_bytes() const noexcept { return total_json_; }
  // Bytes of the compact JSON list of the first n messages written as a JSON text.
  std::size_t escaped_list_bytes(std::size_t n) const;

  // A message's compact JSON, once per message.
  struct Sizes {
    std::size_t json = 0;
    std::size_t escaped = 0;
  };
  static Sizes measure(const Value& message);

 private:
  List messages_;
  std::vector<Sizes> sizes_;
  std::vector<std::size_t> escaped_prefix_;  // escaped_prefix_[i]: sum of escaped bytes before message i
  std::size_t total_json_ = 0;
  void rebuild_prefix();
};

}  // namespace tundrel
