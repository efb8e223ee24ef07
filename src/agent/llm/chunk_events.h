// What the provider hooks share to turn one parsed reply chunk into events:
// text members in their several shapes, and tool calls assembled from fragments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/llm_client.h"
#include "lib/base/value.h"

namespace tundrel {

// Takes the events a hook makes; false means the reader stops taking them (a
// stop was requested) and the hook must return at once.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual bool emit(StreamEvent&& event) = 0;
};

// A text member: a string is itself; a map its first non-empty text, content,
// output_text or value; a list its items joined; anything else "".
std::string normalize_text(const Value& v);

// A map member, or the shared null when absent or not a map.
const Value& map_member(const Value& v, std::string_view key);

// Tool calls being assembled from streamed fragments, in order of arrival.
class ToolCallAssembler {
 public:
  void add_fragment(const Value& fragment);
  bool empty() const noexcept { return calls_.empty(); }
  std::size_t size() const noexcept { return calls_.size(); }
  // The finished calls ({id, name, arguments}); nameless ones are dropped.
  // Leaves the assembler empty.
  std::vector<Value> finish();
  void clear() noexcept { calls_.clear(); }

 private:
  struct Partial {
    std::string key;
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::vector<Partial> calls_;
};

// The arguments text of a finished call as a map (see the assembly rules).
Value parse_tool_arguments(std::string_view text);

// Finishes the calls under assembly and emits one event each. False when emit refused.
bool emit_finished_calls(ToolCallAssembler& calls, EventEmitter& out);

}  // namespace tundrel
