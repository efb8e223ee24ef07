// The one line shown to the user for a failure: a translated text for the
// error code, else the specific validation detail, else the message, else the
// code made readable, else a fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

// Error codes and the English text shown when their "errors.code.<code>" key
// has no translation.
const std::vector<std::pair<std::string_view, std::string_view>>& error_code_defaults();
std::optional<std::string_view> error_code_default(std::string_view code);

// Codes whose specific lines (the response's `errors`, else a specific
// message) say more than the code's own text.
inline constexpr std::string_view DETAIL_FIRST_ERROR_CODES[] = {
    "plan_validation_failed", "integrity_validation_failed", "batch_validation_failed",
    "plan_preflight_failed",  "position_conflict",           "validation_failed",
};
bool is_detail_first_error_code(std::string_view code);
// Empty, or one of the messages that only repeat the code.
bool is_generic_error_message(std::string_view message);

// Chinese phrases of older versions whose UTF-8 bytes were read as GB18030,
// replaced by their English meaning wherever they occur.
std::string repair_legacy_garbled_fragments(std::string_view text);

// The toolkit's DirectWrite font warning becomes one translated line; any other
// text is kept.
std::string apply_runtime_warning_rule(std::string_view text);

// One line of validation detail: the move tool's per-row messages translated,
// anything else cleaned and passed through the runtime-warning rule.
std::string localize_validation_detail(std::string_view text);

// The line for an error code (may be empty), a message and the details that
// fill the placeholders of the code's text.
std::string localize_error(std::string_view code, std::string_view message = {}, const Value& details = Value(),
                           std::optional<std::string_view> fallback = std::nullopt);

// The line for a Tool API response (`error_code`, `message`, `errors`, `details`).
std::string localize_error_payload(const Value& response, std::optional<std::string_view> fallback = std::nullopt);

// At most this many lines of a response's `errors` are shown.
inline constexpr std::size_t ERROR_LINES_SHOWN = 5;

}  // namespace tundrel
