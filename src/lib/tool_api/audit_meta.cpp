/*
 * Builds the identity and audit values that accompany a write. An actor context made by
 * build_actor_context may carry a null trace id; build_audit_meta later reads that context back
 * through context_id and fills what is empty, the session from one process-wide id and the trace
 * from a fresh one. Nothing is written to a log here; the functions only return maps.
 */
#include "lib/tool_api/audit_meta.h"

#include <algorithm>

#include "lib/base/helpers.h"
#include "lib/platform/local_time.h"
#include "lib/platform/uuid.h"

namespace tundrel {

namespace {

// The given id of an actor context, trimmed; empty when not a usable text.
std::string context_id(const Value& actor_context, std::string_view key) {
  const Value& v = actor_context.get(key);
  if (v.is_null() || !v.is_scalar()) return {};
  return std::string(trim_text(scalar_text(v)));
}

}  // namespace

const std::string& process_session_id() {
  // A function-local static is initialised once, even with concurrent first callers, so the time
  // in the id is that of the first call.
  static const std::string id =
      "session-" + platform::local_timestamp_digits() + "-" + platform::random_uuid4().substr(0, 8);
  return id;
}

std::string new_trace_id() {
  std::string uuid = platform::random_uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return "trace-" + uuid;
}

Value build_actor_context(const Value& session_id, const Value& trace_id) {
  std::string session(trim_text(scalar_text(session_id)));
  std::string trace(trim_text(scalar_text(trace_id)));
  return vmap({{"session_id", session.empty() ? process_session_id() : session},
               {"trace_id", trace.empty() ? Value() : Value(trace)}});
}

Value build_audit_meta(const WriteCall& call, std::string_view status, const Value& details, const Value& error) {
  std::string session = context_id(call.ctx.actor_context, "session_id");
  // With no trace id in the context, two calls get different trace ids, so a caller that wants
  // writes linked must supply one.
  std::string trace = context_id(call.ctx.actor_context, "trace_id");
  std::string source(trim_text(call.ctx.source));
  Value meta = vmap({{"action", call.action},
                     {"source", source.empty() ? std::string(SOURCE_TOOL_API) : source},
                     {"tool_name", call.tool_name},
                     {"session_id", session.empty() ? process_session_id() : session},
                     {"trace_id", trace.empty() ? new_trace_id() : trace},
                     {"status", status},
                     {"details", details},
                     {"tool_input", call.tool_input}});
  if (!error.is_null()) meta.set("error", error);
  return meta;
}

Value failure_details(std::string_view op, const Value& context) {
  Value out = vmap({{"op", op}});
  // The op argument wins over a context entry of that name: op "load" with {op: "x", path: "a",
  // line: null} gives {op: "load", path: "a"}.
  if (context.is_map())
    for (const auto& e : context.as_map())
      if (!e.value.is_null() && e.key() != "op") out.set(e.key(), e.value);
  return out;
}

}  // namespace tundrel
