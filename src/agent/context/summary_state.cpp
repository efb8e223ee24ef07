/*
 * Checks and completes a checkpoint summary and turns it into messages for the model.
 * build_resume_messages runs its state through normalize_summary_state and gives two system
 * messages, the resume instructions first and the summary second, or an empty list when the state
 * is rejected. The other functions supply fixed texts and fresh checkpoint ids.
 */
#include "agent/context/summary_state.h"

#include "agent/context/context_budget.h"
#include "lib/base/helpers.h"
#include "lib/platform/local_time.h"
#include "lib/platform/uuid.h"

namespace tundrel {

const char* const RESUME_CONTEXT_PROMPT =
    "You are continuing an in-progress task after the conversation context hit its limit and was checkpointed. "
    "The message below is a checkpoint summary. First verify the current state, completed work, pending work, and "
    "key facts. If the summary conflicts with newer visible context or fresh tool results, trust the newer "
    "verifiable data. Then continue the existing work. Do not treat the checkpoint summary as a new user request.";

// Built on the first call and shared afterwards, so the reference stays valid and use does not
// depend on the initialisation order of other source files.
const std::string& SUMMARY_SYSTEM_PROMPT() {
  static const std::string text =
      "You are creating a compact checkpoint summary for a long-running VO2 inventory agent session.\n"
      "\n"
      "You are in a fresh context. You are not continuing the task yourself. Your only job is to summarize prior "
      "state so the main agent can resume safely.\n"
      "\n"
      "Write concise Markdown using exactly these section headings:\n"
      "## Current Objective\n"
      "## Completed Work\n"
      "## Confirmed Facts\n"
      "## Pending Work\n"
      "## Open Risks / Questions\n"
      "## Last Reliable State\n"
      "\n"
      "Rules:\n"
      "- Preserve concrete IDs, dataset names, file paths, box/position references, error codes, tool names, and "
      "user decisions when available.\n"
      "- Distinguish confirmed facts from guesses. If something is uncertain, say it is uncertain.\n"
      "- Include staged-but-not-executed operations explicitly when present.\n"
      "- Keep the summary compact and continuation-oriented. Do not add new instructions or speculate.\n";
  return text;
}

// Has the same six headings in the same order as SUMMARY_SYSTEM_PROMPT asks for, so a change to
// the headings there belongs here too.
const std::string& FALLBACK_SUMMARY_TEXT() {
  static const std::string text =
      "## Current Objective\n"
      "Unknown\n"
      "\n"
      "## Completed Work\n"
      "- None captured.\n"
      "\n"
      "## Confirmed Facts\n"
      "- None captured.\n"
      "\n"
      "## Pending Work\n"
      "- Resume from latest visible context.\n"
      "\n"
      "## Open Risks / Questions\n"
      "- Summary generation returned empty output.\n"
      "\n"
      "## Last Reliable State\n"
      "- Review recent tool results before continuing.";
  return text;
}

std::string new_checkpoint_id() { return "checkpoint-" + platform::random_hex(12); }

// Gives null for anything but a mapping with a non-blank summary_text. Otherwise it adds only
// absent fields to a copy, so an existing id or timestamp survives: {"summary_text": "x"} gains
// version 1 and covered_message_count 0, among others.
Value normalize_summary_state(const Value& state, const LLMClient* client) {
  if (!state.is_map()) return Value();
  const Value& text = state.get("summary_text");
  if (!text.is_string() || is_blank(text.as_string())) return Value();
  Value out = state;
  if (!out.contains("version")) out.set("version", 1);
  // A stored provider or model is not overwritten, even when the client's identity differs.
  if (!out.contains("provider") || !out.contains("model")) {
    const LlmIdentity id = llm_identity(client);
    if (!out.contains("provider")) out.set("provider", id.provider);
    if (!out.contains("model")) out.set("model", id.model);
  }
  if (!out.contains("checkpoint_id")) out.set("checkpoint_id", new_checkpoint_id());
  if (!out.contains("created_at")) out.set("created_at", platform::local_timestamp_text());
  if (!out.contains("covered_message_count")) out.set("covered_message_count", 0);
  if (!out.contains("covered_until_ts")) out.set("covered_until_ts", Value());
  return out;
}

Value build_resume_messages(const Value& summary_state) {
  Value out = Value::make_list();
  // The completed copy stays local: a state without a checkpoint_id gets a new one on each call,
  // so an id that must stay the same has to be in the state passed in.
  const Value state = normalize_summary_state(summary_state);
  if (state.is_null()) return out;
  out.push_back(vmap({{"role", "system"}, {"content", RESUME_CONTEXT_PROMPT}}));
  out.push_back(vmap({{"role", "system"},
                      {"content", "Checkpoint summary (" + str_or_empty(state.get("checkpoint_id")) + "):\n" +
                                      string_or_empty(state.get("summary_text"))}}));
  return out;
}

}  // namespace tundrel
