// The GUI's operation events (plans staged, executed, blocked; system
// notices) as the next run sees them: reports made compact without losing
// anything, long blocked notices shortened, and a hint for the model.
#pragma once

#include <string>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr int AI_OPERATION_CONTEXT_LIMIT = 20;
inline constexpr int AI_OPERATION_EVENT_POOL_LIMIT = 20;

// A compacted copy of the event (the event itself is left alone).
Value compact_operation_event_for_context(const Value& event);

// The report with every item's `response` moved into a shared `response_pool`
// (identical responses once) and `response_ref` in its place; unchanged when
// no item has a response.
Value compact_report(const Value& report);
// Puts every pooled response back into its item.
Value expand_report(const Value& report);

// The `gui_hint` of an event type, or "" for types without one.
std::string operation_event_hint(const std::string& type);

// The user message that carries the last events (at most AI_OPERATION_CONTEXT_LIMIT)
// into the next run: "[Operation Results]\n" + their compact JSON list.
Value operation_results_message(const Value& events);

// The text made one line of at most `limit` characters: its non-empty lines,
// trimmed, joined by " | ", cut with "…".
std::string one_line(const std::string& text, std::size_t limit);

}  // namespace tundrel
