/*
 * Turns refusals, integrity results and escaped exceptions into the response map a tool returns. A
 * failure travels as a FailureInfo: make_failure, from_issue, integrity_failure or
 * failure_from_exception builds it, attach_entry_errors may add to its extra keys, and
 * failure_response makes the map. Write tools use failure_result, which adds a failed audit event
 * and position rendering around failure_response. The two guards run a tool body and send whatever
 * it throws down one of these two paths. Nothing is kept between calls; a write's context arrives
 * in its WriteCall.
 */
#include "lib/tool_api/tool_response.h"

#include <algorithm>

#include <exception>

#include "lib/store/audit_log.h"
#include "lib/store/file_store.h"
#include "lib/base/errors.h"
#include "lib/paths/runtime_config.h"
#include "lib/base/helpers.h"
#include "lib/tool_api/position_render.h"
#include "lib/tool_api/audit_meta.h"

namespace tundrel {

namespace {

// Strings pass through unchanged and other items become their text. Anything that is not a list
// gives an empty list, so the result can always be iterated.
Value text_list(const Value& items) {
  Value out = Value::make_list();
  if (!items.is_list()) return out;
  for (const Value& item : items.as_list()) out.push_back(item.is_string() ? item : Value(item.text()));
  return out;
}

bool non_empty_list(const Value& v) { return v.is_list() && v.size() > 0; }

}  // namespace

FailureInfo FailureInfo::from_issue(const Value& issue) {
  FailureInfo out;
  out.error_code = trimmed_scalar_text(issue.get("error_code"));
  out.message = trimmed_scalar_text(issue.get("message"));
  // Code and message are replaced as a pair. An issue with a code but no message also becomes
  // validation_failed, so the code never stands beside a text that belongs to another one.
  if (out.error_code.empty() || out.message.empty()) {
    out.error_code = std::string(error_codes::VALIDATION_FAILED);
    out.message = std::string(WRITE_VALIDATION_FALLBACK_MESSAGE);
  }
  out.details = issue.get("details");
  // Values that are not lists are dropped; the member then stays null, which failure_response
  // reads as "none".
  if (issue.get("errors").is_list()) out.errors = issue.get("errors");
  if (issue.get("errors_detail").is_list()) out.errors_detail = issue.get("errors_detail");
  return out;
}

Value entry_errors_value(const std::vector<EntryError>& errors) {
  Value out = Value::make_list();
  out.as_list().reserve(errors.size());
  for (const EntryError& e : errors)
    out.push_back(vmap({{"entry_index", static_cast<std::int64_t>(e.entry_index)},
                        {"code", e.code},
                        {"message", e.message},
                        {"record_id", e.record_id.is_int() ? e.record_id : Value()}}));
  return out;
}

void attach_entry_errors(FailureInfo& failure, const std::vector<EntryError>& errors) {
  // Returning early leaves `extra` as it was, so a failure without refused entries gains no empty
  // entry_errors key.
  if (errors.empty()) return;
  if (!failure.extra.is_map()) failure.extra = Value::make_map();
  failure.extra.set(ENTRY_ERRORS_KEY, entry_errors_value(errors));
}

// For each detail line, collects the record ids it names and asks entries_of who made them.
// Example: a line names 7 and 9, entries_of(7) is {2} and entries_of(9) is {2, 0}. Entry 2 gets
// the line under record 7, entry 0 gets it under record 9, and the sort then puts entry 0 first.
std::vector<EntryError> integrity_entry_errors(
    const FailureInfo& integrity, const std::function<std::vector<std::size_t>(std::int64_t)>& entries_of) {
  std::vector<EntryError> out;
  // Calling an empty std::function would throw, so a missing lookup counts as no entries.
  if (!integrity.errors_detail.is_list() || !entries_of) return out;
  for (const Value& detail : integrity.errors_detail.as_list()) {
    const Value& text = detail.get("message");
    if (!text.is_string() || text.as_string().empty()) continue;
    std::vector<std::int64_t> ids;
    // Keeps ids distinct in the order first seen. The detail's own record_id is noted first, so it
    // wins when an entry made several of the named records.
    auto note = [&](const Value& id) {
      if (id.is_int() && std::find(ids.begin(), ids.end(), id.as_int()) == ids.end()) ids.push_back(id.as_int());
    };
    note(detail.get("record_id"));
    if (detail.get("entries").is_list())
      for (const Value& e : detail.get("entries").as_list()) note(e.get("record_id"));
    std::vector<std::size_t> given;  // an entry gets each line once, under the first of its records named
    for (std::int64_t id : ids)
      for (std::size_t entry : entries_of(id)) {
        if (std::find(given.begin(), given.end(), entry) != given.end()) continue;
        given.push_back(entry);
        out.push_back({entry, integrity.error_code, std::string(text.as_string()), Value(id)});
      }
  }
  // The sort must be stable: an entry with several lines keeps them in the order of errors_detail.
  std::stable_sort(out.begin(), out.end(),
                   [](const EntryError& a, const EntryError& b) { return a.entry_index < b.entry_index; });
  return out;
}

FailureInfo make_failure(std::string_view code, std::string message, Value details, Value extra) {
  FailureInfo f;
  f.error_code = std::string(code);
  f.message = std::move(message);
  f.details = std::move(details);
  f.extra = std::move(extra);
  return f;
}

bool is_ok_response(const Value& response) noexcept { return is_true(response.get("ok")); }

Value tool_success(Value result) { return vmap({{"ok", true}, {"result", std::move(result)}}); }

std::optional<Value> check_tool_keywords(const Value& request, std::initializer_list<std::string_view> allowed) {
  // A null request means no parameters were given, which is acceptable here; other values that are
  // not maps are refused.
  if (request.is_null()) return std::nullopt;
  if (!request.is_map()) return tool_failure(error_codes::INVALID_TOOL_INPUT, "request must be a mapping of the tool's parameters");
  std::vector<std::string> unexpected;
  for (const auto& e : request.as_map())
    if (std::find(allowed.begin(), allowed.end(), e.key()) == allowed.end()) unexpected.emplace_back(e.key());
  if (unexpected.empty()) return std::nullopt;
  // Sorting makes the message independent of key order: keys "b" and "a" give "Unexpected keyword
  // arguments: a, b".
  std::sort(unexpected.begin(), unexpected.end());
  std::string text = "Unexpected keyword arguments: ";
  for (std::size_t i = 0; i < unexpected.size(); ++i) text += (i ? ", " : "") + unexpected[i];
  return tool_failure(error_codes::INVALID_TOOL_INPUT, text);
}

Value tool_failure(std::string_view error_code, std::string_view message, Value details) {
  Value out = vmap({{"ok", false}, {"error_code", error_code}, {"message", message}});
  if (!details.is_null()) out.set("details", std::move(details));
  return out;
}

Value failure_response(const FailureInfo& failure) {
  Value out = vmap({{"ok", false}, {"error_code", failure.error_code}, {"message", failure.message}});
  // An empty list still yields an `errors` key here, while the audit error in failure_result
  // leaves empty lists out.
  if (failure.errors.is_list()) out.set("errors", text_list(failure.errors));
  if (!failure.errors_detail.is_null()) out.set("errors_detail", failure.errors_detail);
  if (failure.extra.is_map())
    for (const auto& e : failure.extra.as_map()) out.set(e.key(), e.value);
  return out;
}

Value failure_result(const WriteCall& call, const FailureInfo& failure) {
  // Built before the audit step, so a failed append cannot cost the caller the reply.
  Value response = failure_response(failure);

  Value error = vmap({{"error_code", failure.error_code}, {"message", failure.message}});
  if (non_empty_list(failure.errors)) error.set("errors", text_list(failure.errors));
  if (non_empty_list(failure.errors_detail)) error.set("errors_detail", failure.errors_detail);
  try {
    Value meta = build_audit_meta(call, "failed", failure.details, error);
    // The same document, or null when none was loaded, fills both snapshot arguments of the audit
    // event.
    const Value& snapshot =
        call.before_data && call.before_data->is_map() ? *call.before_data : Value::null_value();
    append_audit_event(call.ctx.store().inventories_root(), call.yaml_path, snapshot, snapshot, fs::path(), {}, meta);
  } catch (const std::exception&) {
    // The refusal itself is what the caller needs; a lost audit line must not hide it.
  }

  const Value& layout = call.before_data ? document_layout(*call.before_data) : Value::null_value();
  return format_positions_in_payload(std::move(response), layout);
}

FailureInfo integrity_failure(const std::vector<ValidationMessage>& errors, std::string_view message_prefix) {
  FailureInfo out;
  out.error_code = std::string(error_codes::INTEGRITY_VALIDATION_FAILED);
  out.message = format_validation_errors(errors, message_prefix);
  Value texts = Value::make_list();
  for (const auto& m : errors) texts.push_back(m.text);
  out.errors = std::move(texts);
  out.errors_detail = extract_error_details(errors);
  return out;
}

std::optional<FailureInfo> validate_data_or_error(const Value& candidate, std::string_view message_prefix,
                                                  const Value& changed_ids) {
  // The lambda holds `candidate` by reference, which is enough because the check runs before this
  // call returns.
  return validation_outcome([&candidate](const Value& scope) { return validate_inventory(candidate, scope); },
                            message_prefix, changed_ids);
}

std::optional<FailureInfo> validation_outcome(const CandidateCheck& check, std::string_view message_prefix,
                                              const Value& changed_ids) {
  try {
    // An empty list widens the scope to every record; it does not mean "check nothing".
    const Value scope = changed_ids.is_list() && changed_ids.size() > 0 ? changed_ids : Value();
    ValidationResult result = check(scope);
    std::vector<ValidationMessage> blocking = std::move(result.errors);
    // Strict mode appends the warnings after the errors. Otherwise they are not reported from here
    // and cannot block.
    if (strict_legacy_validation_enabled())
      for (auto& w : result.warnings) blocking.push_back(std::move(w));
    if (blocking.empty()) return std::nullopt;
    return integrity_failure(blocking, message_prefix);
  } catch (const std::exception&) {
    // A check that throws blocks the write instead of letting it through. `errors` is an empty
    // list, not null, so the response still has the key.
    FailureInfo out;
    out.error_code = std::string(error_codes::INTEGRITY_VALIDATION_FAILED);
    out.message = std::string(INTEGRITY_FALLBACK_MESSAGE);
    out.errors = Value::make_list();
    return out;
  }
}

FailureInfo failure_from_exception(std::string_view tool_name, std::exception_ptr error) {
  FailureInfo out;
  try {
    // Rethrowing lets the handlers sort the exception by type, so `error` must not be null.
    // PathPolicyError is handled first to keep its code, details and path; other exceptions become
    // internal_error, even those that have a code of their own.
    std::rethrow_exception(error);
  } catch (const PathPolicyError& e) {
    out.error_code = e.code();
    out.message = e.what();
    out.details = e.details();
    if (!e.resolved_path().empty()) out.extra = vmap({{"resolved_path", e.resolved_path()}});
    return out;
  } catch (const std::exception& e) {
    out.message = std::string(tool_name) + " failed unexpectedly: " + e.what();
  } catch (...) {
    out.message = std::string(tool_name) + " failed unexpectedly";
  }
  out.error_code = std::string(error_codes::INTERNAL_ERROR);
  return out;
}

Value run_tool_guarded(std::string_view tool_name, const std::function<Value()>& body) {
  try {
    return body();
  } catch (...) {
    FailureInfo f = failure_from_exception(tool_name, std::current_exception());
    Value response = failure_response(f);
    // failure_response leaves details out because for writes they belong to the audit event; a
    // read tool has no audit event here, so they are added by hand.
    if (!f.details.is_null()) response.set("details", f.details);
    return response;
  }
}

Value run_write_tool_guarded(const WriteCall& call, const std::function<Value()>& body) {
  try {
    return body();
  } catch (...) {
    // `call` is a reference, so before_data that the body set before throwing is used for the
    // audit snapshot and the layout.
    FailureInfo f = failure_from_exception(call.tool_name, std::current_exception());
    f.details = failure_details(call.action, f.details);
    try {
      return failure_result(call, f);
    } catch (...) {
      // Building the response itself failed (out of memory): still answer.
      return failure_response(f);
    }
  }
}

}  // namespace tundrel
