// The Tool API response record and the failure path.
//
// Every tool returns one map: `ok`, and on failure `error_code`, `message` and
// optionally `errors`, `errors_detail`, `details` and code-specific keys; on
// success `result`, and for writes `dry_run`, `preview`, `backup_path` and
// `warnings`. Nothing is thrown across the boundary: run the tool body through
// run_tool_guarded / run_write_tool_guarded.
#pragma once

#include <initializer_list>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tool_api/error_codes.h"  // error_codes::, the codes every failure names
#include "lib/tool_api/tool_context.h"
#include "lib/validation/validation.h"
#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::string_view INTEGRITY_VALIDATION_PREFIX = "Write blocked: integrity validation failed";
inline constexpr std::string_view INTEGRITY_FALLBACK_MESSAGE = "Validation failed";
inline constexpr std::string_view WRITE_VALIDATION_FALLBACK_MESSAGE = "Write validation failed";

// A failure before it becomes a response.
struct FailureInfo {
  std::string error_code;
  std::string message;
  Value details;        // audit details (write tools) or response `details` (read tools)
  Value errors;         // a list (kept even when empty), or null for none
  Value errors_detail;  // a list, or null for none
  Value extra;          // further response keys (`conflicts`, `resolved_path`, ...)

  // From an issue mapping {error_code, message, details}; a missing code or
  // message becomes validation_failed / "Write validation failed".
  static FailureInfo from_issue(const Value& issue);
};

// --- Refused entries of a batch request ---------------------------------------
//
// A failed batch response carries `entry_errors`: one record per refusal of an
// entry, in entry order (an entry may have several; the first is its own
// error): {entry_index, code, message, record_id}. record_id is the integer id
// of the record the refusal is about, or null. Callers that fan a batch out to
// the things it was made of read these, never the texts.
inline constexpr std::string_view ENTRY_ERRORS_KEY = "entry_errors";

struct EntryError {
  std::size_t entry_index = 0;
  std::string code;
  std::string message;
  Value record_id;  // an integer, or null
};

Value entry_errors_value(const std::vector<EntryError>& errors);
// Adds `entry_errors` to the failure's further response keys; nothing when there are none.
void attach_entry_errors(FailureInfo& failure, const std::vector<EntryError>& errors);

// The lines of an integrity failure, each given to the entries that made or
// changed a record it names (its detail's record_id, or the record_id of each
// of its detail's `entries`). `entries_of` gives those entries for a record id.
std::vector<EntryError> integrity_entry_errors(
    const FailureInfo& integrity, const std::function<std::vector<std::size_t>(std::int64_t)>& entries_of);

// A failure with its code, message, audit/response details and further response keys.
FailureInfo make_failure(std::string_view code, std::string message, Value details = Value(), Value extra = Value());

// A response whose `ok` is the boolean true.
bool is_ok_response(const Value& response) noexcept;

// {ok true, result}.
Value tool_success(Value result);
// {ok false, error_code, message[, details]}: the failure of a read tool.
Value tool_failure(std::string_view error_code, std::string_view message, Value details = Value());

// A tool's own parameters only: a request that is not a mapping, or holds
// other keys, is answered with an "invalid_tool_input" failure (never thrown).
std::optional<Value> check_tool_keywords(const Value& request, std::initializer_list<std::string_view> allowed);

// The response of a failure, without any audit: `ok` false, `error_code`,
// `message`, `errors` (as texts) when a list was given, `errors_detail` when
// given, then the `extra` keys. Positions are not rendered here.
Value failure_response(const FailureInfo& failure);

// The failure path of a write tool: builds the response, appends the failed
// audit event (an error while appending is ignored) and renders positions
// with the layout of call.before_data (an empty layout when none was loaded).
// `details` of the info go into the audit event only.
Value failure_result(const WriteCall& call, const FailureInfo& failure);

// Whole-document validation before a write. changed_ids: the ids this write
// touched (a list; null or empty validates every record). With strict legacy
// validation on, warnings count as errors. Gives the integrity failure
// (errors and errors_detail set) or nullopt when the write may go on.
std::optional<FailureInfo> validate_data_or_error(const Value& candidate,
                                                  std::string_view message_prefix = INTEGRITY_VALIDATION_PREFIX,
                                                  const Value& changed_ids = Value());
// The same judgement over any check of the candidate: `check` validates the
// scope it is given (null: every record); a batch hands in its kept index.
using CandidateCheck = std::function<ValidationResult(const Value& scope)>;
std::optional<FailureInfo> validation_outcome(const CandidateCheck& check, std::string_view message_prefix,
                                              const Value& changed_ids);

// The integrity failure for a list of blocking messages.
FailureInfo integrity_failure(const std::vector<ValidationMessage>& errors,
                              std::string_view message_prefix = INTEGRITY_VALIDATION_PREFIX);

// Runs a read tool's body; an escaping exception becomes a plain failure
// (path-policy errors keep their code and carry `resolved_path`; anything else
// is internal_error).
Value run_tool_guarded(std::string_view tool_name, const std::function<Value()>& body);

// Runs a write tool's body; an escaping exception goes through the failure
// path with the call as it stands then (so it is audited like any failure).
Value run_write_tool_guarded(const WriteCall& call, const std::function<Value()>& body);

// The failure an escaped exception stands for (used by the two guards).
FailureInfo failure_from_exception(std::string_view tool_name, std::exception_ptr error);

}  // namespace tundrel
