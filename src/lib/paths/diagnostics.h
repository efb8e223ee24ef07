// The developer diagnostics log: JSON lines under the config root's dev_logs,
// written only when TUNDREL_DIAGNOSTICS is on, with secrets, prompts and
// document content redacted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

bool diagnostics_enabled();
bool event_bus_trace_enabled();
// prefix ("trace" when empty), "-", 32 hex digits.
std::string new_trace_id(std::string_view prefix = "trace");
std::filesystem::path diagnostics_log_path();

// The value a field is written with (redaction, truncation, depth limit).
Value sanitize_diagnostics_field(std::string_view key, const Value& value);
void log_event(std::string_view event, const Value& fields = Value());

// Measures a scope and logs it at the end with duration_ms and status.
class DiagnosticsSpan {
 public:
  explicit DiagnosticsSpan(std::string name, Value fields = Value());
  ~DiagnosticsSpan();
  DiagnosticsSpan(const DiagnosticsSpan&) = delete;
  DiagnosticsSpan& operator=(const DiagnosticsSpan&) = delete;
  void set(std::string_view key, Value v) { fields_.set(key, std::move(v)); }
  void set_status(std::string status) { status_ = std::move(status); }
  // Marks the span failed with the error (the error itself goes on).
  void fail(std::string_view exception_type, std::string_view message);

 private:
  std::string name_;
  Value fields_;
  std::string status_;
  bool enabled_;
  double start_;
};

}  // namespace tundrel
