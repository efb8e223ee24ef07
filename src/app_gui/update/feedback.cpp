/*
 * Sends two kinds of JSON post: a feedback message, whose outcome goes back to the caller as a
 * result with an error code, and a small statistics report, whose outcome is dropped. Both build
 * their body as a Value, have the address checked and then go through json_post, so they share
 * headers, timeouts and permitted protocols. post_feedback blocks its caller, while
 * report_update_get moves the sending to a detached thread.
 */
#include "app_gui/update/feedback.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <thread>

#include "agent/llm/http_stream.h"
#include "app_gui/update/release_check.h"
#include "app_gui/update/release_info.h"
#include "lib/base/text_utils.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

constexpr std::size_t MAX_ANSWER_BYTES = 8192;

// The one timeout is set as both the connect and the idle limit, so it is no deadline for the
// whole exchange: a slow but steady answer may take longer.
HttpRequest json_post(const std::string& url, const Value& body, std::chrono::milliseconds timeout,
                      bool allow_loopback_http) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/json", std::string("User-Agent: ") + UPDATE_USER_AGENT};
  request.body = dump_json(body);
  request.connect_timeout = timeout;
  request.idle_timeout = timeout;
  request.protocols = update_protocols(allow_loopback_http);
  return request;
}

// The `error` text of a JSON object body, or "".
std::string error_field(const std::string& body) {
  // A body that is not JSON, a missing or null field and a blank string all give "", which lets
  // the callers fall back to a code of their own. An error that is not a string, such as a number,
  // is returned in its text form.
  try {
    Value v = parse_json(body);
    if (const Value* e = v.is_map() ? v.find("error") : nullptr; e && !e->is_null()) {
      std::string text = e->is_string() ? std::string(trim_text(e->as_string())) : e->text();
      return text;
    }
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

Value feedback_platform() {
#if defined(_WIN32)
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  std::string release;
#pragma warning(suppress : 4996)
  // When the version query fails, the release stays empty and the rest is still reported.
  if (GetVersionExW(&info)) release = std::to_string(info.dwMajorVersion);
  SYSTEM_INFO sys{};
  // Describes the real machine even to a 32-bit program on 64-bit Windows, where GetSystemInfo
  // would describe the emulated one.
  GetNativeSystemInfo(&sys);
  const char* machine = sys.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "AMD64"
                        : sys.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                                                                                     : "x86";
  return vmap({{"system", "Windows"}, {"release", release}, {"machine", machine}});
#else
  struct utsname u {};
  if (::uname(&u) != 0) return vmap({{"system", ""}, {"release", ""}, {"machine", ""}});
  return vmap({{"system", std::string(u.sysname)}, {"release", std::string(u.release)}, {"machine", std::string(u.machine)}});
#endif
}

std::string normalize_feedback_message(std::string_view message) {
  // Trimming comes first, so leading blanks do not use up the permitted length.
  return first_characters(trim_text(message), FEEDBACK_MAX_MESSAGE_LENGTH);
}

Value build_feedback_request(std::string_view message, std::string_view app_version, std::string_view language) {
  return vmap({{"message", normalize_feedback_message(message)},
               {"app", "Tundrel"},
               {"version", std::string(trim_text(app_version))},
               {"language", std::string(trim_text(language))},
               {"platform", feedback_platform()}});
}

FeedbackResult post_feedback(std::string_view message, const std::string& endpoint, std::chrono::milliseconds timeout,
                             std::string_view app_version, std::string_view language, bool allow_loopback_http) {
  FeedbackResult result;
  Value body = build_feedback_request(message, app_version, language);
  // Tests the normalised text, so a message of nothing but blanks is refused here, before the
  // address is looked at or anything is sent.
  if (body.get("message").as_string().empty()) {
    result.error_code = "empty_message";
    return result;
  }
  if (!check_update_address(endpoint, allow_loopback_http).empty()) {
    result.error_code = "invalid_endpoint";
    return result;
  }
  HttpResult reply = http_fetch(json_post(endpoint, body, timeout, allow_loopback_http), MAX_ANSWER_BYTES);
  // Status 0 means that no HTTP answer came at all; any real status is judged below.
  if (reply.status == 0) {
    result.error_code = "network_error";
    return result;
  }
  // A redirect is not followed for a post: the message did not arrive.
  if (reply.status >= 300) {
    std::string code = error_field(reply.body);
    result.error_code = !code.empty() ? code : std::to_string(reply.status);
    if (result.error_code.empty()) result.error_code = "http_error";
    return result;
  }
  if (reply.status >= 200) {
    try {
      Value v = parse_json(reply.body);
      // Only an explicit boolean false counts as a refusal. {"ok": false, "error": "busy"} gives
      // "busy", while {"ok": 0}, {} or a JSON array still counts as delivered.
      if (const Value* ok = v.is_map() ? v.find("ok") : nullptr; ok && ok->is_bool() && !ok->as_bool()) {
        std::string code = error_field(reply.body);
        result.error_code = code.empty() ? "server_error" : code;
        return result;
      }
    } catch (const std::exception&) {
      // An answer that is not JSON still means the message arrived.
    }
  }
  result.ok = true;
  return result;
}

Value build_update_report(std::string_view version, std::string_view source) {
  // " v1.2 " becomes "1.2", and a version that is only "v" ends up empty and gives null. The views
  // point into the caller's text, so the result is built from copies.
  std::string_view v = trim_text(version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::string_view s = trim_text(source);
  if (v.empty() || s.empty()) return Value();
  return vmap({{"version", std::string(v)}, {"source", std::string(s)}});
}

void send_update_report(const Value& report, const std::string& endpoint, bool allow_loopback_http,
                        std::chrono::milliseconds timeout) {
  // A null report from build_update_report is no map, so it is dropped here without a request.
  if (!report.is_map() || !check_update_address(endpoint, allow_loopback_http).empty()) return;
  (void)http_fetch(json_post(endpoint, report, timeout, allow_loopback_http), 1);
}

// Consent is tested before anything is built. True means only that a sending thread was started,
// not that the report arrived.
bool report_update_get(std::string_view version, std::string_view source, const UpdateEndpoints& endpoints) {
  if (!endpoints.share_statistics) return false;
  Value report = build_update_report(version, source);
  if (report.is_null()) return false;
  // The thread may outlive the caller's endpoints, so the lambda holds its own copies of the
  // report, the address and the flag instead of references.
  std::thread([report = std::move(report), url = endpoints.statistics_url, loopback = endpoints.allow_loopback_http] {
    send_update_report(report, url, loopback);
  }).detach();
  return true;
}

}  // namespace tundrel
