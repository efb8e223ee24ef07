// The three chat-completion providers: their constants, request bodies and
// the way each one's reply chunks are read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/openai_compatible_client.h"

namespace tundrel {

class DeepSeekLLMClient : public OpenAICompatibleClient {
 public:
  static const ProviderTraits& TRAITS();
  explicit DeepSeekLLMClient(const LlmClientOptions& options = {});

 protected:
  Value build_request_payload(const Value& messages, const Value& tools, double temperature) const override;
  bool events_from_chunk(const Value& chunk, ToolCallAssembler& calls, EventEmitter& out) const override;
};

class ZhipuLLMClient : public OpenAICompatibleClient {
 public:
  static const ProviderTraits& TRAITS();
  // Models that always think; the switch only chooses how hard.
  static const std::vector<const char*>& REASONING_REQUIRED_MODELS();
  explicit ZhipuLLMClient(const LlmClientOptions& options = {});

 protected:
  Value build_request_payload(const Value& messages, const Value& tools, double temperature) const override;
  bool events_from_chunk(const Value& chunk, ToolCallAssembler& calls, EventEmitter& out) const override;
};

class MiniMaxLLMClient : public OpenAICompatibleClient {
 public:
  static const ProviderTraits& TRAITS();
  explicit MiniMaxLLMClient(const LlmClientOptions& options = {});

 protected:
  Value build_request_payload(const Value& messages, const Value& tools, double temperature) const override;
  bool events_from_chunk(const Value& chunk, ToolCallAssembler& calls, EventEmitter& out) const override;
};

// The client of a catalog provider id ("deepseek", "zhipu", "minimax"); an
// unknown id gets the default provider's. Throws LlmConfigError like the constructors.
std::unique_ptr<OpenAICompatibleClient> make_llm_client(std::string_view provider, const LlmClientOptions& options = {});

}  // namespace tundrel
