/*
 * Works out how many input tokens a provider's model may be sent and estimates how many a value
 * takes. A client is reduced to an identity, its provider picks a row of the table, and a positive
 * window override then replaces that row's window. The limits and the estimates are in the same
 * unit, so callers can compare them directly.
 */
#include "agent/context/context_budget.h"

#include <algorithm>
#include <cctype>

#include "agent/llm/llm_client.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

struct BudgetRow {
  const char* provider;
  ContextBudget budget;
};

const BudgetRow kRows[] = {
    {"deepseek", {128000, 8000, 3000, 8000}},
    {"zhipu", {200000, 8000, 3000, 8000}},
    {"minimax", {200000, 12000, 4000, 12000}},
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Rows for single models ("provider:model", lower case) would go first; none is needed yet.
const ContextBudget* model_override(std::string_view /*provider*/, std::string_view /*model*/) { return nullptr; }

}  // namespace

std::int64_t ContextBudget::main_input_limit() const noexcept {
  // With the default row this is 128000 - 8000 - 8000 = 112000. A small window override could make
  // the difference negative; the floor keeps the limit positive.
  return std::max(MIN_INPUT_LIMIT, context_window - main_output_reserve - safety_margin);
}

std::int64_t ContextBudget::summary_input_limit() const noexcept {
  return std::max(MIN_INPUT_LIMIT, context_window - summary_output_reserve - safety_margin);
}

ContextBudget context_budget_for(std::string_view provider, std::string_view model, std::int64_t window_override) {
  const std::string p = lower_ascii(provider);
  ContextBudget out;
  if (const ContextBudget* row = model_override(p, lower_ascii(model))) {
    out = *row;
  } else {
    // Without a match, out keeps the defaults of ContextBudget.
    for (const BudgetRow& row : kRows)
      if (p == row.provider) out = row.budget;
  }
  // Only the window changes; the reserves and the margin stay the provider's.
  if (window_override > 0) out.context_window = window_override;
  return out;
}

LlmIdentity llm_identity(const LLMClient* client) {
  if (!client) return {};
  LlmIdentity id;
  id.provider = client->llm_provider_id();
  if (id.provider.empty()) {
    const std::string name = client->llm_provider_name();
    const std::size_t start = name.find_first_not_of(" \t");
    // A name such as "Zhipu GLM" gives "zhipu"; a blank name leaves the provider empty, which
    // selects the default budget.
    if (start != std::string::npos) {
      const std::size_t end = name.find_first_of(" \t", start);
      id.provider = lower_ascii(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
  }
  id.model = client->llm_model();
  return id;
}

ContextBudget context_budget_for(const LLMClient& client) {
  const LlmIdentity id = llm_identity(&client);
  return context_budget_for(id.provider, id.model, client.context_window_override());
}

std::size_t compact_json_bytes(const Value& value) { return dump_json(value).size(); }

std::int64_t tokens_for_bytes(std::size_t bytes) noexcept {
  if (bytes == 0) return 0;
  // Adding 2 rounds the division up: 4 bytes give 6 / 3 = 2 tokens.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>((bytes + 2) / 3));
}

std::int64_t estimate_token_count(const Value& value) {
  if (value.is_null()) return 0;
  // A text is measured raw, without the quotes and escapes JSON would add.
  if (value.is_string()) return tokens_for_bytes(value.as_string().size());
  if ((value.is_list() || value.is_map()) && value.size() == 0) return 0;
  return tokens_for_bytes(compact_json_bytes(value));
}

}  // namespace tundrel
