/*
 * Runs write tools under the rules of the calling layer. A payload holds the tool's own arguments,
 * while source, mode, request backup and actor come from the caller's side and end up in the
 * ToolCallContext handed to the tool's function. invoke_write_tool is the general path, and the
 * write_calls functions only build payloads for it. run_batch serves the two batch tools,
 * call_preflight_tool a trial write without a request backup. The first two settle mode and backup
 * through prepare_write_tool_kwargs before the tool runs, so a backup that cannot be made stops
 * the write.
 */
#include "lib/dispatch/write_adapter.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "lib/document/box_layout.h"
#include "lib/base/text_utils.h"
#include "lib/dispatch/registry.h"
#include "lib/tool_api/write_gate.h"
#include "lib/tools/entries.h"

namespace tundrel {

RequestBackupError::RequestBackupError(const std::string& cause)
    : TundrelError("backup_create_failed", "Failed to create request backup: " + cause) {}

// Has to run after auto_backup is set from the payload or the invocation: a request backup turns
// the automatic one off, while without one the earlier choice stands.
void PreparedWrite::apply_to(ToolCallContext& ctx) const {
  ctx.dry_run = dry_run;
  ctx.execution_mode = execution_mode;
  if (request_backup_path) {
    ctx.request_backup_path = request_backup_path;
    ctx.auto_backup = false;
  }
}

namespace {

// The request backup, or the error the caller turns into a response.
std::optional<std::string> resolve_backup_or_throw(FileStore& store, const fs::path& yaml_path, std::string_view mode,
                                                   bool dry_run, const std::optional<std::string>& request_backup_path,
                                                   std::string_view backup_event_source) {
  std::optional<fs::path> resolved;
  try {
    resolved = resolve_request_backup_path(store, yaml_path, mode, dry_run, request_backup_path, backup_event_source);
  } catch (const PathPolicyError&) {
    // Passed on unwrapped so the dispatcher can still report its own code and resolved path.
    throw;
  } catch (const std::exception& e) {
    throw RequestBackupError(e.what());
  }
  if (!resolved) return std::nullopt;
  return resolved->string();
}

// The calling layer fixes these; a payload that carries one is a fault of that layer.
void reject_channel_keys(const Value& payload) {
  // dry_run and auto_backup are absent from this list because the callers take them out of the
  // payload themselves.
  for (std::string_view key : {"source", "execution_mode", "request_backup_path"})
    if (payload.contains(key))
      throw std::invalid_argument("Write payload must not carry " + std::string(key) +
                                  "; it is fixed by the calling layer");
}

Value payload_map(const Value& payload) {
  if (payload.is_null()) return Value::make_map();
  if (!payload.is_map()) throw std::invalid_argument("Write payload must be a mapping");
  return payload;
}

// Looks up the trimmed name, then resolves the function by write_api_attr rather than by tool
// name. The three failures have their own messages, so an unknown tool, a read tool and an
// unresolved function can be told apart.
const ToolApiFn& write_function_of(std::string_view tool_name) {
  const std::string name(trim_text(tool_name));
  const ToolDescriptor* d = get_tool_descriptor(name);
  if (!d) throw std::invalid_argument("Unknown write tool: " + name);
  if (!d->write_api_attr || d->write_api_attr->empty())
    throw std::invalid_argument("Tool is not write-capable: " + name);
  if (!tool_api_function_exists(*d->write_api_attr))
    throw std::invalid_argument("Failed to resolve " + *d->write_api_attr);
  return resolve_tool_api_callable(*d->write_api_attr);
}

Value actor_context_or_fresh(const Value& given) {
  // An empty map counts as no actor given.
  if (given.is_map() && given.size() > 0) return given;
  return build_actor_context();
}

std::string required_source(std::string_view source) {
  std::string s(trim_text(source));
  // There is no fallback source: the audit could not say which channel wrote, so a blank one is
  // refused before the tool runs.
  if (s.empty()) throw std::invalid_argument("A write call needs the calling channel (source)");
  return s;
}

// inv.dry_run plays no part: the batch tools write whatever it says, so the mode is settled as for
// a real write. A trial run has to go to a copy of the dataset instead.
Value run_batch(std::string_view tool_name, const fs::path& yaml_path, const Value& entries,
                const WriteInvocation& inv) {
  const ToolApiFn& fn = write_function_of(tool_name);
  ToolCallContext ctx(inv.store());
  ctx.source = required_source(inv.source);
  const std::string event_source = inv.backup_event_source.empty() ? ctx.source : inv.backup_event_source;
  PreparedWrite prepared =
      prepare_write_tool_kwargs(inv.store(), yaml_path, false, inv.execution_mode, inv.request_backup_path, event_source,
                                inv.default_execute);
  ctx.actor_context = actor_context_or_fresh(inv.actor_context);
  ctx.execution_mode = prepared.execution_mode;
  ctx.dry_run = false;
  // A request backup outranks inv.auto_backup. Without one, an unset inv.auto_backup means true
  // and an explicit false stays false.
  ctx.auto_backup = prepared.request_backup_path ? false : inv.auto_backup.value_or(true);
  // When no backup was resolved, the path the caller gave, if there is one, is kept for the
  // context and the response.
  ctx.request_backup_path = prepared.request_backup_path ? prepared.request_backup_path : inv.request_backup_path;
  ctx.staged_plan_items = inv.staged_plan_items;
  ctx.notices = inv.notices;
  Value response = fn(yaml_path, vmap({{"entries", entries}}), ctx);
  return attach_request_backup(std::move(response), ctx.request_backup_path);
}

}  // namespace

// An explicit mode beats dry_run, and dry_run beats default_execute. With dry_run true, a given
// mode of execute stays execute but a blank one becomes the preflight mode; with dry_run false and
// default_execute true, a blank one becomes the execute mode. If nothing applies the mode stays
// empty.
PreparedWrite prepare_write_tool_kwargs(FileStore& store, const fs::path& yaml_path, bool dry_run,
                                        std::string_view execution_mode,
                                        const std::optional<std::string>& request_backup_path,
                                        std::string_view backup_event_source, bool default_execute) {
  PreparedWrite out;
  out.dry_run = dry_run;
  const std::string_view given = trim_text(execution_mode);
  if (!given.empty())
    out.execution_mode = std::string(given);
  else if (dry_run)
    out.execution_mode = std::string(EXECUTION_MODE_PREFLIGHT);
  else if (default_execute)
    out.execution_mode = std::string(EXECUTION_MODE_EXECUTE);
  // The mode has to be settled by now, since the backup resolver is given it along with dry_run.
  out.request_backup_path =
      resolve_backup_or_throw(store, yaml_path, out.execution_mode, dry_run, request_backup_path, backup_event_source);
  out.auto_backup_off = out.request_backup_path.has_value();
  return out;
}

Value attach_request_backup(Value response, const std::optional<std::string>& request_backup_path) {
  if (!request_backup_path || request_backup_path->empty()) return response;
  // Only a map whose ok is true gets the path, replacing any backup_path the tool set itself; a
  // failure is returned as it came.
  if (!response.is_map() || response.get("ok") != Value(true)) return response;
  response.set("backup_path", *request_backup_path);
  return response;
}

// Gives the slot as the layout displays it. Null, blank text and booleans count as missing; the
// rest either converts or throws with the field name and the value.
std::string to_tool_position(const Value& value, const Value& layout, std::string_view field_name) {
  const std::string field(field_name);
  if (value.is_null() || value.is_bool() || (value.is_string() && trim_text(value.as_string()).empty()))
    throw std::invalid_argument(field + " is required");
  // A fraction is no slot: truncating 5.9 would write into slot 5, which nobody named.
  const bool fraction = value.is_float() && std::trunc(value.as_float()) != value.as_float();
  auto position = fraction ? std::nullopt : to_int(value);
  if (position) {
    // A number the layout cannot display falls through to the same error as a value that is no
    // number.
    try {
      return pos_to_display(*position, layout);
    } catch (const std::exception&) {
    }
  }
  throw std::invalid_argument(field + " is invalid: " + value.text());
}

// A single value becomes a list of one. In a list, errors name the element: a blank second item of
// positions gives "positions[1] is required". An empty list passes and returns empty, and the
// first bad element stops the conversion.
Value to_tool_positions(const Value& values, const Value& layout, std::string_view field_name) {
  const std::string field(field_name);
  if (values.is_null() || (values.is_string() && trim_text(values.as_string()).empty()))
    throw std::invalid_argument(field + " is required");
  // Caught here because to_tool_position would call a lone boolean missing rather than invalid.
  if (values.is_bool()) throw std::invalid_argument(field + " is invalid: " + values.text());
  Value out = Value::make_list();
  if (values.is_list()) {
    const List& items = values.as_list();
    for (std::size_t i = 0; i < items.size(); ++i)
      out.push_back(Value(to_tool_position(items[i], layout, field + "[" + std::to_string(i) + "]")));
    return out;
  }
  out.push_back(Value(to_tool_position(values, layout, field)));
  return out;
}

// Tool name, payload shape and source are checked before a request backup can be made, so a call
// with one of these faults fails without that step.
Value invoke_write_tool(std::string_view tool_name, const fs::path& yaml_path, const Value& payload,
                        const WriteInvocation& invocation) {
  const ToolApiFn& fn = write_function_of(tool_name);
  Value request = payload_map(payload);
  reject_channel_keys(request);

  ToolCallContext ctx(invocation.store());
  ctx.source = required_source(invocation.source);

  // A dry run asked for in the payload only ever makes the call safer.
  bool dry_run = invocation.dry_run;
  // With the invocation's dry_run true and the payload's false, the call stays a dry run. The key
  // is erased because the function gets the flag through the context.
  if (const Value* flag = request.find("dry_run")) {
    dry_run = dry_run || truthy(*flag);
    request.erase("dry_run");
  }
  if (const Value* flag = request.find("auto_backup")) {
    ctx.auto_backup = truthy(*flag);
    request.erase("auto_backup");
  }
  // The order gives the precedence: the invocation overrides the payload, and apply_to below
  // overrides both when a request backup exists.
  if (invocation.auto_backup) ctx.auto_backup = *invocation.auto_backup;

  const std::string event_source =
      invocation.backup_event_source.empty() ? ctx.source : invocation.backup_event_source;
  PreparedWrite prepared = prepare_write_tool_kwargs(invocation.store(), yaml_path, dry_run, invocation.execution_mode,
                                                     invocation.request_backup_path, event_source,
                                                     invocation.default_execute);
  prepared.apply_to(ctx);
  ctx.actor_context = actor_context_or_fresh(invocation.actor_context);
  ctx.staged_plan_items = invocation.staged_plan_items;
  ctx.notices = invocation.notices;

  Value response = fn(yaml_path, request, ctx);
  return attach_request_backup(std::move(response), prepared.request_backup_path ? prepared.request_backup_path
                                                                                  : invocation.request_backup_path);
}

// Runs the tool in execute mode on yaml_path unless the payload asks for dry_run, so the path has
// to be a copy that may be changed. Automatic backup starts off, though the payload's auto_backup
// can turn it on. No staged-items probe or notice sink is set.
Value call_preflight_tool(FileStore& store, std::string_view tool_name, const fs::path& yaml_path, const Value& payload,
                          const Value& actor_context, std::string_view source) {
  const ToolApiFn& fn = write_function_of(tool_name);
  Value request = payload_map(payload);
  reject_channel_keys(request);

  ToolCallContext ctx(store);
  ctx.source = required_source(source);
  ctx.dry_run = false;
  ctx.execution_mode = std::string(EXECUTION_MODE_EXECUTE);
  ctx.auto_backup = false;
  if (const Value* flag = request.find("dry_run")) {
    ctx.dry_run = truthy(*flag);
    request.erase("dry_run");
  }
  if (const Value* flag = request.find("auto_backup")) {
    ctx.auto_backup = truthy(*flag);
    request.erase("auto_backup");
  }
  ctx.actor_context = actor_context_or_fresh(actor_context);
  return fn(yaml_path, request, ctx);
}

Value batch_add_entries(const fs::path& yaml_path, const Value& entries, const WriteInvocation& invocation) {
  return run_batch("batch_add_entries", yaml_path, entries, invocation);
}

Value batch_edit_entries(const fs::path& yaml_path, const Value& entries, const WriteInvocation& invocation) {
  return run_batch("batch_edit_entries", yaml_path, entries, invocation);
}

namespace write_calls {

Value add_entry(const fs::path& yaml_path, const Value& box, const Value& positions, const Value& fields,
                const WriteInvocation& invocation, const std::optional<std::string>& stored_at,
                const std::optional<std::string>& frozen_at) {
  Value payload = vmap({{"box", box}, {"positions", positions}, {"fields", fields}});
  // An absent date leaves its key out of the payload, so the tool sees a parameter not given
  // rather than a null.
  if (stored_at) payload.set("stored_at", *stored_at);
  if (frozen_at) payload.set("frozen_at", *frozen_at);
  return invoke_write_tool("add_entry", yaml_path, payload, invocation);
}

Value edit_entry(const fs::path& yaml_path, const Value& record_id, const Value& fields,
                 const WriteInvocation& invocation) {
  return invoke_write_tool("edit_entry", yaml_path, vmap({{"record_id", record_id}, {"fields", fields}}), invocation);
}

Value takeout(const fs::path& yaml_path, const Value& entries, const Value& date_str,
              const WriteInvocation& invocation) {
  // Unlike the dates of add_entry, date_str is in the payload even when it is null.
  return invoke_write_tool("takeout", yaml_path, vmap({{"entries", entries}, {"date_str", date_str}}), invocation);
}

Value move(const fs::path& yaml_path, const Value& entries, const Value& date_str, const WriteInvocation& invocation) {
  return invoke_write_tool("move", yaml_path, vmap({{"entries", entries}, {"date_str", date_str}}), invocation);
}

Value rollback(const fs::path& yaml_path, const Value& backup_path, const Value& source_event,
               const WriteInvocation& invocation) {
  return invoke_write_tool("rollback", yaml_path, vmap({{"backup_path", backup_path}, {"source_event", source_event}}),
                           invocation);
}

Value manage_boxes(const fs::path& yaml_path, const Value& operation, const WriteInvocation& invocation,
                   const Value& count, const Value& box, const Value& renumber_mode) {
  // All four keys are sent whatever the operation, so one that does not apply arrives as the
  // caller passed it, possibly null.
  return invoke_write_tool(
      "manage_boxes", yaml_path,
      vmap({{"operation", operation}, {"count", count}, {"box", box}, {"renumber_mode", renumber_mode}}), invocation);
}

Value set_box_tag(const fs::path& yaml_path, const Value& box, const Value& tag, const WriteInvocation& invocation) {
  return invoke_write_tool("set_box_tag", yaml_path, vmap({{"box", box}, {"tag", tag}}), invocation);
}

Value set_box_layout_indexing(const fs::path& yaml_path, const Value& indexing, const WriteInvocation& invocation) {
  return invoke_write_tool("set_box_layout_indexing", yaml_path, vmap({{"indexing", indexing}}), invocation);
}

}  // namespace write_calls

}  // namespace tundrel
