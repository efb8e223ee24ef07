// The checkpoint summary a long conversation is folded into, and the two
// messages that carry it into every later model request. The state outlives
// the run: each run returns it and the AI panel hands it to the next one.
//
// Summary state (a mapping): version 1, provider, model, checkpoint_id
// ("checkpoint-" + 12 hex digits), created_at (local ISO time to the second),
// summary_text (Markdown), covered_message_count (messages folded so far, over
// all checkpoints), covered_until_ts (timestamp of the last folded message
// that had one, or null).
#pragma once

#include <string>

#include "lib/base/value.h"

namespace tundrel {

class LLMClient;

extern const char* const RESUME_CONTEXT_PROMPT;
// The system message of a summary request (ends with a line feed).
const std::string& SUMMARY_SYSTEM_PROMPT();
// What stands in for a summary the model left empty.
const std::string& FALLBACK_SUMMARY_TEXT();

// Null for anything but a mapping with a non-blank summary_text; otherwise a
// copy with the missing fields filled (version, provider and model of the
// client, a new checkpoint id, created_at now, covered_message_count 0,
// covered_until_ts null).
Value normalize_summary_state(const Value& state, const LLMClient* client = nullptr);

// Nothing without a summary; else two system messages: the resume prompt and
// "Checkpoint summary (<id>):\n<text>".
Value build_resume_messages(const Value& summary_state);

std::string new_checkpoint_id();

}  // namespace tundrel
