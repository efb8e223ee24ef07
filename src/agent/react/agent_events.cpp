/*
 * Builds each event as one mapping and hands it to the callback under a lock, so deliveries from
 * two threads never overlap.
 */
#include "agent/react/agent_events.h"

namespace tundrel {

Value AgentEventEmitter::make(const std::string& type, Value fields) const {
  Value event = vmap({{"type", type}, {"event", type}, {"trace_id", trace_id_}});
  if (fields.is_map())
    for (Map::Entry& e : fields.as_map()) event.set(e.key(), std::move(e.value));
  return event;
}

void AgentEventEmitter::emit(const std::string& type, Value fields) {
  if (!callback_) return;
  const Value event = make(type, std::move(fields));
  // Held while the callback runs, so a callback must not emit through this same emitter.
  std::lock_guard lock(mutex_);
  try {
    callback_(event);
  } catch (...) {
    // A receiver's failure never ends the run.
  }
}

}  // namespace tundrel
