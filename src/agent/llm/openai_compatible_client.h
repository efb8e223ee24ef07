// The streaming chat-completion client shared by the providers: one POST to
// {base}/chat/completions, its server-sent events read line by line and turned
// into stream events by the provider's chunk hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/llm/chunk_events.h"
#include "agent/llm/llm_client.h"
#include "agent/llm/provider_catalog.h"

namespace tundrel {

class HttpStream;

inline constexpr const char* LLM_USER_AGENT = "Tundrel/1.2.3";
inline constexpr const char* LLM_LATENCY_LOGGER = "tundrel.llm.latency";

// Receives a latency line ("DeepSeek deepseek-flash: first_byte after 0.42s")
// with the logger name. Nothing is logged without one.
using LatencyLogHandler = std::function<void(const std::string& logger, const std::string& line)>;

struct LlmClientOptions {
  // Empty: from the provider's environment variables, then its defaults.
  std::string model;
  std::string api_key;
  std::string base_url;
  int timeout_seconds = DEFAULT_REQUEST_TIMEOUT_SECONDS;
  std::optional<bool> thinking;  // unset: the provider's default
  // Finer bounds than timeout_seconds; zero means timeout_seconds.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  // A line without a line feed, and the lines outside events kept for a plain
  // JSON reply, may not grow past these (a misbehaving server must not exhaust memory).
  std::size_t max_line_bytes = std::size_t(16) << 20;
  std::size_t max_plain_bytes = std::size_t(16) << 20;
  LatencyLogHandler latency_log;
};

// What tells one provider from another, besides its two hooks.
struct ProviderTraits {
  const char* provider_id;    // its catalog row
  const char* provider_name;  // in messages and latency lines
  const char* model_env_var;
  const char* base_url_env_var;
  std::vector<const char*> api_key_env_vars;  // tried in order
  const char* api_key_error;
  bool default_thinking_enabled;
  const char* accept;
};

// Seconds from sending to the first line and to the first event of each kind; negative when not seen.
struct LatencyMarks {
  double first_byte = -1;
  double thought = -1;
  double answer = -1;
  double tool_call = -1;
};

class OpenAICompatibleClient : public LLMClient {
 public:
  ~OpenAICompatibleClient() override;

  ChatResult chat(const Value& messages, const Value& tools, double temperature,
                  const StopSignal& stop = {}) override;
  StreamOutcome stream_chat(const Value& messages, const Value& tools, double temperature, const StopSignal& stop,
                            const StreamEventSink& sink) override;
  void request_stop() override;
  std::string llm_provider_id() const override { return traits_.provider_id; }
  std::string llm_provider_name() const override { return provider_name_; }
  std::string llm_model() const override { return model_; }

  const ProviderTraits& traits() const noexcept { return traits_; }
  const std::string& provider_name() const noexcept { return provider_name_; }
  const std::string& model() const noexcept { return model_; }
  const std::string& base_url() const noexcept { return base_url_; }
  std::string endpoint() const { return base_url_ + "/chat/completions"; }
  int timeout_seconds() const noexcept { return timeout_seconds_; }
  bool thinking_enabled() const noexcept { return thinking_; }
  // The JSON body of a request.
  Value request_payload(const Value& messages, const Value& tools, double temperature) const {
    return build_request_payload(messages, tools, temperature);
  }
  // The marks of the last request (read after stream_chat returned).
  LatencyMarks last_latency() const;

  // Feeds a reply that is already in memory through the same reading as a
  // streamed one, split wherever the pieces are cut (benchmarks and tests).
  StreamOutcome read_reply(const std::vector<std::string_view>& pieces, const StreamEventSink& sink,
                           const StopSignal& stop = {});

 protected:
  // Throws LlmConfigError when there is no key or the base address is refused.
  OpenAICompatibleClient(ProviderTraits traits, const LlmClientOptions& options);

  // The request body, members in order.
  virtual Value build_request_payload(const Value& messages, const Value& tools, double temperature) const = 0;
  // Turns one parsed chunk into events. Returns false as soon as out refuses one.
  virtual bool events_from_chunk(const Value& chunk, ToolCallAssembler& calls, EventEmitter& out) const = 0;

  // tools and tool_choice "auto" at the end when there are tools.
  static void add_tools(Value& payload, const Value& tools);

 private:
  friend class ReplyReader;
  bool stopping(const StopSignal& stop) const noexcept;
  std::vector<std::string> request_headers() const;
  void set_marks(const LatencyMarks& marks);
  void wake_active_reply();
  // Replaces the key in a text; every message and detail passes through here.
  std::string redacted(std::string text) const;
  Value redacted(Value v) const;
  Value base_details() const;

  ProviderTraits traits_;
  std::string provider_name_;
  std::string model_;
  std::string api_key_;
  std::string base_url_;
  int timeout_seconds_;
  bool thinking_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t max_line_bytes_;
  std::size_t max_plain_bytes_;
  LatencyLogHandler latency_log_;

  std::atomic<bool> stop_local_{false};
  mutable std::mutex stop_lock_;  // guards active_ only
  HttpStream* active_ = nullptr;
  mutable std::mutex marks_lock_;
  LatencyMarks marks_;
};

// Refuses an address that is not https, or http to a host other than loopback.
// Gives the address without its trailing "/".
std::string checked_base_url(const std::string& provider_name, std::string url);

}  // namespace tundrel
