// The feedback post and the update statistics report. Blocking calls, made on
// background threads; the report only with the user's consent.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "app_gui/update/update_settings.h"
#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::size_t FEEDBACK_MAX_MESSAGE_LENGTH = 4000;
inline constexpr std::chrono::milliseconds FEEDBACK_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds UPDATE_REPORT_TIMEOUT{2500};

struct FeedbackResult {
  bool ok = false;
  std::string error_code;  // set when not ok
};

// The operating system as the feedback names it: {system, release, machine}.
Value feedback_platform();
// Trimmed and cut to FEEDBACK_MAX_MESSAGE_LENGTH characters.
std::string normalize_feedback_message(std::string_view message);
// The body that is posted, exactly: message, app, version, language, platform.
Value build_feedback_request(std::string_view message, std::string_view app_version, std::string_view language);

// "empty_message" without sending; "invalid_endpoint" for an address that may
// not be used; "network_error" when no answer came; an HTTP error's JSON
// `error`, else its status code, else "http_error"; a 2xx answer whose JSON
// object has `ok` false gives its `error`, else "server_error".
FeedbackResult post_feedback(std::string_view message, const std::string& endpoint,
                             std::chrono::milliseconds timeout = FEEDBACK_TIMEOUT, std::string_view app_version = "",
                             std::string_view language = "", bool allow_loopback_http = false);

// {version (without a leading "v"/"V"), source}; null when either is empty.
Value build_update_report(std::string_view version, std::string_view source);
// Posts the report and reads one byte of the answer; every failure is ignored.
void send_update_report(const Value& report, const std::string& endpoint, bool allow_loopback_http,
                        std::chrono::milliseconds timeout = UPDATE_REPORT_TIMEOUT);
// Fire and forget on a thread of its own. Nothing is sent (and false is
// returned) unless the user agreed to it and there is something to send.
bool report_update_get(std::string_view version, std::string_view source, const UpdateEndpoints& endpoints);

}  // namespace tundrel
