/*
 * Defines the three provider clients on top of the shared streaming client, each with its traits,
 * its request body and its way of reading a chunk. Each body starts from base_payload() and ends
 * with add_tools(). A chunk is split by first_choice() into choice, delta and message, then
 * reasoning, answer text and tool-call fragments are taken from it in that order. Fragments
 * collect in the reply's ToolCallAssembler until the provider's finish reason releases them. The
 * helpers return false only when the emitter refuses an event, which ends the reading.
 */
#include "agent/llm/providers.h"

#include "lib/base/text_utils.h"

namespace tundrel {

namespace {

Value base_payload(const std::string& model, const Value& messages) {
  Value p = Value::make_map();
  p.set("model", model);
  // Messages that are not a list are sent as an empty list, so the member is present with the
  // right type in each request.
  p.set("messages", messages.is_list() ? messages : Value::make_list());
  p.set("stream", true);
  return p;
}

Value thinking_member(bool on) { return vmap({{"type", on ? "enabled" : "disabled"}}); }

// A part that was not found points to the shared null value, so the readers below can call get()
// on all three without testing for nullptr.
struct ChoiceParts {
  const Value* choice = &Value::null_value();
  const Value* delta = &Value::null_value();
  const Value* message = &Value::null_value();
};

// False when the chunk has no choice to read.
bool first_choice(const Value& chunk, ChoiceParts& parts) {
  const Value& choices = chunk.get("choices");
  // A chunk without choices is no error; the callers skip it and reading goes on.
  if (!choices.is_list() || choices.size() == 0) return false;
  const Value& choice = choices.at(0);
  if (choice.is_map()) parts.choice = &choice;
  parts.delta = &map_member(*parts.choice, "delta");
  parts.message = &map_member(*parts.choice, "message");
  return true;
}

// The first source with text wins, so text repeated in several places of one chunk is emitted
// once. The order of the sources is therefore their priority.
std::string first_text(std::initializer_list<std::pair<const Value*, const char*>> sources) {
  for (const auto& [where, key] : sources) {
    std::string t = normalize_text(where->get(key));
    if (!t.empty()) return t;
  }
  return {};
}

bool emit_reasoning_text(const ChoiceParts& c, EventEmitter& out) {
  std::string t = first_text({{c.delta, "reasoning_content"},
                              {c.message, "reasoning_content"},
                              {c.delta, "reasoning_content"},
                              {c.choice, "reasoning_content"}});
  // No text counts as success; false is kept for an event that was refused.
  return t.empty() || out.emit(StreamEvent::thought(std::move(t)));
}

bool emit_answer_and_fragments(const ChoiceParts& c, ToolCallAssembler& calls, EventEmitter& out) {
  std::string t = first_text({{c.delta, "content"},
                              {c.message, "content"},
                              {c.delta, "content"},
                              {c.choice, "text"},
                              {c.choice, "output_text"}});
  // A refused answer returns before the fragments are added, since the reply is ending anyway.
  if (!t.empty() && !out.emit(StreamEvent::answer(std::move(t)))) return false;
  // Only the first place with a non-empty list is read; adding the same fragments from a second
  // place would feed them to the assembler twice.
  for (const Value* where : {c.delta, c.message, c.choice}) {
    const Value& list = where->get("tool_calls");
    if (list.is_list() && list.size() > 0) {
      for (const Value& fragment : list.as_list()) calls.add_fragment(fragment);
      break;
    }
  }
  return true;
}

// Without the expected reason the calls stay in the assembler, and the reply reader emits them
// when the reply ends.
bool finish_on(const ChoiceParts& c, const char* reason, ToolCallAssembler& calls, EventEmitter& out) {
  const Value& finish = c.choice->get("finish_reason");
  if (finish.is_string() && finish.as_string() == reason && !calls.empty()) return emit_finished_calls(calls, out);
  return true;
}

// DeepSeek and Zhipu read their chunks alike.
bool standard_chunk_events(const Value& chunk, ToolCallAssembler& calls, EventEmitter& out) {
  ChoiceParts c;
  if (!first_choice(chunk, c)) return true;
  // Reasoning goes out before the answer of the same chunk, and the && chain skips the later steps
  // once an event is refused. finish_on() comes last so that fragments arriving together with the
  // finish reason are included.
  return emit_reasoning_text(c, out) && emit_answer_and_fragments(c, calls, out) &&
         finish_on(c, "tool_calls", calls, out);
}

}  // namespace

// --- DeepSeek ---------------------------------------------------------------

const ProviderTraits& DeepSeekLLMClient::TRAITS() {
  static const ProviderTraits t{"deepseek", "DeepSeek", "DEEPSEEK_MODEL", "DEEPSEEK_BASE_URL", {"DEEPSEEK_API_KEY"},
                                "DEEPSEEK_API_KEY is required", true, "text/event-stream"};
  return t;
}

DeepSeekLLMClient::DeepSeekLLMClient(const LlmClientOptions& options) : OpenAICompatibleClient(TRAITS(), options) {}

Value DeepSeekLLMClient::build_request_payload(const Value& messages, const Value& tools, double temperature) const {
  Value p = base_payload(model(), messages);
  p.set("thinking", thinking_member(thinking_enabled()));
  // The temperature is sent only with thinking off; with thinking on the caller's value is left
  // out.
  if (thinking_enabled()) p.set("reasoning_effort", "max");
  else p.set("temperature", temperature);
  add_tools(p, tools);
  return p;
}

bool DeepSeekLLMClient::events_from_chunk(const Value& chunk, ToolCallAssembler& calls, EventEmitter& out) const {
  return standard_chunk_events(chunk, calls, out);
}

// --- Zhipu ------------------------------------------------------------------

const ProviderTraits& ZhipuLLMClient::TRAITS() {
  static const ProviderTraits t{"zhipu",
                                "Zhipu",
                                "ZHIPU_MODEL",
                                "ZHIPU_BASE_URL",
                                {"ZHIPUAI_API_KEY", "ZHIPU_API_KEY", "GLM_API_KEY"},
                                "ZHIPUAI_API_KEY is required. Set ZHIPU_API_KEY or ZHIPUAI_API_KEY env var.",
                                false,
                                "application/json"};
  return t;
}

const std::vector<const char*>& ZhipuLLMClient::REASONING_REQUIRED_MODELS() {
  static const std::vector<const char*> models = {"glm-5.3", "glm-5.3-flash", "glm-5.3-flashx"};
  return models;
}

ZhipuLLMClient::ZhipuLLMClient(const LlmClientOptions& options) : OpenAICompatibleClient(TRAITS(), options) {}

Value ZhipuLLMClient::build_request_payload(const Value& messages, const Value& tools, double temperature) const {
  Value p = base_payload(model(), messages);
  p.set("temperature", temperature);
  // Folded for the comparison only; the model name is sent as configured.
  const std::string folded = ascii_lower(model());
  bool required = false;
  for (const char* m : REASONING_REQUIRED_MODELS())
    if (folded == m) required = true;
  // For these models thinking stays enabled and the setting only picks the effort: "glm-5.3" with
  // thinking off sends "enabled" and "low". "glm-4.7" with thinking off sends "disabled" and no
  // effort.
  if (required) {
    p.set("thinking", thinking_member(true));
    p.set("reasoning_effort", thinking_enabled() ? "max" : "low");
  } else {
    p.set("thinking", thinking_member(thinking_enabled()));
  }
  add_tools(p, tools);
  return p;
}

bool ZhipuLLMClient::events_from_chunk(const Value& chunk, ToolCallAssembler& calls, EventEmitter& out) const {
  return standard_chunk_events(chunk, calls, out);
}

// --- MiniMax ----------------------------------------------------------------

const ProviderTraits& MiniMaxLLMClient::TRAITS() {
  static const ProviderTraits t{"minimax", "MiniMax", "MINIMAX_MODEL", "MINIMAX_BASE_URL", {"MINIMAX_API_KEY"},
                                "MINIMAX_API_KEY is required", true, "application/json"};
  return t;
}

MiniMaxLLMClient::MiniMaxLLMClient(const LlmClientOptions& options) : OpenAICompatibleClient(TRAITS(), options) {}

Value MiniMaxLLMClient::build_request_payload(const Value& messages, const Value& tools, double temperature) const {
  Value p = base_payload(model(), messages);
  // Zero and negative temperatures are replaced by 1.0, while 0.3 is sent as it is.
  p.set("temperature", temperature > 0 ? temperature : 1.0);
  if (thinking_enabled()) p.set("reasoning_split", true);
  add_tools(p, tools);
  return p;
}

bool MiniMaxLLMClient::events_from_chunk(const Value& chunk, ToolCallAssembler& calls, EventEmitter& out) const {
  ChoiceParts c;
  if (!first_choice(chunk, c)) return true;
  // Set only once a detail has yielded text, so details that are empty or of another shape still
  // fall back to reasoning_content below. Emitting both would show the same reasoning twice if a
  // chunk carries it in both forms.
  bool any_detail = false;
  for (const Value* where : {c.delta, c.message, c.choice}) {
    const Value& details = where->get("reasoning_details");
    if (!truthy(details)) continue;
    if (details.is_list()) {
      for (const Value& item : details.as_list()) {
        if (!item.is_map()) continue;
        std::string t = normalize_text(item.get("text"));
        if (t.empty()) continue;
        any_detail = true;
        if (!out.emit(StreamEvent::thought(std::move(t)))) return false;
      }
    }
    // Stops at the first place that holds details, even when they gave no text.
    break;
  }
  if (!any_detail && !emit_reasoning_text(c, out)) return false;
  // Here "stop" releases the calls; with another finish reason they wait for the end of the reply.
  return emit_answer_and_fragments(c, calls, out) && finish_on(c, "stop", calls, out);
}

// " Zhipu " is trimmed and lowered to "zhipu". An unknown or empty provider gets the DeepSeek
// client and not an error; a missing key or refused address still throws LlmConfigError from the
// constructor.
std::unique_ptr<OpenAICompatibleClient> make_llm_client(std::string_view provider, const LlmClientOptions& options) {
  const std::string id = ascii_lower(trim_text(provider));
  if (id == "zhipu") return std::make_unique<ZhipuLLMClient>(options);
  if (id == "minimax") return std::make_unique<MiniMaxLLMClient>(options);
  return std::make_unique<DeepSeekLLMClient>(options);
}

}  // namespace tundrel
