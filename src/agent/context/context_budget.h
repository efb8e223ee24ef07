// How big a model request may be, per provider, and the estimate of a
// request's size. Sizes are estimated, never counted by a tokenizer: the
// UTF-8 bytes of the compact JSON divided by 3, rounded up, cheap enough to
// run before every model call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

class LLMClient;

struct ContextBudget {
  std::int64_t context_window = 128000;
  std::int64_t main_output_reserve = 8000;
  std::int64_t summary_output_reserve = 3000;
  std::int64_t safety_margin = 8000;

  // The window minus the output reserve and the margin, at least 256.
  std::int64_t main_input_limit() const noexcept;
  std::int64_t summary_input_limit() const noexcept;
};

inline constexpr std::int64_t MIN_INPUT_LIMIT = 256;
inline constexpr std::int64_t SUMMARY_GROWTH_ALLOWANCE = 1500;

// The provider's row (any other provider gets the default row); a positive
// window_override replaces its window.
ContextBudget context_budget_for(std::string_view provider, std::string_view model, std::int64_t window_override = 0);

// Which model wrote a summary: the client's provider id (else the first word
// of its provider name, lower case) and its model name. Empty without a client.
struct LlmIdentity {
  std::string provider;
  std::string model;
};
LlmIdentity llm_identity(const LLMClient* client);

// The budget of the client's provider and model, with its window override.
ContextBudget context_budget_for(const LLMClient& client);

// 0 for null, "", an empty list or mapping; otherwise the bytes of the text
// (of the compact JSON for anything but a text) divided by 3, rounded up, at least 1.
std::int64_t estimate_token_count(const Value& value);
// The same for a count of bytes.
std::int64_t tokens_for_bytes(std::size_t bytes) noexcept;
// The bytes of a value's compact JSON (non-ASCII as is).
std::size_t compact_json_bytes(const Value& value);

}  // namespace tundrel
