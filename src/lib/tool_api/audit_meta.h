// Who made a write and what the audit log records of it: the actor context
// (session and trace ids) and the audit meta of a write call.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/value.h"
#include "lib/tool_api/tool_context.h"

namespace tundrel {

// "session-" + 14 local-time digits + "-" + 8 hex digits, made once per process.
const std::string& process_session_id();
// "trace-" + 32 hex digits, new at every call.
std::string new_trace_id();

// {session_id: the given one or the process session id, trace_id: the given one or null}.
Value build_actor_context(const Value& session_id = Value(), const Value& trace_id = Value());

// action, source, tool_name, session_id, trace_id, status, details,
// tool_input, and `error` when not null. The session id comes from the call's
// actor context, else the process session id; the trace id from the actor
// context, else a new one.
Value build_audit_meta(const WriteCall& call, std::string_view status, const Value& details,
                       const Value& error = Value());

// op plus every context value that is not null.
Value failure_details(std::string_view op, const Value& context = Value());

}  // namespace tundrel
